// Elements, hierarchy, transformations, names, destruction and user data.
#include "hostFixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hosttest {
namespace {

using SceneTest = HostTest;

void expectMatrix(const SaaMatrix actual, const float (&expected)[4][4]) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual[r][c], expected[r][c], 1e-5) << "row " << r << " column " << c;
    }
}

// grandparent: scaling 2, translation (1, 0, 0); parent: rotation Z 90,
// translation (0, 1, 0); child: translation (1, 0, 0). With row vectors the
// child's origin goes (1,0,0) -> rotated (0,1,0) -> +(0,1,0) = (0,2,0) ->
// scaled (0,4,0) -> +(1,0,0) = (1,4,0); its X axis becomes (0,2,0), its Y
// axis (-2,0,0), its Z axis (0,0,2).
TEST_F(SceneTest, GlobalMatrixThroughThreeLevels) {
    Model &grandparent = addNull("grandparent");
    grandparent.local.scaling = {2, 2, 2};
    grandparent.local.translation = {1, 0, 0};
    Model &parent = addNull("parent", grandparent.id());
    parent.local.rotation = {0, 0, 90};
    parent.local.translation = {0, 1, 0};
    Model &child = addNull("child", parent.id());
    child.local.translation = {1, 0, 0};

    const ElementHandle c = handle(child.id());
    SaaMatrix global;
    ASSERT_EQ(SAA_modelGetMatrix(&sceneHandle, &c, SAA_MATRIX_GLOBAL, global), statusSuccess);
    expectMatrix(global, {{0, 2, 0, 0}, {-2, 0, 0, 0}, {0, 0, 2, 0}, {1, 4, 0, 1}});

    SaaMatrix deformation;
    ASSERT_EQ(SAA_modelGetDeformationMatrix(&sceneHandle, &c, deformation), statusSuccess);
    EXPECT_EQ(std::memcmp(global, deformation, sizeof global), 0);

    SaaMatrix local;
    ASSERT_EQ(SAA_modelGetMatrix(&sceneHandle, &c, SAA_MATRIX_LOCAL, local), statusSuccess);
    expectMatrix(local, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 1}});

    float x, y, z;
    ASSERT_EQ(SAA_modelGetScaling(&sceneHandle, &c, SAA_MATRIX_GLOBAL, &x, &y, &z), statusSuccess);
    EXPECT_NEAR(x, 2, 1e-5);
    EXPECT_NEAR(y, 2, 1e-5);
    ASSERT_EQ(SAA_modelGetRotation(&sceneHandle, &c, SAA_MATRIX_GLOBAL, &x, &y, &z), statusSuccess);
    EXPECT_NEAR(z, 90, 1e-3);

    // Setting a global translation moves the child there in the world.
    ASSERT_EQ(SAA_modelSetTranslation(&sceneHandle, &c, 0, 0, 0, 5, 6, 7), statusSuccess);
    ASSERT_EQ(SAA_modelGetTranslation(&sceneHandle, &c, SAA_MATRIX_GLOBAL, &x, &y, &z), statusSuccess);
    EXPECT_NEAR(x, 5, 1e-4);
    EXPECT_NEAR(y, 6, 1e-4);
    EXPECT_NEAR(z, 7, 1e-4);

    ElementHandle root{}, up{};
    ASSERT_EQ(SAA_modelGetRoot(&sceneHandle, &c, &root), statusSuccess);
    EXPECT_EQ(root.word[2], grandparent.id());
    const ElementHandle g = handle(grandparent.id());
    EXPECT_EQ(SAA_modelGetParent(&sceneHandle, &g, &up), statusNotFound);
    EXPECT_EQ(up.word[2], kNoElement);
}

