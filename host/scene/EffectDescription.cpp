/*
 * Turns the JSON text of an effect description into an EffectDescription, or throws a
 * DescriptionError that names the source and the entry at fault. Reader holds the checks shared by
 * the sections, and parseEffectDescription applies them to the values, the curves and the dialog
 * in that order, whatever order the text has. The dialog comes after the values because its items
 * may refer to them by name and take over their settings. Radio groups are checked once a whole
 * list is read.
 */
#include "EffectDescription.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace saahost {

const char *valueTypeName(ValueType type) {
    switch (type) {
    case ValueType::State: return "state";
    case ValueType::Float: return "float";
    case ValueType::String: return "string";
    case ValueType::Button: return "button";
    case ValueType::Label: return "label";
    }
    // Reached only by a number that is none of the enumerators. With no default case above,
    // compilers can warn when a new enumerator is left out.
    return "?";
}

namespace {

using nlohmann::json;

// Checks and converts single entries of the JSON tree. Each method takes the place being read as a
// phrase for the message, and fail puts the source in front of it and does not return, so code
// after a failed check can rely on what was checked.
class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    [[noreturn]] void fail(const std::string &where, const std::string &what) const {
        throw DescriptionError(source_ + ": " + where + ": " + what);
    }

    // Unknown keys are errors so that a misspelt key does not pass unseen.
    void onlyKeys(const json &object, const std::string &where, std::initializer_list<const char *> allowed) const {
        if (!object.is_object()) fail(where, "expected an object");
        std::set<std::string> known(allowed.begin(), allowed.end());
        for (const auto &entry : object.items()) {
            if (known.count(entry.key()) == 0) fail(where, "unknown key \"" + entry.key() + "\"");
        }
    }

    // An optional key that is absent gives an empty string, the same as one written as "". Callers
    // that need a non-empty text test for that themselves.
    std::string text(const json &object, const char *key, const std::string &where, bool required) const {
        if (!object.contains(key)) {
            if (required) fail(where, std::string("missing \"") + key + "\"");
            return {};
        }
        if (!object[key].is_string()) fail(where, std::string("\"") + key + "\" must be a string");
        return object[key].get<std::string>();
    }

    // Buttons and labels hold nothing to store, so they are accepted only when dialog is true; a
    // custom value of such a type is refused with the same message as an unknown type.
    ValueType type(const json &object, const std::string &where, bool dialog) const {
        static const std::map<std::string, ValueType> names{{"state", ValueType::State},
                                                            {"float", ValueType::Float},
                                                            {"string", ValueType::String},
                                                            {"button", ValueType::Button},
                                                            {"label", ValueType::Label}};
        const std::string name = text(object, "type", where, true);
        const auto found = names.find(name);
        if (found == names.end() || (!dialog && (found->second == ValueType::Button ||
                                                 found->second == ValueType::Label))) {
            fail(where, "\"type\" cannot be \"" + name + "\"");
        }
        return found->second;
    }

    // Needs setting.type to be set already, as it decides which JSON type is accepted and which
    // field is filled. Without a "default" key the setting stays untouched, which lets a dialog
    // item keep what it took from its value.
    void defaultValue(const json &object, const std::string &where, Setting &setting) const {
        if (!object.contains("default")) return;
        const json &value = object["default"];
        switch (setting.type) {
        case ValueType::State:
            if (value.is_boolean()) {
                setting.state = value.get<bool>() ? 1 : 0;
            } else if (value.is_number_integer()) {
                setting.state = static_cast<int16_t>(value.get<int>());
            } else {
                fail(where, "a state's \"default\" must be 0, 1, true or false");
            }
            break;
        case ValueType::Float:
            // Whole numbers pass as well, so "default": 2 gives 2.0.
            if (!value.is_number()) fail(where, "a float's \"default\" must be a number");
            setting.number = value.get<float>();
            break;
        case ValueType::String:
            if (!value.is_string()) fail(where, "a string's \"default\" must be a string");
            setting.text = value.get<std::string>();
            break;
        default:
            fail(where, "a button or label has no \"default\"");
        }
    }

    void group(const json &object, const std::string &where, Setting &setting) const {
        setting.group = text(object, "group", where, false);
        // Relies on the type read earlier, so it has to run after type().
        if (!setting.group.empty() && setting.type != ValueType::State) fail(where, "only states form radio groups");
    }

private:
    std::string source_;
};

// At most one member of a radio group may start on.
template <class Entry, class Describe>
void checkGroups(const Reader &reader, const std::vector<Entry> &entries, Describe describe) {
    std::map<std::string, std::string> onMember;
    for (const Entry &entry : entries) {
        if (entry.setting.group.empty() || entry.setting.state == 0) continue;
        auto [at, inserted] = onMember.emplace(entry.setting.group, describe(entry));
        if (!inserted) {
            reader.fail(describe(entry), "radio group \"" + entry.setting.group + "\" already has " + at->second + " on");
        }
    }
}

}  // namespace

