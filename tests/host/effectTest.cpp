// Effect types and instances: description defaults, dialog, results, the
// life of an instance and loading a plug-in.
#include "recordingEffect.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace hosttest {
namespace {

// The defaults are read back through three routes: by name from the custom values, by number from
// the dialog items, and from the operator curve. Value and item defaults have to agree, since
// applying the dialog copies items into values.
TEST_F(EffectTest, NewEffectStartsWithTheDescribedDefaults) {
    const CustomContext context = createEffect();
    CustomValueList list{};
    ASSERT_EQ(SAA_customContextGetCustomValueList(context, &list), statusSuccess);

    const std::pair<const char *, int> states[] = {
        {"immediateFx", 0},    {"additiveFx", 0},    {"lockClamping", 0},   {"targetScene", 1},
        {"targetSelected", 0}, {"visibleOnly", 1},   {"rememberSel", 0},    {"targetVertices", 1},
        {"targetCluster", 0},  {"targetObject", 0},  {"taggedOnly", 0},     {"transformStoS", 0},
        {"transformRtoR", 0},  {"transformStoT", 1}, {"transformRtoT", 1},  {"transformTtoT", 1},
        {"argDeformOption", 1}, {"dampingSplUser", 0}, {"dampingSpl1", 0},  {"dampingSpl2", 1},
        {"dampingSpl3", 0},    {"dampingSpl4", 0},   {"dampingSpl5", 0},    {"dampingSpl6", 0},
        {"dampingInvertX", 0}, {"dampingInvertY", 0}};
    for (const auto &[name, expected] : states) {
        // Starting at -1, which no case expects, exposes a getter that reports success without
        // writing its output.
        SaaBoolean value = -1;
        ASSERT_EQ(SAA_cusvalGetStateValue(&list, name, &value), statusSuccess) << name;
        EXPECT_EQ(value, expected) << name;
    }
    const std::pair<const char *, float> floats[] = {{"selVolumeSize", 5.0f}, {"StDamp", 0.0f}, {"Power", 100.0f}};
    for (const auto &[name, expected] : floats) {
        float value = -1;
        ASSERT_EQ(SAA_cusvalGetFloatValue(&list, name, &value), statusSuccess) << name;
        EXPECT_EQ(value, expected) << name;
    }
    // Nobody wrote the name item during this Setup, so iconName kept "".
    char name[SAA_NAME_LENGTH] = "x";
    // The buffer starts as "x", so finding it empty shows that the getter wrote the terminator.
    ASSERT_EQ(SAA_cusvalGetStringValue(&list, "iconName", sizeof name, name), statusSuccess);
    EXPECT_STREQ(name, "");
    float number;
    // An unknown name and a known name of another type are told apart by different statuses:
    // visibleOnly exists, but as a state.
    EXPECT_EQ(SAA_cusvalGetFloatValue(&list, "noSuchValue", &number), statusNotFound);
    EXPECT_EQ(SAA_cusvalGetFloatValue(&list, "visibleOnly", &number), statusWrongType);

    // One field holds both kinds of expected value. The comparison stays exact because the states
    // 0 and 1 and the floats used here have exact float representations.
    struct Item {
        int32_t item;
        ValueType type;
        float value;  // state or float
    };
    const Item items[] = {
        {14, ValueType::State, 0}, {16, ValueType::Float, 5},   {19, ValueType::State, 1}, {20, ValueType::State, 1},
        {21, ValueType::State, 0}, {22, ValueType::State, 0},   {25, ValueType::State, 1}, {26, ValueType::State, 0},
        {27, ValueType::State, 0}, {28, ValueType::State, 0},   {31, ValueType::State, 0}, {32, ValueType::State, 1},
        {34, ValueType::State, 0}, {35, ValueType::State, 1},   {37, ValueType::State, 1}, {42, ValueType::State, 0},
        {43, ValueType::State, 0}, {45, ValueType::Float, 100}, {49, ValueType::Float, 0}, {52, ValueType::State, 0},
        {53, ValueType::State, 1}, {54, ValueType::State, 0},   {57, ValueType::State, 0}, {58, ValueType::State, 0},
        {59, ValueType::State, 0}, {60, ValueType::State, 0},   {62, ValueType::State, 1}, {65, ValueType::State, 0},
        {66, ValueType::State, 1}, {67, ValueType::State, 0},   {68, ValueType::State, 1}, {47, ValueType::Float, 0},
        {51, ValueType::Float, 0}};
    // The item's declared type picks the getter, because asking for the wrong type is an error of
    // its own, as the loop over the other items shows further down.
    for (const Item &item : items) {
        if (item.type == ValueType::State) {
            SaaBoolean value = -1;
            ASSERT_EQ(SAA_dialogitemGetStateValue(context, item.item, &value), statusSuccess) << item.item;
            EXPECT_EQ(value, item.value) << item.item;
        } else {
            float value = -1;
            ASSERT_EQ(SAA_dialogitemGetFloatValue(context, item.item, &value), statusSuccess) << item.item;
            EXPECT_EQ(value, item.value) << item.item;
        }
    }
    for (int32_t text : {13, 74, 76}) {
        ASSERT_EQ(SAA_dialogitemGetStringValue(context, text, sizeof name, name), statusSuccess) << text;
    }
    SaaBoolean value;
    // These items carry no state, yet their enabled flag can be read: being enabled does not
    // depend on an item's type.
    for (int32_t other : {1, 10, 15, 17, 18, 30, 33, 36, 39, 71, 72, 73, 77}) {
        EXPECT_EQ(SAA_dialogitemGetStateValue(context, other, &value), statusWrongType) << other;
        EXPECT_EQ(SAA_dialogitemGetEnabled(context, other, &value), statusSuccess) << other;
    }
    EXPECT_EQ(SAA_dialogitemGetStateValue(context, 99, &value), statusNotFound);

    // The operator's Clamp curve starts without keys at 0.
    const EffectInstance &effect = *scene->findEffect(context);
    // The effect keeps the id of its operator curve under a name, and the curve itself is looked
    // up in the scene. The pointer has to be asserted before it is used, since a failed lookup
    // would otherwise crash the test.
    const FunctionCurve *clamp = scene->findCurve(effect.findOperatorCurve("Clamp"));
    ASSERT_NE(clamp, nullptr);
    EXPECT_TRUE(clamp->keys().empty());
    EXPECT_EQ(clamp->valueAt(scene->currentFrame()), 0.0f);
}

// The user pointer decides which vector gets the item number, so a test can tell two registrations
// for one item apart and see the order of the calls.
SaaStatus countPresses(CustomContext, int32_t item, void *data) {
    static_cast<std::vector<int32_t> *>(data)->push_back(item);
    return statusSuccess;
}

// Follows edits through the dialog. Items hold them until item 1 is pressed, which copies them
// into the custom values; a custom value set from outside travels the other way and shows up in
// its item at once.
TEST_F(EffectTest, DialogRadioGroupsCallbacksAndApply) {
    const CustomContext context = createEffect();
    SaaBoolean on = -1;
    // Radio items exclude each other when one is set on, not when set off.
    ASSERT_EQ(SAA_dialogitemSetStateValue(context, 28, 1), statusSuccess);
    // Item 25 was on by default and goes off because 28 went on; 26 and 27 belong to the same
    // group and stay off.
    for (const auto &[item, expected] : {std::pair{25, 0}, {27, 0}, {28, 1}, {26, 0}}) {
        ASSERT_EQ(SAA_dialogitemGetStateValue(context, item, &on), statusSuccess);
        EXPECT_EQ(on, expected) << item;
    }
    ASSERT_EQ(SAA_dialogitemSetStateValue(context, 28, 0), statusSuccess);
    // Turning 28 off does not bring 25 back, so a radio group can end up with no item on.
    ASSERT_EQ(SAA_dialogitemGetStateValue(context, 25, &on), statusSuccess);
    EXPECT_EQ(on, 0);
    // A masked value is kept as given and counts as on.
    ASSERT_EQ(SAA_dialogitemSetStateValue(context, 35, 8), statusSuccess);
    ASSERT_EQ(SAA_dialogitemGetStateValue(context, 35, &on), statusSuccess);
    EXPECT_EQ(on, 8);

    // Callbacks answer the user's changes only, and the last one registered
    // for an item is the one that runs.
    std::vector<int32_t> first, presses;
    ASSERT_EQ(SAA_dialogitemAddCallback(context, 45, countPresses, &first), statusSuccess);
    ASSERT_EQ(SAA_dialogitemAddCallback(context, 45, countPresses, &presses), statusSuccess);
    ASSERT_EQ(SAA_dialogitemAddCallback(context, 21, countPresses, &presses), statusSuccess);
    // A value set through the API leaves presses empty, while changeItem, which stands for the
    // user, runs the callback.
    ASSERT_EQ(SAA_dialogitemSetFloatValue(context, 45, 60), statusSuccess);
    EXPECT_TRUE(presses.empty());
    ASSERT_EQ(scene->changeItem(context, 45, number(50)), statusSuccess);
    ASSERT_EQ(scene->changeItem(context, 21, state(1)), statusSuccess);
    EXPECT_EQ(presses, (std::vector<int32_t>{45, 21}));
    EXPECT_TRUE(first.empty());
    // A user's change obeys radio groups too: item 19 started on and goes off because 21 went on.
    ASSERT_EQ(SAA_dialogitemGetStateValue(context, 19, &on), statusSuccess);
    EXPECT_EQ(on, 0);
    // A value has to match the item's type, and an item holding a float cannot be pressed like a
    // button.
    EXPECT_EQ(scene->changeItem(context, 45, state(1)), statusWrongType);
    EXPECT_EQ(scene->pressItem(context, 45), statusWrongType);

    ASSERT_EQ(SAA_dialogitemSetEnabled(context, 16, 0), statusSuccess);
    // Disabling blocks the user's change with an error status instead of dropping it silently.
    EXPECT_EQ(scene->changeItem(context, 16, number(2)), statusBadArgument);

    // Applying commits the dialog into the custom values.
    CustomValueList list{};
    // The list is fetched once and used for the reads below. It gives access to the live values
    // and not a snapshot, so it shows 50 after the dialog is applied.
    ASSERT_EQ(SAA_customContextGetCustomValueList(context, &list), statusSuccess);
    float power = 0;
    ASSERT_EQ(SAA_cusvalGetFloatValue(&list, "Power", &power), statusSuccess);
    // Item 45 already holds 50 here, but Power keeps its default of 100 until item 1 is pressed.
    EXPECT_EQ(power, 100);
    ASSERT_EQ(scene->pressItem(context, 1), statusSuccess);
    ASSERT_EQ(SAA_cusvalGetFloatValue(&list, "Power", &power), statusSuccess);
    EXPECT_EQ(power, 50);
    // The radio switch from item 19 to item 21 is committed as well: targetScene started at 1 and
    // targetSelected at 0, and they have changed places.
    for (const auto &[name, expected] : {std::pair{"targetScene", 0}, {"targetSelected", 1}}) {
        ASSERT_EQ(SAA_cusvalGetStateValue(&list, name, &on), statusSuccess);
        EXPECT_EQ(on, expected) << name;
    }

    // Custom values have their own radio groups.
    ASSERT_EQ(scene->setCustomValue(context, "dampingSpl5", state(1)), statusSuccess);
    // dampingSpl2 is on by default and belongs to the same group as dampingSpl5, so setting the
    // latter clears it.
    ASSERT_EQ(SAA_cusvalGetStateValue(&list, "dampingSpl2", &on), statusSuccess);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(scene->setCustomValue(context, "dampingSpl9", state(1)), statusNotFound);
    // The dialog shows a value set from outside: its bound item and radio group follow.
    for (const auto &[item, expected] : {std::pair{56, 1}, {53, 0}}) {
        ASSERT_EQ(SAA_dialogitemGetStateValue(context, item, &on), statusSuccess);
        EXPECT_EQ(on, expected) << item;
    }
    ASSERT_EQ(scene->setCustomValue(context, "Power", number(25)), statusSuccess);
    float shown = 0;
    ASSERT_EQ(SAA_dialogitemGetFloatValue(context, 45, &shown), statusSuccess);
    EXPECT_EQ(shown, 25);
}

// Results sit in three lists but are numbered as one sequence, list after list. With lists of 3, 1
// and 1 entries, indices 0 to 2 are list 0, index 3 is list 1 and index 4 is list 2.
TEST_F(EffectTest, ResultsAreNumberedListByListAndUpdatedOwnResultFirst) {
    recording.init = addPlaceholders;
    const CustomContext context = createEffect();
    Model &m1 = addMesh("m1");
    Model &m2 = addMesh("m2");
    // Both meshes are appended to list 0 behind the placeholder that Init put there, which is why
    // the indices of lists 1 and 2 shift up by two.
    for (ElementId id : {m1.id(), m2.id()}) {
        const ElementHandle h = handle(id);
        ASSERT_EQ(SAA_customContextAddResult(context, 0, &h), statusSuccess);
    }
    int32_t counts[3] = {}, total = 0;
    ASSERT_EQ(SAA_customContextGetResultOccurrences(context, 3, counts), statusSuccess);
    EXPECT_EQ(counts[0], 3);
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(counts[2], 1);
    ASSERT_EQ(SAA_customContextGetNbResults(context, &total), statusSuccess);
    ASSERT_EQ(total, 5);
    ElementHandle results[5];
    ASSERT_EQ(SAA_customContextGetResults(context, total, results), statusSuccess);
    const ElementId icon = scene->findEffect(context)->icon;
    const std::vector<ElementId> expected = {icon, m1.id(), m2.id(), icon, icon};
    // Word 2 of a handle carries the element's id, which lets handles be compared with ids.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i].word[2], expected[static_cast<size_t>(i)]) << i;
    // Asking for more results than exist is refused outright; the call does not fill in the five
    // it has.
    EXPECT_EQ(SAA_customContextGetResults(context, 6, results), statusBadArgument);

    recording.updateIndices.clear();
    scene->evaluate();
    // The entry of list 1 is updated first, here index 3, and the rest follow in ascending order.
    // Code in Update therefore cannot take index 0 to be the first call of a round.
    EXPECT_EQ(recording.updateIndices, (std::vector<int32_t>{3, 0, 1, 2, 4}));
    int32_t index = 0;
    ASSERT_EQ(SAA_customContextGetCurrentResultIndex(context, &index), statusSuccess);
    EXPECT_EQ(index, -1) << "no Update in progress";

    // Removing and replacing by position within a list.
    const ElementHandle iconHandle = handle(icon);
    // Positions count within the list: list 0 goes from icon, m1, m2 to icon, icon, m2 and then
    // loses its third entry. Repeating the removal fails because position 2 is now past the end.
    // The icon may stand in a list twice.
    ASSERT_EQ(SAA_customContextReplaceResult(context, 0, 1, &iconHandle), statusSuccess);
    ASSERT_EQ(SAA_customContextRemoveResult(context, 0, 2), statusSuccess);
    EXPECT_EQ(SAA_customContextRemoveResult(context, 0, 2), statusBadArgument);
    EXPECT_EQ(scene->findEffect(context)->results[0], (std::vector<ElementId>{icon, icon}));
    recording.updateIndices.clear();
    scene->evaluate();
    // With list 0 down to two entries, the entry of list 1 has index 2 and still comes first.
    EXPECT_EQ(recording.updateIndices, (std::vector<int32_t>{2, 0, 1, 3}));
}

// A refusal in Setup skips Init, but Cleanup runs in both cases, so Cleanup has to cope with an
// effect that was never initialised. createEffect returns the status of the step that failed.
TEST_F(EffectTest, RefusedEffectsLeaveNothingBehind) {
    struct Case {
        const char *what;
        SaaStatus setup, init;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"Setup declines", statusDeclined, 0, {"Setup", "Cleanup"}},
        {"Init fails", 0, statusFailed, {"Setup", "Init", "Cleanup"}},
    };
    for (const Case &c : cases) {
        // A fresh Recording drops the calls and hooks of the previous case, which would otherwise
        // add to the list compared below.
        recording = Recording{};
        recording.setup = [&](CustomContext) { return c.setup; };
        recording.init = [&](CustomContext) { return c.init; };
        // The icon is made during creation, so comparing the models before and after shows whether
        // a refused effect took its icon away again.
        const std::vector<ElementId> before = scene->models();
        CustomContext context = -1;
        EXPECT_EQ(scene->createEffect(*type, &context), c.setup != 0 ? c.setup : c.init) << c.what;
        // The starting value of -1 shows that the context is overwritten with 0 on failure and not
        // left as it was.
        EXPECT_EQ(context, 0) << c.what;
        EXPECT_EQ(recording.calls, c.calls) << c.what;
        EXPECT_EQ(scene->models(), before) << c.what << ": the icon is gone";
        EXPECT_TRUE(scene->effects().empty()) << c.what;
    }
}