TEST_F(SceneTest, ReparentingKeepsTheGlobalTransformation) {
    // Parents scale uniformly: a non-uniform parent scaling under a rotation
    // shears, which scaling, rotation and translation cannot hold.
    Model &a = addNull("a");
    a.local = Transform{{2, 2, 2}, {30, 0, 10}, {3, 0, 0}};
    Model &b = addNull("b");
    b.local = Transform{{0.5, 0.5, 0.5}, {0, 45, 0}, {0, -2, 4}};
    Model &moved = addNull("moved", a.id());
    moved.local = Transform{{1, 1, 3}, {10, 20, 30}, {1, 1, 1}};
    const ElementHandle m = handle(moved.id()), hb = handle(b.id());

    SaaMatrix before, after;
    ASSERT_EQ(SAA_modelGetMatrix(&sceneHandle, &m, SAA_MATRIX_GLOBAL, before), statusSuccess);
    ASSERT_EQ(SAA_modelSetParent(&sceneHandle, &m, &hb), statusSuccess);
    EXPECT_EQ(moved.parent(), b.id());
    ASSERT_EQ(SAA_modelGetMatrix(&sceneHandle, &m, SAA_MATRIX_GLOBAL, after), statusSuccess);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(after[r][c], before[r][c], 1e-4);
    }

    // An empty parent handle makes it a root, still in place.
    ElementHandle none{};
    none.word[2] = kNoElement;
    ASSERT_EQ(SAA_modelSetParent(&sceneHandle, &m, &none), statusSuccess);
    EXPECT_EQ(moved.parent(), kNoElement);
    ASSERT_EQ(SAA_modelGetMatrix(&sceneHandle, &m, SAA_MATRIX_GLOBAL, after), statusSuccess);
    EXPECT_NEAR(after[3][1], before[3][1], 1e-4);

    // A model cannot go under its own descendant.
    scene->setParent(b.id(), moved.id());
    EXPECT_EQ(SAA_modelSetParent(&sceneHandle, &m, &hb), statusBadArgument);
}

TEST_F(SceneTest, NamesAreMadeUniqueWithinTheirKindAndOwner) {
    EXPECT_EQ(addNull("cube").name(), "cube");
    EXPECT_EQ(addNull("cube").name(), "cube1");
    Model &third = addNull("cube");
    EXPECT_EQ(third.name(), "cube2");

    const ElementHandle h = handle(third.id());
    ASSERT_EQ(SAA_elementSetName(&sceneHandle, &h, "cube2"), statusSuccess);  // its own name stays
    EXPECT_EQ(third.name(), "cube2");
    ASSERT_EQ(SAA_elementSetName(&sceneHandle, &h, "cube"), statusSuccess);
    EXPECT_EQ(third.name(), "cube2") << "the smallest free number";
    ASSERT_EQ(SAA_elementSetName(&sceneHandle, &h, "sphere"), statusSuccess);
    EXPECT_EQ(addNull("cube").name(), "cube2");
    EXPECT_EQ(SAA_elementSetName(&sceneHandle, &h, ""), statusBadArgument);
    EXPECT_EQ(SAA_elementSetName(&sceneHandle, &h, std::string(SAA_NAME_LENGTH, 'n').c_str()), statusBadArgument);

    // Clusters of two models keep the same name; a reader may keep duplicates.
    Model &m1 = addMesh("m1");
    Model &m2 = addMesh("m2");
    EXPECT_EQ(scene->createCluster(m1.id(), "top", {0}).name(), "top");
    EXPECT_EQ(scene->createCluster(m2.id(), "top", {1}).name(), "top");
    EXPECT_EQ(scene->rename(m2.id(), "m1", false), "m1");

    // Names are truncated to the caller's buffer, terminator included.
    char name[4];
    ASSERT_EQ(SAA_elementGetName(&sceneHandle, &h, sizeof name, name), statusSuccess);
    EXPECT_STREQ(name, "sph");
}

