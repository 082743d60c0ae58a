// The life of a clamped selection on the real plug-in: the user deleting what
// it moves (a model of a vertex selection, an object, the nulls' parent),
// unclamping with and without a remembered selection, and destroying the
// icon. The full trace of each release and callback is checked line by line.
#include "objectScene.h"

#include <array>

namespace plovenstrand::testing {
namespace {

class SelectionLife : public ObjectScene {
protected:
    // Two cubes on the curve, both inside the volume.
    void SetUp() override {
        ObjectScene::SetUp();
        a_ = cube("a", {1, 0, 0});
        b_ = cube("b", {3, 0, 0});
    }

    // The lines a clamp or unclamp at `frame` traces from the clamp callback
    // up to the evaluation it asks for.
    std::vector<std::string> clampTrace(int32_t frame, float value) {
        std::vector<std::string> lines = stderrOf([&] { clampAt(frame, value); });
        const auto first = std::find(lines.begin(), lines.end(), "EFFECT plovenstrand: OAT Clamp clamp callback");
        const auto last = std::find(lines.begin(), lines.end(),
                                    "EFFECT plovenstrand: Before clamp update frame " + std::to_string(frame));
        if (first == lines.end() || last == lines.end() || last < first) return lines;
        return std::vector<std::string>(first, last + 1);
    }
    // The trace lines that name a move.
    static std::vector<std::string> moves(const std::vector<std::string> &lines) {
        std::vector<std::string> found;
        for (const std::string &line : lines)
            if (line.find(": Move ") != std::string::npos) found.push_back(line);
        return found;
    }
    // The lines before the Cleanup step's own line, which comes last (it
    // runs when the icon, whose name it would show, is gone).
    static std::vector<std::string> withoutCleanup(std::vector<std::string> lines) {
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) return lines;
        const std::string last = lines.back();
        EXPECT_EQ(last.compare(last.size() < 9 ? 0 : last.size() - 9, std::string::npos, ": Cleanup"), 0) << last;
        lines.pop_back();
        return lines;
    }
    // World position of a mesh's first vertex as evaluated.
    Vec3 firstVertex(ElementId mesh) {
        const Point4 &v = saahost::vertexArray(model(mesh).evaluated)->front();
        return saahost::geom::transformPoint(scene_->globalMatrix(mesh), {v.x, v.y, v.z});
    }

