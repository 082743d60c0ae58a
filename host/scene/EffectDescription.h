// The description of a custom effect type: its name, its custom values, its
// dialog items and its operator curves, read from a JSON description file
// (format documented in docs/host-sdk.md). A new effect instance starts with
// the defaults given here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace saahost {

enum class ValueType { State, Float, String, Button, Label };
const char *valueTypeName(ValueType type);

// One custom value or one dialog item's value. Only the field of its type is
// used; buttons and labels carry no value.
struct Setting {
    ValueType type = ValueType::State;
    int16_t state = 0;   // any nonzero value is on
    float number = 0;
    std::string text;
    std::string group;   // radio group: setting one member on sets the others off
};

// How a dialog shows a custom value; the effect never reads it.
struct ValuePresentation {
    std::string label;    // the dialog's text for it
    std::string section;  // the dialog group it sits in
    std::string unit;     // of a number; empty: none
    std::string hint;     // one sentence, for a tooltip
};

struct CustomValueDefinition {
    std::string name;
    Setting setting;
    ValuePresentation presentation;
};

struct DialogItemDefinition {
    int32_t item = 0;
    Setting setting;
    bool enabled = true;
    // The custom value this item edits: the dialog's committed values are
    // copied into it when the effect is created and when the apply item is
    // pressed.
    std::string value;
    bool apply = false;  // pressing this button commits the dialog
};

struct OperatorCurveDefinition {
    std::string name;
    float defaultValue = 0;
};

struct EffectDescription {
    std::string name;     // entry points are name + "Setup", ...; the icon is named after it
    std::string library;  // file name of the plug-in, relative to the description
    std::vector<CustomValueDefinition> values;
    std::vector<DialogItemDefinition> items;
    std::vector<OperatorCurveDefinition> curves;
};

// Thrown by the readers below with "file: what was wrong" in what().
struct DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

EffectDescription parseEffectDescription(const std::string &json, const std::string &source);
EffectDescription loadEffectDescription(const std::string &path);

}  // namespace saahost
