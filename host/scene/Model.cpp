/*
 * Gives the different shapes a common view of their vertices, computes mesh normals, and checks
 * and completes shapes. Normals are found per polygon and then summed per vertex through a table
 * of the polygons around each vertex, which stays with the mesh for reuse; a mesh that cannot have
 * the table takes a checked loop instead. Some work is put off: a pending flag marks normals or
 * evaluated vertices as owed, and vertexNormals() or settleEvaluatedVertices() has to run before
 * they are read.
 */
#include "Model.h"

#include "Parallel.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace saahost {

ModelType modelTypeOf(const Shape &shape) {
    // The cases are positions in the Shape variant, so reordering its alternatives means changing
    // them too. Position 0, and a variant left without a value by an exception, count as Null.
    switch (shape.index()) {
    case 1: return ModelType::Mesh;
    case 2: return ModelType::Spline;
    case 3: return ModelType::NurbsCurve;
    case 4: return ModelType::NurbsSurface;
    default: return ModelType::Null;
    }
}

namespace {
// One body for const and mutable shapes: the caller names the result type because get_if gives a
// const pointer for a const shape. The result points into the shape, so it holds only while the
// shape keeps the same alternative. It is null for a shape without a vertex array.
template <class ShapeRef, class Result>
Result *verticesOf(ShapeRef &shape) {
    if (auto *mesh = std::get_if<Mesh>(&shape)) return &mesh->vertices;
    if (auto *spline = std::get_if<geom::SplineCurve>(&shape)) return &spline->vertices;
    if (auto *curve = std::get_if<geom::NurbsCurve>(&shape)) return &curve->vertices;
    if (auto *surface = std::get_if<geom::NurbsSurface>(&shape)) return &surface->points;
    return nullptr;
}
}  // namespace

std::vector<geom::Point4> *vertexArray(Shape &shape) {
    return verticesOf<Shape, std::vector<geom::Point4>>(shape);
}

const std::vector<geom::Point4> *vertexArray(const Shape &shape) {
    return verticesOf<const Shape, const std::vector<geom::Point4>>(shape);
}

int32_t vertexCount(const Shape &shape) {
    const auto *vertices = vertexArray(shape);
    return vertices ? static_cast<int32_t>(vertices->size()) : 0;
}

namespace {

// The normals of any polygon arrays, sizes and indices unchecked beforehand:
// polygons of fewer than three vertices and indices outside the vertices are
// left out.
void computeNormalsChecked(Mesh &mesh) {
    const size_t n = mesh.vertices.size();
    mesh.normals.assign(n, geom::Vec3{});
    size_t first = 0;
    for (int32_t size : mesh.polygonSizes) {
        if (size < 3 || first + static_cast<size_t>(size) > mesh.polygonVertices.size()) {
            // A skipped polygon still uses up its indices, so that the next one starts in the
            // right place: sizes {2, 3} put the triangle at index 2. A zero or negative size uses
            // none.
            first += size > 0 ? static_cast<size_t>(size) : 0;
            continue;
        }
        // Newell's method: the polygon's normal scaled by its area, so that
        // large faces weigh more and non-planar polygons still get a normal.
        geom::Vec3 normal;
        for (int32_t k = 0; k < size; ++k) {
            const int32_t a = mesh.polygonVertices[first + k];
            const int32_t b = mesh.polygonVertices[first + (k + 1) % size];
            if (a < 0 || b < 0 || static_cast<size_t>(a) >= n || static_cast<size_t>(b) >= n) continue;
            const geom::Point4 &p = mesh.vertices[a];
            const geom::Point4 &q = mesh.vertices[b];
            // For the triangle (0,0,0), (1,0,0), (0,1,0) only the second edge adds to z: (1 - 0) *
            // (0 + 1) = 1, twice the area of 0.5. Corners running counter-clockwise as seen from
            // +z therefore give a normal towards +z.
            normal.x += (p.y - q.y) * (p.z + q.z);
            normal.y += (p.z - q.z) * (p.x + q.x);
            normal.z += (p.x - q.x) * (p.y + q.y);
        }
        for (int32_t k = 0; k < size; ++k) {
            const int32_t v = mesh.polygonVertices[first + k];
            if (v < 0 || static_cast<size_t>(v) >= n) continue;
            mesh.normals[v].x += normal.x;
            mesh.normals[v].y += normal.y;
            mesh.normals[v].z += normal.z;
        }
        first += static_cast<size_t>(size);
    }
    for (geom::Vec3 &normal : mesh.normals) {
        const double length = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
        if (length > 0) {
            normal.x /= length;
            normal.y /= length;
            normal.z /= length;
        }
    }
}

// Newell's method over one polygon whose indices are known to be valid; the
// same operations in the same order as the checked loop.
inline geom::Vec3 polygonNormal(const geom::Point4 *vertices, const int32_t *indices, int32_t size) {
    geom::Vec3 normal;
    for (int32_t k = 0; k < size; ++k) {
        const geom::Point4 &p = vertices[indices[k]];
        const geom::Point4 &q = vertices[indices[k + 1 == size ? 0 : k + 1]];
        normal.x += (p.y - q.y) * (p.z + q.z);
        normal.y += (p.z - q.z) * (p.x + q.x);
        normal.z += (p.x - q.x) * (p.y + q.y);
    }
    return normal;
}

// The size is a template argument so that the loop bound and the remainder are constants. Exactly
// kSize indices are read, so it must equal the polygon's own size.
template <int32_t kSize>
inline geom::Vec3 polygonNormalOf(const geom::Point4 *vertices, const int32_t *indices) {
    geom::Vec3 normal;
    for (int32_t k = 0; k < kSize; ++k) {
        const geom::Point4 &p = vertices[indices[k]];
        const geom::Point4 &q = vertices[indices[(k + 1) % kSize]];
        normal.x += (p.y - q.y) * (p.z + q.z);
        normal.y += (p.z - q.z) * (p.x + q.x);
        normal.z += (p.x - q.x) * (p.y + q.y);
    }
    return normal;
}

}  // namespace

