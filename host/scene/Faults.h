// Fault injection: make the n-th call of an SDK function fail with a given
// status, doing nothing else. Every SDK function asks intercept() first.
#pragma once

#include "saaSdk.h"

#include <optional>
#include <string>
#include <vector>

namespace saahost {

class Faults {
public:
    // The n-th call (1-based, counted from now) of function returns status.
    // A rule fires once; later calls succeed again.
    void failCall(const std::string &function, int n, SaaStatus status);
    // "function:n:status", as given on the command line. False (and error
    // set) when the text does not have that form.
    bool parse(const std::string &rule, std::string &error);
    void clear();
    bool pending() const { return !rules_.empty(); }

    // Counts the call against the rules of function; the status to fail
    // with when one of them fires.
    std::optional<SaaStatus> intercept(const char *function);

private:
    struct Rule {
        std::string function;
        int remaining;  // calls until the failing one
        SaaStatus status;
    };
    std::vector<Rule> rules_;
};

}  // namespace saahost