// Vertex normals the plain way: each polygon's Newell normal added to its
// vertices polygon after polygon, then normalised.
std::vector<geom::Vec3> normalsPolygonAfterPolygon(const Mesh &mesh) {
    std::vector<geom::Vec3> normals(mesh.vertices.size());
    std::size_t first = 0;
    for (int32_t size : mesh.polygonSizes) {
        geom::Vec3 n;
        for (int32_t k = 0; k < size; ++k) {
            const geom::Point4 &p = mesh.vertices[std::size_t(mesh.polygonVertices[first + std::size_t(k)])];
            const geom::Point4 &q = mesh.vertices[std::size_t(mesh.polygonVertices[first + std::size_t((k + 1) % size)])];
            n.x += (p.y - q.y) * (p.z + q.z);
            n.y += (p.z - q.z) * (p.x + q.x);
            n.z += (p.x - q.x) * (p.y + q.y);
        }
        for (int32_t k = 0; k < size; ++k) {
            geom::Vec3 &sum = normals[std::size_t(mesh.polygonVertices[first + std::size_t(k)])];
            sum.x += n.x, sum.y += n.y, sum.z += n.z;
        }
        first += std::size_t(size);
    }
    for (geom::Vec3 &n : normals) {
        const double length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        if (length > 0) n.x /= length, n.y /= length, n.z /= length;
    }
    return normals;
}

TEST_F(SceneTest, NormalsAreThePolygonAfterPolygonSumsToTheBit) {
    // Triangles, quads, a pentagon, a polygon that uses a vertex twice and a
    // vertex of no polygon, at uneven positions; then the vertices move and
    // the normals are computed again from the same polygons.
    Mesh mesh;
    for (int i = 0; i < 9; ++i)
        mesh.vertices.push_back({std::sin(1.3 * i), std::cos(0.7 * i) * 2, 0.1 * i * i, 1});
    mesh.polygonSizes = {3, 4, 5, 4, 3};
    mesh.polygonVertices = {0, 1, 2, 1, 3, 4, 2, 2, 4, 5, 6, 7, 3, 5, 3, 6, 7, 0, 6};
    computeNormals(mesh);
    ASSERT_NE(mesh.adjacency, nullptr);
    const auto expectPlain = [](const Mesh &m, const char *when) {
        const std::vector<geom::Vec3> expected = normalsPolygonAfterPolygon(m);
        ASSERT_EQ(m.normals.size(), expected.size()) << when;
        for (std::size_t v = 0; v < expected.size(); ++v) {
            EXPECT_EQ(std::memcmp(&m.normals[v], &expected[v], sizeof(geom::Vec3)), 0) << when << ": vertex " << v;
        }
    };
    expectPlain(mesh, "first");
    const auto adjacency = mesh.adjacency;
    for (geom::Point4 &p : mesh.vertices) p.z = p.x * p.y - 0.3 * p.z;
    computeNormals(mesh);
    EXPECT_EQ(mesh.adjacency, adjacency);
    expectPlain(mesh, "moved");
    EXPECT_EQ(mesh.normals[8].x, 0);  // the vertex of no polygon
}

// Records which element each destroy callback saw, and whether it was still
// valid then.
struct DestroyLog {
    std::vector<std::string> names;
    std::vector<bool> validDuringCallback;
};

SaaStatus logDestruction(CustomContext, const SceneHandle *scene, const ElementHandle *element, void *data) {
    auto &log = *static_cast<DestroyLog *>(data);
    char name[SAA_NAME_LENGTH];
    SAA_elementGetName(scene, element, sizeof name, name);
    log.names.push_back(name);
    SaaBoolean valid = 0;
    SAA_elementIsValid(scene, element, &valid);
    log.validDuringCallback.push_back(valid != 0);
    return statusSuccess;
}