// Lists the polygons around each vertex in one array, where vertex v owns the places from
// vertexFirst[v] up to vertexFirst[v + 1]. Polygons the checked loop would skip are left out. A
// bad index in any other polygon gives null, which sends computeNormals() to the checked loop.
std::shared_ptr<const MeshAdjacency> buildAdjacency(const Mesh &mesh) {
    const size_t n = mesh.vertices.size();
    const size_t indexCount = mesh.polygonVertices.size();
    // 32-bit offsets: larger meshes take the general way.
    if (n >= static_cast<size_t>(INT32_MAX) || indexCount >= static_cast<size_t>(INT32_MAX)) return nullptr;
    auto adjacency = std::make_shared<MeshAdjacency>();
    adjacency->vertexCount = n;
    adjacency->polygonCount = mesh.polygonSizes.size();
    adjacency->indexCount = indexCount;
    adjacency->vertexFirst.assign(n + 1, 0);
    size_t first = 0;
    for (int32_t size : mesh.polygonSizes) {
        if (size < 3 || first + static_cast<size_t>(size) > indexCount) {
            first += size > 0 ? static_cast<size_t>(size) : 0;
            continue;
        }
        for (int32_t k = 0; k < size; ++k) {
            const int32_t v = mesh.polygonVertices[first + static_cast<size_t>(k)];
            if (v < 0 || static_cast<size_t>(v) >= n) return nullptr;
            // Counted one place up, so that the running sum below turns counts into starting
            // places. Triangles 0,1,2 and 2,1,3 count to {0, 1, 2, 2, 1} and sum to {0, 1, 3, 5,
            // 6}: vertex 1 owns places 1 and 2.
            ++adjacency->vertexFirst[static_cast<size_t>(v) + 1];
        }
        adjacency->polygonFirst.push_back(static_cast<int32_t>(first));
        adjacency->polygonSize.push_back(size);
        first += static_cast<size_t>(size);
    }
    for (size_t v = 0; v < n; ++v) adjacency->vertexFirst[v + 1] += adjacency->vertexFirst[v];
    adjacency->vertexPolygons.resize(static_cast<size_t>(adjacency->vertexFirst[n]));
    // A counting sort that keeps polygon order within each vertex.
    std::vector<int32_t> next(adjacency->vertexFirst.begin(), adjacency->vertexFirst.end() - 1);
    const size_t usable = adjacency->polygonFirst.size();
    // next[v] is the next free place of vertex v; the two triangles 0,1,2 and 2,1,3 fill the array
    // as {0, 0, 1, 0, 1, 1}. A polygon that names a vertex twice is listed twice, just as the
    // checked loop adds its normal once per corner.
    for (size_t p = 0; p < usable; ++p) {
        const int32_t *indices = mesh.polygonVertices.data() + adjacency->polygonFirst[p];
        for (int32_t k = 0; k < adjacency->polygonSize[p]; ++k)
            adjacency->vertexPolygons[static_cast<size_t>(next[static_cast<size_t>(indices[k])]++)] =
                static_cast<int32_t>(p);
    }
    // Working space for the first pass of computeNormals(), kept here so that repeated runs need
    // not allocate it again.
    adjacency->polygonNormals.resize(usable);
    return adjacency;
}

