// Custom effects: an effect type (description + six entry points) and the
// instances of it in a scene, each addressed by its custom context.
#pragma once

#include "EffectDescription.h"
#include "Element.h"
#include "PluginLibrary.h"

#include <array>
#include <memory>

namespace saahost {

using EntryPoint = SaaStatus (*)(CustomContext);

// A missing entry point (possible only for types registered in code) is
// treated as one that returns 0.
struct EffectEntryPoints {
    EntryPoint setup = nullptr;
    EntryPoint init = nullptr;
    EntryPoint edit = nullptr;
    EntryPoint update = nullptr;
    EntryPoint save = nullptr;
    EntryPoint cleanup = nullptr;
};

struct EffectType {
    EffectDescription description;
    EffectEntryPoints entryPoints;
    std::shared_ptr<PluginLibrary> library;  // null for types registered in code
};

struct CustomValue {
    std::string name;
    Setting setting;
};

struct DialogItem {
    int32_t item = 0;
    Setting setting;
    bool enabled = true;
    std::string value;  // the custom value it edits, or empty
    bool apply = false;
    SaaDialogCallback callback = nullptr;  // one per item; a new one replaces it
    void *userData = nullptr;
};

// A registered operator-curve callback and what it saw at the last
// evaluation that looked at it.
struct CurveWatch {
    SaaFcurveCallback callback = nullptr;
    void *userData = nullptr;
    bool seen = false;
    float lastValue = 0;
    uint64_t lastRevision = 0;
};

enum class ResultList { Vertices = 0, Objects = 1, Other = 2 };

class EffectInstance {
public:
    CustomContext context() const { return context_; }
    const EffectType &type() const { return *type_; }

    ElementId icon = kNoElement;
    void *instanceData = nullptr;
    bool restored = false;  // SAA_customContextGetState
    // Init has succeeded: the effect takes part in evaluations.
    bool running = false;
    // Slot 0 is the icon, slot 1 is set by SAA_customContextAddArgument, slot 2
    // stays empty unless set the same way.
    std::array<ElementId, 3> arguments{kNoElement, kNoElement, kNoElement};
    // Three ordered lists; a result index numbers list 0, then 1, then 2.
    std::array<std::vector<ElementId>, 3> results;
    int32_t currentResultIndex = -1;  // during an Update call only
    std::vector<CustomValue> values;  // in description order
    std::vector<DialogItem> items;    // in description order
    std::vector<std::pair<std::string, ElementId>> operatorCurves;  // name, function curve
    std::vector<std::pair<std::string, CurveWatch>> curveWatches;   // by curve name
    SaaStatus lastUpdateStatus = 0;  // of the last Update call

    int32_t resultCount() const;
    // The element of a result index; kNoElement when out of range.
    ElementId resultAt(int32_t index) const;

    CustomValue *findValue(const std::string &name);
    DialogItem *findItem(int32_t item);
    ElementId findOperatorCurve(const std::string &name) const;

    // Sets a state; turning a radio member on turns its group's others off.
    void setValueState(CustomValue &value, int16_t state);
    void setItemState(DialogItem &item, int16_t state);
    // Copies each item bound to a custom value into that value.
    void commitDialog();
    // The reverse: the items that edit a custom value show it (a restored
    // effect's dialog opens on the effect's values, not the description's).
    void showValuesInDialog();

private:
    friend class Scene;
    EffectInstance(CustomContext context, const EffectType &type) : context_(context), type_(&type) {}
    CustomContext context_;
    const EffectType *type_;
    bool ending_ = false;  // Cleanup is under way
};

}  // namespace saahost
