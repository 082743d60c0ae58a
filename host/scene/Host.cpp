/*
 * Owns the process's current scene and its effect types, and decides the order in which they go
 * away. A scene is emptied while it is still current and only then freed. Loading a type goes from
 * the description file to a library path to the six entry points, and the type is added only when
 * all of them were found.
 */
#include "Host.h"

#include <unistd.h>

namespace saahost {

Host &Host::instance() {
    static Host host;
    return host;
}

Host::~Host() {
    // Closing runs plug-in code (destroy callbacks, Cleanup): do it while the
    // libraries are still loaded.
    closeScene();
}

Scene &Host::newScene() {
    closeScene();
    // Serials go on counting after reset(), so the next scene does not start from 1 again.
    scene_ = std::make_unique<Scene>(nextSerial_++);
    return *scene_;
}

void Host::closeScene() {
    if (!scene_) return;
    // The scene stays current while its elements are destroyed, so that the
    // callbacks can still call the SDK.
    scene_->destroyAll();
    scene_.reset();
}

void Host::showStatus(int32_t level, std::string text) {
    statusLog_.push_back(StatusBarEntry{level, std::move(text)});
}

namespace {
std::string directoryOf(const std::string &path) {
    // The slash is kept so that a file name can be appended directly: "fx/wave.json" gives "fx/",
    // and a bare file name gives an empty string.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

const EffectType *Host::loadEffectType(const std::string &descriptionPath, std::string &error,
                                       const std::string &libraryPath) {
    EffectDescription description;
    try {
        description = loadEffectDescription(descriptionPath);
    } catch (const DescriptionError &failure) {
        error = failure.what();
        return nullptr;
    }
    std::string path = libraryPath;
    if (path.empty()) {
        if (description.library.empty()) {
            error = descriptionPath + ": names no plug-in library";
            return nullptr;
        }
        // For "fx/wave.json" naming "wave.so" this tries "fx/wave.so" and falls back to plain
        // "wave.so" when no such file exists. An absolute path is passed on even if nothing is
        // there, so that opening it reports the failure.
        path = description.library.front() == '/' ? description.library
                                                   : directoryOf(descriptionPath) + description.library;
        // Not beside the description: let the loader search its usual places.
        if (access(path.c_str(), F_OK) != 0 && description.library.front() != '/') path = description.library;
    }
    return loadEffectType(std::move(description), path, error);
}

const EffectType *Host::loadEffectType(EffectDescription description, const std::string &libraryPath,
                                       std::string &error) {
    std::shared_ptr<PluginLibrary> library;
    for (const auto &loaded : libraries_) {
        if (loaded->path() == libraryPath) library = loaded;
    }
    if (!library) {
        library = PluginLibrary::open(libraryPath, error);
        if (!library) return nullptr;
        // Kept before the symbols are looked up: if one is missing the load fails, but the library
        // stays open and the next attempt with this path reuses it.
        libraries_.push_back(library);
    }
    EffectEntryPoints entryPoints;
    const std::pair<const char *, EntryPoint *> steps[] = {
        {"Setup", &entryPoints.setup}, {"Init", &entryPoints.init}, {"Edit", &entryPoints.edit},
        {"Update", &entryPoints.update}, {"Save", &entryPoints.save}, {"Cleanup", &entryPoints.cleanup}};
    for (const auto &[step, slot] : steps) {
        void *address = library->symbol(description.name + step, error);
        if (address == nullptr) return nullptr;
        *slot = reinterpret_cast<EntryPoint>(address);
    }
    auto type = std::make_unique<EffectType>();
    // Moved only now, because the symbol lookups above still needed the name.
    type->description = std::move(description);
    type->entryPoints = entryPoints;
    type->library = library;
    // Each type has its own allocation, so the pointer handed out stays valid while types_ grows,
    // until reset().
    types_.push_back(std::move(type));
    return types_.back().get();
}

const EffectType &Host::registerEffectType(EffectDescription description, EffectEntryPoints entryPoints) {
    auto type = std::make_unique<EffectType>();
    type->description = std::move(description);
    type->entryPoints = entryPoints;
    types_.push_back(std::move(type));
    return *types_.back();
}

const EffectType *Host::effectType(const std::string &name) const {
    // The latest type of a name wins, so that a reloaded description replaces
    // the earlier one for new effects.
    for (auto type = types_.rbegin(); type != types_.rend(); ++type) {
        if ((*type)->description.name == name) return type->get();
    }
    return nullptr;
}

void Host::reset() {
    // Must come first: destroy callbacks and Cleanup run here and may still add to the logs
    // cleared below, and the effects have to end before their types are freed.
    closeScene();
    statusLog_.clear();
    leftovers_.clear();
    copyFlags_ = 0;
    faults_.clear();
    types_.clear();
}

}  // namespace saahost