// Points at the recording's own call list, so the icon callback is logged in one sequence with
// Setup, Init, Save and Cleanup and their relative order can be checked.
struct IconWatch {
    std::vector<std::string> *calls;
};

SaaStatus iconDestroyed(CustomContext context, const SceneHandle *, const ElementHandle *, void *data) {
    // The context is still there while its icon goes.
    int32_t count = -1;
    // Any query that needs a valid context would do. If the context were already gone, the log
    // would say "no context" and the comparison in the test would fail.
    const SaaStatus status = SAA_customContextGetNbResults(context, &count);
    static_cast<IconWatch *>(data)->calls->push_back(status == statusSuccess ? "icon callback" : "no context");
    return statusSuccess;
}

// Walks one effect through creation, saving and deletion, with a second one beside it to show that
// contexts, icon names and Cleanup calls belong to the individual effect.
TEST_F(EffectTest, AnEffectLivesFromSetupToItsIconsDestruction) {
    Model &curve = addSpline("curve", geom::SplineType::Linear, {{0, 0, 0, 1}, {1, 0, 0, 1}});
    scene->select({curve.id()});
    IconWatch watch{&recording.calls};
    recording.setup = [&](CustomContext context) -> SaaStatus {
        int32_t count = 0;
        ElementHandle selected{};
        SceneHandle current{};
        SAA_sceneGetCurrent(&current);
        SAA_selectlistGetNbElements(&current, &count);
        // Setup insists on exactly one selected element. The curve stays selected through the
        // test, so the second effect passes this check as well.
        if (count != 1) return statusDeclined;
        SAA_selectlistGetElements(&current, 1, &selected);
        SAA_dialogitemSetStringValue(context, 13, "named");
        // The selected curve goes into argument 1. Argument 0 turns out to hold the icon and
        // argument 2 stays unset, as checked further down.
        return SAA_customContextAddArgument(context, 1, &selected);
    };
    recording.init = [&](CustomContext context) {
        ElementHandle icon{};
        SceneHandle current{};
        SAA_sceneGetCurrent(&current);
        SAA_customContextGetIcon(context, &icon);
        // Init sees what the dialog committed and what the creator set.
        CustomValueList list{};
        SAA_customContextGetCustomValueList(context, &list);
        char name[SAA_NAME_LENGTH];
        float size = 0;
        SAA_cusvalGetStringValue(&list, "iconName", sizeof name, name);
        SAA_cusvalGetFloatValue(&list, "selVolumeSize", &size);
        // Logs what Init finds in the custom values, with the size cut to a whole number. The hook
        // runs after the "Init" entry is recorded, so this text follows it.
        recording.calls.push_back(std::string(name) + " " + std::to_string(static_cast<int>(size)));
        return SAA_elementAddCallback(&current, &icon, 0, context, iconDestroyed, &watch);
    };
    EffectCreation creation;
    // The dialog edit and the creator's value aim at the same setting: item 16 is set to 3 and
    // selVolumeSize to 7. Init reporting "named 7" proves that the dialog is committed first and
    // the creator's values are laid over it.
    creation.editDialog = [&](CustomContext context) { scene->changeItem(context, 16, number(3)); };
    creation.values.push_back(CustomValue{"selVolumeSize", number(7)});
    CustomContext context = 0;
    ASSERT_EQ(scene->createEffect(*type, &context, creation), statusSuccess);
    EXPECT_NE(context, 0);
    EXPECT_EQ(recording.calls, (std::vector<std::string>{"Setup", "Init", "named 7"}));

    EffectInstance &effect = *scene->findEffect(context);
    Model &icon = scene->model(effect.icon);
    EXPECT_EQ(icon.type(), ModelType::NurbsSurface);
    EXPECT_EQ(icon.algorithm, SAA_ALGORITHM_EFFECT_ICON);
    EXPECT_EQ(icon.name(), "plovenstrand");
    ElementHandle arguments[3];
    ASSERT_EQ(SAA_customContextGetArguments(context, 3, arguments), statusSuccess);
    EXPECT_EQ(arguments[0].word[2], effect.icon);
    EXPECT_EQ(arguments[1].word[2], curve.id());
    // An argument nobody set is handed out as a handle to kNoElement, not left out of the array.
    EXPECT_EQ(arguments[2].word[2], kNoElement);

    // A second effect gets its own context and a unique icon name.
    recording.init = nullptr;
    CustomContext second = 0;
    ASSERT_EQ(scene->createEffect(*type, &second), statusSuccess);
    EXPECT_NE(second, context);
    EXPECT_EQ(scene->model(scene->findEffect(second)->icon).name(), "plovenstrand1");

    // Save runs twice around the writer.
    recording.calls.clear();
    ASSERT_EQ(scene->saveEffects([&] { recording.calls.push_back("write"); }), statusSuccess);
    // Two effects are alive, so the two rounds of Save make four calls, half of them before the
    // writer and half after it.
    EXPECT_EQ(recording.calls, (std::vector<std::string>{"Save", "Save", "write", "Save", "Save"}));

    // Deleting the icon ends the effect: its callbacks, then Cleanup.
    recording.calls.clear();
    const ElementHandle iconHandle = handle(icon.id());
    ASSERT_EQ(SAA_modelDestroyBranch(&sceneHandle, &iconHandle), statusSuccess);
    // The icon's callback runs before Cleanup and still finds a working context; once both are
    // done the context is no longer known.
    EXPECT_EQ(recording.calls, (std::vector<std::string>{"icon callback", "Cleanup"}));
    EXPECT_EQ(scene->findEffect(context), nullptr);
    int32_t count;
    // A context number kept beyond the effect's end is answered with an error status, so holding
    // on to one does not crash.
    EXPECT_EQ(SAA_customContextGetNbResults(context, &count), statusElementNotValid);

    // Closing the scene ends the other one.
    recording.calls.clear();
    Host::instance().closeScene();
    EXPECT_EQ(recording.calls, std::vector<std::string>{"Cleanup"});
}

