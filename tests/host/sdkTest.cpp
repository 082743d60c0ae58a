// The SDK functions' contract: fault injection, argument checks, geometry
// access and curve evaluation.
#include "hostFixture.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace hosttest {
namespace {

using SdkTest = HostTest;

// A rule fires on one call only: of the four type reads below, the second fails and the others
// succeed. The rule then stays spent, and reads of another function would not have moved its
// count.
TEST_F(SdkTest, NthCallFailsOnceThenCallsSucceedAgain) {
    Model &curve = addSpline("curve", geom::SplineType::Linear, {{0, 0, 0, 1}, {1, 0, 0, 1}});
    const ElementHandle h = handle(curve.id());
    // The 2 counts calls to this one function from 1, so the first read below passes and the
    // second gets statusElementNotValid.
    Host::instance().faults().failCall("SAA_modelGetType", 2, statusElementNotValid);

    int32_t type = -1;
    EXPECT_EQ(SAA_modelGetType(&sceneHandle, &h, &type), statusSuccess);
    EXPECT_EQ(type, SAA_MODEL_SPLINE);
    // The first call left SAA_MODEL_SPLINE here. Without the reset, the check after the failing
    // call could not tell an untouched output from one written again with the same value.
    type = -1;
    EXPECT_EQ(SAA_modelGetType(&sceneHandle, &h, &type), statusElementNotValid);
    EXPECT_EQ(type, -1) << "a failing call does nothing";
    EXPECT_EQ(SAA_modelGetType(&sceneHandle, &h, &type), statusSuccess);
    EXPECT_EQ(SAA_modelGetType(&sceneHandle, &h, &type), statusSuccess);

    // Other functions are not counted against the rule.
    std::string error;
    // The text form is function, call number and status, joined by colons. This rule makes the
    // first vertex count call fail with 70, which comes back below as statusAllocationFailure.
    ASSERT_TRUE(Host::instance().faults().parse("SAA_modelGetNbVertices:1:70", error)) << error;
    EXPECT_EQ(SAA_modelGetType(&sceneHandle, &h, &type), statusSuccess);
    int32_t count = 0;
    // The type read just above does not use up the rule: this is still call 1 of its own function,
    // so it fails, and the next one succeeds.
    EXPECT_EQ(SAA_modelGetNbVertices(&sceneHandle, &h, &count), statusAllocationFailure);
    EXPECT_EQ(SAA_modelGetNbVertices(&sceneHandle, &h, &count), statusSuccess);
}

// Two places that call the same SDK function, each kept out of line so that
// it stays one call site however often it runs (and with work after the
// call, which is then no jump that returns to the caller's caller).
[[gnu::noinline]] SaaStatus typeHere(const SceneHandle &scene, const ElementHandle &model, int32_t &type) {
    // The start value differs from the -2 in typeThere, so the two bodies are not identical.
    // Identical functions can be merged into one when the program is built, which would leave a
    // single call site.
    int32_t found = -1;
    const SaaStatus status = SAA_modelGetType(&scene, &model, &found);
    // The copy is made on failure too: type then gets -1 if the call left found alone.
    type = found;
    return status;
}
[[gnu::noinline]] SaaStatus typeThere(const SceneHandle &scene, const ElementHandle &model, int32_t &type) {
    int32_t found = -2;
    // This is the second call site. The caller address recorded here must differ from the one
    // recorded in typeHere, although both call the same function with the same kind of arguments.
    const SaaStatus status = SAA_modelGetType(&scene, &model, &found);
    type = found;
    return status;
}

// Counting tells calls apart by where they come from: repeated calls from one
// place are one site, the same function called from another place is
// another, and each site's first call is the call number that makes that
// very call fail.
TEST_F(SdkTest, CountingRecordsEachCallSiteWithItsFirstCall) {
    Model &curve = addSpline("curve", geom::SplineType::Linear, {{0, 0, 0, 1}, {1, 0, 0, 1}});
    const ElementHandle h = handle(curve.id());
    Faults &faults = Host::instance().faults();
    int32_t type = 0;

    faults.startCounting();
    // With the two lines after it, this makes five calls: typeHere is calls 1, 2, 3 and 5,
    // typeThere is call 4. That gives two sites whose first calls are 1 and 4.
    for (int i = 0; i < 3; ++i) typeHere(sceneHandle, h, type);
    typeThere(sceneHandle, h, type);
    typeHere(sceneHandle, h, type);
    faults.stopCounting();
    EXPECT_EQ(faults.callCounts().at("SAA_modelGetType"), 5);
    // The sites are held in a vector of the test's own, because sites[1] is still needed after
    // faults.clear() below.
    const std::vector<Faults::CallSite> sites = faults.callSites().at("SAA_modelGetType");
    // The size is asserted, not just expected, since the lines below index both entries.
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].firstCall, 1);
    EXPECT_EQ(sites[1].firstCall, 4);
    EXPECT_NE(sites[0].caller, sites[1].caller);

    // Failing the second site's first call fails the call made there.
    faults.clear();
    // The rule counts from 1 again, not from the calls made while counting. The same order of
    // calls is then replayed: three typeHere calls use up 1 to 3, and typeThere makes call 4,
    // which fails.
    faults.failCall("SAA_modelGetType", sites[1].firstCall, statusElementNotValid);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(typeHere(sceneHandle, h, type), statusSuccess);
    // There is no firing address until a rule has fired, so null here shows that none of the three
    // calls above set it off.
    EXPECT_EQ(faults.firedFrom(), nullptr);
    EXPECT_EQ(typeThere(sceneHandle, h, type), statusElementNotValid);
    // The address noted at the failure can be compared with the one noted while counting, which
    // ties the failure to the exact call site.
    EXPECT_EQ(faults.firedFrom(), sites[1].caller);
}