void computeNormals(Mesh &mesh) {
    // One counter serves all meshes, so each run gets a new stamp, and a different stamp on a mesh
    // tells that its normals were computed again.
    static std::atomic<uint64_t> lastStamp{0};
    mesh.normalsPending = false;
    mesh.normalsStamp = ++lastStamp;
    const size_t n = mesh.vertices.size();
    // Vertex positions play no part in the table, so a mesh whose points have merely moved reuses
    // it.
    if (!mesh.adjacency || !mesh.adjacency->builtFrom(n, mesh.polygonSizes.size(), mesh.polygonVertices.size()))
        mesh.adjacency = buildAdjacency(mesh);
    if (!mesh.adjacency) {
        computeNormalsChecked(mesh);
        return;
    }
    const MeshAdjacency &adjacency = *mesh.adjacency;
    // Each polygon's normal once, in polygon order...
    const geom::Point4 *vertices = mesh.vertices.data();
    const int32_t *polygonVertices = mesh.polygonVertices.data();
    geom::Vec3 *polygonNormals = adjacency.polygonNormals.data();
    const size_t usable = adjacency.polygonFirst.size();
    const int32_t *polygonFirst = adjacency.polygonFirst.data();
    const int32_t *polygonSize = adjacency.polygonSize.data();
    // (Each polygon and each vertex is one chunk's: the same sums for any
    // number of threads.)
    parallelChunks(usable, kParallelChunk, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const int32_t *indices = polygonVertices + polygonFirst[p];
            // Quads and triangles, the common polygons, unrolled: the same sums
            // in the same order.
            switch (polygonSize[p]) {
            case 4: polygonNormals[p] = polygonNormalOf<4>(vertices, indices); break;
            case 3: polygonNormals[p] = polygonNormalOf<3>(vertices, indices); break;
            default: polygonNormals[p] = polygonNormal(vertices, indices, polygonSize[p]); break;
            }
        }
    });
    // ...then each vertex sums its polygons' normals in that order and is
    // normalised at once: no zero fill, no scattered adds, no second pass.
    mesh.normals.resize(n);
    geom::Vec3 *normals = mesh.normals.data();
    const int32_t *vertexFirst = adjacency.vertexFirst.data();
    const int32_t *vertexPolygons = adjacency.vertexPolygons.data();
    // This pass may read any polygon's normal, so the first one has to be complete. Each vertex
    // writes only its own entry, which lets the chunks run side by side.
    parallelChunks(n, kParallelChunk, [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) {
            double x = 0, y = 0, z = 0;
            for (int32_t k = vertexFirst[v]; k < vertexFirst[v + 1]; ++k) {
                const geom::Vec3 &add = polygonNormals[vertexPolygons[k]];
                x += add.x;
                y += add.y;
                z += add.z;
            }
            const double length = std::sqrt(x * x + y * y + z * z);
            // A vertex in no polygon, or one whose polygon normals cancel out, has length 0 and
            // keeps (0, 0, 0) instead of being divided by zero.
            if (length > 0) {
                x /= length;
                y /= length;
                z /= length;
            }
            normals[v] = geom::Vec3{x, y, z};
        }
    });
}

// Carries out a copy of the base's vertices into evaluated that was put off until needed. Const
// readers can call it because the members it changes are mutable. The flag is dropped first, so
// the debt is gone even when the shapes turn out not to match.
void Model::settleEvaluatedVertices() const {
    if (!evaluatedVerticesPending) return;
    evaluatedVerticesPending = false;
    const auto *from = std::get_if<Mesh>(&base);
    auto *to = std::get_if<Mesh>(&evaluated);
    // Owed only while both are meshes of one vertex count (the rebuild's
    // condition); any edit of the base's shape settles first.
    if (from == nullptr || to == nullptr || from->vertices.size() != to->vertices.size()) return;
    parallelCopy(to->vertices.data(), from->vertices.data(), from->vertices.size(), sizeof(geom::Point4));
}

