// Models (nulls, meshes, spline curves, NURBS curves and surfaces) and the
// clusters of their vertices.
//
// A model has two geometries of the same shape: the base (modelling)
// geometry and the evaluated geometry, which each evaluation rebuilds from the
// base before the effects write it. Its transformation is kept as local
// scaling, rotation (degrees, X then Y then Z) and translation; matrices are
// computed by the Scene from the hierarchy.
#pragma once

#include "Element.h"
#include "geom/curves.h"
#include "geom/matrix.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <variant>

namespace saahost {

enum class ModelType : int32_t {
    Null = SAA_MODEL_NULL,                  // 0
    Mesh = SAA_MODEL_MESH,                  // 4
    Spline = SAA_MODEL_SPLINE,              // 6
    NurbsCurve = SAA_MODEL_NURBS_CURVE,     // 9
    NurbsSurface = SAA_MODEL_NURBS_SURFACE  // 10
};

enum class Geometry : int32_t { Base = SAA_GEOMETRY_BASE, Evaluated = SAA_GEOMETRY_EVALUATED };

enum class NormalsFlag : int32_t { Computed = 0, Flat = 1, User = SAA_NORMALS_USER };

// What the normals of a mesh need from its polygons, built once per
// topology: where each usable polygon starts, and for every vertex the
// polygons around it, in polygon order (a polygon that uses a vertex twice is
// listed twice). Summing in that order gives the same numbers as adding each
// polygon's normal to its vertices polygon after polygon.
struct MeshAdjacency {
    std::size_t vertexCount = 0, polygonCount = 0, indexCount = 0;  // of the arrays it was built from
    std::vector<int32_t> polygonFirst;   // per usable polygon: its first entry of polygonVertices
    std::vector<int32_t> polygonSize;    // per usable polygon
    std::vector<int32_t> vertexFirst;    // vertexCount + 1 offsets into vertexPolygons
    std::vector<int32_t> vertexPolygons; // usable polygon numbers, vertex after vertex
    // The scratch of one normal computation (the host evaluates on one thread).
    mutable std::vector<geom::Vec3> polygonNormals;

