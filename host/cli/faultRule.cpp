/*
 * Checks a rule's form with a throwaway Faults, then looks its function name up in the SDK library
 * already loaded in the process.
 */
#include "faultRule.h"

#include "saaSdk.h"
#include "scene/Faults.h"

#include <dlfcn.h>

namespace saahost::cli {

bool isSdkFunction(const std::string &name) {
    // dlsym also searches the library's dependencies, so without this prefix test a name like
    // malloc could pass.
    if (name.rfind("SAA_", 0) != 0) return false;
    // Look only inside the SDK library: the one that holds SAA_statusBarSet.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&SAA_statusBarSet), &info) == 0 || info.dli_fname == nullptr) return false;
    // RTLD_NOLOAD loads nothing new, but a handle it returns still holds a reference, which
    // dlclose gives back.
    void *library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return false;
    const bool found = dlsym(library, name.c_str()) != nullptr;
    dlclose(library);
    return found;
}

std::string checkFaultRule(const std::string &rule) {
    Faults scratch;
    std::string error;
    if (!scratch.parse(rule, error)) return error;
    const std::string function = rule.substr(0, rule.find(':'));
    if (!isSdkFunction(function)) return "the SDK has no function \"" + function + "\" (in \"" + rule + "\")";
    return {};
}

}  // namespace saahost::cli
