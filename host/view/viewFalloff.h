// The falloff plot of `plovenstrand view`: the weight the host's falloff
// model gives across the volume for a panel's values, asked for as the user
// edits them, before any run.
#pragma once

#include "viewPanel.h"

#include <string>
#include <utility>
#include <vector>

namespace saahost::cli {

// The distances sampled across the volume, evenly from the curve (0) to the
// volume's border (1), both included.
constexpr int kFalloffSamples = 101;

// The falloff of `panel` with `query` set after its values: value names to
// text as an address's query gives them (%-escapes decoded), states "true"
// or "false", floats numbers, strings text, each checked as a run's values
// are. On success returns "" and sets `answer` to the JSON
// {"distance": [...], "weight": [...], "diameter": D, "startDamping": S}
// (S as a fraction of the radius); otherwise the reason for refusing.
std::string falloffSamples(const std::vector<std::pair<std::string, std::string>> &query,
                           std::vector<PanelValue> panel, std::string &answer);

}  // namespace saahost::cli