// A context whose Cleanup leaves its instance data set is noted when it ends,
// whether its icon is destroyed or the scene closes; one whose Cleanup
// clears it is not.
TEST_F(EffectTest, AContextEndingWithItsInstanceDataSetIsNoted) {
    // Being static, the variable can be used in the hook without a capture. Its address merely
    // serves as a non-null mark and nothing reads its content.
    static int record = 0;
    recording.init = [](CustomContext context) { return SAA_customContextSetInstanceData(context, &record); };
    CustomContext clearing = createEffect(), keeping = createEffect(), closed = createEffect();
    // The hook is set after the three effects exist and clears the data of one of them; the other
    // two end with the pointer still set, one through destroyEffect and one through closeScene.
    recording.cleanup = [&](CustomContext context) {
        return context == clearing ? SAA_customContextSetInstanceData(context, nullptr) : statusSuccess;
    };
    scene->destroyEffect(clearing);
    // The streamed message is evaluated on failure only, so front() is not called on an empty list
    // when the check passes.
    EXPECT_TRUE(Host::instance().leftovers().empty()) << Host::instance().leftovers().front();
    scene->destroyEffect(keeping);
    Host::instance().closeScene();
    // The host keeps the notes after the scene is closed, in the order in which the contexts
    // ended: keeping first, then closed.
    EXPECT_EQ(Host::instance().leftovers(),
              (std::vector<std::string>{
                  "the effect plovenstrand (context " + std::to_string(keeping) + ") ended with its instance data still set",
                  "the effect plovenstrand (context " + std::to_string(closed) + ") ended with its instance data still set"}));
    Host::instance().reset();
    EXPECT_TRUE(Host::instance().leftovers().empty());
}