TEST_F(SceneTest, BranchDestructionCallsBackChildrenBeforeParents) {
    Model &a = addNull("a");
    Model &b = addNull("b", a.id());
    addNull("c", a.id());
    Model &d = addNull("d", b.id());
    Model &other = addNull("other");
    Model &mesh = addMesh("mesh");
    scene->setParent(mesh.id(), d.id());
    const ElementId cluster = scene->createCluster(mesh.id(), "cl", {0, 1}).id();
    scene->select({d.id(), other.id()});
    scene->createRelation(ConstraintType::Position, {a.id()}, {other.id()});

    DestroyLog log;
    for (ElementId id : scene->elements()) {
        if (id == other.id()) continue;  // it outlives log
        const ElementHandle h = handle(id);
        ASSERT_EQ(SAA_elementAddCallback(&sceneHandle, &h, 0, 7, logDestruction, &log), statusSuccess);
    }
    const ElementHandle ha = handle(a.id());
    ASSERT_EQ(SAA_modelDestroyBranch(&sceneHandle, &ha), statusSuccess);

    EXPECT_EQ(log.names, (std::vector<std::string>{"cl", "mesh", "d", "b", "c", "a"}));
    EXPECT_EQ(log.validDuringCallback, std::vector<bool>(6, true));
    EXPECT_EQ(scene->find(cluster), nullptr);
    EXPECT_EQ(scene->models(), std::vector<ElementId>{other.id()});
    EXPECT_EQ(scene->selection(), std::vector<ElementId>{other.id()});
    EXPECT_TRUE(scene->relations().empty());

    SaaBoolean valid = 1;
    ASSERT_EQ(SAA_elementIsValid(&sceneHandle, &ha, &valid), statusSuccess);
    EXPECT_EQ(valid, 0);
    int32_t type;
    EXPECT_EQ(SAA_modelGetType(&sceneHandle, &ha, &type), statusElementNotValid);
}

// A callback that destroys another branch and removes a callback of an element
// still to come: neither runs twice nor after removal.
struct Reentrant {
    const SceneHandle *scene;
    ElementHandle victim;
    ElementHandle removeFrom;
    int calls = 0;
};

SaaStatus destroyOther(CustomContext, const SceneHandle *, const ElementHandle *, void *data) {
    auto &r = *static_cast<Reentrant *>(data);
    ++r.calls;
    SAA_modelDestroyBranch(r.scene, &r.victim);
    SAA_elementRemoveCallback(r.scene, &r.removeFrom, 0, 0, destroyOther, data);
    return statusSuccess;
}

TEST_F(SceneTest, DestroyCallbacksMayDestroyAndUnregister) {
    Model &parent = addNull("parent");
    Model &first = addNull("first", parent.id());
    Model &victim = addNull("victim");
    Reentrant r{&sceneHandle, handle(victim.id()), handle(parent.id())};
    const ElementHandle gone = handle(first.id());
    for (ElementId id : {first.id(), victim.id(), parent.id()}) {
        const ElementHandle h = handle(id);
        ASSERT_EQ(SAA_elementAddCallback(&sceneHandle, &h, 0, 0, destroyOther, &r), statusSuccess);
    }
    scene->destroyBranch(parent.id());
    // first's callback destroyed victim (whose callback ran once, finding
    // nothing left to do) and removed parent's before its turn.
    EXPECT_EQ(r.calls, 2);
    EXPECT_TRUE(scene->models().empty());

    EXPECT_EQ(SAA_elementRemoveCallback(&sceneHandle, &gone, 0, 0, destroyOther, &r), statusElementNotValid);
}

// Relations as a plain list: what the scene's must equal while the models
// they tie are destroyed one by one.
struct PlainRelation {
    ConstraintType type;
    std::vector<ElementId> active, passive;
    bool isActive = true;
};

struct RelationWatch {
    std::vector<PlainRelation> expected;  // with the models destroyed so far taken out
    std::vector<ElementId> models;        // every model still there
    int checks = 0;
};

void dropModel(std::vector<PlainRelation> &relations, ElementId gone) {
    for (PlainRelation &r : relations) {
        r.active.erase(std::remove(r.active.begin(), r.active.end(), gone), r.active.end());
        r.passive.erase(std::remove(r.passive.begin(), r.passive.end(), gone), r.passive.end());
    }
    relations.erase(std::remove_if(relations.begin(), relations.end(),
                                   [](const PlainRelation &r) { return r.active.empty() || r.passive.empty(); }),
                    relations.end());
}

