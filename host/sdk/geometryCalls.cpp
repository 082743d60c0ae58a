// Vertices, tags, clusters, meshes, Bezier handles, curves and surfaces.
#include "sdkCall.h"

#include "scene/Parallel.h"

#include <cmath>
#include <cstring>
#include <type_traits>

using namespace saahost;
using namespace saahost::sdk;

// Vertex reads and writes are plain block copies between the two layouts.
static_assert(sizeof(SaaPoint) == sizeof(geom::Point4) && std::is_trivially_copyable_v<geom::Point4> &&
                  offsetof(geom::Point4, x) == offsetof(SaaPoint, x) && offsetof(geom::Point4, w) == offsetof(SaaPoint, w),
              "SaaPoint and geom::Point4 must share one layout");

namespace {

// The range is checked before the early return, so a bad start is caught even when count is 0, and
// an empty read never looks at the output pointer. The check also has to come before count is cast
// to size_t, where a negative number would turn into a huge one.
void readPoints(const std::vector<geom::Point4> &from, int32_t start, int32_t count, SaaPoint *to) {
    checkRange(start, count, from.size());
    if (count == 0) return;
    // One element size serves both sides of the copy, which holds only because of the layout
    // assertion at the top.
    parallelCopy(&need(to), from.data() + start, static_cast<size_t>(count), sizeof(SaaPoint));
}

// Same order of checks as readPoints. The array is never resized here, so a write can change
// points but not how many there are.
void writePoints(std::vector<geom::Point4> &to, int32_t start, int32_t count, const SaaPoint *from) {
    checkRange(start, count, to.size());
    if (count == 0) return;
    parallelCopy(to.data() + start, &need(from), static_cast<size_t>(count), sizeof(SaaPoint));
}

// A write to the base also shows in the evaluated geometry until an effect
// deforms it, so that a modelling change is seen without a new evaluation.
template <class Arrays>
void mirrorToEvaluated(Model &target, int32_t start, int32_t count, Arrays arrays) {
    // Vertices still owed to the evaluated mesh are copied from the base as it is then.
    if (target.deformed || target.evaluatedVerticesPending) return;
    // The caller's selector picks the same array out of either shape, vertices in one case and
    // Bezier handles in the other. It has to return a reference, because the copy below writes
    // through it.
    std::vector<geom::Point4> &base = arrays(target.base);
    std::vector<geom::Point4> &evaluated = arrays(target.evaluated);
    // The caller checked start and count against the base only. If the evaluated array has another
    // length, the same range could run past its end, so nothing is mirrored.
    if (base.size() != evaluated.size()) return;
    // Only the range just written is copied: start 4 and count 3 refresh elements 4, 5 and 6 and
    // leave the rest alone.
    std::copy(base.begin() + start, base.begin() + start + count, evaluated.begin() + start);
}

// std::get throws when the shape holds another alternative, so callers settle the model type
// before they come here. The same goes for nurbsCurve below.
geom::SplineCurve &spline(Model &target, Geometry g) { return std::get<geom::SplineCurve>(target.shape(g)); }
geom::NurbsCurve &nurbsCurve(Model &target, Geometry g) { return std::get<geom::NurbsCurve>(target.shape(g)); }

// Two conditions are needed for handles: the model must be a spline, and the curve in the
// requested geometry must be of Bezier type. Any other spline type ends in statusWrongType.
geom::SplineCurve &bezier(Scene &s, const ElementHandle *handle, Geometry g) {
    geom::SplineCurve &curve = spline(model(s, handle, ModelType::Spline), g);
    if (curve.type != geom::SplineType::Bezier) fail(statusWrongType);
    return curve;
}

// A spline or NURBS curve model.
Model &curveModel(Scene &s, const ElementHandle *handle) {
    // The lookup is made without a type because two types are accepted here; the test below
    // narrows it to those.
    Model &target = model(s, handle);
    if (target.type() != ModelType::Spline && target.type() != ModelType::NurbsCurve) fail(statusWrongType);
    return target;
}

// Shared body of SAA_curveEvalPosition and SAA_curveEvalTangent. The entry point passes its own
// name in, since __func__ evaluated here would give this helper's name instead.
SaaStatus evaluateCurve(const char *function, const SceneHandle *scene, const ElementHandle *curve,
                        int32_t geometry, int32_t space, double u, SaaPoint *out, bool wantTangent) {
    return call(function, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = curveModel(s, curve);
        const Geometry g = sdk::geometry(geometry);
        // The output is bound early but written only at the very end, so a rejected argument
        // leaves the caller's point as it was.
        SaaPoint &result = need(out);
        // Space 0 is the one accepted value. NaN and infinite parameters are refused here, before
        // they can reach the curve evaluation.
        if (space != 0 || !std::isfinite(u)) fail(statusBadArgument);
        geom::Point4 p;
        if (target.type() == ModelType::Spline) {
            // Both branches read alike, but the type of c selects a different overload of
            // geom::tangent and geom::position, so they can't be merged without a template or a
            // visitor.
            const geom::SplineCurve &c = spline(target, g);
            p = wantTangent ? geom::tangent(c, u) : geom::position(c, u);
        } else {
            const geom::NurbsCurve &c = nurbsCurve(target, g);
            p = wantTangent ? geom::tangent(c, u) : geom::position(c, u);
        }
        result = SaaPoint{p.x, p.y, p.z, p.w};
    });
}