const std::vector<geom::Vec3> &vertexNormals(Mesh &mesh) {
    if (mesh.normalsPending) computeNormals(mesh);
    return mesh.normals;
}

void settleNormals(Shape &shape) {
    // Called for its effect, with the returned normals unused; other shapes are left alone.
    if (auto *mesh = std::get_if<Mesh>(&shape)) vertexNormals(*mesh);
}

// Fills in the parts that may be left out and throws std::invalid_argument when the rest does not
// fit together. It works in place, so a shape that is refused may already have some defaults
// filled in. A shape without geometry passes unchanged.
void completeShape(Shape &shape) {
    if (auto *mesh = std::get_if<Mesh>(&shape)) {
        size_t used = 0;
        for (int32_t size : mesh->polygonSizes) {
            if (size < 3) throw std::invalid_argument("a polygon needs three vertices");
            used += static_cast<size_t>(size);
        }
        // Every index must belong to a polygon: sizes {3, 4} need exactly 7.
        if (used != mesh->polygonVertices.size()) throw std::invalid_argument("polygon sizes do not match the indices");
        for (int32_t v : mesh->polygonVertices) {
            if (v < 0 || static_cast<size_t>(v) >= mesh->vertices.size()) {
                throw std::invalid_argument("polygon vertex " + std::to_string(v) + " out of range");
            }
        }
        // Normals that came with the mesh, one per vertex, are kept; they are computed only when
        // their count differs.
        if (mesh->normals.size() != mesh->vertices.size()) computeNormals(*mesh);
        // Needed mainly for meshes that brought their own normals, since computeNormals() builds
        // the table itself. It stays null for a mesh too large for 32-bit offsets.
        if (!mesh->adjacency ||
            !mesh->adjacency->builtFrom(mesh->vertices.size(), mesh->polygonSizes.size(), mesh->polygonVertices.size()))
            mesh->adjacency = buildAdjacency(*mesh);
    } else if (auto *spline = std::get_if<geom::SplineCurve>(&shape)) {
        if (spline->vertices.empty()) throw std::invalid_argument("a spline needs vertices");
        if (spline->type == geom::SplineType::Bezier && spline->handles.size() != 2 * spline->vertices.size()) {
            // Only a complete lack of handles is filled in, with two on each vertex, so 3 vertices
            // get 6. A wrong number of handles is an error and is not topped up.
            if (!spline->handles.empty()) throw std::invalid_argument("a Bezier spline needs two handles per vertex");
            for (const geom::Point4 &vertex : spline->vertices) spline->handles.insert(spline->handles.end(), 2, vertex);
        }
        if (spline->step < 1) throw std::invalid_argument("the display step must be at least 1");
    } else if (auto *curve = std::get_if<geom::NurbsCurve>(&shape)) {
        const int n = static_cast<int>(curve->vertices.size());
        // Done before the validity check, so that generated knots are tested against the degree
        // and vertices just as given ones are.
        if (curve->knots.empty()) {
            curve->knots = curve->closed ? geom::periodicKnots(n) : geom::clampedKnots(curve->degree, n);
        }
        if (!geom::isValid(*curve)) throw std::invalid_argument("the NURBS curve's degree, vertices and knots do not fit");
        if (curve->step < 1) throw std::invalid_argument("the display step must be at least 1");
    } else if (auto *surface = std::get_if<geom::NurbsSurface>(&shape)) {
        // U and V are completed separately, so a surface can be closed in one direction and open
        // in the other, like a tube.
        if (surface->knotsU.empty()) {
            surface->knotsU = surface->closedU ? geom::periodicKnots(surface->countU)
                                               : geom::clampedKnots(surface->degreeU, surface->countU);
        }
        if (surface->knotsV.empty()) {
            surface->knotsV = surface->closedV ? geom::periodicKnots(surface->countV)
                                               : geom::clampedKnots(surface->degreeV, surface->countV);
        }
        if (!geom::isValid(*surface)) throw std::invalid_argument("the NURBS surface's degrees, grid and knots do not fit");
        if (surface->stepU < 1 || surface->stepV < 1) throw std::invalid_argument("the display steps must be at least 1");
    }
}

}  // namespace saahost