// Every model's relations of every type on both sides, as the SDK answers
// them, against the plain list.
void expectRelationAnswers(const SceneHandle &scene, const RelationWatch &watch) {
    for (ElementId model : watch.models) {
        for (ConstraintType type : {ConstraintType::Position, ConstraintType::Orientation, ConstraintType::Scaling}) {
            for (int32_t side : {0, 1}) {
                std::vector<ElementId> expected;
                for (const PlainRelation &r : watch.expected) {
                    const auto &mine = side == 1 ? r.active : r.passive;
                    const auto &theirs = side == 1 ? r.passive : r.active;
                    if (r.type != type || std::find(mine.begin(), mine.end(), model) == mine.end()) continue;
                    for (ElementId other : theirs) {
                        if (std::find(expected.begin(), expected.end(), other) == expected.end())
                            expected.push_back(other);
                    }
                }
                const ElementHandle h = Host::instance().currentScene()->handleOf(model);
                int32_t cookie = 0, count = -1;
                ASSERT_EQ(SAA_relationGetNbElementsExtended(&scene, &h, side, static_cast<int32_t>(type), 0, 0,
                                                            &cookie, &count),
                          statusSuccess);
                std::vector<ElementHandle> found(static_cast<size_t>(count));
                if (count > 0) {
                    ASSERT_EQ(SAA_relationGetElementsExtended(&scene, &h, static_cast<int32_t>(type), 0, 0, cookie,
                                                              count, found.data()),
                              statusSuccess);
                }
                std::vector<ElementId> ids;
                for (const ElementHandle &each : found) ids.push_back(each.word[2]);
                EXPECT_EQ(ids, expected) << "model " << model << " side " << side << " type "
                                         << static_cast<int>(type);
            }
        }
    }
}

SaaStatus checkRelationsOnDestroy(CustomContext, const SceneHandle *scene, const ElementHandle *element, void *data) {
    auto &watch = *static_cast<RelationWatch *>(data);
    const ElementId gone = element->word[2];
    // The models destroyed before this one are out of every relation.
    expectRelationAnswers(*scene, watch);
    ++watch.checks;
    dropModel(watch.expected, gone);
    watch.models.erase(std::remove(watch.models.begin(), watch.models.end(), gone), watch.models.end());
    return statusSuccess;
}

// Relations with several models on a side lose only the destroyed one; a
// relation left without a side goes, the others keep their order; what the
// SDK answers stays right between the destructions of a branch, and new
// relations after them are found.
TEST_F(SceneTest, RelationsFollowTheirModelsThroughDestruction) {
    std::vector<ElementId> leaders, followers;
    for (int i = 0; i < 4; ++i) leaders.push_back(addNull("leader" + std::to_string(i)).id());
    Model &group = addNull("group");
    for (int i = 0; i < 8; ++i) {
        const bool inGroup = i != 5 && i != 7;
        followers.push_back(addNull("follower" + std::to_string(i), inGroup ? group.id() : kNoElement).id());
    }
    const auto L = [&](int i) { return leaders[static_cast<size_t>(i)]; };
    const auto F = [&](int i) { return followers[static_cast<size_t>(i)]; };
    RelationWatch watch;
    watch.expected = {
        {ConstraintType::Position, {L(0)}, {F(0), F(1), F(2)}},
        {ConstraintType::Orientation, {L(0)}, {F(0)}},
        {ConstraintType::Scaling, {L(1), L(2)}, {F(3), F(7)}, false},
        {ConstraintType::Position, {L(1)}, {F(4)}},
        {ConstraintType::Position, {F(0)}, {F(5)}},  // a follower that leads too
        {ConstraintType::Orientation, {L(3)}, {F(6), F(7)}},
        {ConstraintType::Position, {L(2)}, {F(1)}},
        {ConstraintType::Scaling, {L(0)}, {F(2), F(6)}},
        {ConstraintType::Position, {L(1)}, {F(5)}},
        {ConstraintType::Orientation, {L(3), L(0)}, {F(5)}},
    };
    for (const PlainRelation &r : watch.expected) scene->createRelation(r.type, r.active, r.passive).isActive = r.isActive;
    watch.models = scene->models();
    for (ElementId id : watch.models) {
        const ElementHandle h = handle(id);
        ASSERT_EQ(SAA_elementAddCallback(&sceneHandle, &h, 0, 0, checkRelationsOnDestroy, &watch), statusSuccess);
    }

    // The group takes six constrained followers, one callback after another.
    scene->destroyBranch(group.id());
    scene->destroyBranch(L(2));
    EXPECT_EQ(watch.checks, 8);
    expectRelationAnswers(sceneHandle, watch);

    // What is left, in its order, with its activity.
    const std::vector<Relation> &left = scene->relations();
    ASSERT_EQ(left.size(), 4u);
    ASSERT_EQ(watch.expected.size(), 4u);
    for (size_t i = 0; i < left.size(); ++i) {
        EXPECT_EQ(left[i].type, watch.expected[i].type) << i;
        EXPECT_EQ(left[i].active, watch.expected[i].active) << i;
        EXPECT_EQ(left[i].passive, watch.expected[i].passive) << i;
        EXPECT_EQ(left[i].isActive, watch.expected[i].isActive) << i;
    }

    // A relation made again is the one there is; a new one is found at once.
    const int32_t existing = scene->createRelation(ConstraintType::Orientation, {L(3)}, {F(7)}).id;
    EXPECT_EQ(existing, left[1].id);
    scene->createRelation(ConstraintType::Orientation, {L(3)}, {L(0)});
    watch.expected.push_back({ConstraintType::Orientation, {L(3)}, {L(0)}});
    expectRelationAnswers(sceneHandle, watch);
    for (ElementId id : scene->models()) {
        const ElementHandle h = handle(id);
        ASSERT_EQ(SAA_elementRemoveCallback(&sceneHandle, &h, 0, 0, checkRelationsOnDestroy, &watch), statusSuccess);
    }
}