// A rule needs a function name, a call number of at least 1 and a status other than 0, which may
// be negative. Words in place of the number and text after the status are refused. The name is not
// matched against real SDK functions: SAA_x is accepted.
TEST(FaultRules, CommandLineForms) {
    struct Case {
        const char *rule;
        bool accepted;
    };
    const Case cases[] = {
        {"SAA_modelGetType:2:13", true}, {"SAA_x:1:-5", true},     {"SAA_modelGetType:2", false},
        {":2:13", false},                {"SAA_x:0:13", false},    {"SAA_x:two:13", false},
        {"SAA_x:1:0", false},            {"SAA_x:1:13junk", false}, {"", false},
    };
    saahost::Faults faults;
    for (const Case &c : cases) {
        // The text starts empty for each case, so a message from a refused rule cannot spill into
        // the next check.
        std::string error;
        EXPECT_EQ(faults.parse(c.rule, error), c.accepted) << c.rule;
        // The message is set just when the rule is refused, so a caller can show it whenever parse
        // returns false.
        EXPECT_EQ(error.empty(), c.accepted) << c.rule;
    }
}

// Bad input never crashes and gives the documented status.
TEST_F(SdkTest, BadArgumentsGiveTheirStatus) {
    Model &mesh = addMesh("mesh");
    Model &spline = addSpline("spline", geom::SplineType::Linear, {{0, 0, 0, 1}, {1, 0, 0, 1}});
    Model &gone = addNull("gone");
    // The handles are taken while all three models exist. The one for the destroyed model has to
    // be made before destroyBranch, since the model cannot be asked for its id afterwards.
    const ElementHandle m = handle(mesh.id()), s = handle(spline.id()), g = handle(gone.id());
    scene->destroyBranch(gone.id());
    SceneHandle stale = sceneHandle;
    // Exclusive or with a mask that is not zero changes the byte whatever it held, so the copy is
    // sure to differ from sceneHandle.
    stale.opaque[4] ^= 0x55;  // another scene's handle
    // Eight points is more than any case below asks for, so a call that wrongly went ahead would
    // not write past the array.
    SaaPoint points[8];
    int32_t value = 0;
    SaaBoolean flag = 0;
    struct Case {
        const char *what;
        // The call is stored, not made, when the table is built. The lambdas capture the locals by
        // reference and run in table order in the loop below.
        std::function<SaaStatus()> call;
        SaaStatus expected;
    };
    // The mesh has four vertices, 0 to 3. Start 2 with count 3 would reach index 4, and three tags
    // is one too few, so both are bad arguments. A valid handle of the wrong kind gives
    // statusWrongType instead, and a handle whose element or scene is not found gives
    // statusElementNotValid.
    const Case cases[] = {
        {"null scene", [&] { return SAA_modelGetType(nullptr, &m, &value); }, statusBadArgument},
        {"other scene", [&] { return SAA_modelGetType(&stale, &m, &value); }, statusElementNotValid},
        {"null output", [&] { return SAA_modelGetType(&sceneHandle, &m, nullptr); }, statusBadArgument},
        {"destroyed model", [&] { return SAA_modelGetType(&sceneHandle, &g, &value); }, statusElementNotValid},
        {"spline call on a mesh", [&] { return SAA_splineGetType(&sceneHandle, &m, &value); }, statusWrongType},
        {"normals of a spline", [&] { return SAA_meshGetNormalsFlag(&sceneHandle, &s, &value); }, statusWrongType},
        {"handles of a linear spline",
         [&] { return SAA_bezierCurveGetHandles(&sceneHandle, &s, 0, 0, 1, points); }, statusWrongType},
        {"vertices past the end", [&] { return SAA_modelGetVertices(&sceneHandle, &m, 0, 2, 3, points); },
         statusBadArgument},
        {"negative start", [&] { return SAA_modelGetVertices(&sceneHandle, &m, 0, -1, 1, points); },
         statusBadArgument},
        {"unknown geometry", [&] { return SAA_modelGetVertices(&sceneHandle, &m, 1, 0, 1, points); },
         statusBadArgument},
        {"tags of the wrong count", [&] { return SAA_modelGetVerticesTagged(&sceneHandle, &m, 3, &flag); },
         statusBadArgument},
        {"matrix selector", [&] {
             // The matrix is a real output array, so the selector 2 is the only thing wrong with
             // the call.
             SaaMatrix matrix;
             return SAA_modelGetMatrix(&sceneHandle, &m, 2, matrix);
         }, statusBadArgument},
        {"status bar level", [&] { return SAA_statusBarSet("x", 4); }, statusBadArgument},
        {"unknown context", [&] { return SAA_customContextGetNbResults(12345, &value); }, statusElementNotValid},
        {"unknown relation type", [&] { return SAA_relationCreate(&sceneHandle, 1, &m, 1, &s, 112, 0); },
         statusBadArgument},
        {"curve space", [&] { return SAA_curveEvalPosition(&sceneHandle, &s, 0, 1, 0.5, points); },
         statusBadArgument},
        {"no update list yet", [&] { return SAA_updatelistGet(&sceneHandle); }, statusNoUpdateList},
        {"singular matrix", [&] {
             // The second row is all zeros, so the determinant is 0 and there is no inverse. The
             // same array is passed as input and output.
             SaaMatrix flat = {{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
             return SAA_matrixInvert(flat, flat);
         }, statusBadArgument},
        {"other SDK version", [&] { return SAA_sceneInitInternal("SDKv1.71.5"); }, statusBadArgument},
        {"SDK version", [&] { return SAA_sceneInitInternal("SDKv1.71.6"); }, statusSuccess},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

    // This has to come after the table, whose calls need the open scene. Once it is closed there
    // is no current scene, and the handles that worked before are refused as not valid.
    Host::instance().closeScene();
    SceneHandle none{};
    EXPECT_EQ(SAA_sceneGetCurrent(&none), statusNotFound);
    EXPECT_EQ(SAA_modelGetType(&sceneHandle, &m, &value), statusElementNotValid);
}

// Curves evaluate through the SDK exactly as the host's curve math says, on
// the geometry asked for.
TEST_F(SdkTest, CurveEvaluationFollowsTheGeometryAskedFor) {
    // Five points with no symmetry in x make each evaluated position depend on which vertices the
    // curve really uses.
    const std::vector<geom::Point4> cvs = {{0, 0, 0, 1}, {1, 2, 0, 1}, {3, 2, 1, 1}, {4, 0, 1, 1}, {6, 1, 0, 1}};
    geom::NurbsCurve nurbs;
    nurbs.degree = 3;
    nurbs.vertices = cvs;
    // One weight of 2 makes this curve truly rational. With all the weights equal they would
    // cancel out, and an evaluation that ignored them would still pass.
    nurbs.vertices[2].w = 2;
    geom::NurbsCurve closedNurbs = nurbs;
    closedNurbs.closed = true;
    // The order matters below: entry 0 is the linear spline and entry 4 the open NURBS curve.
    const std::vector<ElementId> curves = {
        addSpline("linear", geom::SplineType::Linear, cvs).id(),
        addSpline("bezier", geom::SplineType::Bezier, cvs).id(),
        addSpline("bspline", geom::SplineType::BSpline, cvs).id(),
        addSpline("cardinal", geom::SplineType::Cardinal, cvs, true).id(),
        scene->createModel("nurbs", nurbs).id(),
        scene->createModel("closedNurbs", closedNurbs).id(),
    };
    for (ElementId id : curves) {
        Model &curve = scene->model(id);
        const ElementHandle h = handle(id);
        // Move one evaluated vertex so that the two geometries differ.
        SaaPoint moved{9, 9, 9, 1};
        // Only vertex 2 of the evaluated geometry goes to (9, 9, 9). The base keeps its own vertex
        // 2, with x = 3, so reading the wrong geometry gives other numbers.
        ASSERT_EQ(SAA_modelSetVertices(&sceneHandle, &h, SAA_GEOMETRY_EVALUATED, 2, 1, &moved), statusSuccess);
        for (Geometry g : {Geometry::Base, Geometry::Evaluated}) {
            const Shape &shape = curve.shape(g);
            // The values take in the start, whole parameters, where a linear spline passes through
            // a vertex, and points in between.
            for (double u : {0.0, 0.3, 1.0, 1.75, 2.0}) {
                geom::Point4 expectedPosition, expectedTangent;
                // The shape is a variant holding one of several geometry types. Whatever is not a
                // spline here must be a NURBS curve, as std::get throws for any other type.
                if (const auto *spline = std::get_if<geom::SplineCurve>(&shape)) {
                    expectedPosition = geom::position(*spline, u);
                    expectedTangent = geom::tangent(*spline, u);
                } else {
                    const auto &n = std::get<geom::NurbsCurve>(shape);
                    expectedPosition = geom::position(n, u);
                    expectedTangent = geom::tangent(n, u);
                }
                SaaPoint position, tangent;
                // The cast relies on the Geometry values being the same numbers as the SDK's
                // geometry constants. A status of 0 is success.
                ASSERT_EQ(SAA_curveEvalPosition(&sceneHandle, &h, static_cast<int32_t>(g), 0, u, &position), 0);
                ASSERT_EQ(SAA_curveEvalTangent(&sceneHandle, &h, static_cast<int32_t>(g), 0, u, &tangent), 0);
                // The comparison has no tolerance: an SDK path that worked out the same curve by
                // other steps could differ in the last bits and would fail.
                EXPECT_EQ(position.x, expectedPosition.x) << curve.name() << " u " << u;
                EXPECT_EQ(position.y, expectedPosition.y) << curve.name() << " u " << u;
                // A position comes back with w = 1 even for the weighted curves, so x, y and z can
                // be used as they are. A tangent is a direction and has w = 0.
                EXPECT_EQ(position.w, 1.0);
                EXPECT_EQ(tangent.z, expectedTangent.z) << curve.name() << " u " << u;
                EXPECT_EQ(tangent.w, 0.0);
            }
        }
        // Writing evaluated vertices is what sets this flag; nothing else in the loop changes the
        // curve.
        EXPECT_TRUE(curve.deformed);
    }
    // The evaluated geometry really is the moved one.
    SaaPoint base, evaluated;
    const ElementHandle linear = handle(curves[0]);
    // The loop takes its expected values from the same shape it asks about, so it would also pass
    // if both geometries were equal. Here the numbers are fixed: on the linear spline u = 2 lands
    // on vertex 2, whose x is 3 in the base and 9 in the evaluated geometry.
    SAA_curveEvalPosition(&sceneHandle, &linear, SAA_GEOMETRY_BASE, 0, 2.0, &base);
    SAA_curveEvalPosition(&sceneHandle, &linear, SAA_GEOMETRY_EVALUATED, 0, 2.0, &evaluated);
    EXPECT_EQ(base.x, 3);
    EXPECT_EQ(evaluated.x, 9);

    int32_t knotCount = 0;
    const ElementHandle n = handle(curves[4]);
    ASSERT_EQ(SAA_nurbsCurveGetNbKnots(&sceneHandle, &n, &knotCount), statusSuccess);
    // An open curve has vertices + degree - 1 knots: 5 + 3 - 1 = 7.
    EXPECT_EQ(knotCount, 5 + 3 - 1);
}

// The evaluated geometry follows writes to the base as long as nothing has written to it directly.
// After such a write it keeps its own vertices until the next evaluation copies the base again.
TEST_F(SdkTest, BaseWritesShowInTheEvaluatedGeometryUntilDeformed) {
    Model &mesh = addMesh("mesh");
    const ElementHandle h = handle(mesh.id());
    // These are vertices 0 and 1, the edge at z = 0, raised from y = 0 to y = 1.
    SaaPoint lifted[2] = {{0, 1, 0, 1}, {1, 1, 0, 1}};
    ASSERT_EQ(SAA_modelSetVertices(&sceneHandle, &h, SAA_GEOMETRY_BASE, 0, 2, lifted), statusSuccess);
    SaaPoint read[4];
    ASSERT_EQ(SAA_modelGetVertices(&sceneHandle, &h, SAA_GEOMETRY_EVALUATED, 0, 4, read), statusSuccess);
    // The write went to the base and the read is from the evaluated geometry, so the 1 shows that
    // it was carried over. Carrying it over does not count as a deformation.
    EXPECT_EQ(read[1].y, 1);
    EXPECT_FALSE(mesh.deformed);

    SaaPoint sunk{1, -5, 0, 1};
    ASSERT_EQ(SAA_modelSetVertices(&sceneHandle, &h, SAA_GEOMETRY_EVALUATED, 1, 1, &sunk), statusSuccess);
    // The base vertex is written again after the evaluated one was sunk to -5. This write must
    // stay in the base, or it would undo the deformation.
    ASSERT_EQ(SAA_modelSetVertices(&sceneHandle, &h, SAA_GEOMETRY_BASE, 1, 1, &lifted[1]), statusSuccess);
    ASSERT_EQ(SAA_modelGetVertices(&sceneHandle, &h, SAA_GEOMETRY_EVALUATED, 1, 1, read), statusSuccess);
    EXPECT_EQ(read[0].y, -5) << "an effect's deformation is not overwritten";
    // Both flags start at the opposite of what is expected, so the call has to write both of them
    // for the checks to pass.
    SaaBoolean deformed = 0, animated = 1;
    ASSERT_EQ(SAA_modelIsDeformed(&sceneHandle, &h, &deformed, &animated), statusSuccess);
    EXPECT_EQ(deformed, 1);
    EXPECT_EQ(animated, 0);

    // The next evaluation starts again from the base.
    scene->evaluate();
    ASSERT_EQ(SAA_modelGetVertices(&sceneHandle, &h, SAA_GEOMETRY_EVALUATED, 1, 1, read), statusSuccess);
    // The -5 is gone: vertex 1 has the base's y = 1 again, and the deformed flag is cleared with
    // it.
    EXPECT_EQ(read[0].y, 1);
    ASSERT_EQ(SAA_modelIsDeformed(&sceneHandle, &h, &deformed, &animated), statusSuccess);
    EXPECT_EQ(deformed, 0);

    // Lifting the edge z = 0 by 1 tilts the square's normal from +Y to
    // (0, 1, 1) / sqrt 2; the normals were computed flat when it was made.
    ASSERT_EQ(vertexNormals(std::get<Mesh>(mesh.base)).size(), 4u);
    // Vertices 0 and 1 are already lifted, yet this normal still points straight up. Writing
    // vertices does not renew the normals; SAA_meshComputeNormals has to be called for that.
    EXPECT_NEAR(vertexNormals(std::get<Mesh>(mesh.base))[2].y, 1.0, 1e-12);
    ASSERT_EQ(SAA_meshComputeNormals(&sceneHandle, &h, SAA_GEOMETRY_BASE, 0), statusSuccess);
    // The lifted square is still flat, running from y = 1 at one edge to y = 0 at the other, so
    // all four vertices share one normal. Its y and z are both sqrt(0.5), about 0.7071.
    for (const geom::Vec3 &normal : vertexNormals(std::get<Mesh>(mesh.base))) {
        EXPECT_NEAR(normal.x, 0.0, 1e-12);
        EXPECT_NEAR(normal.y, std::sqrt(0.5), 1e-12);
        EXPECT_NEAR(normal.z, std::sqrt(0.5), 1e-12);
    }
}

// Normals asked for are computed when first read, from the vertices they
// were asked for: vertices written afterwards, to either geometry, leave them
// as they were, and the next evaluation brings the base's back (the base's
// new ones when they were the base's).
TEST_F(SdkTest, NormalsAreThoseOfTheVerticesTheyWereAskedFor) {
    for (const int32_t geometry : {SAA_GEOMETRY_EVALUATED, SAA_GEOMETRY_BASE}) {
        Model &mesh = addMesh(geometry == SAA_GEOMETRY_BASE ? "base" : "evaluated");
        const ElementHandle h = handle(mesh.id());
        // This is a copy, since the mesh's own normals change in the steps below and the flat ones
        // are compared at the end.
        const std::vector<geom::Vec3> flat = vertexNormals(std::get<Mesh>(mesh.evaluated));
        SaaPoint lifted[2] = {{0, 1, 0, 1}, {1, 1, 0, 1}}, lowered[2] = {{0, 0, 0, 1}, {1, 0, 0, 1}};
        ASSERT_EQ(SAA_modelSetVertices(&sceneHandle, &h, geometry, 0, 2, lifted), statusSuccess);
        ASSERT_EQ(SAA_meshComputeNormals(&sceneHandle, &h, geometry, 0), statusSuccess);
        // The square is flat again before the normals are first read. If they were worked out from
        // the vertices present at that read, they would be (0, 1, 0) and not the lifted square's.
        ASSERT_EQ(SAA_modelSetVertices(&sceneHandle, &h, geometry, 0, 2, lowered), statusSuccess);
        Mesh &asked = std::get<Mesh>(mesh.shape(static_cast<Geometry>(geometry)));
        // This is the first read since the normals were asked for, and so the point where they are
        // computed.
        for (const geom::Vec3 &normal : vertexNormals(asked)) {
            EXPECT_NEAR(normal.x, 0.0, 1e-12) << geometry;
            EXPECT_NEAR(normal.y, std::sqrt(0.5), 1e-12) << geometry;
            EXPECT_NEAR(normal.z, std::sqrt(0.5), 1e-12) << geometry;
        }
        scene->evaluate();
        // Both references are taken after evaluate, as that call replaces the normals of the
        // evaluated geometry.
        const std::vector<geom::Vec3> &again = vertexNormals(std::get<Mesh>(mesh.evaluated));
        const std::vector<geom::Vec3> &base = vertexNormals(std::get<Mesh>(mesh.base));
        ASSERT_EQ(again.size(), flat.size());
        // The bytes are compared, as the evaluated normals must be the base's own and not merely
        // close to them.
        EXPECT_EQ(std::memcmp(again.data(), base.data(), base.size() * sizeof(geom::Vec3)), 0) << geometry;
        // When only the evaluated normals were asked for, the base still has its flat ones and
        // they return. When the base's were asked for, it keeps the lifted square's normals
        // although its vertices are flat again, so z is about 0.7071 and not 0.
        if (geometry == SAA_GEOMETRY_EVALUATED)
            EXPECT_EQ(std::memcmp(again.data(), flat.data(), flat.size() * sizeof(geom::Vec3)), 0);
        else
            EXPECT_NEAR(again[0].z, std::sqrt(0.5), 1e-12);
    }
}

TEST_F(SdkTest, TagsAndClusters) {
    Model &mesh = addMesh("mesh");
    // The tags are set on the host's model directly, one for each of the four vertices, and then
    // read back through the SDK.
    mesh.tagged = {0, 1, 1, 0};
    const ElementHandle h = handle(mesh.id());
    SaaBoolean tags[4];
    ASSERT_EQ(SAA_modelGetVerticesTagged(&sceneHandle, &h, 4, tags), statusSuccess);
    EXPECT_EQ(tags[1], 1);
    EXPECT_EQ(tags[3], 0);

    ElementHandle cluster{};
    ASSERT_EQ(SAA_modelGetCurrentCluster(&sceneHandle, &h, &cluster), statusSuccess);
    // Having no cluster is not an error: the call succeeds and gives a handle whose word 2 is
    // kNoElement. Callers have to look at the handle, not just at the status.
    EXPECT_EQ(cluster.word[2], kNoElement);
    // A new cluster becomes the mesh's current one, with no separate call to select it.
    scene->createCluster(mesh.id(), "side", {3, 1});
    ASSERT_EQ(SAA_modelGetCurrentCluster(&sceneHandle, &h, &cluster), statusSuccess);
    SaaBoolean valid = 0;
    ASSERT_EQ(SAA_elementIsValid(&sceneHandle, &cluster, &valid), statusSuccess);
    EXPECT_EQ(valid, 1);
    int32_t count = 0, chapter = 0, indices[2] = {};
    ASSERT_EQ(SAA_modelGetNbClusterVertices(&sceneHandle, &cluster, &count), statusSuccess);
    // The array has room for two indices, so count must be the 2 vertices the cluster was made
    // with.
    ASSERT_EQ(SAA_modelGetClusterVertexIndices(&sceneHandle, &cluster, count, indices), statusSuccess);
    // The indices come back in the order they were given, 3 before 1, and are not sorted.
    EXPECT_EQ(indices[0], 3);
    EXPECT_EQ(indices[1], 1);
    ASSERT_EQ(SAA_elementGetChapter(&sceneHandle, &cluster, &chapter), statusSuccess);
    EXPECT_NE(chapter, SAA_CHAPTER_MODEL);
    // The check goes by the kind of element: a cluster call refuses the handle of the mesh itself,
    // even though the mesh has a cluster.
    EXPECT_EQ(SAA_modelGetNbClusterVertices(&sceneHandle, &h, &count), statusWrongType);
    // The vertices are 0 to 3, so index 4 is one past the end and the cluster is refused with an
    // exception.
    EXPECT_THROW(scene->createCluster(mesh.id(), "bad", {4}), std::invalid_argument);
}

TEST_F(SdkTest, SurfaceEditsReplaceGridAndKnots) {
    // The surface starts as a 2 x 2 grid of degree 1 both ways. The edit below replaces the grid
    // size, the degrees and the closing all at once.
    Model &icon = scene->createModel("icon", geom::NurbsSurface{1, 1, false, false, 2, 2,
                                                                {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}}});
    const ElementHandle h = handle(icon.id());
    // A closed ring of 4 x 2 points, degrees (2, 1).
    std::vector<SaaPoint> points;
    for (int v = 0; v < 2; ++v) {
        // The points run through u first, then v: (1, 0), (0, 1), (-1, 0), (0, -1) at z = 0, then
        // the same four at z = 1. As u is closed, the first point is not repeated at the end.
        for (int u = 0; u < 4; ++u) points.push_back(SaaPoint{std::cos(u * M_PI / 2), std::sin(u * M_PI / 2), double(v), 1});
    }
    const int32_t degrees[2] = {2, 1}, counts[2] = {4, 2};
    const SaaBoolean closed[2] = {1, 0};
    // Only the number of degrees is wrong here: a surface needs two, for u and v. The same call
    // with 2 succeeds.
    EXPECT_EQ(SAA_nurbsSurfaceEditExtended(&sceneHandle, &h, 0, 0, degrees, 1, closed, counts, points.data()),
              statusBadArgument);
    ASSERT_EQ(SAA_nurbsSurfaceEditExtended(&sceneHandle, &h, 0, 0, degrees, 2, closed, counts, points.data()),
              statusSuccess);
    int32_t n = 0;
    ASSERT_EQ(SAA_modelGetNbVertices(&sceneHandle, &h, &n), statusSuccess);
    // The new 4 x 2 points take the place of the old four; they are not added to them.
    EXPECT_EQ(n, 8);

    const double uKnots[5] = {0, 1, 2, 3, 4}, vKnots[2] = {0, 1}, shortKnots[4] = {0, 1, 2, 3};
    // Four u knots are one too few: this grid takes 5 in u and 2 in v.
    EXPECT_EQ(SAA_nurbsSurfaceSetKnots(&sceneHandle, &h, 0, 0, 4, 2, shortKnots, vKnots), statusBadArgument);
    // The count is right but 1 follows 2, and a knot vector must not descend.
    const double descending[5] = {0, 2, 1, 3, 4};
    EXPECT_EQ(SAA_nurbsSurfaceSetKnots(&sceneHandle, &h, 0, 0, 5, 2, descending, vKnots), statusBadArgument);
    ASSERT_EQ(SAA_nurbsSurfaceSetKnots(&sceneHandle, &h, 0, 0, 5, 2, uKnots, vKnots), statusSuccess);
    const auto &surface = std::get<geom::NurbsSurface>(icon.evaluated);
    EXPECT_TRUE(geom::isValid(surface));
    // The last u knot is 4, the end of uKnots, which shows that the new knots reached the
    // evaluated surface.
    EXPECT_EQ(surface.knotsU.back(), 4);

    // The two steps differ, so u and v swapped on the way in or out would show.
    ASSERT_EQ(SAA_nurbsSurfaceSetStep(&sceneHandle, &h, 2, 3), statusSuccess);
    int32_t uStep = 0, vStep = 0;
    ASSERT_EQ(SAA_nurbsSurfaceGetStep(&sceneHandle, &h, &uStep, &vStep), statusSuccess);
    EXPECT_EQ(uStep, 2);
    EXPECT_EQ(vStep, 3);
}

}  // namespace
}  // namespace hosttest