// Restoring takes over an icon that already exists, skips Setup and puts the saved values, results
// and curve keys in place of the defaults before Init runs.
TEST_F(EffectTest, RestoredEffectKeepsItsSavedState) {
    Model &icon = scene->createModel("saved", geom::NurbsSurface{1, 1, false, false, 2, 2,
                                                                 {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}}});
    Model &curve = addSpline("curve", geom::SplineType::Linear, {{0, 0, 0, 1}, {1, 0, 0, 1}});
    EffectRestore saved;
    saved.icon = icon.id();
    // Argument 0 is saved without an element, yet it holds the icon after the restore: that slot
    // is filled in from saved.icon.
    saved.arguments = {kNoElement, curve.id(), kNoElement};
    // The lists hold 2, 1 and 1 entries, hence the total of 4 expected below.
    saved.results = {std::vector<ElementId>{icon.id(), curve.id()}, {icon.id()}, {icon.id()}};
    saved.values.push_back(CustomValue{"Power", number(40)});
    // dampingSpl2 is on by default. Saving it as off together with dampingSpl5 on keeps a single
    // member of the radio group on.
    saved.values.push_back(CustomValue{"dampingSpl2", state(0)});
    saved.values.push_back(CustomValue{"dampingSpl5", state(1)});
    saved.curveKeys.emplace_back("Clamp", std::vector<Key>{{1, 1.0f}});
    // This variable hides the helper of the same name from here on, so the values built with
    // state(...) have to come before it.
    int32_t state = -1;
    recording.init = [&](CustomContext context) { return SAA_customContextGetState(context, &state); };
    CustomContext context = 0;
    ASSERT_EQ(scene->restoreEffect(*type, saved, &context), statusSuccess);
    // Init can tell a restored effect by asking for the context's state, which reads 1 here.
    EXPECT_EQ(state, 1);
    EXPECT_EQ(recording.calls, std::vector<std::string>{"Init"}) << "no Setup for a restored effect";
    const EffectInstance &effect = *scene->findEffect(context);
    EXPECT_EQ(effect.resultCount(), 4);
    EXPECT_EQ(effect.arguments[0], icon.id());
    // The single key sits at frame 1 and the curve is read at frame 5, so the value of the last
    // key holds beyond it.
    EXPECT_EQ(scene->findCurve(effect.findOperatorCurve("Clamp"))->valueAt(5), 1.0f);
    EXPECT_EQ(icon.algorithm, SAA_ALGORITHM_EFFECT_ICON);
    // The dialog opens on the restored values: applying it changes nothing.
    EffectInstance &restored = *scene->findEffect(context);
    // The items carry the saved 40 and the saved radio choice in place of the described defaults
    // of 100 and dampingSpl2. Items left at the defaults would overwrite the restored values on
    // the next apply.
    EXPECT_EQ(restored.findItem(45)->setting.number, 40.0f);
    EXPECT_EQ(restored.findItem(56)->setting.state, 1);
    EXPECT_EQ(restored.findItem(53)->setting.state, 0);
}

