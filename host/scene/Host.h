// The host process: the current scene, the status bar, the copy flags, fault
// injection and the effect types it has loaded. One per process.
#pragma once

#include "Faults.h"
#include "Scene.h"

namespace saahost {

struct StatusBarEntry {
    int32_t level = SAA_STATUSBAR_INFO;  // 1 information, 2 warning, 3 error
    std::string text;
};

class Host {
public:
    static Host &instance();

    // ---- Scene -------------------------------------------------------------
    // Closes the current scene (its elements are destroyed with their
    // callbacks, its effects end) and makes an empty one current. Programs
    // close the scene before main returns, while plug-ins' own statics live.
    Scene &newScene();
    Scene *currentScene() { return scene_.get(); }  // none until newScene()
    void closeScene();

    // ---- Status bar (kept as a log; the command-line host prints it) -------
    void showStatus(int32_t level, std::string text);
    const std::vector<StatusBarEntry> &statusLog() const { return statusLog_; }
    void clearStatusLog() { statusLog_.clear(); }

    // ---- Copy flags --------------------------------------------------------
    uint32_t copyFlags() const { return copyFlags_; }
    void setCopyFlags(uint32_t flags) { copyFlags_ = flags; }

    // What effect plug-ins left behind that the host can see: a context
    // whose Cleanup returned with its instance data still set (the record the
    // plug-in hung on it neither freed nor detached). One line each, naming
    // the effect type and the context; kept until reset().
    void noteLeftover(std::string what) { leftovers_.push_back(std::move(what)); }
    const std::vector<std::string> &leftovers() const { return leftovers_; }

    Faults &faults() { return faults_; }
    // Every SDK function counts its call on entry: an evaluation can tell
    // whether a plug-in has called the host since some point.
    void countSdkCall() { ++sdkCalls_; }
    uint64_t sdkCallCount() const { return sdkCalls_; }

    // ---- Effect types ------------------------------------------------------
    // Reads the description file and loads the plug-in it names (or
    // libraryPath when not empty; a relative name is looked for beside the
    // description, then where the system loader looks), with its six entry
    // points <name>Setup,
    // <name>Init, <name>Edit, <name>Update, <name>Save and <name>Cleanup.
    // Null with error set when the file, the library or a symbol is missing.
    const EffectType *loadEffectType(const std::string &descriptionPath, std::string &error,
                                     const std::string &libraryPath = "");
    // The same with a description already read (a program that makes many
    // hosts in turn reads its description once) and the library's path.
    const EffectType *loadEffectType(EffectDescription description, const std::string &libraryPath,
                                     std::string &error);
    // A type whose entry points are functions of the calling program.
    const EffectType &registerEffectType(EffectDescription description, EffectEntryPoints entryPoints);
    const EffectType *effectType(const std::string &name) const;

    // Closes the scene and forgets the status log, the leftovers, copy
    // flags, fault rules and effect types (loaded libraries stay open for the process).
    void reset();

private:
    Host() = default;
    ~Host();
    std::unique_ptr<Scene> scene_;
    uint32_t nextSerial_ = 1;
    std::vector<StatusBarEntry> statusLog_;
    std::vector<std::string> leftovers_;
    uint32_t copyFlags_ = 0;
    Faults faults_;
    uint64_t sdkCalls_ = 0;
    std::vector<std::unique_ptr<EffectType>> types_;
    std::vector<std::shared_ptr<PluginLibrary>> libraries_;
};

}  // namespace saahost
