// Custom effects: contexts, arguments, results, custom values, operator curves
// and function curves.
#include "sdkCall.h"

#include <algorithm>
#include <cmath>

using namespace saahost;
using namespace saahost::sdk;

namespace {

// Gives an effect access to its own state by context: instance data, argument slots, result lists,
// custom values and curve callbacks. Arguments and results are stored as element ids and turned
// into handles when they are read out. Scene::updateEffects later walks the same results by one
// running index, and Scene::runCurveCallbacks calls the callbacks registered here. Custom values
// are read in two steps: the caller first gets a value list, a small token marked with this
// constant, then passes it with a name to the typed getters. The function curve calls at the end
// start from a scene and handles instead of a context.
constexpr int32_t kValueListMagic = 0x4C564355;  // "UCVL"

// Returns the effect's own list, so callers edit it in place. Lists are numbered 0 to 2.
std::vector<ElementId> &resultList(EffectInstance &effect, int32_t list) {
    if (list < 0 || list > 2) fail(statusBadArgument);
    return effect.results[static_cast<size_t>(list)];
}

// The position must name an existing entry: with two entries 0 and 1 pass and 2 fails, and an
// empty list refuses every position.
void checkPosition(const std::vector<ElementId> &list, int32_t position) {
    if (position < 0 || static_cast<size_t>(position) >= list.size()) fail(statusBadArgument);
}

// A custom value of the list's context, of the wanted type.
Setting &customValue(const CustomValueList *list, const char *name, ValueType type) {
    const CustomValueList &given = need(list);
    const char &wanted = need(name);
    Scene &s = currentScene();
    // The token's marker and scene serial are checked before its context in word 1 is used, so a
    // list made under another scene serial fails here instead of reaching an effect that happens
    // to have the same context number.
    if (given.word[0] != kValueListMagic || given.word[2] != static_cast<int32_t>(s.serial())) {
        fail(statusElementNotValid);
    }
    // Looked up by name on each read, since the token holds no pointer to the value. A value
    // changed after the list was obtained is therefore read as it is now.
    CustomValue *value = effect(given.word[1]).findValue(&wanted);
    if (value == nullptr) fail(statusNotFound);
    if (value->setting.type != type) fail(statusWrongType);
    return value->setting;
}

}  // namespace

