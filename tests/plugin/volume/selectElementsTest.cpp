// The gathering of vertices and objects inside the volume, the results it
// registers, and the update-time dispatch.
#include "volumeFixture.h"

#include "damping/DampingSpl.h"
#include "elements/SelElemObject.h"
#include "elements/SelElemVertices.h"

namespace plovenstrand::testing {
namespace {

// Places models in and around a sphere volume, gathers them, and compares the messages, result
// lists and element slots with what the scene should give. Options set before the volume is made
// are read with it, while later changes need another read or the dialog. In vertex mode the
// selected models join list 0; in object mode each object gets a null, which joins list 1. Indexes
// count through the lists in order, and updates are sent to elements by that index. Host faults
// are injected just before a gathering to see which ones cost a single candidate and which ones
// end it.
class SelectElementsTest : public VolumeTest {
protected:
    // A volume with the options of the custom values (defaults unless a test
    // changed them): whole scene, visible only, vertices.
    SphereVolume &volume() {
        SphereVolume &made = makeVolume();
        EXPECT_EQ(made.readCustomValues(context_), 0);
        return made;
    }
    SaaStatus gather(SphereVolume &v, SaaBoolean modellingTool = 0, std::vector<ElementHandle> exclusions = {}) {
        return v.selectElements(context_, modellingTool, static_cast<int32_t>(exclusions.size()), exclusions.data());
    }
    // Gives null for an empty slot as well as for an element of the other kind, so a test that
    // expects vertices also checks the type.
    const SelElemVertices *vertices(const SphereVolume &v, int32_t slot) {
        return dynamic_cast<const SelElemVertices *>(v.selectedAt(slot));
    }
    const SelElemObject *object(const SphereVolume &v, int32_t slot) {
        return dynamic_cast<const SelElemObject *>(v.selectedAt(slot));
    }
    // A null element gives an empty list, so a missing element shows up as a failed comparison and
    // not as a crash.
    std::vector<int32_t> indexes(const SelElemVertices *element) {
        std::vector<int32_t> result;
        for (int32_t i = 0; element != nullptr && i < element->count(); ++i)
            result.push_back(element->points()[i].vertexIndex);
        return result;
    }
    // Puts the icon first, as both lists open with it as a placeholder. With no handles the result
    // is the list of a volume that has selected nothing.
    std::vector<saahost::ElementId> ids(std::initializer_list<ElementHandle> handles) {
        std::vector<saahost::ElementId> result{iconId_};
        for (const ElementHandle &h : handles) result.push_back(h.word[2]);
        return result;
    }
    static const std::string kNoVertices;
    static const std::string kNoModels;
};

const std::string SelectElementsTest::kNoVertices =
    "No vertices clamped. Make sure the dialog box \"Affected Elements\" options are properly set.";
const std::string SelectElementsTest::kNoModels =
    "No models clamped. Make sure the dialog box \"Affected Elements\" options are properly set.";

TEST_F(SelectElementsTest, ModelsWithInsideVerticesBecomeResults) {
    // The effect's icon lies inside too; it is never gathered.
    const ElementHandle a = meshWith("a", 10, 3);
    meshWith("b", 0, 5);
    const ElementHandle c = meshWith("c", 4, 0);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);

