// A loaded effect plug-in: a shared library opened with dlopen. Failures
// (missing file, missing symbol) are reported as text, never by crashing.
#pragma once

#include <memory>
#include <string>

namespace saahost {

class PluginLibrary {
public:
    // Opens the library; null with error set when it cannot be loaded.
    static std::unique_ptr<PluginLibrary> open(const std::string &path, std::string &error);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    // The address of an exported symbol; null with error set when missing.
    void *symbol(const std::string &name, std::string &error) const;
    const std::string &path() const { return path_; }

private:
    PluginLibrary(void *handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void *handle_;
    std::string path_;
};

}  // namespace saahost