EffectDescription parseEffectDescription(const std::string &text, const std::string &source) {
    Reader reader(source);
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error &error) {
        // Syntax errors leave as the same exception type as the errors found by Reader.
        throw DescriptionError(source + ": " + error.what());
    }
    // Comes first because it also proves that the root is an object, which the root.value calls
    // below need.
    reader.onlyKeys(root, "top level", {"format", "name", "library", "values", "curves", "dialog"});
    if (!root.contains("format") || root["format"] != 1) reader.fail("top level", "\"format\" must be 1");

    EffectDescription description;
    description.name = reader.text(root, "name", "top level", true);
    if (description.name.empty()) reader.fail("top level", "\"name\" is empty");
    description.library = reader.text(root, "library", "top level", false);

    std::set<std::string> valueNames;
    for (const json &entry : root.value("values", json::array())) {
        // Until the name is known, an entry is called by its place counted from 1: with two values
        // stored, the next is "value 3". Once read, the name takes over in the messages.
        std::string where = "value " + std::to_string(description.values.size() + 1);
        reader.onlyKeys(entry, where, {"name", "type", "default", "group", "label", "section", "unit", "hint"});
        CustomValueDefinition value;
        value.name = reader.text(entry, "name", where, true);
        where = "value \"" + value.name + "\"";
        if (!valueNames.insert(value.name).second) reader.fail(where, "defined twice");
        // The type goes first, since the default and the group are both judged by it.
        value.setting.type = reader.type(entry, where, false);
        reader.defaultValue(entry, where, value.setting);
        reader.group(entry, where, value.setting);
        value.presentation = {reader.text(entry, "label", where, false), reader.text(entry, "section", where, false),
                              reader.text(entry, "unit", where, false), reader.text(entry, "hint", where, false)};
        description.values.push_back(std::move(value));
    }
    checkGroups(reader, description.values,
                [](const CustomValueDefinition &v) { return "value \"" + v.name + "\""; });

    std::set<std::string> curveNames;
    for (const json &entry : root.value("curves", json::array())) {
        const std::string where = "curve " + std::to_string(description.curves.size() + 1);
        reader.onlyKeys(entry, where, {"name", "default"});
        OperatorCurveDefinition curve;
        curve.name = reader.text(entry, "name", where, true);
        if (!curveNames.insert(curve.name).second) reader.fail(where, "curve \"" + curve.name + "\" defined twice");
        // Without the key, the curve keeps the default value its definition starts with.
        if (entry.contains("default")) {
            if (!entry["default"].is_number()) reader.fail(where, "\"default\" must be a number");
            curve.defaultValue = entry["default"].get<float>();
        }
        description.curves.push_back(std::move(curve));
    }

    std::set<int32_t> itemNumbers;
    for (const json &entry : root.value("dialog", json::array())) {
        std::string where = "dialog entry " + std::to_string(description.items.size() + 1);
        reader.onlyKeys(entry, where, {"item", "type", "default", "group", "value", "enabled", "apply"});
        if (!entry.contains("item") || !entry["item"].is_number_integer()) reader.fail(where, "\"item\" must be a number");
        DialogItemDefinition item;
        item.item = entry["item"].get<int32_t>();
        where = "dialog item " + std::to_string(item.item);
        if (!itemNumbers.insert(item.item).second) reader.fail(where, "defined twice");
        item.setting.type = reader.type(entry, where, true);
        item.value = reader.text(entry, "value", where, false);
        if (!item.value.empty()) {
            // The pointer into description.values stays valid because that list no longer grows at
            // this point.
            const CustomValueDefinition *bound = nullptr;
            for (const auto &value : description.values) {
                if (value.name == item.value) bound = &value;
            }
            if (bound == nullptr) reader.fail(where, "edits the unknown value \"" + item.value + "\"");
            // Equal types are needed because the setting is copied from value to item here, and
            // each type uses its own field.
            if (bound->setting.type != item.setting.type) reader.fail(where, "its type differs from \"" + item.value + "\"");
            // The item starts as the value it edits unless it says otherwise.
            item.setting.state = bound->setting.state;
            // The group is not copied: an item joins a radio group only through its own "group"
            // key.
            item.setting.number = bound->setting.number;
            item.setting.text = bound->setting.text;
        }
        // Must follow the copy above so that the item's own default wins. For a value of 2.5, an
        // item without "default" starts at 2.5 and one with "default": 4 starts at 4.
        reader.defaultValue(entry, where, item.setting);
        reader.group(entry, where, item.setting);
        if (entry.contains("enabled")) {
            if (!entry["enabled"].is_boolean()) reader.fail(where, "\"enabled\" must be true or false");
            item.enabled = entry["enabled"].get<bool>();
        }
        if (entry.contains("apply")) {
            if (!entry["apply"].is_boolean()) reader.fail(where, "\"apply\" must be true or false");
            item.apply = entry["apply"].get<bool>();
            if (item.apply && item.setting.type != ValueType::Button) reader.fail(where, "only a button can apply");
        }
        description.items.push_back(std::move(item));
    }
    // States taken over from values count too: two items in one group fail here if both edit
    // values that start on, even if neither has a "default" of its own.
    checkGroups(reader, description.items,
                [](const DialogItemDefinition &i) { return "dialog item " + std::to_string(i.item); });
    return description;
}

// The path serves as the source, so it opens each error message. An empty file opens normally and
// is then refused by the JSON parser.
EffectDescription loadEffectDescription(const std::string &path) {
    std::ifstream file(path);
    if (!file) throw DescriptionError(path + ": cannot open the file");
    std::stringstream text;
    text << file.rdbuf();
    return parseEffectDescription(text.str(), path);
}

}  // namespace saahost