    ElementId a_ = saahost::kNoElement, b_ = saahost::kNoElement;
};

TEST_F(SelectionLife, ADeletedModelOfAVertexSelectionIsReplacedByTheIcon) {
    fullTrace();
    stderrOf([&] {
        create({{"targetVertices", stateSetting(1)}});
        clampAt(1, 1);
    });
    ASSERT_EQ(effect().results[0], (std::vector<ElementId>{icon_, a_, b_}));

    EXPECT_EQ(stderrOf([&] { scene_->destroyBranch(a_); }),
              (std::vector<std::string>{"EFFECT plovenstrand: Selected element a destroy callback",
                                        "EFFECT plovenstrand: Delete selected element 1"}));
    EXPECT_EQ(effect().results[0], (std::vector<ElementId>{icon_, icon_, b_}));

    // Index 1 now stands for the icon: its updates move nothing, b still
    // follows. b's first vertex is at (3 - 0.1, -0.1, -0.1).
    model(curve_).local.translation = {0, 1, 0};
    const std::vector<std::string> lines = stderrOf([&] { scene_->evaluate(); });
    EXPECT_NE(std::find(lines.begin(), lines.end(), "EFFECT plovenstrand: Update index 1"), lines.end());
    EXPECT_EQ(moves(lines), std::vector<std::string>{"EFFECT plovenstrand: Move b vertices"});
    expectVec(firstVertex(b_), {2.9, 0.9, -0.1}, "b");
    EXPECT_EQ(effect().lastUpdateStatus, 0);

    // The release after it leaves the icon's stand-in alone, and removes b's
    // callback before anything could call it.
    EXPECT_EQ(clampTrace(3, 0), (std::vector<std::string>{
                                    "EFFECT plovenstrand: OAT Clamp clamp callback",
                                    "MESSAGE: plovenstrand unclamped.",
                                    "EFFECT plovenstrand: Declamp time 0",
                                    "EFFECT plovenstrand: Before clamp update frame 3",
                                }));
    EXPECT_EQ(effect().results[0], std::vector<ElementId>{icon_});
    EXPECT_TRUE(model(b_).callbacks.empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(SelectionLife, ADeletedObjectLeavesItsNullRegistered) {
    fullTrace();
    stderrOf([&] {
        create();
        clampAt(1, 1);
    });
    const ElementId nullA = named("C_a"), nullB = named("C_b");
    ASSERT_EQ(effect().results[1], (std::vector<ElementId>{icon_, nullA, nullB}));

    EXPECT_EQ(stderrOf([&] { scene_->destroyBranch(a_); }),
              (std::vector<std::string>{"EFFECT plovenstrand: Selected element a destroy callback",
                                        "EFFECT plovenstrand: Delete selected element 2"}));
    EXPECT_TRUE(exists(nullA));
    EXPECT_EQ(effect().results[1], (std::vector<ElementId>{icon_, nullA, nullB}));

    model(curve_).local.translation = {0, 1, 0};
    const std::vector<std::string> lines = stderrOf([&] { scene_->evaluate(); });
    EXPECT_EQ(moves(lines), std::vector<std::string>{"EFFECT plovenstrand: Move b object"});
    expectVec(global(b_).translation, {3, 1, 0}, "b");
    EXPECT_EQ(effect().lastUpdateStatus, 0);

    // The unclamp destroys the nulls' branch without calling itself back.
    EXPECT_EQ(clampTrace(3, 0), (std::vector<std::string>{
                                   "EFFECT plovenstrand: OAT Clamp clamp callback",
                                   "EFFECT plovenstrand: Destroy selected null parent C_plovenstrand branch",
                                   "MESSAGE: plovenstrand unclamped.",
                                   "EFFECT plovenstrand: Declamp time 0",
                                   "EFFECT plovenstrand: Before clamp update frame 3",
                               }));
    EXPECT_FALSE(exists(nullA));
    EXPECT_FALSE(exists(nullB));
    EXPECT_EQ(effect().results[1], std::vector<ElementId>{icon_});
    EXPECT_TRUE(model(b_).callbacks.empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(SelectionLife, ANullParentDeletedByHandIsNotDestroyedAgain) {
    fullTrace();
    stderrOf([&] {
        create();
        clampAt(1, 1);
    });
    const ElementId parent = named("C_plovenstrand");
    ASSERT_NE(parent, saahost::kNoElement);

    EXPECT_EQ(stderrOf([&] { scene_->destroyBranch(parent); }),
              (std::vector<std::string>{
                  "EFFECT plovenstrand: Selected null parent C_plovenstrand destroy callback",
                  "EFFECT plovenstrand: Disable selected null parent C_plovenstrand branch destruction"}));
    EXPECT_EQ(named("C_a"), saahost::kNoElement);
    EXPECT_EQ(named("C_b"), saahost::kNoElement);

    // Nothing left to remove a callback from or to destroy.
    EXPECT_EQ(clampTrace(2, 0), (std::vector<std::string>{
                                   "EFFECT plovenstrand: OAT Clamp clamp callback",
                                   "MESSAGE: plovenstrand unclamped.",
                                   "EFFECT plovenstrand: Declamp time 0",
                                   "EFFECT plovenstrand: Before clamp update frame 2",
                               }));
    EXPECT_EQ(effect().results[1], std::vector<ElementId>{icon_});
    EXPECT_TRUE(model(a_).callbacks.empty());
    EXPECT_TRUE(model(b_).callbacks.empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

// With the selection remembered, the user deleting the nulls' parent takes
// the objects' results with it: evaluations and the unclamp say nothing, and
// the next clamp gathers the objects afresh under new nulls.
TEST_F(SelectionLife, ANullParentDeletedWhileRememberedEndsTheObjectsResults) {
    create({{"rememberSel", stateSetting(1)}});
    clampAt(1, 1);
    const ElementId parent = named("C_plovenstrand");
    ASSERT_NE(parent, saahost::kNoElement);
    scene_->destroyBranch(parent);

    model(curve_).local.translation = {0, 1, 0};
    scene_->evaluate();
    scene_->evaluate();
    EXPECT_EQ(effect().lastUpdateStatus, 0);
    expectVec(global(a_).translation, {1, 0, 0}, "a no longer follows");
    clampAt(2, 0);
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
    EXPECT_EQ(effect().results[1], std::vector<ElementId>{icon_});
    EXPECT_TRUE(model(a_).callbacks.empty());

    saahost::Host::instance().clearStatusLog();
    model(curve_).local.translation = {0, 0, 0};
    clampAt(3, 1);
    const std::vector<std::string> infos = messages(SAA_STATUSBAR_INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "2 model(s) clamped."), infos.end());
    ASSERT_NE(named("C_a"), saahost::kNoElement);
    EXPECT_EQ(effect().results[1], (std::vector<ElementId>{icon_, named("C_a"), named("C_b")}));
    model(curve_).local.translation = {0, 0, 2};
    scene_->evaluate();
    expectVec(global(a_).translation, {1, 0, 2}, "a follows again");
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

// The null parent goes, but a constraint null the user had moved out of its
// branch stays: its object goes on following the curve, the other one stops.
// Updates never ask whether the nulls exist. The same whether the host calls
// the parent's destroy callback after its children's or before them.
class NullParentDestroyOrder : public SelectionLife,
                               public ::testing::WithParamInterface<saahost::Scene::DestroyOrder> {};

TEST_P(NullParentDestroyOrder, ANullMovedOutOfTheDeletedParentKeepsItsObjectFollowing) {
    scene_->setDestroyOrder(GetParam());
    saahost::Faults &faults = saahost::Host::instance().faults();
    auto validityQueries = [&] {
        faults.clear();
        faults.startCounting();
        scene_->evaluate();
        const auto &counts = faults.callCounts();
        const auto found = counts.find("SAA_elementIsValid");
        const int queries = found == counts.end() ? 0 : found->second;
        faults.clear();
        return queries;
    };
    create();
    const int unclamped = validityQueries();
    clampAt(1, 1);
    model(curve_).local.translation = {0, 0.5, 0};
    EXPECT_LE(validityQueries(), unclamped) << "no more with two objects selected than with none";
    expectVec(global(b_).translation, {3, 0.5, 0}, "b follows");

    const ElementId parent = named("C_plovenstrand"), nullOfB = named("C_b");
    ASSERT_NE(parent, saahost::kNoElement);
    ASSERT_NE(nullOfB, saahost::kNoElement);
    scene_->setParent(nullOfB, saahost::kNoElement);
    scene_->destroyBranch(parent);
    ASSERT_EQ(named("C_a"), saahost::kNoElement);

    model(curve_).local.translation = {0, 1, 0};
    scene_->evaluate();
    EXPECT_EQ(effect().lastUpdateStatus, 0);
    expectVec(global(a_).translation, {1, 0.5, 0}, "a stays where its gone null left it");
    expectVec(global(b_).translation, {3, 1, 0}, "b, whose null stayed");

    EXPECT_EQ(messages(SAA_STATUSBAR_ERROR), std::vector<std::string>{});
    clampAt(2, 0);
    EXPECT_TRUE(exists(nullOfB));
    EXPECT_EQ(messages(SAA_STATUSBAR_ERROR), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Hosts, NullParentDestroyOrder,
                         ::testing::Values(saahost::Scene::DestroyOrder::ChildrenFirst,
                                           saahost::Scene::DestroyOrder::ParentsFirst),
                         [](const ::testing::TestParamInfo<saahost::Scene::DestroyOrder> &row) {
                             return std::string(row.param == saahost::Scene::DestroyOrder::ChildrenFirst
                                                    ? "ChildrenFirst"
                                                    : "ParentsFirst");
                         });

TEST_F(SelectionLife, UnclampWithoutRememberingRemovesTheNullsAndResults) {
    create();
    clampAt(1, 1);
    const ElementId nullA = named("C_a"), parent = named("C_plovenstrand");
    clampAt(2, 0);
    EXPECT_FALSE(exists(nullA));
    EXPECT_FALSE(exists(parent));
    EXPECT_EQ(effect().results,
              (std::array<std::vector<ElementId>, 3>{std::vector<ElementId>{icon_}, std::vector<ElementId>{icon_},
                                                    std::vector<ElementId>{icon_}}));
    EXPECT_TRUE(constraintsOf(a_).empty());
    EXPECT_TRUE(model(a_).callbacks.empty());

    model(curve_).local.translation = {0, 1, 0};
    scene_->evaluate();
    expectVec(global(a_).translation, {1, 0, 0}, "a stays");
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(SelectionLife, ARememberedSelectionKeepsItsNullsAndIsReusedAtTheNextClamp) {
    fullTrace();
    stderrOf([&] {
        create({{"rememberSel", stateSetting(1)}});
        clampAt(1, 1);
    });
    const std::vector<ElementId> nulls = effect().results[1];
    const ElementId parent = named("C_plovenstrand");
    ASSERT_EQ(nulls.size(), 3u);

    // Unclamped: the nulls stay, the objects stop following them.
    EXPECT_EQ(clampTrace(2, 0), (std::vector<std::string>{
                                    "EFFECT plovenstrand: OAT Clamp clamp callback",
                                    "MESSAGE: plovenstrand unclamped.",
                                    "EFFECT plovenstrand: Declamp time 0",
                                    "EFFECT plovenstrand: Before clamp update frame 2",
                                }));
    EXPECT_EQ(effect().results[1], nulls);
    EXPECT_TRUE(exists(parent));
    EXPECT_FALSE(follows(a_));
    EXPECT_FALSE(follows(b_));
    model(curve_).local.translation = {0, 0.5, 0};
    stderrOf([&] { scene_->evaluate(); });
    expectVec(global(a_).translation, {1, 0, 0}, "a unclamped");

    // Clamped again with the curve half a unit up: the same nulls, no new
    // result (the results are not read again), and the objects follow from
    // where they are now.
    EXPECT_EQ(clampTrace(3, 1), (std::vector<std::string>{
                                    "EFFECT plovenstrand: OAT Clamp clamp callback",
                                    "MESSAGE: plovenstrand using 26 coordinate frames.",
                                    "MESSAGE: 2 model(s) clamped.",
                                    "MESSAGE: plovenstrand clamped.",
                                    "EFFECT plovenstrand: Clamp time 0",
                                    "EFFECT plovenstrand: Before clamp update frame 3",
                                }));
    EXPECT_EQ(effect().results[1], nulls);
    EXPECT_EQ(named("C_plovenstrand"), parent);
    EXPECT_TRUE(follows(a_));
    model(curve_).local.translation = {0, 0.5, 2};
    stderrOf([&] { scene_->evaluate(); });
    expectVec(global(a_).translation, {1, 0, 2}, "a reclamped");
    expectVec(global(b_).translation, {3, 0, 2}, "b reclamped");

    // A second unclamp lets go of the objects again.
    stderrOf([&] { clampAt(4, 0); });
    EXPECT_FALSE(follows(a_));
    model(curve_).local.translation = {0, 5, 5};
    stderrOf([&] { scene_->evaluate(); });
    expectVec(global(a_).translation, {1, 0, 2}, "a unclamped again");
    EXPECT_EQ(model(a_).callbacks.size(), 1u);

    // The remembered nulls and callbacks go with the icon.
    stderrOf([&] { scene_->destroyEffect(context_); });
    EXPECT_FALSE(exists(parent));
    EXPECT_FALSE(exists(nulls[1]));
    EXPECT_TRUE(constraintsOf(a_).empty());
    EXPECT_TRUE(model(a_).callbacks.empty());
    EXPECT_TRUE(model(b_).callbacks.empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

// Runs after the effect's own destroy callback on the icon, while the
// effect's context still exists: what the release left in the result lists.
struct ResultsWhenIconGoes {
    saahost::Scene *scene = nullptr;
    CustomContext context = 0;
    std::array<std::vector<ElementId>, 3> results;
    bool seen = false;
};
SaaStatus snapshotResults(CustomContext, const SceneHandle *, const ElementHandle *, void *data) {
    auto *watch = static_cast<ResultsWhenIconGoes *>(data);
    if (saahost::EffectInstance *found = watch->scene->findEffect(watch->context)) {
        watch->results = found->results;
        watch->seen = true;
    }
    return 0;
}

TEST_F(SelectionLife, DestroyingTheIconKeepsTheVertexResults) {
    fullTrace();
    stderrOf([&] {
        create({{"targetVertices", stateSetting(1)}});
        clampAt(1, 1);
    });
    ResultsWhenIconGoes watch{scene_, context_, {}, false};
    model(icon_).callbacks.push_back(saahost::ElementCallback{0, context_, snapshotResults, &watch});

    const std::vector<std::string> lines = stderrOf([&] { scene_->destroyEffect(context_); });
    ASSERT_TRUE(watch.seen);
    EXPECT_EQ(watch.results[0], (std::vector<ElementId>{icon_, a_, b_}));
    EXPECT_EQ(scene_->findEffect(context_), nullptr);
    EXPECT_TRUE(model(a_).callbacks.empty());
    EXPECT_TRUE(model(b_).callbacks.empty());
    EXPECT_EQ(withoutCleanup(lines), (std::vector<std::string>{"EFFECT plovenstrand: Icon destroy callback",
                                                               "EFFECT plovenstrand: Destroy time 0"}));
    // Nothing is left to call back when the models go later.
    EXPECT_TRUE(stderrOf([&] { scene_->destroyBranch(a_); }).empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(SelectionLife, DestroyingTheIconTakesTheNullsBranch) {
    fullTrace();
    stderrOf([&] {
        create();
        clampAt(1, 1);
    });
    const ElementId nullA = named("C_a"), parent = named("C_plovenstrand");
    ResultsWhenIconGoes watch{scene_, context_, {}, false};
    model(icon_).callbacks.push_back(saahost::ElementCallback{0, context_, snapshotResults, &watch});

    const std::vector<std::string> lines = stderrOf([&] { scene_->destroyEffect(context_); });
    EXPECT_EQ(withoutCleanup(lines),
              (std::vector<std::string>{"EFFECT plovenstrand: Icon destroy callback",
                                        "EFFECT plovenstrand: Destroy selected null parent C_plovenstrand branch",
                                        "EFFECT plovenstrand: Destroy time 0"}));
    ASSERT_TRUE(watch.seen);
    EXPECT_EQ(watch.results[1], std::vector<ElementId>{icon_});
    EXPECT_FALSE(exists(nullA));
    EXPECT_FALSE(exists(parent));
    EXPECT_TRUE(constraintsOf(a_).empty());
    EXPECT_TRUE(model(a_).callbacks.empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());

    // The objects stay where the effect left them and no longer move.
    model(curve_).local.translation = {0, 1, 0};
    scene_->evaluate();
    expectVec(global(a_).translation, {1, 0, 0}, "a");
}

}  // namespace
}  // namespace plovenstrand::testing
