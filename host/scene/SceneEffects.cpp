// Effect instances of a scene: creation through Setup and Init, restore,
// dialog, custom values, saves and their end.
#include "Scene.h"

#include "Host.h"

#include <algorithm>
#include <stdexcept>

namespace saahost {

namespace {

// Contexts are numbered for the whole process, so that a context of a closed
// scene never addresses an effect of the next one.
CustomContext nextContext = 1;

// What a new icon holds until its effect shapes it: a flat unit patch.
geom::NurbsSurface initialIconSurface() {
    geom::NurbsSurface surface;
    surface.degreeU = surface.degreeV = 1;
    surface.countU = surface.countV = 2;
    for (int v = 0; v < 2; ++v) {
        // The u index runs fastest, so the points come out as (0,0,0), (1,0,0), (0,0,1), (1,0,1):
        // a unit square in the plane y = 0, each with weight 1.
        for (int u = 0; u < 2; ++u) surface.points.push_back(geom::Point4{double(u), 0, double(v), 1});
    }
    surface.knotsU = geom::clampedKnots(1, 2);
    surface.knotsV = geom::clampedKnots(1, 2);
    return surface;
}

bool sameType(const Setting &a, const Setting &b) { return a.type == b.type; }

}  // namespace

// The map owns the instance, so the pointer dies when endEffect erases the context. Code that has
// run an entry point or a callback therefore looks the effect up again by its context instead of
// keeping the pointer.
EffectInstance *Scene::findEffect(CustomContext context) {
    const auto found = effects_.find(context);
    return found == effects_.end() ? nullptr : found->second.get();
}

EffectInstance *Scene::findEffectByIcon(ElementId icon) {
    for (auto &entry : effects_) {
        if (entry.second->icon == icon) return entry.second.get();
    }
    return nullptr;
}

// Returns a copy, so callers can walk it while effects end and leave the map. Contexts only grow,
// which makes the map's key order the creation order.
std::vector<CustomContext> Scene::effects() const {
    std::vector<CustomContext> contexts;
    for (const auto &entry : effects_) contexts.push_back(entry.first);
    return contexts;
}

// Builds the instance from the type's description and runs no entry point. The caller sets running
// once Init has succeeded. The icon must exist already; it also becomes argument 0.
EffectInstance &Scene::makeEffect(const EffectType &type, ElementId icon) {
    const CustomContext context = nextContext++;
    auto effect = std::unique_ptr<EffectInstance>(new EffectInstance(context, type));
    effect->icon = icon;
    effect->arguments[0] = icon;
    for (const CustomValueDefinition &definition : type.description.values) {
        effect->values.push_back(CustomValue{definition.name, definition.setting});
    }
    for (const DialogItemDefinition &definition : type.description.items) {
        DialogItem item;
        item.item = definition.item;
        item.setting = definition.setting;
        item.enabled = definition.enabled;
        item.value = definition.value;
        item.apply = definition.apply;
        effect->items.push_back(std::move(item));
    }
    for (const OperatorCurveDefinition &definition : type.description.curves) {
        // Owned by the context: negative owners keep their names apart from
        // those of model curves.
        FunctionCurve &curve = createCurve(definition.name, -static_cast<int64_t>(context));
        curve.defaultValue = definition.defaultValue;
        effect->operatorCurves.emplace_back(definition.name, curve.id());
    }
    // Taken before the pointer moves into the map. The instance stays at its heap address, so the
    // reference remains valid after the move.
    EffectInstance &result = *effect;
    effects_.emplace(context, std::move(effect));
    return result;
}

// The member pointer picks which entry point to run. An entry point that the type leaves null
// counts as success, while an unknown context gives statusElementNotValid. The plug-in may end
// effects during the call, so no earlier instance pointer should be used after it.
SaaStatus Scene::callEntry(CustomContext context, EntryPoint EffectEntryPoints::*entry) {
    EffectInstance *effect = findEffect(context);
    if (effect == nullptr) return statusElementNotValid;
    const EntryPoint function = effect->type().entryPoints.*entry;
    return function == nullptr ? statusSuccess : function(context);
}

SaaStatus Scene::createEffect(const EffectType &type, CustomContext *context, const EffectCreation &creation) {
    if (context != nullptr) *context = 0;
    Model &icon = createModel(type.description.name, initialIconSurface());
    icon.algorithm = SAA_ALGORITHM_EFFECT_ICON;
    // Only the number is kept from here on, because Setup, the dialog edits and Init can each end
    // the effect and free its instance.
    const CustomContext created = makeEffect(type, icon.id()).context();

    SaaStatus status = callEntry(created, &EffectEntryPoints::setup);
    if (status == statusSuccess && findEffect(created) != nullptr) {
        if (creation.editDialog) creation.editDialog(created);
        if (EffectInstance *effect = findEffect(created)) {
            // The dialog is committed before the explicit values are set, so creation.values win
            // over what the dialog held for the same name.
            effect->commitDialog();
            for (const CustomValue &value : creation.values) {
                const SaaStatus set = setCustomValue(created, value.name, value.setting);
                // A failing value does not stop the loop, and the last failure is the one kept:
                // not found followed by wrong type returns wrong type. Any failure skips Init and
                // removes the effect below.
                if (set != statusSuccess) status = set;
            }
        }
        if (status == statusSuccess) status = callEntry(created, &EffectEntryPoints::init);
    }
    EffectInstance *effect = findEffect(created);
    // The second test covers entry points that succeeded although the effect went meanwhile. The
    // caller then gets statusElementNotValid, and endEffect returns at once for the unknown
    // context.
    if (status != statusSuccess || effect == nullptr) {
        endEffect(created, true);
        return status != statusSuccess ? status : statusElementNotValid;
    }
    // Set only after Init succeeded; until then saveEffects passes the effect over.
    effect->running = true;
    if (context != nullptr) *context = created;
    return statusSuccess;
}

SaaStatus Scene::restoreEffect(const EffectType &type, const EffectRestore &saved, CustomContext *context) {
    if (context != nullptr) *context = 0;
    Model *icon = findModel(saved.icon);
    if (icon == nullptr) return statusElementNotValid;
    icon->algorithm = SAA_ALGORITHM_EFFECT_ICON;
    EffectInstance &effect = makeEffect(type, saved.icon);
    effect.restored = true;
    // Starts at 1: slot 0 keeps the icon that makeEffect put there, whatever the saved arguments
    // hold in it.
    for (size_t slot = 1; slot < effect.arguments.size(); ++slot) effect.arguments[slot] = saved.arguments[slot];
    effect.results = saved.results;
    // Saved values that this description no longer has are dropped.
    for (const CustomValue &value : saved.values) {
        CustomValue *own = effect.findValue(value.name);
        // A saved value whose type has changed is dropped too. Only state, number and text are
        // copied, so anything else in the setting stays as the description gives it.
        if (own != nullptr && sameType(own->setting, value.setting)) {
            own->setting.state = value.setting.state;
            own->setting.number = value.setting.number;
            own->setting.text = value.setting.text;
        }
    }
    // The order matters: items first take the restored values, then the saved items overwrite
    // them, so a dialog choice that had not been committed survives.
    effect.showValuesInDialog();
    for (const DialogItem &item : saved.items) {
        DialogItem *own = effect.findItem(item.item);
        if (own != nullptr && sameType(own->setting, item.setting)) {
            own->setting.state = item.setting.state;
            own->setting.number = item.setting.number;
            own->setting.text = item.setting.text;
            own->enabled = item.enabled;
        }
    }
    for (const auto &[name, keys] : saved.curveKeys) {
        // A saved name without a matching operator curve finds nothing here and its keys are
        // dropped.
        if (FunctionCurve *curve = findCurve(effect.findOperatorCurve(name))) {
            curve->clearKeys();
            for (const Key &key : keys) curve->setKey(key.frame, key.value);
        }
    }
    const CustomContext created = effect.context();
    // Handed out before Init and left in place when Init fails, since the effect is kept then,
    // unlike in createEffect.
    if (context != nullptr) *context = created;
    const SaaStatus status = callEntry(created, &EffectEntryPoints::init);
    // Looked up again because Init may have ended the effect, which would leave the reference
    // above dangling.
    if (EffectInstance *restored = findEffect(created)) restored->running = status == statusSuccess;
    return status;
}

SaaStatus Scene::editEffect(CustomContext context) {
    if (findEffect(context) == nullptr) return statusElementNotValid;
    return callEntry(context, &EffectEntryPoints::edit);
}

// Changes the dialog item only; the custom values follow when the dialog is committed. The new
// value is stored before the callback runs, so the callback can read it, and it stays even when
// the callback fails.
SaaStatus Scene::changeItem(CustomContext context, int32_t number, const Setting &value) {
    EffectInstance *effect = findEffect(context);
    if (effect == nullptr) return statusElementNotValid;
    DialogItem *item = effect->findItem(number);
    if (item == nullptr) return statusNotFound;
    if (item->setting.type != value.type || value.type == ValueType::Button || value.type == ValueType::Label) {
        return statusWrongType;
    }
    if (!item->enabled) return statusBadArgument;
    switch (value.type) {
    case ValueType::State: effect->setItemState(*item, value.state); break;
    case ValueType::Float: item->setting.number = value.number; break;
    default: item->setting.text = value.text; break;
    }
    return item->callback ? item->callback(context, number, item->userData) : statusSuccess;
}

SaaStatus Scene::pressItem(CustomContext context, int32_t number) {
    EffectInstance *effect = findEffect(context);
    if (effect == nullptr) return statusElementNotValid;
    DialogItem *item = effect->findItem(number);
    if (item == nullptr) return statusNotFound;
    if (item->setting.type != ValueType::Button) return statusWrongType;
    if (!item->enabled) return statusBadArgument;
    // Copied before the callback, which may end the effect and take the item with it. The effect
    // is looked up again afterwards for the same reason.
    const bool apply = item->apply;
    const SaaStatus status = item->callback ? item->callback(context, number, item->userData) : statusSuccess;
    effect = findEffect(context);
    if (apply && status == statusSuccess && effect != nullptr) effect->commitDialog();
    return status;
}

SaaStatus Scene::setCustomValue(CustomContext context, const std::string &name, const Setting &value) {
    EffectInstance *effect = findEffect(context);
    if (effect == nullptr) return statusElementNotValid;
    CustomValue *own = effect->findValue(name);
    if (own == nullptr) return statusNotFound;
    if (own->setting.type != value.type) return statusWrongType;
    switch (value.type) {
    case ValueType::State: effect->setValueState(*own, value.state); break;
    case ValueType::Float: own->setting.number = value.number; break;
    default: own->setting.text = value.text; break;
    }
    // The dialog shows the values: an item bound to this value follows it, so
    // a later apply does not write a stale choice back.
    for (DialogItem &item : effect->items) {
        // Only items bound to this name and of the same type follow. They are written directly,
        // without running their callbacks from here.
        if (item.value != name || item.setting.type != value.type) continue;
        switch (value.type) {
        case ValueType::State: effect->setItemState(item, value.state); break;
        case ValueType::Float: item.setting.number = value.number; break;
        default: item.setting.text = value.text; break;
        }
    }
    return statusSuccess;
}

SaaStatus Scene::saveEffects(const std::function<void()> &write) {
    SaaStatus first = statusSuccess;
    // Both passes share first, which is overwritten only while it is still success: statuses 0, 5,
    // 7 give 5. Each effect is looked up anew, as an earlier Save may have ended it.
    auto saveAll = [&] {
        for (CustomContext context : effects()) {
            const EffectInstance *effect = findEffect(context);
            if (effect == nullptr || !effect->running) continue;
            const SaaStatus status = callEntry(context, &EffectEntryPoints::save);
            if (first == statusSuccess) first = status;
        }
    };
    saveAll();
    if (write) write();
    saveAll();
    return first;
}

void Scene::destroyEffect(CustomContext context) {
    if (findEffect(context) == nullptr) throw std::invalid_argument("no effect " + std::to_string(context));
    endEffect(context, true);
}

void Scene::endOrphanedEffects() {
    for (CustomContext context : effects()) {
        const EffectInstance *effect = findEffect(context);
        // The icon is already gone, so endEffect is told not to destroy it.
        if (effect != nullptr && findModel(effect->icon) == nullptr) endEffect(context, false);
    }
}

void Scene::endEffect(CustomContext context, bool destroyIcon) {
    EffectInstance *effect = findEffect(context);
    // Destroying the icon below can lead back here through endOrphanedEffects. The ending_ flag
    // stops that nested call, so Cleanup runs once and the instance is not erased under the outer
    // call.
    if (effect == nullptr || effect->ending_) return;
    effect->ending_ = true;
    effect->running = false;
    // The icon goes first: its destroy callbacks still find the context.
    if (destroyIcon && findModel(effect->icon) != nullptr) destroyBranch(effect->icon);
    callEntry(context, &EffectEntryPoints::cleanup);
    effect = findEffect(context);
    if (effect == nullptr) return;
    // The context ends here: whatever its instance data still points to is
    // out of the plug-in's reach through the host.
    if (effect->instanceData != nullptr)
        Host::instance().noteLeftover("the effect " + effect->type().description.name + " (context " +
                                      std::to_string(context) + ") ended with its instance data still set");
    // The identities are copied first, so the loop does not depend on the effect's own list while
    // destroyElement runs. A curve that went earlier, for example during Cleanup, is skipped.
    std::vector<ElementId> curves;
    for (const auto &entry : effect->operatorCurves) curves.push_back(entry.second);
    for (ElementId curve : curves) {
        if (find(curve) != nullptr) destroyElement(curve);
    }
    // Comes last, so the context can still be found while its curves are destroyed.
    effects_.erase(context);
}

}  // namespace saahost
