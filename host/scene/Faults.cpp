/*
 * Keeps a list of failure rules and, while counting is on, a tally of calls and call sites per
 * function. Rules come in through failCall(), directly or from text that parse() has checked.
 * intercept() then handles one SDK call at a time: it records the call first and counts it against
 * the rules afterwards, and either part works without the other.
 */
#include "Faults.h"

#include <algorithm>
#include <cstdlib>

namespace saahost {

void Faults::failCall(const std::string &function, int n, SaaStatus status) {
    rules_.push_back(Rule{function, n, status});
}

bool Faults::parse(const std::string &rule, std::string &error) {
    const size_t first = rule.find(':');
    const size_t second = first == std::string::npos ? first : rule.find(':', first + 1);
    if (first == 0 || second == std::string::npos) {
        error = "expected function:call:status, got \"" + rule + "\"";
        return false;
    }
    const std::string callText = rule.substr(first + 1, second - first - 1);
    const std::string statusText = rule.substr(second + 1);
    char *end = nullptr;
    const long call = std::strtol(callText.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so a nonzero *end means trailing text, as
    // in "2x". The upper bound keeps the cast to int below in range.
    if (callText.empty() || *end != '\0' || call < 1 || call > 1000000000) {
        error = "the call number in \"" + rule + "\" must be a whole number from 1";
        return false;
    }
    const long status = std::strtol(statusText.c_str(), &end, 10);
    if (statusText.empty() || *end != '\0' || status == 0 || status < INT32_MIN || status > INT32_MAX) {
        error = "the status in \"" + rule + "\" must be a nonzero whole number";
        return false;
    }
    failCall(rule.substr(0, first), static_cast<int>(call), static_cast<SaaStatus>(status));
    return true;
}

void Faults::clear() {
    rules_.clear();
    counting_ = false;
    counts_.clear();
    sites_.clear();
    firedFrom_ = nullptr;
}

std::optional<SaaStatus> Faults::intercept(const char *function, const void *caller) {
    if (counting_) {
        const int call = ++counts_[function];
        std::vector<CallSite> &sites = sites_[function];
        const bool known = std::any_of(sites.begin(), sites.end(),
                                       [&](const CallSite &site) { return site.caller == caller; });
        if (!known) sites.push_back(CallSite{caller, call});
    }
    std::optional<SaaStatus> result;
    for (auto rule = rules_.begin(); rule != rules_.end();) {
        // Every matching rule counts down, even once another has fired: two rules for call 1 are
        // both used up by that call, and the one added first gives the status.
        if (rule->function == function && --rule->remaining == 0) {
            if (!result) result = rule->status;
            firedFrom_ = caller;
            rule = rules_.erase(rule);
        } else {
            ++rule;
        }
    }
    return result;
}

}  // namespace saahost