    bool builtFrom(std::size_t vertices, std::size_t polygons, std::size_t indices) const {
        return vertexCount == vertices && polygonCount == polygons && indexCount == indices;
    }
};

// A polygon mesh: polygon p uses polygonSizes[p] consecutive entries of
// polygonVertices (counter-clockwise seen from the front).
//
// The polygon arrays are set before the mesh becomes a model's shape and are
// not edited in place afterwards: a different topology is a new shape. Copies
// of a mesh share its adjacency, which is how an evaluation tells that the
// evaluated geometry still has the base's polygons.
struct Mesh {
    std::vector<geom::Point4> vertices;
    std::vector<int32_t> polygonSizes;
    std::vector<int32_t> polygonVertices;
    NormalsFlag normalsFlag = NormalsFlag::Computed;
    std::vector<geom::Vec3> normals;  // one per vertex once computed; read through vertexNormals
    // Normals asked for (SAA_meshComputeNormals) and not computed yet: they
    // are computed from these vertices when first read (vertexNormals), or
    // before the vertices change. Nothing reads the normals in most frames
    // (the exporters and the pictures make their own), so a frame does not
    // pay for them.
    bool normalsPending = false;
    // What the normals hold: a number new at each computation, carried by
    // copies, so that two meshes with one stamp hold the same normals.
    uint64_t normalsStamp = 0;
    // Built by computeNormals (null for a mesh with an unusable index: its
    // normals take the general way).
    std::shared_ptr<const MeshAdjacency> adjacency;
};

// The geometry of a model; the alternative decides the model type.
using Shape = std::variant<std::monostate, Mesh, geom::SplineCurve, geom::NurbsCurve, geom::NurbsSurface>;

ModelType modelTypeOf(const Shape &shape);
// The control vertices (points of a mesh); null for a null model.
std::vector<geom::Point4> *vertexArray(Shape &shape);
const std::vector<geom::Point4> *vertexArray(const Shape &shape);
int32_t vertexCount(const Shape &shape);
// Fills what a new shape may leave out (Bezier handles at their vertices,
// uniform knots, vertex normals) and checks the rest; throws
// std::invalid_argument for a shape that cannot be evaluated.
void completeShape(Shape &shape);
// Area-weighted vertex normals of a mesh from its current vertices. The
// first call for a topology builds the mesh's adjacency; later ones reuse it
// and allocate nothing.
void computeNormals(Mesh &mesh);
// The normals of a mesh, computed first when they were asked for since.
const std::vector<geom::Vec3> &vertexNormals(Mesh &mesh);
// Computes the normals asked for of a shape's mesh before its vertices
// change, so that they are those of the vertices they were asked for.
void settleNormals(Shape &shape);
// The adjacency of a mesh's polygons; null when a polygon has fewer than
// three vertices, or an index outside the vertices or the index array.
std::shared_ptr<const MeshAdjacency> buildAdjacency(const Mesh &mesh);

struct Transform {
    geom::Vec3 scaling{1, 1, 1};
    geom::Vec3 rotation;  // degrees
    geom::Vec3 translation;
};

// Animatable transformation channels, in the order of their curves.
enum class Channel { ScalingX, ScalingY, ScalingZ, RotationX, RotationY, RotationZ,
                     TranslationX, TranslationY, TranslationZ };
inline constexpr int kChannelCount = 9;

// A function curve that animates one coordinate (0 x, 1 y, 2 z) of one base
// vertex.
struct VertexAnimation {
    int32_t vertex = 0;
    int32_t component = 0;
    ElementId curve = kNoElement;
};

class Model : public Element {
public:
    ModelType type() const { return modelTypeOf(base); }
    ElementId parent() const { return parent_; }  // change with Scene::setParent
    // The evaluated geometry is the base's until an effect writes it; a
    // mesh's vertices are copied from the base only when first read (see
    // evaluatedVerticesPending).
    Shape &shape(Geometry g) {
        if (g == Geometry::Base) return base;
        settleEvaluatedVertices();
        return evaluated;
    }
    const Shape &shape(Geometry g) const {
        if (g == Geometry::Base) return base;
        settleEvaluatedVertices();
        return evaluated;
    }
    // Copies the base mesh's vertices into the evaluated mesh if they are
    // still owed to it.
    void settleEvaluatedVertices() const;

    Shape base;
    // Outside an evaluation always the evaluated geometry itself; during one,
    // a mesh's vertices may still be owed (below): read it through shape().
    mutable Shape evaluated;
    // True from the rebuild of the evaluated geometry until its mesh's
    // vertices are first read or written: they are the base's, and an effect
    // that writes them all in its update never has them copied. Settled at
    // the end of every evaluation.
    mutable bool evaluatedVerticesPending = false;
    Transform local;
    bool nodeVisible = true;             // wire type SAA_WIRE_VISIBLE when shown
    int32_t algorithm = 0;               // SAA_ALGORITHM_EFFECT_ICON on effect icons
    std::vector<SaaBoolean> tagged;      // one flag per vertex, resized with the base
    std::vector<ElementId> clusters;     // in creation order
    ElementId currentCluster = kNoElement;
    // True when an effect wrote the evaluated geometry since it was last
    // rebuilt from the base.
    bool deformed = false;
    std::array<ElementId, kChannelCount> channelCurves{kNoElement, kNoElement, kNoElement, kNoElement, kNoElement,
                                                       kNoElement, kNoElement, kNoElement, kNoElement};
    std::vector<VertexAnimation> vertexCurves;

private:
    friend class Scene;
    Model(ElementId id) : Element(ElementKind::Model, id, 0) {}
    ElementId parent_ = kNoElement;
    // Creation order (identities grow); a set, so that destroying one of
    // many children does not move all the others.
    std::set<ElementId> children_;
};

// A named set of vertex indices of one model.
class Cluster : public Element {
public:
    ElementId model() const { return model_; }
    std::vector<int32_t> vertices;

private:
    friend class Scene;
    Cluster(ElementId id, ElementId model) : Element(ElementKind::Cluster, id, model), model_(model) {}
    ElementId model_;
};

}  // namespace saahost