// ---- A plug-in loaded from its shared library ----------------------------------

std::string writeDescription(const std::string &name) {
    const std::string path = ::testing::TempDir() + "/" + name + ".json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to the loader. The name goes into the JSON unescaped, so it
    // must not contain quotes or backslashes.
    std::ofstream(path) << R"({"format": 1, "name": ")" << name
                        << R"(", "values": [], "curves": [{"name": "Clamp"}], "dialog": []})";
    return path;
}

// The names of the library's entry points start with the effect's name, so one library serves a
// description called hosttest but not one called nosuch.
TEST_F(HostTest, PluginsLoadWithTheirSixEntryPoints) {
    Host &host = Host::instance();
    std::string error;
    const EffectType *loaded = host.loadEffectType(writeDescription("hosttest"), error, HOSTTEST_PLUGIN);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(host.effectType("hosttest"), loaded);

    CustomContext context = 0;
    // Nothing is selected, so the plug-in's Setup declines. Its warning comes first in the log and
    // the Cleanup that follows a refusal comes second.
    EXPECT_EQ(scene->createEffect(*loaded, &context), statusDeclined) << "nothing selected";
    ASSERT_EQ(host.statusLog().size(), 2u);
    EXPECT_EQ(host.statusLog()[0].level, SAA_STATUSBAR_WARNING);
    EXPECT_EQ(host.statusLog()[1].text, "hosttest Cleanup");

    scene->select({addNull("target").id()});
    host.clearStatusLog();
    ASSERT_EQ(scene->createEffect(*loaded, &context), statusSuccess);
    // Moving to another frame triggers the updates. Creation itself logs just Setup and Init, as
    // the list below shows, and result 1 is updated before 0 and 2.
    scene->setCurrentFrame(3);
    std::vector<std::string> texts;
    for (const StatusBarEntry &entry : host.statusLog()) texts.push_back(entry.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"hosttest Setup", "hosttest Init", "hosttest Update 1 frame 3",
                                               "hosttest Update 0 frame 3", "hosttest Update 2 frame 3"}));

    // The message is cleared before the next load, so that text left over from an earlier failure
    // cannot satisfy the search.
    error.clear();
    // The library loads but lacks the prefixed functions, and the error names the missing symbol.
    // The two loads after it fail on a missing library and a missing description, and each error
    // gives the path concerned.
    EXPECT_EQ(host.loadEffectType(writeDescription("nosuch"), error, HOSTTEST_PLUGIN), nullptr);
    EXPECT_NE(error.find("nosuchSetup"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(host.loadEffectType(writeDescription("hosttest"), error, "/nonexistent/libnothing.so"), nullptr);
    EXPECT_NE(error.find("/nonexistent/libnothing.so"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(host.loadEffectType("/nonexistent/effect.json", error), nullptr);
    EXPECT_NE(error.find("/nonexistent/effect.json"), std::string::npos) << error;
}

// A dialog's text for each value is kept for whoever shows the values; a
// value without it keeps empty texts.
TEST(EffectDescriptionFile, KeepsHowTheDialogShowsEachValue) {
    const EffectDescription description = parseEffectDescription(
        R"({"format": 1, "name": "e", "values": [
            {"name": "StDamp", "type": "float", "label": "Start Damping", "section": "Damping", "unit": "%",
             "hint": "Where the falloff starts."},
            {"name": "bare", "type": "state"}]})",
        "effect.json");
    // The count is asserted before the values are indexed, since a shorter vector would be read
    // past its end.
    ASSERT_EQ(description.values.size(), 2u);
    const ValuePresentation &shown = description.values[0].presentation;
    EXPECT_EQ(shown.label, "Start Damping");
    EXPECT_EQ(shown.section, "Damping");
    EXPECT_EQ(shown.unit, "%");
    EXPECT_EQ(shown.hint, "Where the falloff starts.");
    const ValuePresentation &bare = description.values[1].presentation;
    EXPECT_TRUE(bare.label.empty() && bare.section.empty() && bare.unit.empty() && bare.hint.empty());
}

