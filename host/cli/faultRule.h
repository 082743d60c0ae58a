// Checking a `--fail` rule before a run: its form, and that it names a
// function of the SDK library (a misspelt name would never fire).
#pragma once

#include <string>

namespace saahost::cli {

// Empty when `rule` ("SAA_function:n:status") can be used; otherwise why not.
std::string checkFaultRule(const std::string &rule);

// True when the loaded SDK library exports a function of that name.
bool isSdkFunction(const std::string &name);

}  // namespace saahost::cli