TEST_F(SceneTest, UserDataKeepsBytesAndByteOrderFlag) {
    Model &icon = addNull("icon");
    const ElementHandle h = handle(icon.id());
    const uint8_t record[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(SAA_elementSetUserData(&sceneHandle, &h, "HVNTest", sizeof record, 0, record), statusSuccess);

    int32_t size = -1;
    ASSERT_EQ(SAA_elementGetUserDataSize(&sceneHandle, &h, "HVNTest", &size), statusSuccess);
    EXPECT_EQ(size, 6);
    uint8_t back[6] = {};
    SaaBoolean swapped = 7;
    ASSERT_EQ(SAA_elementGetUserData(&sceneHandle, &h, "HVNTest", 6, &swapped, back), statusSuccess);
    EXPECT_EQ(std::memcmp(back, record, 6), 0);
    EXPECT_EQ(swapped, 0);
    EXPECT_EQ(SAA_elementGetUserData(&sceneHandle, &h, "HVNTest", 5, &swapped, back), statusBadArgument);
    EXPECT_EQ(SAA_elementSetUserData(&sceneHandle, &h, "HVNTest", 6, 1, record), statusBadArgument);

    // A record as a machine of the other byte order wrote it: kept as stored.
    icon.userData["HVNOther"] = UserDataRecord{{0, 0, 0, 42}, true};
    uint8_t other[4] = {};
    ASSERT_EQ(SAA_elementGetUserData(&sceneHandle, &h, "HVNOther", 4, &swapped, other), statusSuccess);
    EXPECT_EQ(swapped, 1);
    EXPECT_EQ(other[3], 42);

    // Replacing through the SDK writes this machine's order again.
    ASSERT_EQ(SAA_elementSetUserData(&sceneHandle, &h, "HVNOther", 2, 0, record), statusSuccess);
    ASSERT_EQ(SAA_elementGetUserData(&sceneHandle, &h, "HVNOther", 2, &swapped, other), statusSuccess);
    EXPECT_EQ(swapped, 0);

    ASSERT_EQ(SAA_elementDestroyUserData(&sceneHandle, &h, "HVNTest"), statusSuccess);
    ASSERT_EQ(SAA_elementGetUserDataSize(&sceneHandle, &h, "HVNTest", &size), statusSuccess);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(SAA_elementGetUserData(&sceneHandle, &h, "HVNTest", 0, &swapped, back), statusNotFound);
    EXPECT_EQ(SAA_elementDestroyUserData(&sceneHandle, &h, "HVNTest"), statusNotFound);
}

}  // namespace
}  // namespace hosttest