// Every input has a single mistake and has to be rejected with a DescriptionError that starts with
// the given source name and contains the expected fragment. Comparing a fragment leaves the
// wording around it free to change.
TEST(EffectDescriptionFile, MistakesAreReportedWithTheirPlace) {
    struct Case {
        const char *json;
        const char *message;
    };
    const Case cases[] = {
        {R"({"format": 1, "name": "e", "valuez": []})", "unknown key \"valuez\""},
        {R"({"format": 2, "name": "e"})", "\"format\" must be 1"},
        {R"({"format": 1, "name": "e", "values": [{"name": "v", "type": "button"}]})", "cannot be \"button\""},
        {R"({"format": 1, "name": "e", "values": [{"name": "v", "type": "float", "default": "x"}]})",
         "value \"v\": a float's \"default\""},
        {R"({"format": 1, "name": "e", "values": [{"name": "a", "type": "state", "default": 1, "group": "g"},
            {"name": "b", "type": "state", "default": 1, "group": "g"}]})", "radio group \"g\""},
        {R"({"format": 1, "name": "e", "dialog": [{"item": 3, "type": "state", "value": "missing"}]})",
         "dialog item 3: edits the unknown value"},
        {R"({"format": 1, "name": "e", "dialog": [{"item": 3, "type": "label"}, {"item": 3, "type": "label"}]})",
         "dialog item 3: defined twice"},
        {R"({"format": 1, "name": "e", )", "parse error"},
        {R"({"format": 1, "name": "e", "values": [{"name": "v", "type": "float", "unit": 5}]})",
         "value \"v\": \"unit\" must be a string"},
        {R"({"format": 1, "name": "e", "values": [{"name": "v", "type": "float", "lable": "V"}]})",
         "unknown key \"lable\""},
    };
    for (const Case &c : cases) {
        try {
            parseEffectDescription(c.json, "effect.json");
            // Reached when the parser throws nothing. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const DescriptionError &error) {
            const std::string message = error.what();
            // Searching backwards from position 0 can match at the very start only, which makes
            // this a test for the prefix.
            EXPECT_EQ(message.rfind("effect.json: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace hosttest
