// Fault injection: make the n-th call of an SDK function fail with a given
// status, doing nothing else; and count the calls of each SDK function, with
// the places they were called from, so that a test can learn which calls a
// run makes before failing each of them. Every SDK function asks intercept()
// first while either is in use.
#pragma once

#include "saaSdk.h"

#include <map>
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
    // Forgets the rules and the call counts, and stops counting.
    void clear();
    bool pending() const { return !rules_.empty(); }

    // Counting: from startCounting() on, every SDK call adds one to its
    // function's count (failed calls included).
    void startCounting() { counting_ = true; }
    void stopCounting() { counting_ = false; }
    const std::map<std::string, int> &callCounts() const { return counts_; }

    // A place an SDK function is called from: the return address in the
    // caller's code. The same call in a loop is one site; the same function
    // called from two places in the source is two.
    struct CallSite {
        const void *caller;
        int firstCall;  // the function's call number (from 1) of the site's first call
    };
    // While counting: the sites of each function, in the order of their first call.
    const std::map<std::string, std::vector<CallSite>> &callSites() const { return sites_; }
    // Where the last rule that fired was called from (null before any fired).
    const void *firedFrom() const { return firedFrom_; }

    // Whether SDK functions must call intercept().
    bool watching() const { return counting_ || !rules_.empty(); }

    // Counts the call (made from caller), and counts it against the rules of
    // function; the status to fail with when one of them fires.
    std::optional<SaaStatus> intercept(const char *function, const void *caller = nullptr);

private:
    struct Rule {
        std::string function;
        int remaining;  // calls until the failing one
        SaaStatus status;
    };
    std::vector<Rule> rules_;
    bool counting_ = false;
    std::map<std::string, int> counts_;
    std::map<std::string, std::vector<CallSite>> sites_;
    const void *firedFrom_ = nullptr;
};

}  // namespace saahost
