// Dialog items of an effect's dialog, by item number. Values set here do not
// run the item's callback: callbacks answer the user, not the effect.
#include "sdkCall.h"

using namespace saahost;
using namespace saahost::sdk;

namespace {

// Finds an effect's dialog item by number and reads or changes its value, enabled flag or
// callback. The value calls use the typed overload below, which builds on this one, so an unknown
// number gives statusNotFound before the type is looked at. Calls that suit an item of any type
// use this overload directly. The reference returned is the effect's own item, so writes through
// it change the dialog state at once.
DialogItem &item(CustomContext context, int32_t number) {
    DialogItem *found = effect(context).findItem(number);
    if (found == nullptr) fail(statusNotFound);
    return *found;
}

DialogItem &item(CustomContext context, int32_t number, ValueType type) {
    DialogItem &found = item(context, number);
    if (found.setting.type != type) fail(statusWrongType);
    return found;
}

}  // namespace

extern "C" {

// The parameter hides the helper of the same name, hence the :: before item. The right side of the
// assignment runs first, so a missing or mistyped item is reported ahead of a bad value pointer.
SaaStatus SAA_dialogitemGetStateValue(CustomContext context, int32_t item, SaaBoolean *value) {
    return call(__func__, [&] { need(value) = ::item(context, item, ValueType::State).setting.state; });
}

SaaStatus SAA_dialogitemSetStateValue(CustomContext context, int32_t item, SaaBoolean value) {
    return call(__func__, [&] {
        DialogItem &target = ::item(context, item, ValueType::State);
        effect(context).setItemState(target, value);
    });
}

SaaStatus SAA_dialogitemGetFloatValue(CustomContext context, int32_t item, float *value) {
    return call(__func__, [&] { need(value) = ::item(context, item, ValueType::Float).setting.number; });
}

SaaStatus SAA_dialogitemSetFloatValue(CustomContext context, int32_t item, float value) {
    return call(__func__, [&] { ::item(context, item, ValueType::Float).setting.number = value; });
}

SaaStatus SAA_dialogitemGetStringValue(CustomContext context, int32_t item, int32_t maxLength, char *value) {
    return call(__func__, [&] { copyText(::item(context, item, ValueType::String).setting.text, maxLength, value); });
}

SaaStatus SAA_dialogitemSetStringValue(CustomContext context, int32_t item, const char *value) {
    return call(__func__, [&] {
        DialogItem &target = ::item(context, item, ValueType::String);
        target.setting.text = nameArgument(value);
    });
}

SaaStatus SAA_dialogitemGetEnabled(CustomContext context, int32_t item, SaaBoolean *enabled) {
    return call(__func__, [&] { need(enabled) = ::item(context, item).enabled ? 1 : 0; });
}

// Any nonzero value enables: after setting 2, SAA_dialogitemGetEnabled gives 1.
SaaStatus SAA_dialogitemSetEnabled(CustomContext context, int32_t item, SaaBoolean enabled) {
    return call(__func__, [&] { ::item(context, item).enabled = enabled != 0; });
}

SaaStatus SAA_dialogitemAddCallback(CustomContext context, int32_t item, SaaDialogCallback callback,
                                    void *userData) {
    return call(__func__, [&] {
        DialogItem &target = ::item(context, item);
        // Null is refused, so this call can replace a callback but not clear one.
        if (callback == nullptr) fail(statusBadArgument);
        // One callback per item: preparing the dialog again replaces it.
        target.callback = callback;
        target.userData = userData;
    });
}

}  // extern "C"
