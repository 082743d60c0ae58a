/*
 * Turns the values of a query into a sampled weight curve. The text becomes a JSON request,
 * readPanelRequest checks it and turns it into value descriptions, and applyToPanel sets those on
 * the panel, which came by value, so the caller's own is untouched. The result is converted to the
 * CustomValue form the falloff model reads and sampled at even steps. A refusal at either check
 * returns its reason before the answer is written.
 */
#include "viewFalloff.h"

#include "effect/falloff.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace saahost::cli {

namespace {

using nlohmann::json;

// The query's text as the JSON a run's request would hold, so that one check
// (readPanelRequest) refuses bad values for both.
std::string queryAsRequest(const std::vector<std::pair<std::string, std::string>> &query,
                           const std::vector<PanelValue> &panel, json &request) {
    request = json::object();
    for (const auto &[name, text] : query) {
        // Assigning to request[name] again would silently replace the first value, so a repeat is
        // refused here.
        if (request.contains(name)) return name + " is given twice";
        auto found = std::find_if(panel.begin(), panel.end(), [&](const PanelValue &p) { return p.name == name; });
        if (found == panel.end()) return "no custom value \"" + name + "\"";
        switch (found->type) {
        case ValueType::State:
            if (text != "true" && text != "false") return name + " is a state: expected true or false";
            request[name] = text == "true";
            break;
        case ValueType::Float: {
            // The whole text a number: strtod alone would take "1x" as 1.
            char *end = nullptr;
            // strtod does not clear errno on success: an ERANGE left by an earlier call would
            // refuse a good number.
            errno = 0;
            const double number = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
            // strtod skips leading blanks, so " 1" would pass the end test without the search for
            // them. "nan" passes here, but dumps as null, which readPanelRequest refuses as not a
            // number.
            if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || text.find_first_of(" \t\n") != std::string::npos)
                return name + " is a float: expected a number";
            request[name] = number;
            break;
        }
        default:
            request[name] = text;
            break;
        }
    }
    return {};
}

// Only the setting field that matches the alternative held is written; the other two keep their
// defaults.
std::vector<CustomValue> customValuesOf(const std::vector<PanelValue> &panel) {
    std::vector<CustomValue> values;
    values.reserve(panel.size());
    for (const PanelValue &p : panel) {
        CustomValue v{p.name, {}};
        v.setting.type = p.type;
        v.setting.group = p.group;
        if (const bool *state = std::get_if<bool>(&p.value)) v.setting.state = *state ? 1 : 0;
        if (const double *number = std::get_if<double>(&p.value)) v.setting.number = float(*number);
        if (const std::string *text = std::get_if<std::string>(&p.value)) v.setting.text = *text;
        values.push_back(std::move(v));
    }
    return values;
}

}  // namespace

std::string falloffSamples(const std::vector<std::pair<std::string, std::string>> &query,
                           std::vector<PanelValue> panel, std::string &answer) {
    json request;
    if (std::string problem = queryAsRequest(query, panel, request); !problem.empty()) return problem;
    std::vector<io::CustomValueDesc> values;
    if (std::string problem = readPanelRequest(request.dump(), panel, values); !problem.empty()) return problem;
    applyToPanel(panel, values);

    const std::vector<CustomValue> custom = customValuesOf(panel);
    const effect::FalloffOptions options = effect::falloffOptionsOf(custom);
    json distance = json::array(), weight = json::array();
    for (int i = 0; i < kFalloffSamples; ++i) {
        // Dividing by one less than the count puts a sample on both ends: of 101, index 0 gives 0,
        // 50 gives 0.5 and 100 gives 1.
        const float ratio = float(i) / float(kFalloffSamples - 1);
        distance.push_back(ratio);
        weight.push_back(effect::falloffWeight(options, ratio));
    }
    // Stays null in the answer when the panel has no float of the name looked for.
    json diameter = nullptr;
    for (const CustomValue &v : custom)
        if (v.name == "selVolumeSize" && v.setting.type == ValueType::Float) diameter = v.setting.number;
    answer = json{{"distance", distance}, {"weight", weight}, {"diameter", diameter},
                  {"startDamping", options.startDamping}}
                 .dump();
    return {};
}

}  // namespace saahost::cli