// Knot count of one direction in the host's convention.
int32_t expectedKnots(int degree, bool closed, int count) { return closed ? count + 1 : count + degree - 1; }

// Gives the base surface, never the evaluated one, so a caller that changes it has to bring the
// evaluated copy into line itself.
geom::NurbsSurface &surfaceShape(Scene &s, const ElementHandle *handle) {
    return std::get<geom::NurbsSurface>(model(s, handle, ModelType::NurbsSurface).base);
}

// Structural edits go to the base; the evaluated copy follows at once so
// that both keep one shape.
void surfaceEdited(Model &target) {
    // The whole shape is copied next, vertices included, so nothing is owed to the evaluated
    // geometry any longer.
    target.evaluatedVerticesPending = false;
    // A full assignment is needed because mirrorToEvaluated skips arrays of different length and
    // would not carry over degrees, counts or knots.
    target.evaluated = target.base;
    // The copy has just replaced whatever an effect had left in the evaluated shape. With the flag
    // cleared, later base writes are mirrored again.
    target.deformed = false;
    // Tags follow the new vertex count. Going from 12 to 16 points keeps the first 12 tags and
    // adds four zeros; going down to 9 drops the last three.
    target.tagged.resize(static_cast<size_t>(vertexCount(target.base)), 0);
}

// Surface edits replace a complete base shape, so neither the evaluated geometry nor an offset
// into the points is accepted.
void baseGeometryOnly(int32_t geometry, int32_t start) {
    if (geometry != SAA_GEOMETRY_BASE || start != 0) fail(statusBadArgument);
}

}  // namespace

extern "C" {

// The count comes from the base whichever geometry the caller means to read afterwards.
SaaStatus SAA_modelGetNbVertices(const SceneHandle *scene, const ElementHandle *model, int32_t *count) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(count) = vertexCount(sdk::model(s, model).base);
    });
}

// Reading owed vertices leaves evaluatedVerticesPending set: the base array answers directly and
// the evaluated one is not filled in just for a read.
SaaStatus SAA_modelGetVertices(const SceneHandle *scene, const ElementHandle *model, int32_t geometry, int32_t start,
                               int32_t count, SaaPoint *out) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = sdk::model(s, model);
        const Geometry g = sdk::geometry(geometry);
        // Evaluated vertices still owed are the base's: read there.
        const std::vector<geom::Point4> *array =
            g == Geometry::Evaluated && target.evaluatedVerticesPending ? vertexArray(target.base) : vertexArray(target.shape(g));
        // A shape without a vertex array still has its range checked, against a size of zero, and
        // the output pointer is not looked at.
        if (array == nullptr) {
            checkRange(start, count, 0);  // a null has no vertices
            return;
        }
        readPoints(*array, start, count, out);
    });
}

