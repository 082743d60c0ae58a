/*
 * Builds the panel from an effect's description, checks values sent as JSON against it, sets them
 * and writes the panel out as JSON. Checking and setting are separate steps: readPanelRequest only
 * reads the panel and fills a list, and applyToPanel sets such a list without checking types or
 * ranges, so values from a page must pass the first before they reach the second. Entries are
 * found by name, and an entry's type tells which alternative its value should hold.
 */
#include "viewPanel.h"

#include "sceneReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace saahost::cli {

namespace {

using nlohmann::json;

// The bound a scene file sets on every measure, the custom values among them.
constexpr double kValueBound = 1e6;
// Counted in bytes, not characters: a text of 256 passes and one of 257 does not, and a letter
// that takes two bytes in UTF-8 counts twice.
constexpr std::size_t kLongestText = 256;

// The default stands for String: makePanel keeps no types but State, Float and String.
const char *typeName(ValueType type) {
    switch (type) {
    case ValueType::State: return "state";
    case ValueType::Float: return "float";
    default: return "string";
    }
}

// What a value of that type must be, for messages.
const char *expected(ValueType type) {
    switch (type) {
    case ValueType::State: return "true or false";
    case ValueType::Float: return "a number";
    default: return "a string";
    }
}

}  // namespace

std::vector<PanelValue> makePanel(const EffectDescription &description, const std::vector<io::CustomValueDesc> &scene) {
    std::vector<PanelValue> panel;
    for (const CustomValueDefinition &d : description.values) {
        // The false only fills the variant's place; the switch below puts in the default of the
        // right type.
        PanelValue v{d.name, d.setting.type, d.setting.group, false, d.presentation};
        switch (d.setting.type) {
        case ValueType::State: v.value = d.setting.state != 0; break;
        case ValueType::Float: v.value = double(d.setting.number); break;
        case ValueType::String: v.value = d.setting.text; break;
        // Continues the for loop, not just the switch, so push_back is skipped and the panel gets
        // no entry.
        default: continue;  // buttons and labels hold nothing
        }
        panel.push_back(std::move(v));
    }
    applyToPanel(panel, scene);
    return panel;
}

// Values are set in list order, so a later one wins over an earlier one of the same name or radio
// group. A radio member set to false clears only itself, which can leave its group with none on.
void applyToPanel(std::vector<PanelValue> &panel, const std::vector<io::CustomValueDesc> &values) {
    for (const io::CustomValueDesc &given : values) {
        auto found = std::find_if(panel.begin(), panel.end(), [&](const PanelValue &p) { return p.name == given.name; });
        // Names the panel lacks are passed over, among them the buttons and labels makePanel left
        // out.
        if (found == panel.end()) continue;
        const bool turnsGroupOn = !found->group.empty() && std::holds_alternative<bool>(given.value) &&
                                  std::get<bool>(given.value);
        // The whole group is cleared first, the chosen member included, and the line after sets
        // that one. With A on and B given as true, both become false, then B true; the other order
        // would leave B off.
        if (turnsGroupOn)
            for (PanelValue &member : panel)
                if (member.group == found->group) member.value = false;
        found->value = given.value;
    }
}

std::string readPanelRequest(const std::string &body, const std::vector<PanelValue> &panel,
                             std::vector<io::CustomValueDesc> &values) {
    // A refusal midway leaves the values read so far in the list, so it is to be used only when
    // the returned text is empty.
    values.clear();
    // Without exceptions, bad text gives a discarded value, which the next line tests for.
    json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded()) return "the body is not JSON";
    if (!request.is_object()) return "expected a JSON object of value names to values";
    std::map<std::string, std::string> groupOn;  // group -> the member turned on
    for (const auto &item : request.items()) {
        // Named, not bound: clang 14 lets no lambda capture a structured binding.
        const std::string &name = item.key();
        const json &given = item.value();
        auto found = std::find_if(panel.begin(), panel.end(), [&](const PanelValue &p) { return p.name == name; });
        if (found == panel.end()) return "no custom value \"" + name + "\"";
        const std::string wrongType = name + " is a " + typeName(found->type) + ": expected " + expected(found->type);
        io::CustomValueDesc v{name, false, "/effect/values/" + name};
        switch (found->type) {
        case ValueType::State:
            if (!given.is_boolean()) return wrongType;
            v.value = given.get<bool>();
            if (!found->group.empty()) {
                // Left out of the list, not set to false: {"A": false, "B": true} yields only B,
                // and applyToPanel then turns A off. {"A": false} alone yields nothing, so A stays
                // as it was.
                if (!given.get<bool>()) continue;  // a radio member is turned off by turning another on
                // emplace keeps the entry already there, so on a second member `other` still names
                // the first for the message.
                auto [other, fresh] = groupOn.emplace(found->group, name);
                if (!fresh)
                    return "the radio group " + found->group + " has more than one member on: " + other->second +
                           " and " + name;
            }
            break;
        case ValueType::Float: {
            // Whole numbers count too: 3 is read as 3.0, so the variant holds a double as a Float
            // entry needs.
            if (!given.is_number()) return wrongType;
            double number = given.get<double>();
            // Both ends of the range are allowed. The finite test is needed beside the bound
            // because a comparison with NaN is false.
            if (!std::isfinite(number) || std::fabs(number) > kValueBound)
                return name + " must be from -1000000 to 1000000";
            v.value = number;
            break;
        }
        default:
            if (!given.is_string()) return wrongType;
            if (given.get_ref<const std::string &>().size() > kLongestText)
                return name + " is longer than " + std::to_string(kLongestText) + " bytes";
            // One line of printable text: a line break would forge status-bar
            // lines, a NUL would cut the text short.
            if (int c = io::firstControlCharacter(given.get_ref<const std::string &>()); c >= 0)
                return name + " holds a control character (" + io::characterName(c) + ")";
            v.value = given.get<std::string>();
            break;
        }
        values.push_back(std::move(v));
    }
    return {};
}

std::string panelJson(const std::vector<PanelValue> &panel) {
    json out = json::array();
    for (const PanelValue &p : panel) {
        json value;
        // The visit hands over the alternative held, so a state is written as a JSON boolean, a
        // float as a number and a text as a string.
        std::visit([&](const auto &x) { value = x; }, p.value);
        out.push_back({{"name", p.name}, {"type", typeName(p.type)}, {"group", p.group}, {"value", value}});
    }
    return out.dump();
}

std::string panelLabelsJson(const std::vector<PanelValue> &panel) {
    json out = json::object();
    for (const PanelValue &p : panel) {
        // Made an object at once because a default json is null: a value with no texts then shows
        // as {}, and every panel name still has its key.
        json shown = json::object();
        const ValuePresentation &given = p.presentation;
        // The pairs hold references into p.presentation, which outlives the loop, so no text is
        // copied to test it. Only the first pair spells out its type; the others take it from
        // there.
        for (const auto &[key, text] : {std::pair<const char *, const std::string &>{"label", given.label},
                                        {"section", given.section},
                                        {"unit", given.unit},
                                        {"hint", given.hint}})
            if (!text.empty()) shown[key] = text;
        out[p.name] = std::move(shown);
    }
    return out.dump();
}

}  // namespace saahost::cli
