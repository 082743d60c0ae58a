// The value panel of `plovenstrand view`: the effect's custom values with the
// scene's settings, and the check of the values a page sends back before a
// re-run.
#pragma once

#include "sceneDescription.h"
#include "scene/EffectDescription.h"

#include <string>
#include <variant>
#include <vector>

namespace saahost::cli {

struct PanelValue {
    std::string name;
    ValueType type = ValueType::State;  // State, Float or String
    std::string group;                  // radio group; empty: none
    std::variant<bool, double, std::string> value;
    ValuePresentation presentation;     // the description's label, section, unit and hint
};

// Every custom value of the description that holds a value, at its default,
// then set as the scene file sets it (a radio member turned on turns the
// others of its group off).
std::vector<PanelValue> makePanel(const EffectDescription &description, const std::vector<io::CustomValueDesc> &scene);

// Reads a page's values, a JSON object of value names to values, against the
// panel: known names only, states true or false, floats finite numbers within
// the scene files' bound, strings short text, at most one radio member on per
// group. On success returns "" and fills `values` with what the run sets
// (radio members only when turned on); otherwise the reason for refusing.
std::string readPanelRequest(const std::string &body, const std::vector<PanelValue> &panel,
                             std::vector<io::CustomValueDesc> &values);

// Applies checked values to the panel, as a run sets them.
void applyToPanel(std::vector<PanelValue> &panel, const std::vector<io::CustomValueDesc> &values);

// The panel as a JSON array: [{"name", "type", "group", "value"}, ...].
std::string panelJson(const std::vector<PanelValue> &panel);

// How the page shows each value, as a JSON object by value name:
// {"Power": {"label", "section", "unit", "hint"}, ...}; keys the description
// leaves out are left out.
std::string panelLabelsJson(const std::vector<PanelValue> &panel);

}  // namespace saahost::cli