// The order matters: choose the array, settle pending normals, write the points, and only then
// update the flags and the evaluated copy.
SaaStatus SAA_modelSetVertices(const SceneHandle *scene, const ElementHandle *model, int32_t geometry, int32_t start,
                               int32_t count, const SaaPoint *in) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = sdk::model(s, model);
        const Geometry g = sdk::geometry(geometry);
        // Evaluated vertices still owed and all written now need no copy.
        const bool allOwed = g == Geometry::Evaluated && target.evaluatedVerticesPending && start == 0 &&
                             count == vertexCount(target.base);
        // With an 8-vertex base, a write of start 0 and count 8 replaces every owed vertex and can
        // go straight to the evaluated shape. A write of only 4 has to go through shape(g),
        // because the other 4 must hold the base's values first.
        Shape &written = allOwed ? target.evaluated : target.shape(g);
        std::vector<geom::Point4> *array = vertexArray(written);
        if (array == nullptr) {
            checkRange(start, count, 0);
            return;
        }
        // SAA_meshComputeNormals only marks normals as pending. They are settled before the points
        // change, so that they belong to the vertices they were requested for and not to the new
        // ones.
        settleNormals(written);
        // A base write may be mirrored into an evaluated shape that is not deformed, so normals
        // pending there have to be settled before its vertices change too.
        if (g == Geometry::Base && !target.deformed) settleNormals(target.shape(Geometry::Evaluated));
        writePoints(*array, start, count, in);
        // Cleared only after the write went through. If the range or the pointer is refused, the
        // vertices are still owed and the flag must say so.
        if (allOwed) target.evaluatedVerticesPending = false;
        if (g == Geometry::Evaluated) {
            // From here on the evaluated shape has values of its own, and mirrorToEvaluated leaves
            // it alone so that base writes don't overwrite them.
            target.deformed = true;
        } else {
            // The explicit return type is needed: without it the lambda would return a copy of the
            // vector instead of a reference to it.
            mirrorToEvaluated(target, start, count, [](Shape &shape) -> std::vector<geom::Point4> & {
                return *vertexArray(shape);
            });
        }
    });
}

// Unlike the vertex calls this one takes no partial range: count has to equal the vertex count of
// the base exactly.
SaaStatus SAA_modelGetVerticesTagged(const SceneHandle *scene, const ElementHandle *model, int32_t count,
                                     SaaBoolean *tagged) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = sdk::model(s, model);
        const int32_t n = vertexCount(target.base);
        if (count != n) fail(statusBadArgument);
        // The tag array may be shorter than the vertex array, so it is brought to full length
        // first. Vertices that had no entry read as 0, and the copy below stays inside the array.
        target.tagged.resize(static_cast<size_t>(n), 0);
        if (n > 0) std::memcpy(&need(tagged), target.tagged.data(), sizeof(SaaBoolean) * static_cast<size_t>(n));
    });
}

SaaStatus SAA_modelGetCurrentCluster(const SceneHandle *scene, const ElementHandle *model, ElementHandle *cluster) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const Model &target = sdk::model(s, model);
        ElementHandle &out = need(cluster);
        // The model stores just an id, which may not lead to a cluster. It is looked up before a
        // handle is made from it.
        if (s.findCluster(target.currentCluster) != nullptr) {
            out = s.handleOf(target.currentCluster);
        } else {
            // Having no current cluster is not an error. Only the element word is overwritten to
            // say so; the other words of the handle stay as the caller left them.
            out.word[2] = kNoElement;
        }
    });
}

