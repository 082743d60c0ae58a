/*
 * Loads a plug-in's shared library, looks up its entry points by name and unloads it when the
 * object goes, turning each failure into text for the caller.
 */
#include "PluginLibrary.h"

#include <dlfcn.h>

namespace saahost {

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string &path, std::string &error) {
    // RTLD_NOW makes an unresolved function fail here, with a reason, rather than at its first
    // call.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        error = "cannot load plug-in " + path + ": " + (reason ? reason : "unknown reason");
        return nullptr;
    }
    return std::unique_ptr<PluginLibrary>(new PluginLibrary(handle, path));
}

// Addresses got from symbol() must not be used after this.
PluginLibrary::~PluginLibrary() { dlclose(handle_); }

void *PluginLibrary::symbol(const std::string &name, std::string &error) const {
    dlerror();  // clear an old error so that the one below is about this lookup
    void *address = dlsym(handle_, name.c_str());
    if (address == nullptr) {
        const char *reason = dlerror();
        error = "plug-in " + path_ + " has no entry point " + name + (reason ? std::string(": ") + reason : "");
    }
    return address;
}

}  // namespace saahost
