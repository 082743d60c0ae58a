// The end of a selection, a remembered selection, the selection rebuilt after
// a scene load, and the destroy callbacks.
#include "volumeFixture.h"

#include "elements/SelElemObject.h"
#include "elements/SelElemVertices.h"

#include <array>
#include <cstring>
#include <functional>

namespace plovenstrand::testing {
namespace {

// Takes a sphere volume through gathering, release, saving, restoring and host callbacks, then
// checks what is left in the scene, in the result lists and in the volume. A test builds its
// models and sets its options first, because the helper that makes the volume reads the custom
// values at once; options changed later need another read. Result indexes run on from list to
// list: list 0 opens with the icon as a placeholder and list 1 does the same. Selected models
// therefore start at slot 1, and the nulls of objects at slot 2 when list 0 holds nothing but its
// icon.
class ReleaseElementsTest : public VolumeTest {
protected:
    // Uses EXPECT_EQ because the fatal ASSERT macros need a function that returns void. A failed
    // read is recorded, and the test goes on with the volume it was given.
    SphereVolume &volume() {
        SphereVolume &made = makeVolume();
        EXPECT_EQ(made.readCustomValues(context_), 0);
        return made;
    }
    // Gathers without the modelling tool option and with an exclusion list of length 0.
    SaaStatus gather(SphereVolume &v) { return v.selectElements(context_, 0, 0, nullptr); }
    bool exists(saahost::ElementId id) { return scene_->find(id) != nullptr; }
    // Tracing is on just while the action runs, so the returned text holds that action's lines and
    // nothing from the set-up. The mode goes back to 'N' before the text is fetched.
    std::string traced(const std::function<void()> &action) {
        traceMode = 'A';
        ::testing::internal::CaptureStderr();
        action();
        traceMode = 'N';
        return ::testing::internal::GetCapturedStderr();
    }
    // Looks for the object on the passive side of each relation and reports whether at least one
    // of those relations is active. An object with no relation at all also gives false.
    bool constraintsActive(const ElementHandle &object) {
        bool any = false;
        for (const saahost::Relation &relation : scene_->relations()) {
            if (std::count(relation.passive.begin(), relation.passive.end(), object.word[2]) > 0)
                any = any || relation.isActive;
        }
        return any;
    }
    std::vector<saahost::ElementId> ids0() { return {iconId_}; }
    // The record keys begin with the digits of a result index, so the name is searched for inside
    // the key instead of being compared with its start.
    bool hasElementRecords() {
        for (const auto &record : model(icon_).userData)
            if (record.first.find("HVNSelElem") != std::string::npos) return true;
        return false;
    }
};

TEST_F(ReleaseElementsTest, UnclampReleasesEverything) {
    const ElementHandle a = meshWith("a", 2, 0);
    const ElementHandle n = null("n", {0, 0, 1});
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    // The last argument 0 is the ordinary release: results, callbacks and elements all go, and
    // list 0 shrinks back to its icon.
    v.releaseSelectedElements(context_, 0);
    EXPECT_EQ(results(0), std::vector<saahost::ElementId>{iconId_});
    EXPECT_TRUE(model(a).callbacks.empty());
    EXPECT_EQ(v.selectedCount(), 0);
    EXPECT_EQ(v.selectedAt(1), nullptr);

    setValueState("targetObject", 1);
    // The volume read its options when it was made, so the switch to objects takes effect through
    // this second read.
    ASSERT_EQ(v.readCustomValues(context_), 0);
    ASSERT_EQ(gather(v), 0);
    // Both ids are taken before the release, which empties the null parent and shortens list 1.
    // Position 0 of list 1 is the icon, so position 1 is the first object's null.
    const saahost::ElementId parent = v.nullParent().word[2];
    const saahost::ElementId constraintNull = results(1).at(1);
    v.releaseSelectedElements(context_, 0);
    EXPECT_EQ(results(1), std::vector<saahost::ElementId>{iconId_});
    EXPECT_FALSE(exists(parent));
    EXPECT_FALSE(exists(constraintNull));
    EXPECT_TRUE(model(n).callbacks.empty());
    EXPECT_TRUE(isEmpty(v.nullParent()));
    // Each list still counts its placeholder, hence 1 and 1, while the live count leaves
    // placeholders out and drops to 0.
    EXPECT_EQ(v.vertexResultCount(), 1);
    EXPECT_EQ(v.objectResultCount(), 1);
    EXPECT_EQ(v.liveResultCount(), 0);
    // The volume removed its own callbacks before destroying the nulls.
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(ReleaseElementsTest, ARememberedObjectSelectionIsKeptAndReused) {
    const ElementHandle n1 = null("n1", {1, 0, 0});
    const ElementHandle n2 = null("n2", {0, 1, 0});
    setValueState("targetObject", 1);
    setValueState("rememberSel", 1);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    const std::vector<saahost::ElementId> nulls = results(1);
    const saahost::ElementId parent = v.nullParent().word[2];

    v.releaseSelectedElements(context_, 0);
    // Results, nulls and callbacks stay; the objects no longer follow.
    EXPECT_EQ(results(1), nulls);
    EXPECT_TRUE(exists(parent));
    // The slots outlive their elements: two placeholder slots and two object slots make 4, yet
    // slots 2 and 3 are empty until the next gathering fills them.
    EXPECT_EQ(v.selectedCount(), 4);
    EXPECT_EQ(v.selectedAt(2), nullptr);
    EXPECT_EQ(v.selectedAt(3), nullptr);
    EXPECT_FALSE(constraintsActive(n1));
    EXPECT_FALSE(constraintsActive(n2));
    // The callback from the first gathering stays registered through the release. The same count
    // after the second gathering shows that it was not added twice.
    EXPECT_EQ(model(n1).callbacks.size(), 1u);

    // n2 has left the volume: it keeps its null and gets no element.
    model(n2).local.translation = {0, 40, 0};
    saahost::Host::instance().clearStatusLog();
    ASSERT_EQ(gather(v), 0);
    EXPECT_EQ(messages(SAA_STATUSBAR_INFO), std::vector<std::string>{"1 model(s) clamped."});
    EXPECT_EQ(results(1), nulls);
    EXPECT_EQ(v.nullParent().word[2], parent);
    const auto *element = dynamic_cast<const SelElemObject *>(v.selectedAt(2));
    ASSERT_NE(element, nullptr);
    // The list-1 position is one less than the slot, because slot 0 belongs to list 0's icon: slot
    // 2 goes with nulls[1].
    EXPECT_EQ(element->null().word[2], nulls[1]);
    EXPECT_TRUE(sameElement(element->movedElement(), n1));
    EXPECT_TRUE(constraintsActive(n1));
    EXPECT_EQ(v.selectedAt(3), nullptr);
    EXPECT_EQ(model(n1).callbacks.size(), 1u);
}

TEST_F(ReleaseElementsTest, ARememberedVertexSelectionKeepsItsIndexes) {
    const ElementHandle a = meshWith("a", 2, 0);
    const ElementHandle b = meshWith("b", 3, 0);
    setValueState("rememberSel", 1);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    v.releaseSelectedElements(context_, 0);
    // The icon, a and b: a remembered release leaves the three entries of list 0 registered.
    EXPECT_EQ(results(0).size(), 3u);

    model(a).local.translation = {50, 0, 0};
    meshWith("late", 4, 0);  // not remembered: not a candidate
    saahost::Host::instance().clearStatusLog();
    ASSERT_EQ(gather(v), 0);
    // Of the remembered models a has moved away and late is no candidate, which leaves b with its
    // 3 vertices.
    EXPECT_EQ(messages(SAA_STATUSBAR_INFO), std::vector<std::string>{"3 vertice(s) from 1 model(s) clamped."});
    EXPECT_EQ(results(0), (std::vector<saahost::ElementId>{iconId_, a.word[2], b.word[2]}));
    // a keeps index 1 with an empty slot although none of its points are inside, so b stays at
    // index 2. Closing the gap would give b the index of another result.
    EXPECT_EQ(v.selectedAt(1), nullptr);
    ASSERT_NE(v.selectedAt(2), nullptr);
    EXPECT_TRUE(sameElement(v.selectedAt(2)->movedElement(), b));

    // Another kind of target is a fresh gathering.
    v.releaseSelectedElements(context_, 0);
    setValueState("targetObject", 1);
    ASSERT_EQ(v.readCustomValues(context_), 0);
    ASSERT_EQ(gather(v), 0);
    // The remembered vertex models are dropped from list 0 when the target changes; the new
    // selection goes to list 1.
    EXPECT_EQ(results(0), std::vector<saahost::ElementId>{iconId_});
}

TEST_F(ReleaseElementsTest, DestroyingTheIconKeepsTheVertexResults) {
    const ElementHandle a = meshWith("a", 2, 0);
    setValueState("rememberSel", 1);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    // With the last argument 1 the models stay in list 0, but their callbacks are removed and the
    // volume forgets its slots. A remembered release with 0 differs: it keeps both the callbacks
    // and the slot count.
    v.releaseSelectedElements(context_, 1);
    EXPECT_EQ(results(0), (std::vector<saahost::ElementId>{iconId_, a.word[2]}));
    EXPECT_TRUE(model(a).callbacks.empty());
    EXPECT_EQ(v.selectedCount(), 0);
    EXPECT_EQ(v.vertexResultCount(), 1);
}

TEST_F(ReleaseElementsTest, ADestroyedModelIsReplacedByTheIcon) {
    const ElementHandle a = meshWith("a", 2, 0);
    const ElementHandle b = meshWith("b", 3, 0);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    // Destroying the branch makes the host run the destroy callback registered on a, which is
    // where the two trace lines come from.
    const std::string lines = traced([&] { scene_->destroyBranch(a.word[2]); });
    EXPECT_NE(lines.find("EFFECT volumeFx: Selected element a destroy callback\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("EFFECT volumeFx: Delete selected element 1\n"), std::string::npos) << lines;
    // The icon takes a's place at index 1 instead of the entry being removed, so b is still found
    // at index 2.
    EXPECT_EQ(results(0), (std::vector<saahost::ElementId>{iconId_, iconId_, b.word[2]}));
    EXPECT_EQ(v.selectedAt(1), nullptr);
    EXPECT_NE(v.selectedAt(2), nullptr);
    EXPECT_EQ(v.liveResultCount(), 1);
    // Index 1 now has no element and its update is ignored, while index 2 still leads to b.
    EXPECT_EQ(v.classifyUpdate(1), 0);
    EXPECT_EQ(v.classifyUpdate(2), 2);

    v.releaseSelectedElements(context_, 0);
    // The release has to cope with the icon standing in the place of a model: it clears the list
    // without an error message.
    EXPECT_EQ(results(0), std::vector<saahost::ElementId>{iconId_});
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(ReleaseElementsTest, ADestroyedObjectLeavesItsNullRegistered) {
    const ElementHandle n1 = null("n1", {1, 0, 0});
    const ElementHandle n2 = null("n2", {0, 1, 0});
    setValueState("targetObject", 1);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    const std::vector<saahost::ElementId> nulls = results(1);
    const std::string lines = traced([&] { scene_->destroyBranch(n1.word[2]); });
    // The trace gives the result index, not the position in list 1: n1's null is at position 1 of
    // that list and at index 2 overall.
    EXPECT_NE(lines.find("EFFECT volumeFx: Delete selected element 2\n"), std::string::npos) << lines;
    // List 1 holds the nulls and not the objects, so the loss of n1 leaves its entries valid and
    // unchanged. Only the element in slot 2 goes.
    EXPECT_EQ(results(1), nulls);
    EXPECT_EQ(v.selectedAt(2), nullptr);
    EXPECT_NE(v.selectedAt(3), nullptr);
    EXPECT_EQ(v.liveResultCount(), 1);
    EXPECT_EQ(v.classifyUpdate(2), 0);
    EXPECT_EQ(v.classifyUpdate(3), 2);
    (void)n2;
}

TEST_F(ReleaseElementsTest, ANullParentDestroyedByHandIsNotDestroyedAgain) {
    const ElementHandle n = null("n", {1, 0, 0});
    setValueState("targetObject", 1);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    // The parent has a destroy callback of its own. Destroying its branch takes the objects' nulls
    // along, and the callback marks the parent as gone so that the release does not try to destroy
    // it a second time.
    const std::string lines = traced([&] { scene_->destroyBranch(v.nullParent().word[2]); });
    EXPECT_NE(lines.find("EFFECT volumeFx: Disable selected null parent C_volumeFx branch destruction\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(v.nullParentGone(), 0);
    v.releaseSelectedElements(context_, 0);
    EXPECT_EQ(results(1), std::vector<saahost::ElementId>{iconId_});
    // The object's callback goes although its null cannot lead to it any more.
    EXPECT_TRUE(model(n).callbacks.empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(ReleaseElementsTest, CallbacksAfterTheResultsAreGoneChangeNothing) {
    const ElementHandle a = meshWith("a", 2, 0);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    // The host already dropped the result; the volume's state stays.
    ASSERT_EQ(SAA_customContextRemoveResult(context_, 0, 1), 0);
    // The callback carries index 1, but no result for a is registered there any more. It reports
    // this and returns before touching the element or the live count.
    const std::string lines = traced([&] { scene_->destroyBranch(a.word[2]); });
    EXPECT_NE(lines.find("EFFECT volumeFx: Ignore duplicata a\n"), std::string::npos) << lines;
    EXPECT_EQ(v.liveResultCount(), 1);
    EXPECT_NE(v.selectedAt(1), nullptr);
}

TEST_F(ReleaseElementsTest, ADuplicatedResultIsIgnored) {
    const ElementHandle a = meshWith("a", 2, 0);
    const ElementHandle b = meshWith("b", 2, 0);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    // A copy of result 1's callback lands on b, whose result index is 2.
    DestroyCallbackData pair{&v, 1};
    ASSERT_EQ(SAA_elementAddCallback(&sceneHandle_, &b, 0, context_, selectedElementDestroyCallback, &pair), 0);
    // Two callbacks run for b. The added one claims index 1, where a is registered, and is
    // ignored; b's own one claims index 2, matches, and removes the element. Acting on the index
    // alone would have dropped a.
    const std::string lines = traced([&] { scene_->destroyBranch(b.word[2]); });
    EXPECT_NE(lines.find("EFFECT volumeFx: Ignore duplicated result b\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("EFFECT volumeFx: Delete selected element 2\n"), std::string::npos) << lines;
    EXPECT_EQ(results(0), (std::vector<saahost::ElementId>{iconId_, a.word[2], iconId_}));
    EXPECT_NE(v.selectedAt(1), nullptr);
    EXPECT_EQ(v.liveResultCount(), 1);
}

TEST_F(ReleaseElementsTest, ElementDataIsSavedAndRemovedByResultIndex) {
    meshWith("a", 2, 0);
    meshWith("b", 2, 0);
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    v.saveElementsUserData();
    const auto &records = model(icon_).userData;
    // The key is the result index in eight digits followed by the record name. With the icon at
    // index 0, a is saved under 1 and b under 2.
    EXPECT_EQ(records.count("00000001HVNSelElemVData"), 1u);
    EXPECT_EQ(records.count("00000002HVNSelElemVData"), 1u);
    EXPECT_EQ(records.count("00000002HVNSelVertices"), 1u);
    v.destroyElementsUserData();
    EXPECT_FALSE(hasElementRecords());
}

// A scene saved with two selected objects: their nulls under one parent,
// registered in list 1, and their records on the icon.
TEST_F(ReleaseElementsTest, ARestoredObjectSelectionIsRebuilt) {
    // The name is the one the gathering gives its own null parent for this effect.
    const ElementHandle parent = null("C_volumeFx", {0, 0, 0});
    std::vector<ElementHandle> objects, nulls;
    for (int k = 0; k < 2; ++k) {
        objects.push_back(null("object" + std::to_string(k), {float(k), 0, 0}));
        nulls.push_back(null("C_object" + std::to_string(k), {0, 0, 0}));
        scene_->setParent(nulls.back().word[2], parent.word[2]);
        // Vertex index -1 marks the sample of an object. Ratio and frame depend on k (0 and 0,
        // then 0.25 and 1), so records restored in the wrong order would show.
        SelPoint sample{-1, 0, {double(k), 0, 0, 1}, 0.25f * k, k};
        // Starts at a value other than 0, so the check below passes only if the constructor has
        // really set the status.
        SaaStatus status = 6;
        SelElemObject saved(sceneHandle_, icon_, objects.back(), nulls.back(), sample, status);
        ASSERT_EQ(status, 0);
        saved.setConstraintsActive(0x1C);
        // Indexes 0 and 1 are the icons of lists 0 and 1, so the first object is saved under 2.
        // The number must agree with the place its null gets in list 1.
        saved.saveUserData(k + 2);
        ASSERT_EQ(SAA_customContextAddResult(context_, 1, &nulls.back()), 0);
    }

    SphereVolume &v = volume();
    ASSERT_EQ(v.restoreSelectedElements(context_, 0), 0);
    EXPECT_EQ(v.vertexResultCount(), 1);
    EXPECT_EQ(v.objectResultCount(), 3);
    EXPECT_EQ(v.liveResultCount(), 2);
    // One entry in list 0 and three in list 1 give four slots, of which the two for the icons stay
    // empty.
    EXPECT_EQ(v.selectedCount(), 4);
    EXPECT_EQ(v.selectedAt(1), nullptr);
    EXPECT_TRUE(sameElement(v.nullParent(), parent));
    EXPECT_EQ(model(parent).callbacks.size(), 1u);
    for (int k = 0; k < 2; ++k) {
        const auto *element = dynamic_cast<const SelElemObject *>(v.selectedAt(k + 2));
        ASSERT_NE(element, nullptr) << k;
        EXPECT_TRUE(sameElement(element->movedElement(), objects[static_cast<size_t>(k)]));
        EXPECT_TRUE(sameElement(element->null(), nulls[static_cast<size_t>(k)]));
        EXPECT_EQ(element->sample().frame, k);
        EXPECT_FLOAT_EQ(element->sample().ratio, 0.25f * k);
        EXPECT_EQ(model(objects[static_cast<size_t>(k)]).callbacks.size(), 1u);
    }
    // The records are used up by the restore: once the elements are rebuilt, none is left on the
    // icon.
    EXPECT_FALSE(hasElementRecords());

    // Unclamping the restored selection takes the parent's branch with it.
    v.releaseSelectedElements(context_, 0);
    EXPECT_FALSE(exists(parent.word[2]));
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

TEST_F(ReleaseElementsTest, ARestoredVertexSelectionIsRebuilt) {
    const ElementHandle a = meshWith("a", 3, 1);
    {
        SphereVolume &first = volume();
        ASSERT_EQ(gather(first), 0);
        first.saveElementsUserData();
        // What a scene save keeps: the results and the records, not the
        // volume or its callbacks.
        first.releaseSelectedElements(context_, 1);
    }
    ASSERT_EQ(results(0).size(), 2u);
    SphereVolume &v = volume();
    ASSERT_EQ(v.restoreSelectedElements(context_, 0), 0);
    // A restore makes slots for list 0 and list 1 together: icon, a, and the icon of list 1. That
    // is 3, with the last slot empty.
    EXPECT_EQ(v.selectedCount(), 3);
    const auto *element = dynamic_cast<const SelElemVertices *>(v.selectedAt(1));
    ASSERT_NE(element, nullptr);
    EXPECT_TRUE(sameElement(element->movedElement(), a));
    EXPECT_EQ(element->count(), 3);
    EXPECT_EQ(v.selectedAt(2), nullptr);
    EXPECT_EQ(model(a).callbacks.size(), 1u);
}

// A callback the host fails to remove stays registered: when its model goes
// later (after the release, or after the volume itself is gone) it must
// change nothing and reach nothing freed.
TEST_F(ReleaseElementsTest, ACallbackTheHostKeepsLeadsNowhere) {
    for (bool volumeGone : {false, true}) {
        SCOPED_TRACE(volumeGone ? "volume gone" : "volume kept");
        const ElementHandle a = meshWith("a", 2, 0);
        const ElementHandle b = meshWith("b", 2, 0);
        SphereVolume &v = volume();
        ASSERT_EQ(gather(v), 0);
        saahost::Host::instance().clearStatusLog();
        // The first removal is the one for a, so a keeps its callback while b loses it.
        faults().failCall("SAA_elementRemoveCallback", 1, statusBadArgument);
        v.releaseSelectedElements(context_, 0);
        EXPECT_EQ(messages(SAA_STATUSBAR_ERROR).size(), 1u);
        ASSERT_EQ(model(a).callbacks.size(), 1u);
        EXPECT_TRUE(model(b).callbacks.empty());
        if (volumeGone) volume_.reset();

        saahost::Host::instance().clearStatusLog();
        const std::string lines = traced([&] { scene_->destroyBranch(a.word[2]); });
        // An empty trace means that the callback found no volume to act for. Even the messages
        // about ignored results are absent.
        EXPECT_EQ(lines, "");
        EXPECT_TRUE(statusLog().empty());
        // Once the volume has been reset, v refers to a destroyed object, so it may be read in the
        // other round only.
        if (!volumeGone) {
            EXPECT_EQ(v.liveResultCount(), 0);
            EXPECT_EQ(results(0), ids0());
        }
        // Without this, b would still be in the scene and would be gathered again in the second
        // round.
        scene_->destroyBranch(b.word[2]);
    }
}

// Result lists that no gathering makes (a damaged saved scene): both lists
// filled, or placeholders missing. They are refused before anything is read
// from them, registered or built.
TEST_F(ReleaseElementsTest, ResultListsOfAnotherShapeAreRefused) {
    const ElementHandle a = meshWith("a", 2, 0);
    const ElementHandle n = null("n", {1, 0, 0});
    const ElementHandle parent = null("C_volumeFx", {0, 0, 0});
    scene_->setParent(n.word[2], parent.word[2]);
    // The null has a parent and drives a, so these links are in order and the refusal must come
    // from the shape of the lists.
    scene_->createRelation(saahost::ConstraintType::Position, {n.word[2]}, {a.word[2]});
    SelPoint points[1] = {{0, 0, {0, 0, 0, 1}, 0.5f, 0}};
    struct Case {
        const char *name;
        std::array<std::vector<saahost::ElementId>, 3> lists;
    };
    const std::vector<Case> cases = {
        {"both lists filled", {{{iconId_, a.word[2]}, {iconId_, n.word[2]}, {iconId_}}}},
        {"no placeholders", {{{}, {}, {}}}},
        {"objects without placeholders", {{{}, {n.word[2], n.word[2]}, {}}}},
        {"no list-2 placeholder", {{{iconId_, a.word[2]}, {iconId_}, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The records of a vertex element at index 1 and an object at 2.
        SaaStatus status = 6;
        // The array is made for the element and handed over; the test does not delete it.
        SelElemVertices vertices(sceneHandle_, icon_, a, 0, 1, new SelPoint[1]{points[0]}, status);
        ASSERT_EQ(status, 0);
        vertices.saveUserData(1);
        SelElemObject object(sceneHandle_, icon_, a, n, points[0], status);
        ASSERT_EQ(status, 0);
        object.saveUserData(2);
        // Written straight into the effect, since the shapes wanted here are those a gathering
        // does not produce.
        effect_->results = c.lists;
        saahost::Host::instance().clearStatusLog();

        SphereVolume &v = volume();
        EXPECT_EQ(v.restoreSelectedElements(context_, 0), 6);
        EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "Halvane effect internal error (SelVolume line "));
        EXPECT_EQ(v.selectedCount(), 0);
        EXPECT_TRUE(model(a).callbacks.empty());
        EXPECT_TRUE(model(parent).callbacks.empty());
        // Options applied and a release afterwards touch no element.
        EXPECT_EQ(v.readCustomValues(context_), 0);
        v.releaseSelectedElements(context_, 0);
        // The release leaves the refused lists exactly as they were, for the volume took nothing
        // from them.
        EXPECT_EQ(effect_->results, c.lists);
        // The records are removed by hand because a refused restore does not use them up, and the
        // next case saves its own under the same indexes.
        vertices.destroyUserData(1);
        object.destroyUserData(2);
    }
}

// Every byte a saved scene carries is determined: the reserved word of each
// saved point is 0, whatever the memory the gathering was given held.
TEST_F(ReleaseElementsTest, SavedPointsCarryNoStrayBytes) {
    meshWith("a", 20, 0);
    {
        // Leave freed memory of the size of the gathering's arrays dirty.
        std::vector<std::unique_ptr<unsigned char[]>> dirty;
        for (size_t size : {20 * sizeof(SelPoint), 20 * sizeof(SaaPoint)}) {
            dirty.emplace_back(new unsigned char[size]);
            // The pattern is there to be found: if a gathering array reuses this memory and a
            // reserved word is left unset, the check below reads the pattern instead of 0.
            std::memset(dirty.back().get(), 0xA5, size);
        }
    }
    SphereVolume &v = volume();
    ASSERT_EQ(gather(v), 0);
    v.saveElementsUserData();
    const std::vector<uint8_t> &bytes = model(icon_).userData.at("00000001HVNSelVertices").bytes;
    ASSERT_EQ(bytes.size(), 20 * sizeof(SelPoint));
    for (size_t entry = 0; entry < 20; ++entry) {
        int32_t reserved = -1;
        // The reserved word follows the 4-byte vertex index, hence the offset 4. For entry 2 the
        // read starts at 2 * sizeof(SelPoint) + 4; the size check above keeps all 20 reads inside
        // the record.
        std::memcpy(&reserved, bytes.data() + entry * sizeof(SelPoint) + 4, 4);
        EXPECT_EQ(reserved, 0) << entry;
    }
    v.destroyElementsUserData();
}

TEST_F(ReleaseElementsTest, RestoreFailures) {
    SphereVolume &v = volume();
    faults().failCall("SAA_customContextGetResults", 1, statusBadArgument);
    // The host's status is handed back unchanged, and no slot is made.
    EXPECT_EQ(v.restoreSelectedElements(context_, 0), statusBadArgument);
    EXPECT_EQ(v.selectedCount(), 0);

    // A list-1 null without a parent. Its object is watched no more once
    // the restore has failed: nothing may call back into a volume that
    // restored nothing.
    const ElementHandle lone = null("lone", {0, 0, 0});
    const ElementHandle object = null("object", {0, 0, 0});
    // The relation lets the restore get from the null to its object, so it fails later, when it
    // asks for the null's parent.
    scene_->createRelation(saahost::ConstraintType::Position, {lone.word[2]}, {object.word[2]});
    ASSERT_EQ(SAA_customContextAddResult(context_, 1, &lone), 0);
    EXPECT_EQ(v.restoreSelectedElements(context_, 0), statusNotFound);
    EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_modelGetParent returned error 3"));
    EXPECT_EQ(v.selectedCount(), 0);
    EXPECT_TRUE(model(object).callbacks.empty());
}

}  // namespace
}  // namespace plovenstrand::testing