SaaStatus SAA_modelGetNbClusterVertices(const SceneHandle *scene, const ElementHandle *cluster, int32_t *count) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Element &found = element(s, cluster);
        // The static_cast below checks nothing at run time, so this test is what makes it valid.
        if (found.kind() != ElementKind::Cluster) fail(statusWrongType);
        need(count) = static_cast<int32_t>(static_cast<Cluster &>(found).vertices.size());
    });
}

// Indices are read from the first one on, with no start argument. A count below the cluster's size
// gives the leading members; SAA_modelGetNbClusterVertices tells how many there are.
SaaStatus SAA_modelGetClusterVertexIndices(const SceneHandle *scene, const ElementHandle *cluster, int32_t count,
                                           int32_t *indices) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Element &found = element(s, cluster);
        if (found.kind() != ElementKind::Cluster) fail(statusWrongType);
        const std::vector<int32_t> &members = static_cast<Cluster &>(found).vertices;
        checkRange(0, count, members.size());
        if (count > 0) std::memcpy(&need(indices), members.data(), sizeof(int32_t) * static_cast<size_t>(count));
    });
}

SaaStatus SAA_modelClearTriangles(const SceneHandle *scene, const ElementHandle *model) {
    // The host draws nothing, so there is no triangulation to drop.
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // The result is dropped on purpose. The lookup stays so that the handle is still resolved
        // as in the other model calls.
        sdk::model(s, model);
    });
}

SaaStatus SAA_meshGetNormalsFlag(const SceneHandle *scene, const ElementHandle *mesh, int32_t *flag) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // The enum's numeric value goes out as it is, so renumbering the enum would change what
        // callers see.
        need(flag) = static_cast<int32_t>(std::get<Mesh>(model(s, mesh, ModelType::Mesh).base).normalsFlag);
    });
}

SaaStatus SAA_meshComputeNormals(const SceneHandle *scene, const ElementHandle *mesh, int32_t geometry,
                                 int32_t start) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = model(s, mesh, ModelType::Mesh);
        // Only the requested geometry is marked. Base and evaluated meshes each carry their own
        // pending flag.
        Mesh &shape = std::get<Mesh>(target.shape(sdk::geometry(geometry)));
        checkRange(start, 0, shape.vertices.size());
        // A vertex normal depends on every polygon around it, so the whole
        // mesh is recomputed whatever the start: when they are first read.
        shape.normalsPending = true;
    });
}

// start and count are in vertices, and each vertex owns two consecutive handles. Start 3 and count
// 2 therefore read handles 6 to 9, and the output needs room for 2 * count points.
SaaStatus SAA_bezierCurveGetHandles(const SceneHandle *scene, const ElementHandle *spline, int32_t geometry,
                                    int32_t start, int32_t count, SaaPoint *handles) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const geom::SplineCurve &curve = bezier(s, spline, sdk::geometry(geometry));
        // Checked in vertices before doubling: a count of 1 << 30 would overflow int32_t once
        // multiplied by 2. readPoints then checks the doubled range against the handle array
        // itself.
        checkRange(start, count, curve.vertices.size());
        readPoints(curve.handles, 2 * start, 2 * count, handles);
    });
}

SaaStatus SAA_bezierCurveSetHandles(const SceneHandle *scene, const ElementHandle *spline, int32_t geometry,
                                    int32_t start, int32_t count, const SaaPoint *handles) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const Geometry g = sdk::geometry(geometry);
        geom::SplineCurve &curve = bezier(s, spline, g);
        checkRange(start, count, curve.vertices.size());
        writePoints(curve.handles, 2 * start, 2 * count, handles);
        // bezier returns just the curve, so the model is looked up again for its deformed flag and
        // its evaluated shape.
        Model &target = sdk::model(s, spline);
        if (g == Geometry::Evaluated) {
            target.deformed = true;
        } else {
            // The mirrored range is counted in handles, so it is doubled just like the write
            // above.
            mirrorToEvaluated(target, 2 * start, 2 * count, [](Shape &shape) -> std::vector<geom::Point4> & {
                return std::get<geom::SplineCurve>(shape).handles;
            });
        }
    });
}

