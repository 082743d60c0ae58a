/*
 * Answers lookups in an effect instance's lists and moves settings between its dialog items and
 * its custom values. Both kinds carry a Setting, so one template serves the radio groups of each.
 * commitDialog and showValuesInDialog are mirror images, linked by the value name an item holds.
 */
#include "Effect.h"

namespace saahost {

int32_t EffectInstance::resultCount() const {
    size_t total = 0;
    for (const auto &list : results) total += list.size();
    return static_cast<int32_t>(total);
}

ElementId EffectInstance::resultAt(int32_t index) const {
    if (index < 0) return kNoElement;
    // With lists of 2, 3 and 1 elements, index 4 passes the first list, leaves 2 and gives the
    // second list's last element; index 6 runs past them all.
    size_t rest = static_cast<size_t>(index);
    for (const auto &list : results) {
        if (rest < list.size()) return list[rest];
        rest -= list.size();
    }
    return kNoElement;
}

CustomValue *EffectInstance::findValue(const std::string &name) {
    for (CustomValue &value : values) {
        if (value.name == name) return &value;
    }
    return nullptr;
}

DialogItem *EffectInstance::findItem(int32_t item) {
    for (DialogItem &entry : items) {
        if (entry.item == item) return &entry;
    }
    return nullptr;
}

ElementId EffectInstance::findOperatorCurve(const std::string &name) const {
    for (const auto &[curveName, curve] : operatorCurves) {
        if (curveName == name) return curve;
    }
    return kNoElement;
}

namespace {
// The chosen entry must be an element of entries, not a copy, since it is told apart by address.
// Turning a member off leaves the others alone, so a group may have none on.
template <class Entries, class Entry>
void setRadioState(Entries &entries, Entry &chosen, int16_t state) {
    chosen.setting.state = state;
    if (state == 0 || chosen.setting.group.empty()) return;
    for (auto &other : entries) {
        if (&other != &chosen && other.setting.group == chosen.setting.group) other.setting.state = 0;
    }
}
}  // namespace

void EffectInstance::setValueState(CustomValue &value, int16_t state) { setRadioState(values, value, state); }

void EffectInstance::setItemState(DialogItem &item, int16_t state) { setRadioState(items, item, state); }

void EffectInstance::commitDialog() {
    for (const DialogItem &item : items) {
        if (item.value.empty()) continue;
        CustomValue *value = findValue(item.value);
        // Items without a matching value of the same type are skipped silently. If two items edit
        // one value, the later one wins.
        if (value == nullptr || value->setting.type != item.setting.type) continue;
        // Plain copies: the dialog's radio items already exclude each other.
        value->setting.state = item.setting.state;
        value->setting.number = item.setting.number;
        value->setting.text = item.setting.text;
    }
}

void EffectInstance::showValuesInDialog() {
    for (DialogItem &item : items) {
        if (item.value.empty()) continue;
        const CustomValue *value = findValue(item.value);
        if (value == nullptr || value->setting.type != item.setting.type) continue;
        item.setting.state = value->setting.state;
        item.setting.number = value->setting.number;
        item.setting.text = value->setting.text;
    }
}

}  // namespace saahost