extern "C" {

SaaStatus SAA_customContextGetIcon(CustomContext context, ElementHandle *icon) {
    return call(__func__, [&] {
        const ElementId id = effect(context).icon;
        need(icon) = currentScene().handleOf(id);
    });
}

SaaStatus SAA_customContextGetInstanceData(CustomContext context, void **data) {
    return call(__func__, [&] { need(data) = effect(context).instanceData; });
}

// Only the pointer is stored. The old one is overwritten and what it pointed to is not released
// here, so the effect must fetch and free it first if it owns it.
SaaStatus SAA_customContextSetInstanceData(CustomContext context, void *data) {
    return call(__func__, [&] { effect(context).instanceData = data; });
}

SaaStatus SAA_customContextGetState(CustomContext context, int32_t *state) {
    return call(__func__, [&] { need(state) = effect(context).restored ? 1 : 0; });
}

// Sets the slot rather than appending: a second call for slot 1 replaces the first element. The
// element is resolved before the slot is checked, so a bad element is reported first.
SaaStatus SAA_customContextAddArgument(CustomContext context, int32_t slot, const ElementHandle *element) {
    return call(__func__, [&] {
        EffectInstance &target = effect(context);
        const ElementId id = sdk::element(currentScene(), element).id();
        // Slot 0 is the icon's.
        if (slot < 1 || slot > 2) fail(statusBadArgument);
        target.arguments[static_cast<size_t>(slot)] = id;
    });
}

// Counting starts at the icon's slot, so a count of 2 gives slot 0 and slot 1. A count of 0 needs
// no array.
SaaStatus SAA_customContextGetArguments(CustomContext context, int32_t count, ElementHandle *arguments) {
    return call(__func__, [&] {
        EffectInstance &target = effect(context);
        checkRange(0, count, target.arguments.size());
        if (count > 0) need(arguments);
        for (int32_t i = 0; i < count; ++i) {
            arguments[i] = currentScene().handleOf(target.arguments[static_cast<size_t>(i)]);
        }
    });
}

// Appends without looking for duplicates. An element added twice takes two positions and gets an
// update call for each, though updateEffects names it once in the update list. Adding to list 0
// also moves the running index of list 1's results up by one.
SaaStatus SAA_customContextAddResult(CustomContext context, int32_t list, const ElementHandle *element) {
    return call(__func__, [&] {
        EffectInstance &target = effect(context);
        const ElementId id = sdk::element(currentScene(), element).id();
        resultList(target, list).push_back(id);
    });
}

SaaStatus SAA_customContextRemoveResult(CustomContext context, int32_t list, int32_t position) {
    return call(__func__, [&] {
        std::vector<ElementId> &results = resultList(effect(context), list);
        checkPosition(results, position);
        // Later entries move down one place, so when removing several by position, start from the
        // highest: after removing 0 from a list of three, the old entry 1 is at 0.
        results.erase(results.begin() + position);
    });
}

// Keeps the list's length and order, so the positions and running indices of the other results
// stay the same, which removing and adding again would not ensure.
SaaStatus SAA_customContextReplaceResult(CustomContext context, int32_t list, int32_t position,
                                         const ElementHandle *element) {
    return call(__func__, [&] {
        std::vector<ElementId> &results = resultList(effect(context), list);
        const ElementId id = sdk::element(currentScene(), element).id();
        checkPosition(results, position);
        results[static_cast<size_t>(position)] = id;
    });
}

// Fills one size per list, for the first nbLists lists. counts[0] is also the running index at
// which list 1 starts, the one updateEffects updates first.
SaaStatus SAA_customContextGetResultOccurrences(CustomContext context, int32_t nbLists, int32_t *counts) {
    return call(__func__, [&] {
        EffectInstance &target = effect(context);
        if (nbLists < 1 || nbLists > 3) fail(statusBadArgument);
        need(counts);
        for (int32_t i = 0; i < nbLists; ++i) counts[i] = static_cast<int32_t>(target.results[static_cast<size_t>(i)].size());
    });
}

// Results come by running index across the lists. The caller can size the array with
// SAA_customContextGetNbResults; a smaller count gives just the first ones.
SaaStatus SAA_customContextGetResults(CustomContext context, int32_t count, ElementHandle *results) {
    return call(__func__, [&] {
        EffectInstance &target = effect(context);
        checkRange(0, count, static_cast<size_t>(target.resultCount()));
        if (count > 0) need(results);
        for (int32_t i = 0; i < count; ++i) results[i] = currentScene().handleOf(target.resultAt(i));
    });
}

SaaStatus SAA_customContextGetNbResults(CustomContext context, int32_t *count) {
    return call(__func__, [&] { need(count) = effect(context).resultCount(); });
}

// updateEffects sets the index before each update call and puts it back to -1 afterwards, so it
// names a result only while that call runs.
SaaStatus SAA_customContextGetCurrentResultIndex(CustomContext context, int32_t *index) {
    return call(__func__, [&] { need(index) = effect(context).currentResultIndex; });
}

SaaStatus SAA_customContextGetCustomValueList(CustomContext context, CustomValueList *list) {
    return call(__func__, [&] {
        // Called only for its check: a context without an effect gets no list.
        effect(context);
        need(list) = CustomValueList{{kValueListMagic, context, static_cast<int32_t>(currentScene().serial()), 0}};
    });
}

// The type must match the stored one; a Float value read through this call fails with
// statusWrongType and is not converted.
SaaStatus SAA_cusvalGetStateValue(const CustomValueList *list, const char *name, SaaBoolean *value) {
    return call(__func__, [&] {
        const Setting &setting = customValue(list, name, ValueType::State);
        need(value) = setting.state;
    });
}

SaaStatus SAA_cusvalGetFloatValue(const CustomValueList *list, const char *name, float *value) {
    return call(__func__, [&] {
        const Setting &setting = customValue(list, name, ValueType::Float);
        need(value) = setting.number;
    });
}

SaaStatus SAA_cusvalGetStringValue(const CustomValueList *list, const char *name, int32_t maxLength, char *value) {
    return call(__func__, [&] { copyText(customValue(list, name, ValueType::String).text, maxLength, value); });
}

SaaStatus SAA_cusOperatorAddFcurveCallback(int32_t reserved1, int32_t reserved2, const char *curveName,
                                           CustomContext context, SaaFcurveCallback callback, void *userData) {
    (void)reserved1, (void)reserved2;
    return call(__func__, [&] {
        EffectInstance &target = effect(context);
        const std::string name = &need(curveName);
        if (callback == nullptr) fail(statusBadArgument);
        // The curve must exist when the callback is registered. The watch keeps its name, not its
        // id, and runCurveCallbacks looks the curve up again at each evaluation.
        if (target.findOperatorCurve(name) == kNoElement) fail(statusNotFound);
        // One callback per curve: a new registration (a new Init) replaces the
        // old one and is called at the next evaluation.
        auto &watches = target.curveWatches;
        const auto found = std::find_if(watches.begin(), watches.end(), [&](const auto &w) { return w.first == name; });
        CurveWatch watch;
        watch.callback = callback;
        watch.userData = userData;
        if (found == watches.end()) {
            watches.emplace_back(name, watch);
        } else {
            // The whole watch is replaced, not just the callback. Keeping the old seen state would
            // make the new callback wait until the curve changes.
            found->second = watch;
        }
    });
}

SaaStatus SAA_cusOperatorFcurveGet(const SceneHandle *scene, const ElementHandle *icon, const char *curveName,
                                   ElementHandle *fcurve) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const ElementId iconId = model(s, icon).id();
        const char &name = need(curveName);
        ElementHandle &out = need(fcurve);
        EffectInstance *owner = s.findEffectByIcon(iconId);
        if (owner == nullptr) fail(statusNotFound);
        const ElementId curve = owner->findOperatorCurve(&name);
        // Covers both a name without a curve and an id whose curve is gone. The output is written
        // only after this.
        if (s.findCurve(curve) == nullptr) fail(statusNotFound);
        out = s.handleOf(curve);
    });
}

SaaStatus SAA_fcurveEval(const SceneHandle *scene, const ElementHandle *fcurve, double time, float *value) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const FunctionCurve &target = curve(s, fcurve);
        if (!std::isfinite(time)) fail(statusBadArgument);
        // Time is in seconds while curves are keyed in frames: at 25 frames per second, time 2
        // reads the curve at frame 50.
        need(value) = target.valueAt(time * s.framesPerSecond());
    });
}

SaaStatus SAA_fcurveSetInterpolation(const SceneHandle *scene, const ElementHandle *fcurve, int32_t interpolation) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        FunctionCurve &target = curve(s, fcurve);
        // Checked before the cast, which would otherwise turn any number into an Interpolation
        // that the enum does not list.
        if (interpolation < SAA_INTERPOLATION_CONSTANT || interpolation > SAA_INTERPOLATION_SPLINE) {
            fail(statusBadArgument);
        }
        target.setInterpolation(static_cast<Interpolation>(interpolation));
    });
}

}  // extern "C"