SaaStatus SAA_curveGetClosed(const SceneHandle *scene, const ElementHandle *curve, SaaBoolean *closed) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = curveModel(s, curve);
        need(closed) = target.type() == ModelType::Spline ? spline(target, Geometry::Base).closed
                                                          : nurbsCurve(target, Geometry::Base).closed;
    });
}

SaaStatus SAA_splineGetType(const SceneHandle *scene, const ElementHandle *spline, int32_t *type) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // The leading :: is required, because the parameter named spline hides the helper function
        // of the same name.
        need(type) = static_cast<int32_t>(::spline(model(s, spline, ModelType::Spline), Geometry::Base).type);
    });
}

SaaStatus SAA_splineGetStep(const SceneHandle *scene, const ElementHandle *spline, int32_t *step) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(step) = ::spline(model(s, spline, ModelType::Spline), Geometry::Base).step;
    });
}

SaaStatus SAA_nurbsCurveGetStep(const SceneHandle *scene, const ElementHandle *curve, int32_t *step) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(step) = nurbsCurve(model(s, curve, ModelType::NurbsCurve), Geometry::Base).step;
    });
}

SaaStatus SAA_nurbsCurveGetDegree(const SceneHandle *scene, const ElementHandle *curve, int32_t *degree) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(degree) = nurbsCurve(model(s, curve, ModelType::NurbsCurve), Geometry::Base).degree;
    });
}

SaaStatus SAA_nurbsCurveGetNbKnots(const SceneHandle *scene, const ElementHandle *curve, int32_t *count) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(count) = static_cast<int32_t>(nurbsCurve(model(s, curve, ModelType::NurbsCurve), Geometry::Base).knots.size());
    });
}

SaaStatus SAA_nurbsCurveGetKnots(const SceneHandle *scene, const ElementHandle *curve, int32_t geometry,
                                 int32_t start, int32_t count, double *knots) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // The knots come from the requested geometry, while SAA_nurbsCurveGetNbKnots counts those
        // of the base.
        const std::vector<double> &all =
            nurbsCurve(model(s, curve, ModelType::NurbsCurve), sdk::geometry(geometry)).knots;
        checkRange(start, count, all.size());
        if (count > 0) std::memcpy(&need(knots), all.data() + start, sizeof(double) * static_cast<size_t>(count));
    });
}

SaaStatus SAA_curveEvalPosition(const SceneHandle *scene, const ElementHandle *curve, int32_t geometry, int32_t space,
                                double u, SaaPoint *position) {
    return evaluateCurve(__func__, scene, curve, geometry, space, u, position, false);
}

SaaStatus SAA_curveEvalTangent(const SceneHandle *scene, const ElementHandle *curve, int32_t geometry, int32_t space,
                               double u, SaaPoint *tangent) {
    return evaluateCurve(__func__, scene, curve, geometry, space, u, tangent, true);
}

SaaStatus SAA_nurbsSurfaceGetStep(const SceneHandle *scene, const ElementHandle *surface, int32_t *uStep,
                                  int32_t *vStep) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // Reading the base is enough, since SAA_nurbsSurfaceSetStep and surfaceEdited both give
        // the evaluated surface the same steps.
        const geom::NurbsSurface &shape = surfaceShape(s, surface);
        need(uStep) = shape.stepU;
        need(vStep) = shape.stepV;
    });
}

SaaStatus SAA_nurbsSurfaceSetStep(const SceneHandle *scene, const ElementHandle *surface, int32_t uStep,
                                  int32_t vStep) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = model(s, surface, ModelType::NurbsSurface);
        // Tested before the loop, so a bad step in one direction changes neither copy in either
        // direction.
        if (uStep < 1 || vStep < 1) fail(statusBadArgument);
        // Both shapes are set in place. surfaceEdited would be wrong here: it would overwrite
        // deformed points with the base's just to change a step. Vertices still owed stay owed.
        for (Shape *shape : {&target.base, &target.evaluated}) {
            auto &grid = std::get<geom::NurbsSurface>(*shape);
            grid.stepU = uStep;
            grid.stepV = vStep;
        }
    });
}

