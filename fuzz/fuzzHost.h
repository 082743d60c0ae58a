// What the fuzz targets share: the environment the effect expects, a fresh
// host with the real plug-in loaded, a scratch folder of this process, and the
// checks every run ends with. A broken check aborts, so that libFuzzer keeps
// the input as a finding.
#pragma once

#include "scene/Host.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzhost {

[[noreturn]] inline void finding(const std::string &what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Nothing of the developer's environment changes what the effect does.
inline void quietEnvironment() {
    setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
    unsetenv("HVN_PRINT_DEBUG_MESSAGES");
    unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
    unsetenv("HVN_HTML_DOC");
}

// An empty host (the previous run's scene closed, its effects ended) with the
// real plug-in loaded as its effect type; the library stays open between runs.
inline const saahost::EffectType &freshHost() {
    saahost::Host &host = saahost::Host::instance();
    host.reset();
    // Read once: the description is the same for every run.
    static const saahost::EffectDescription description = saahost::loadEffectDescription(FUZZ_DESCRIPTION);
    std::string error;
    const saahost::EffectType *type = host.loadEffectType(description, FUZZ_PLUGIN, error);
    if (type == nullptr) finding("cannot load the plug-in: " + error);
    return *type;
}

// Closes the scene (its effects end: their callbacks run, then Cleanup) and
// empties the host. A context that ended still holding the record its
// plug-in hung on it has lost that record.
inline void closeHost() {
    saahost::Host &host = saahost::Host::instance();
    host.closeScene();
    for (const std::string &leftover : host.leftovers()) finding(leftover);
    host.reset();
}

// A folder of this process for the files a run reads and writes (in memory
// when /dev/shm exists), made on first use.
inline const std::filesystem::path &scratchFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
        std::filesystem::path made = base / ("plovenstrand-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(made);
        return made;
    }();
    return folder;
}

inline void writeFile(const std::filesystem::path &path, const uint8_t *data, size_t size) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) finding("cannot write " + path.string());
    if (size > 0 && std::fwrite(data, 1, size, file) != size) finding("cannot write " + path.string());
    std::fclose(file);
}

// Every model's evaluated vertices and global matrix are finite: nothing the
// effect did may put a NaN or an infinity into the host's scene.
inline void expectFiniteScene(saahost::Scene &scene) {
    for (saahost::ElementId id : scene.models()) {
        const saahost::Model &model = scene.model(id);
        if (const auto *vertices = saahost::vertexArray(model.evaluated)) {
            for (const auto &v : *vertices)
                if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z) || !std::isfinite(v.w))
                    finding("a vertex of " + model.name() + " is not finite");
        }
        for (const auto &row : scene.globalMatrix(id))
            for (float x : row)
                if (!std::isfinite(x)) finding("the global matrix of " + model.name() + " is not finite");
    }
}

}  // namespace fuzzhost