    EXPECT_EQ(messages(SAA_STATUSBAR_INFO), std::vector<std::string>{"14 vertice(s) from 2 model(s) clamped."});
    EXPECT_EQ(results(0), ids({a, c}));
    EXPECT_EQ(results(1), ids({}));
    // The volume is captured once for the whole gathering, not once for each model.
    EXPECT_EQ(v.captureCount, 1);
    EXPECT_EQ(v.vertexResultCount(), 3);
    EXPECT_EQ(v.objectResultCount(), 1);
    EXPECT_EQ(v.liveResultCount(), 2);
    // The vertex gathering makes slots for list 0 alone: the icon and two models. Slot 0 stays
    // empty because the icon has no element.
    EXPECT_EQ(v.selectedCount(), 3);
    EXPECT_EQ(v.selectedAt(0), nullptr);
    ASSERT_NE(vertices(v, 1), nullptr);
    EXPECT_TRUE(sameElement(vertices(v, 1)->movedElement(), a));
    EXPECT_EQ(indexes(vertices(v, 1)), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(indexes(vertices(v, 2)), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(isEmpty(v.nullParent()));
    // Each selected model calls the volume back when it is destroyed.
    EXPECT_EQ(model(a).callbacks.size(), 1u);
}

TEST_F(SelectElementsTest, PointsAreTestedInWorldSpace) {
    const ElementHandle m = mesh("m", {{0.5, 0.25, 0}, {0, 0, 0}});
    model(m).local.scaling = {2, 2, 2};
    model(m).local.rotation = {0, 0, 90};
    model(m).local.translation = {0, 0, 1};
    SphereVolume &v = volume();
    v.centre[0] = -0.5;
    v.centre[1] = 1;
    v.centre[2] = 1;
    setValue("selVolumeSize", 1.0f);
    // The size was changed after the volume had read its options, so it is read again before the
    // gathering.
    ASSERT_EQ(v.readCustomValues(context_), 0);
    ASSERT_EQ(gather(v), 0);

    // Scaled to (1, 0.5, 0), turned to (-0.5, 1, 0), moved to (-0.5, 1, 1):
    // the centre.
    const SelElemVertices *element = vertices(v, 1);
    ASSERT_NE(element, nullptr);
    // The second vertex is scaled and turned onto itself and moved to (0, 0, 1). That is about
    // 1.118 from the centre and beyond the size of 1, so vertex 0 alone is left.
    ASSERT_EQ(indexes(element), std::vector<int32_t>{0});
    EXPECT_NEAR(element->points()[0].point[0], -0.5, 1e-6);
    EXPECT_NEAR(element->points()[0].point[1], 1, 1e-6);
    EXPECT_NEAR(element->points()[0].point[2], 1, 1e-6);
    EXPECT_EQ(element->points()[0].point[3], 1);
    // The ratio is 0 for a point at the centre.
    EXPECT_NEAR(element->points()[0].ratio, 0, 1e-6);
}

TEST_F(SelectElementsTest, NothingInsideWarnsAndRegistersNothing) {
    meshWith("far", 0, 4);
    null("farNull", {50, 0, 0});
    for (int16_t objects : {0, 1}) {
        SCOPED_TRACE(objects);
        saahost::Host::instance().clearStatusLog();
        setValueState(objects ? "targetObject" : "targetVertices", 1);
        SphereVolume &v = volume();
        // Moves the sphere instead of the models; farNull at 50 along x is then 90 away from the
        // centre.
        v.centre[0] = -40;
        // Finding nothing is no failure: the status is 0, and the user gets a warning that depends
        // on the kind of target.
        ASSERT_EQ(gather(v), 0);
        EXPECT_EQ(messages(SAA_STATUSBAR_WARNING), std::vector<std::string>{objects ? kNoModels : kNoVertices});
        EXPECT_TRUE(messages(SAA_STATUSBAR_INFO).empty());
        EXPECT_EQ(results(0), ids({}));
        EXPECT_EQ(results(1), ids({}));
        EXPECT_EQ(v.liveResultCount(), 0);
    }
}

TEST_F(SelectElementsTest, ExcludedElementsAreNeverGathered) {
    const ElementHandle curve = meshWith("curve", 3, 0);
    const ElementHandle damping = meshWith("damping", 2, 0);
    const ElementHandle kept = meshWith("kept", 1, 0);
    // Only an exclusion with the same chapter word excludes.
    ElementHandle otherChapter = kept;
    otherChapter.word[1] = 12;
    SphereVolume &v = volume();
    // Three exclusions are passed but two take effect. The third has kept's other words with
    // chapter 12, so kept and its single vertex are still gathered.
    ASSERT_EQ(gather(v, 0, {curve, damping, otherChapter}), 0);
    EXPECT_EQ(results(0), ids({kept}));
    EXPECT_EQ(messages(SAA_STATUSBAR_INFO), std::vector<std::string>{"1 vertice(s) from 1 model(s) clamped."});
}

TEST_F(SelectElementsTest, ScopeAndVisibilityDecideTheCandidates) {
    const ElementHandle shownModel = meshWith("shown", 1, 0);
    const ElementHandle hidden = meshWith("hidden", 2, 0);
    model(hidden).nodeVisible = false;
    const ElementHandle shownNull = null("shownNull", {0, 0, 0});
    const ElementHandle hiddenNull = null("hiddenNull", {0, 0, 0});
    model(hiddenNull).nodeVisible = false;
    // The selection holds the two hidden elements and no visible one, which lets the cases tell
    // scope and visibility apart.
    scene_->select({hidden.word[2], hiddenNull.word[2]});

    struct Case {
        const char *name;
        const char *scope;
        int16_t visibleOnly;
        std::vector<saahost::ElementId> vertexModels;
        std::vector<saahost::ElementId> objects;
    };
    // The objects column also lists the meshes, since any model can be selected by its position,
    // while the vertex column can hold nothing but models with points. In the last case
    // visibleOnly is 1 and the hidden elements are still expected.
    const std::vector<Case> cases = {
        {"scene, visible only", "targetScene", 1, {shownModel.word[2]}, {shownModel.word[2], shownNull.word[2]}},
        {"scene, all", "targetScene", 0, {shownModel.word[2], hidden.word[2]},
         {shownModel.word[2], hidden.word[2], shownNull.word[2], hiddenNull.word[2]}},
        // The selection is examined whatever its visibility.
        {"selection", "targetSelected", 1, {hidden.word[2]}, {hidden.word[2], hiddenNull.word[2]}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setValueState(c.scope, 1);
        setValueState("visibleOnly", c.visibleOnly);
        // The previous case ended with objects as the target, so the target is set back before the
        // volume reads its options.
        setValueState("targetVertices", 1);
        SphereVolume &v = volume();
        ASSERT_EQ(gather(v), 0);
        std::vector<saahost::ElementId> gathered;
        // Vertex elements start at slot 1, after the icon of list 0. The object loop below starts
        // at 2 because the icon of list 1 takes a slot too.
        for (int32_t i = 1; i < v.selectedCount(); ++i) gathered.push_back(v.selectedAt(i)->movedElement().word[2]);
        EXPECT_EQ(gathered, c.vertexModels);
        v.releaseSelectedElements(context_, 0);

        setValueState("targetObject", 1);
        ASSERT_EQ(v.readCustomValues(context_), 0);
        ASSERT_EQ(gather(v), 0);
        gathered.clear();
        for (int32_t i = 2; i < v.selectedCount(); ++i) gathered.push_back(v.selectedAt(i)->movedElement().word[2]);
        EXPECT_EQ(gathered, c.objects);
        v.releaseSelectedElements(context_, 0);
    }
}

TEST_F(SelectElementsTest, TaggedOnlyAppliesToVerticesOnly) {
    const ElementHandle m = meshWith("m", 6, 2);
    // Vertex 6 is tagged but outside; 0, 2 and 5 are tagged and inside.
    for (int vertex : {0, 2, 5, 6}) model(m).tagged[static_cast<size_t>(vertex)] = 1;
    scene_->createCluster(m.word[2], "cluster", {1, 2, 3});
    setValueState("taggedOnly", 1);

    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    // Vertex 6 is tagged but is the first of the two outside points, and the untagged inside
    // points 1, 3 and 4 are left out.
    EXPECT_EQ(indexes(vertices(v, 1)), (std::vector<int32_t>{0, 2, 5}));
    v.releaseSelectedElements(context_, 0);

    setValueState("targetCluster", 1);
    ASSERT_EQ(v.readCustomValues(context_), 0);
    ASSERT_EQ(gather(v), 0);
    // taggedOnly is still set, but it has no effect on a cluster: the untagged vertices 1 and 3
    // are gathered with the tagged 2.
    EXPECT_EQ(indexes(vertices(v, 1)), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(SelectElementsTest, ClusterVerticesOfTheCurrentCluster) {
    const ElementHandle plain = meshWith("plain", 5, 0);  // no cluster: skipped
    const ElementHandle empty = meshWith("empty", 5, 0);
    scene_->createCluster(empty.word[2], "none", {});
    const ElementHandle clustered = meshWith("clustered", 6, 3);
    scene_->createCluster(clustered.word[2], "old", {0, 1});
    // The current cluster, listed out of order, with an outside vertex (7)
    // and a repeated one; then vertices go, leaving indexes that the model
    // no longer has.
    saahost::Cluster &current = scene_->createCluster(clustered.word[2], "current", {4, 1, 7, 4});
    // Added to the stored cluster directly, which gives it indexes beyond the 9 vertices of the
    // model and below 0.
    current.vertices.push_back(99);
    current.vertices.push_back(-1);
    setValueState("targetCluster", 1);

    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    EXPECT_EQ(results(0), ids({clustered}));
    // The list {4, 1, 7, 4, 99, -1} comes down to {1, 4}: 7 is outside, the second 4 is a repeat,
    // 99 and -1 do not exist, and the rest is put in ascending order. Using the older cluster
    // would have given {0, 1}.
    EXPECT_EQ(indexes(vertices(v, 1)), (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(messages(SAA_STATUSBAR_INFO), std::vector<std::string>{"2 vertice(s) from 1 model(s) clamped."});
    EXPECT_TRUE(messages(SAA_STATUSBAR_WARNING).empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
    (void)plain;
}

TEST_F(SelectElementsTest, ModellingToolSkipsDeformedModels) {
    const ElementHandle deformed = meshWith("deformed", 3, 0);
    model(deformed).deformed = true;
    const ElementHandle plain = meshWith("plain", 2, 0);
    SphereVolume &v = volume();
    // The refusal of a deformed model costs that model alone. The status stays 0, and plain moves
    // up to index 1.
    ASSERT_EQ(gather(v, 1), 0);
    EXPECT_EQ(messages(SAA_STATUSBAR_WARNING),
              std::vector<std::string>{"volumeFx cannot clamp the deformed model deformed. Check off the dialog box "
                                       "option \"Use as a Modelling Tool\" to apply a persistent effect."});
    EXPECT_EQ(results(0), ids({plain}));
    // The elements carry the modelling tool option they were gathered with.
    EXPECT_NE(vertices(v, 1)->modellingTool(), 0);
    v.releaseSelectedElements(context_, 0);

    // Without the option a deformed model is gathered like any other.
    saahost::Host::instance().clearStatusLog();
    ASSERT_EQ(gather(v, 0), 0);
    EXPECT_EQ(results(0), ids({deformed, plain}));
    EXPECT_TRUE(messages(SAA_STATUSBAR_WARNING).empty());
}

TEST_F(SelectElementsTest, ObjectsFollowHiddenNullsUnderOneParent) {
    const ElementHandle near1 = null("near1", {1, 0, 0});
    const ElementHandle far = null("far", {30, 0, 0});
    // No vertex of near2 is inside, so vertex mode would pass it over. Object mode tests the
    // position of the model and takes it.
    const ElementHandle near2 = meshWith("near2", 0, 2);  // its points are far, its position is not
    setValueState("targetObject", 1);
    setValueState("transformStoS", 1);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);

    EXPECT_EQ(messages(SAA_STATUSBAR_INFO), std::vector<std::string>{"2 model(s) clamped."});
    EXPECT_EQ(results(0), ids({}));
    // The icon and one null for each of the two objects. The objects themselves appear in neither
    // list.
    ASSERT_EQ(results(1).size(), 3u);
    EXPECT_EQ(v.vertexResultCount(), 1);
    EXPECT_EQ(v.objectResultCount(), 3);
    EXPECT_EQ(v.liveResultCount(), 2);
    EXPECT_EQ(v.selectedCount(), 4);
    EXPECT_EQ(v.selectedAt(1), nullptr);

    ASSERT_FALSE(isEmpty(v.nullParent()));
    const saahost::Model &parent = model(v.nullParent());
    EXPECT_EQ(parent.name(), "C_volumeFx");
    EXPECT_FALSE(parent.nodeVisible);
    EXPECT_FALSE(parent.selectable);
    EXPECT_EQ(parent.callbacks.size(), 1u);
    const ElementHandle objects[] = {near1, near2};
    for (int k = 0; k < 2; ++k) {
        // The same object has two numbers: position k + 1 in list 1, after that list's icon, and
        // slot k + 2 in the volume, after both icons.
        const saahost::Model &constraintNull = scene_->model(results(1)[static_cast<size_t>(k + 1)]);
        EXPECT_EQ(constraintNull.name(), "C_" + nameOf(objects[k]));
        EXPECT_FALSE(constraintNull.nodeVisible);
        EXPECT_FALSE(constraintNull.selectable);
        EXPECT_EQ(constraintNull.parent(), parent.id());

        const SelElemObject *element = object(v, k + 2);
        ASSERT_NE(element, nullptr);
        EXPECT_TRUE(sameElement(element->movedElement(), objects[k]));
        EXPECT_EQ(element->null().word[2], constraintNull.id());
        EXPECT_EQ(element->sample().vertexIndex, -1);
        EXPECT_EQ(element->transformFlags(), 0x1D);
        // Starts empty, so the comparison can succeed only if the search from the null really
        // fills in the object it drives.
        ElementHandle constrained = emptyElement();
        EXPECT_EQ(findConstrainedModel(sceneHandle_, icon_, element->null(), constrained), 0);
        EXPECT_TRUE(sameElement(constrained, objects[k]));
        EXPECT_EQ(model(objects[k]).callbacks.size(), 1u);
    }
    // An object outside the volume is not watched.
    EXPECT_TRUE(model(far).callbacks.empty());

    // Applying the dialog switches the objects' constraints at once.
    setItemState(28, 1);
    setItemState(31, 0);
    setItemState(37, 0);
    ASSERT_EQ(v.readDialog(context_), 0);
    // The flags go from 0x1D to 0x0C on elements that already exist, so reading the dialog changes
    // the present selection and not just the next one.
    EXPECT_EQ(object(v, 2)->transformFlags(), 0x0C);
    EXPECT_EQ(object(v, 3)->transformFlags(), 0x0C);
}

TEST_F(SelectElementsTest, UpdatesAreClassifiedByResultIndex) {
    const ElementHandle a = meshWith("a", 2, 0);
    const ElementHandle b = meshWith("b", 3, 0);
    SphereVolume &v = volume();
    // Before any gathering only the effect's own index does something.
    EXPECT_EQ(v.classifyUpdate(1), 1);
    EXPECT_EQ(v.classifyUpdate(0), 0);
    EXPECT_EQ(v.classifyUpdate(2), 0);

    ASSERT_EQ(gather(v), 0);
    // 0 list-0 placeholder, 1 a, 2 b, 3 list-1 placeholder, 4 list-2 placeholder.
    const int expected[] = {0, 2, 2, 1, 0};
    for (int32_t index = 0; index < 5; ++index) EXPECT_EQ(v.classifyUpdate(index), expected[index]) << index;
    // Indexes before the first and after the last result are answered with 0 instead of being used
    // to look up a slot.
    EXPECT_EQ(v.classifyUpdate(-1), 0);
    EXPECT_EQ(v.classifyUpdate(5), 0);
    EXPECT_EQ(v.classifyUpdate(1000), 0);

    // The move goes to the element of its index: b's points follow a unit
    // step along x with full weight, a's do not move.
    SaaMatrix identity, step;
    setIdentity(identity);
    setIdentity(step);
    // The translation is in the fourth row of the matrix, so this is a step of 1 along x.
    step[3][0] = 1;
    const FrameMotions motions{&step, 1};
    DampingSpl damping;
    damping.setOptions(1.0f, 1.0f, dampingLinear, 0, 0);
    // None of these indexes has an element: they are out of range or belong to an icon. The call
    // then succeeds and moves nothing.
    for (int32_t index : {-1, 0, 3, 4, 1000}) EXPECT_EQ(v.moveElement(index, step, motions, damping, 0, identity), 0);
    EXPECT_EQ(v.moveElement(2, step, motions, damping, 0, identity), 0);
    const auto &moved = std::get<saahost::Mesh>(model(b).evaluated).vertices;
    // The inside points of b start 0.1 apart along x, so the last of the three goes from 0.2 to
    // 1.2.
    for (size_t i = 0; i < moved.size(); ++i) EXPECT_NEAR(moved[i].x, 0.1 * i + 1, 1e-6) << i;
    const auto &still = std::get<saahost::Mesh>(model(a).evaluated).vertices;
    for (size_t i = 0; i < still.size(); ++i) EXPECT_NEAR(still[i].x, 0.1 * i, 1e-9) << i;
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(SelectElementsTest, FullTraceListsTheResults) {
    meshWith("a", 2, 0);
    meshWith("b", 1, 0);
    SphereVolume &v = volume();
    // Switched on after the volume has been made, so its set-up adds nothing to the captured text.
    traceMode = 'A';
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(gather(v), 0);
    const std::string traced = ::testing::internal::GetCapturedStderr();
    // The first line gives the lengths of the three lists, 3, 1 and 1. The numbers below it run on
    // across the lists, so the icons of lists 1 and 2 appear as 3 and 4.
    const std::string expected =
        "EFFECT volumeFx: Selection results 3 1 1\n"
        "EFFECT volumeFx:    0 volumeFx\n"
        "EFFECT volumeFx:    1 a\n"
        "EFFECT volumeFx:    2 b\n"
        "EFFECT volumeFx:    3 volumeFx\n"
        "EFFECT volumeFx:    4 volumeFx\n";
    EXPECT_NE(traced.find(expected), std::string::npos) << traced;
}

TEST_F(SelectElementsTest, AFailingCandidateIsSkippedAlone) {
    const ElementHandle a = meshWith("a", 2, 0);
    const ElementHandle b = meshWith("b", 3, 0);
    const ElementHandle c = meshWith("c", 4, 0);
    SphereVolume &v = volume();
    // Models in scene order: the icon, a, b, c. The icon is skipped before
    // its vertices are read.
    faults().failCall("SAA_modelGetVertices", 1, statusBadArgument);
    // a has already dropped out at the vertex read, so b makes the first registration and c the
    // second, which fails. That leaves b with its 3 vertices at index 1, and one error message for
    // each skipped model.
    faults().failCall("SAA_customContextAddResult", 2, statusBadArgument);
    ASSERT_EQ(gather(v), 0);
    EXPECT_EQ(results(0), ids({b}));
    EXPECT_EQ(messages(SAA_STATUSBAR_INFO), std::vector<std::string>{"3 vertice(s) from 1 model(s) clamped."});
    EXPECT_EQ(messages(SAA_STATUSBAR_ERROR).size(), 2u);
    EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_modelGetVertices returned error 22 (SelVolume"));
    EXPECT_EQ(v.liveResultCount(), 1);
    (void)a;
    (void)c;
}

TEST_F(SelectElementsTest, FailuresThatEndTheGathering) {
    meshWith("a", 2, 0);
    SphereVolume &v = volume();
    v.captureStatus = statusElementNotValid;
    EXPECT_EQ(gather(v), statusElementNotValid);
    EXPECT_EQ(results(0), ids({}));
    // No point has been tested: a volume that cannot be captured ends the gathering before it
    // looks at the models' vertices.
    EXPECT_EQ(v.testedPoints, 0);

    v.captureStatus = 0;
    faults().failCall("SAA_sceneGetModels", 1, statusBadArgument);
    EXPECT_EQ(gather(v), statusBadArgument);
    EXPECT_EQ(v.testedPoints, 0);

    // An empty selection is not a failure and says nothing.
    saahost::Host::instance().clearStatusLog();
    setValueState("targetSelected", 1);
    ASSERT_EQ(v.readCustomValues(context_), 0);
    EXPECT_EQ(gather(v), 0);
    EXPECT_TRUE(statusLog().empty());
    EXPECT_EQ(v.captureCount, 1);
}

// A gathering that fails once it has begun registering leaves nothing behind:
// no results, no callbacks, no hidden nulls, no elements (the leak check of
// the sanitizer build sees those), and the next gathering starts clean.
TEST_F(SelectElementsTest, AFailureAfterRegisteringUndoesTheGathering) {
    struct Case {
        const char *function;
        int call;
        bool objects;
    };
    // Each entry names the host function, which of its calls fails, and the kind of target. The
    // two SAA_modelSetParent entries differ in how much must be undone: with call 2, one null is
    // already under the parent when the failure comes.
    const std::vector<Case> cases = {
        {"SAA_customContextGetResultOccurrences", 1, false},
        {"SAA_customContextGetResults", 1, false},
        {"SAA_customContextGetResultOccurrences", 1, true},
        {"SAA_customContextGetResults", 1, true},
        {"SAA_nullCreate", 4, true},  // the null parent, after the three objects' nulls
        {"SAA_modelSetParent", 1, true},
        {"SAA_modelSetParent", 2, true},
    };
    const ElementHandle n1 = null("n1", {1, 0, 0});
    const ElementHandle n2 = null("n2", {0, 1, 0});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.call) + (c.objects ? " objects" : ""));
        setValueState(c.objects ? "targetObject" : "targetVertices", 1);
        // Made anew in each round and destroyed at its end, so a round has the same three object
        // candidates: n1, n2 and m.
        const ElementHandle m = meshWith("m", 3, 0);
        SphereVolume &v = volume();
        // Counted after m is made and before the gathering, so an equal count afterwards means
        // that the objects' nulls and their parent are gone again.
        const size_t models = scene_->models().size();
        saahost::Host::instance().clearStatusLog();
        faults().failCall(c.function, c.call, statusBadArgument);
        EXPECT_EQ(gather(v), statusBadArgument);
        EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, std::string("SOFTIMAGE|SDK function ") + c.function));
        EXPECT_EQ(results(0), ids({}));
        EXPECT_EQ(results(1), ids({}));
        EXPECT_EQ(scene_->models().size(), models);
        for (const ElementHandle &each : {m, n1, n2}) {
            EXPECT_TRUE(model(each).callbacks.empty());
            EXPECT_TRUE(scene_->relations().empty());
        }
        EXPECT_EQ(v.selectedCount(), 0);
        EXPECT_EQ(v.liveResultCount(), 0);

        // The next clamp gathers as if nothing had happened.
        ASSERT_EQ(gather(v), 0);
        // For objects, the icon and the nulls of n1, n2 and m make 4. For vertices, the icon and m
        // make 2, as the nulls have no points.
        EXPECT_EQ(results(c.objects ? 1 : 0).size(), c.objects ? 4u : 2u);
        v.releaseSelectedElements(context_, 0);
        scene_->destroyBranch(m.word[2]);
    }
}

TEST_F(SelectElementsTest, ANullIsNotLeftBehindWhenItsObjectCannotBeSelected) {
    const ElementHandle n = null("n", {0, 0, 0});
    setValueState("targetObject", 1);
    SphereVolume &v = volume();
    const size_t before = scene_->models().size();
    // The scaling is read once the null has been made for the object, so the failure comes at a
    // point where there is something to remove.
    faults().failCall("SAA_modelGetScaling", 1, statusBadArgument);
    ASSERT_EQ(gather(v), 0);
    EXPECT_EQ(scene_->models().size(), before);
    EXPECT_EQ(results(1), ids({}));
    // The object was the sole candidate. Its failure does not end the gathering, which closes with
    // status 0 and the same warning as when nothing is inside.
    EXPECT_EQ(messages(SAA_STATUSBAR_WARNING), std::vector<std::string>{kNoModels});
    (void)n;
}

}  // namespace
}  // namespace plovenstrand::testing