// Builds the new surface aside and moves it into the base only once it is valid, so a refused edit
// leaves the model as it was.
SaaStatus SAA_nurbsSurfaceEditExtended(const SceneHandle *scene, const ElementHandle *surface, int32_t geometry,
                                       int32_t start, const int32_t degrees[2], int32_t pointForm,
                                       const SaaBoolean closed[2], const int32_t counts[2], const SaaPoint *points) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = model(s, surface, ModelType::NurbsSurface);
        baseGeometryOnly(geometry, start);
        // All four pointers are checked before the first element is read through them below.
        need(degrees), need(closed), need(counts), need(points);
        // Only positions with the weight beside them (not multiplied in).
        if (pointForm != 2 || counts[0] < 1 || counts[1] < 1 || counts[0] > (1 << 15) || counts[1] > (1 << 15)) {
            fail(statusBadArgument);
        }
        const auto &old = std::get<geom::NurbsSurface>(target.base);
        geom::NurbsSurface edited;
        edited.degreeU = degrees[0];
        edited.degreeV = degrees[1];
        edited.closedU = closed[0] != 0;
        edited.closedV = closed[1] != 0;
        edited.countU = counts[0];
        edited.countV = counts[1];
        // The call has no step arguments, so the steps of the surface being replaced are carried
        // over.
        edited.stepU = old.stepU;
        edited.stepV = old.stepV;
        // Each count is widened before the multiplication. At the limit of 1 << 15 per direction
        // the total is 1 << 30, which still fits the int32_t vertex counts used elsewhere.
        const size_t total = static_cast<size_t>(counts[0]) * static_cast<size_t>(counts[1]);
        edited.points.resize(total);
        std::memcpy(static_cast<void *>(edited.points.data()), points, sizeof(SaaPoint) * total);
        // Uniform knots until SAA_nurbsSurfaceSetKnots gives the real ones.
        edited.knotsU = edited.closedU ? geom::periodicKnots(edited.countU) : geom::clampedKnots(edited.degreeU, edited.countU);
        // A closed direction takes its knots from the point count alone, in line with
        // expectedKnots, which ignores the degree there.
        edited.knotsV = edited.closedV ? geom::periodicKnots(edited.countV) : geom::clampedKnots(edited.degreeV, edited.countV);
        if (!geom::isValid(edited)) fail(statusBadArgument);
        // old refers into target.base, so it no longer shows the former surface after this line.
        target.base = std::move(edited);
        surfaceEdited(target);
    });
}

SaaStatus SAA_nurbsSurfaceSetKnots(const SceneHandle *scene, const ElementHandle *surface, int32_t geometry,
                                   int32_t start, int32_t uCount, int32_t vCount, const double *uKnots,
                                   const double *vKnots) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = model(s, surface, ModelType::NurbsSurface);
        baseGeometryOnly(geometry, start);
        need(uKnots), need(vKnots);
        // Works on a copy of the base, so knots that fail the checks never reach the model.
        geom::NurbsSurface edited = std::get<geom::NurbsSurface>(target.base);
        // Both counts must match the shape exactly. For degree 3 and 6 points that is 8 knots when
        // open and 7 when closed. The arrays are read only after this has passed.
        if (uCount != expectedKnots(edited.degreeU, edited.closedU, edited.countU) ||
            vCount != expectedKnots(edited.degreeV, edited.closedV, edited.countV)) {
            fail(statusBadArgument);
        }
        edited.knotsU.assign(uKnots, uKnots + uCount);
        edited.knotsV.assign(vKnots, vKnots + vCount);
        if (!geom::isValid(edited)) fail(statusBadArgument);
        target.base = std::move(edited);
        // Points are unchanged, but the evaluated surface is still replaced as a whole, so a
        // deformation it held is gone after setting knots.
        surfaceEdited(target);
    });
}

}  // extern "C"
