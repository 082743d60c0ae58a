#include "faultScenario.h"

#include "dialogSettings.h"
#include "pluginSymbols.h"

#include "sceneBuilder.h"
#include "sceneReader.h"
#include "sceneWriter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace plovenstrand::faultsweep {

using saahost::ElementId;
using saahost::Host;
using saahost::geom::Vec3;

const char *nameOf(Targets targets) { return targets == Targets::Vertices ? "vertices" : "objects"; }

std::string describeSite(const void *site) {
    Dl_info info{};
    if (site == nullptr || dladdr(site, &info) == 0 || info.dli_fname == nullptr) return "an unknown place";
    std::string file = info.dli_fname;
    file = file.substr(file.find_last_of('/') + 1);
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%zx",
                  static_cast<size_t>(static_cast<const char *>(site) - static_cast<const char *>(info.dli_fbase)));
    return file + offset;
}

bool leakedMemory() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

namespace {

// A straight reference curve along X from 0 to 4 that turns about Z over the
// frames; two small meshes inside its volume (radius 1), one far outside.
const char *kVertexScene = R"({
  "format": "plovenstrand-scene", "version": 1, "frames": [1, 30],
  "models": [
    {"name": "a", "type": "mesh", "vertices": [[0.8,0.3,0],[1.2,0.3,0],[1,0.3,0.3]], "polygons": [[0,1,2]]},
    {"name": "b", "type": "mesh", "vertices": [[2.8,0.3,0],[3.2,0.3,0],[3,0.3,0.3]], "polygons": [[0,1,2]]},
    {"name": "far", "type": "mesh", "translation": [0, 30, 0],
     "vertices": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]]},
    {"name": "spine", "type": "spline", "splineType": "linear",
     "vertices": [[0,0,0],[1,0,0],[2,0,0],[3,0,0],[4,0,0]]}
  ],
  "animation": [
    {"model": "spine", "channel": "rotation.z", "interpolation": "linear", "keys": [[1, 0], [30, 87]]}
  ],
  "effect": {"curve": "spine", "values": {"targetVertices": true, "selVolumeSize": 2, "StDamp": 100}}
})";

// The same curve with small objects: two inside, one far outside.
const char *kObjectScene = R"({
  "format": "plovenstrand-scene", "version": 1, "frames": [1, 30],
  "models": [
    {"name": "a", "type": "mesh", "translation": [1, 0.3, 0],
     "vertices": [[0,0,0],[0.1,0,0],[0,0.1,0]], "polygons": [[0,1,2]]},
    {"name": "b", "type": "mesh", "translation": [3, 0.3, 0],
     "vertices": [[0,0,0],[0.1,0,0],[0,0.1,0]], "polygons": [[0,1,2]]},
    {"name": "far", "type": "mesh", "translation": [0, 30, 0],
     "vertices": [[0,0,0],[0.1,0,0],[0,0.1,0]], "polygons": [[0,1,2]]},
    {"name": "spine", "type": "spline", "splineType": "linear",
     "vertices": [[0,0,0],[1,0,0],[2,0,0],[3,0,0],[4,0,0]]}
  ],
  "animation": [
    {"model": "spine", "channel": "rotation.z", "interpolation": "linear", "keys": [[1, 0], [30, 87]]}
  ],
  "effect": {"curve": "spine", "values": {"targetObject": true, "selVolumeSize": 2, "StDamp": 100}}
})";

const std::regex kSdkFailure(R"(SOFTIMAGE\|SDK function (\S+) returned error (-?\d+) \((\w+) line (\d+)\)\.)");

// Whether a failure message names the function that failed: the plug-in
// reports the scene's initialisation under its public name, and each
// constraint call under the name of the constraint's own SDK function.
bool reportedAs(const std::string &reported, const std::string &function) {
    if (function == "SAA_sceneInitInternal") return reported == "SAA_sceneInit";
    static const std::map<std::string, std::regex> kConstraintNames = {
        {"SAA_relationCreate", std::regex(R"(SAA_modelRelationCreateCns(Scl|Ori|Pos))")},
        {"SAA_relationSetActive", std::regex(R"(SAA_modelRelationSetCns(Scl|Ori|Pos)Active)")},
        {"SAA_relationGetNbElementsExtended", std::regex(R"(SAA_modelRelationGetCns(Scl|Ori|Pos)NbElements)")},
        {"SAA_relationGetElementsExtended", std::regex(R"(SAA_modelRelationGetCns(Scl|Ori|Pos)Elements)")},
    };
    const auto found = kConstraintNames.find(function);
    return found != kConstraintNames.end() ? std::regex_match(reported, found->second) : reported == function;
}

class Run {
public:
    Run(Targets targets, const std::optional<Fault> &fault, const Baseline *baseline)
        : targets_(targets), fault_(fault), baseline_(baseline),
          settingsPath_("/tmp/faultsweep-settings-" + std::to_string(getpid()) + ".txt") {}

    RunResult go() {
        Host &host = Host::instance();
        host.reset();
        setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
        setenv("HVN_PRINT_DEBUG_MESSAGES", "N", 1);
        unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        unsetenv("HVN_HTML_DOC");
        std::string error;
        type_ = host.loadEffectType(FAULTSWEEP_DESCRIPTION, error, FAULTSWEEP_PLUGIN);
        if (type_ == nullptr) {
            result_.problems.push_back("cannot load the effect: " + error);
            return result_;
        }
        source_ = saahost::io::parseSceneText(targets_ == Targets::Vertices ? kVertexScene : kObjectScene,
                                              "faultsweep.json");
        scene_ = &host.newScene();
        built_ = saahost::io::buildScene(source_, *scene_);

        if (fault_) host.faults().failCall(fault_->function, fault_->call, kInjectedStatus);
        else host.faults().startCounting();

        steps();
        checkNothingLeft();

        if (!fault_) {
            result_.observed.callCounts = host.faults().callCounts();
            result_.observed.callSites = host.faults().callSites();
            host.faults().stopCounting();
        } else if (fault_->site != nullptr && !result_.firedIn.empty() && host.faults().firedFrom() != fault_->site) {
            result_.problems.push_back("the failing call came from " + describeSite(host.faults().firedFrom()) +
                                       ", not from " + describeSite(fault_->site) +
                                       " as in the run without a fault");
        }
        std::remove(settingsPath_.c_str());
        checkMessages();
        if (fault_ && result_.firedIn.empty()) result_.problems.push_back("the fault never fired");
        host.reset();
        return result_;
    }

private:
    // ---- The scenario --------------------------------------------------------
    void steps() {
        step("create", [&] {
            CustomContext created = 0;
            const SaaStatus status = saahost::io::createEffect(source_, built_, *scene_, *type_, &created);
            context_ = created;
            expectOk(status, "creating the effect");
        });
        if (context_ == 0) return probeAndEnd();

        step("dialog", [&] {
            expectOk(scene_->editEffect(context_), "opening the dialog");
            expectOk(changeFloat(16, 2.0f), "diameter");
            expectOk(changeFloat(49, 100.0f), "start damping");
            expectOk(press(1), "apply");
            expectOk(changeText(76, settingsPath_), "saving the settings file");
            expectOk(press(72), "defaults");
            expectOk(changeText(74, settingsPath_), "loading the settings file");
            expectOk(press(71), "revert");
            expectOk(press(1), "apply again");
        });
        step("clamp", [&] { keyClamp(2, 1); });
        step("updates", [&] {
            scene_->setCurrentFrame(3);
            scene_->setCurrentFrame(4);
        });

        std::string saved;
        step("save", [&] {
            expectOk(scene_->saveEffects([&] { saved = saahost::io::sceneFileText(*scene_, source_); }), "saving");
        });
        step("restore", [&] {
            // Closing the saved scene destroys the first icon with its effect.
            const saahost::io::SceneFile file = saahost::io::parseSceneText(saved, "saved.json");
            scene_ = &Host::instance().newScene();
            built_ = saahost::io::buildScene(file, *scene_);
            CustomContext restored = 0;
            expectOk(saahost::io::createEffect(file, built_, *scene_, *type_, &restored), "restoring the effect");
            context_ = restored;
            if (context_ == 0) context_ = onlyEffect();
            restoredInitFailed_ = !running();
            scene_->setCurrentFrame(5);
            scene_->setCurrentFrame(6);
        });
        if (!running()) return probeAndEnd();

        step("reclamp", [&] {
            keyClamp(7, 0);
            keyClamp(8, 1);
        });
        step("remember", [&] {
            setRememberSelection(1);
            keyClamp(9, 0);
            keyClamp(10, 1);
            scene_->setCurrentFrame(11);
        });
        if (targets_ == Targets::Vertices) {
            step("delete model", [&] {
                destroy("a");
                scene_->setCurrentFrame(12);
            });
        } else {
            step("delete object", [&] {
                destroy("a");
                scene_->setCurrentFrame(12);
            });
            step("delete null parent", [&] {
                destroy("C_plovenstrand");
                scene_->setCurrentFrame(13);
            });
        }
        step("remembered reclamp", [&] {
            keyClamp(14, 0);
            keyClamp(15, 1);
        });
        probeAndEnd();
    }

    // The last clamp: unclamped, the options set again by the dialog with
    // the selection not remembered, clamped anew, and one frame later the
    // kept element must stand where it stands in the run without the
    // failure. An effect that is gone (its Init failed) is made again, as
    // the user would. Then the icon is destroyed and the scene closed.
    void probeAndEnd() {
        const bool faultBefore = !fault_ || !result_.firedIn.empty();
        step("last clamp", [&] {
            if (!running()) {
                if (context_ != 0 && scene_->findEffect(context_) != nullptr) scene_->destroyEffect(context_);
                scene_->select({built_.find(*scene_, "spine")});
                CustomContext created = 0;
                saahost::EffectCreation creation;
                creation.values = saahost::io::checkedValues(source_, source_.scene.effect->values, *type_);
                expectOk(scene_->createEffect(*type_, &created, creation), "creating the effect again", faultBefore);
                context_ = created;
                if (context_ == 0) return;
            }
            keyClamp(20, 0);
            expectOk(scene_->editEffect(context_), "opening the dialog for the last clamp", faultBefore);
            expectOk(press(71), "revert", faultBefore);
            expectOk(changeState(targets_ == Targets::Objects ? 28 : 25, 1), "target kind", faultBefore);
            expectOk(changeState(22, 0), "forgetting the selection", faultBefore);
            // Wide enough to hold b wherever the earlier steps left it (an
            // object keeps where its null took it, or stays where it was
            // when no clamp took it along), so that the clamp must gather it.
            expectOk(changeFloat(16, 8.0f), "diameter", faultBefore);
            expectOk(changeFloat(49, 100.0f), "start damping", faultBefore);
            expectOk(press(1), "apply", faultBefore);
            keyClamp(21, 1);
            const std::vector<Vec3> clampedAt = keptElement();
            scene_->setCurrentFrame(22);
            if (faultBefore && scene_->findEffect(context_)->lastUpdateStatus != 0)
                result_.problems.push_back("the last clamp's update returned " +
                                           std::to_string(scene_->findEffect(context_)->lastUpdateStatus));
            result_.observed.probe = keptElement();
            // An object keeps where its null last took it, so only vertices,
            // made again from their base at each frame, can be compared with
            // the run without the failure; an object must follow the curve.
            if (faultBefore && baseline_ != nullptr && targets_ == Targets::Vertices) compareProbe();
            if (faultBefore && targets_ == Targets::Objects) expectMoved(clampedAt, result_.observed.probe);
        });
        step("destroy icon", [&] {
            if (context_ == 0 || scene_->findEffect(context_) == nullptr) return;
            scene_->destroyEffect(context_);
            context_ = 0;
            checkSceneAfterIcon();
        });
        step("close", [&] { Host::instance().closeScene(); });
    }

    // ---- Driving the host ------------------------------------------------------
    // Runs one step, noting whether the fault fired during it and which
    // status-bar entries it made. The host's C++ API throws only on misuse
    // by this program, which is a problem of the run.
    void step(const std::string &name, const std::function<void()> &body) {
        if (!fault_) result_.observed.countsAtStep.emplace_back(name, Host::instance().faults().callCounts());
        const bool pendingBefore = Host::instance().faults().pending();
        const size_t logBefore = Host::instance().statusLog().size();
        try {
            body();
        } catch (const std::exception &failure) {
            result_.problems.push_back("step " + name + " threw: " + failure.what());
        }
        stepLog_[name] = {logBefore, Host::instance().statusLog().size()};
        if (fault_ && pendingBefore && !Host::instance().faults().pending()) {
            result_.firedIn = name;
            firedLog_ = {logBefore, Host::instance().statusLog().size()};
        }
    }

    // A status that must be 0 in the run without a fault, and in a run with
    // one when the fault fired before (where the Part lets the effect work
    // again after a failure).
    void expectOk(SaaStatus status, const std::string &what, bool required = false) {
        if (status != 0 && (!fault_ || required))
            result_.problems.push_back(what + " returned " + std::to_string(status));
    }

    bool running() {
        const saahost::EffectInstance *effect = context_ != 0 ? scene_->findEffect(context_) : nullptr;
        return effect != nullptr && effect->running;
    }
    CustomContext onlyEffect() {
        const std::vector<CustomContext> all = scene_->effects();
        return all.empty() ? 0 : all.front();
    }

    SaaStatus changeFloat(int32_t item, float value) { return scene_->changeItem(context_, item, testsupport::floatSetting(value)); }
    SaaStatus changeState(int32_t item, int16_t value) { return scene_->changeItem(context_, item, testsupport::stateSetting(value)); }
    SaaStatus changeText(int32_t item, const std::string &value) { return scene_->changeItem(context_, item, testsupport::textSetting(value)); }
    SaaStatus press(int32_t item) { return scene_->pressItem(context_, item); }

    void setRememberSelection(int16_t on) {
        expectOk(scene_->editEffect(context_), "opening the dialog");
        expectOk(changeState(22, on), "remembered selection");
        expectOk(press(1), "apply");
    }

    // Keys the Clamp curve (constant between keys) and evaluates that frame.
    void keyClamp(int32_t frame, float value) {
        saahost::EffectInstance *effect = scene_->findEffect(context_);
        if (effect == nullptr) return;
        saahost::FunctionCurve *clamp = scene_->findCurve(effect->findOperatorCurve("Clamp"));
        if (clamp == nullptr) throw std::runtime_error("no Clamp curve");
        clamp->setInterpolation(saahost::Interpolation::Constant);
        clamp->setKey(frame, value);
        scene_->setCurrentFrame(frame);
    }

    void destroy(const std::string &name) {
        for (ElementId id : scene_->models())
            if (scene_->find(id)->name() == name) return scene_->destroyBranch(id);
        if (!fault_) {
            std::string names;
            for (ElementId id : scene_->models()) names += " " + scene_->find(id)->name();
            result_.problems.push_back("no model " + name + " to delete among" + names);
        }
    }

    // Where b stands in the world: its vertices, or the object's translation.
    std::vector<Vec3> keptElement() {
        const ElementId b = built_.find(*scene_, "b");
        if (b == saahost::kNoElement) return {};
        const saahost::geom::Matrix m = scene_->globalMatrix(b);
        if (targets_ == Targets::Objects) return {scene_->globalTransform(b).translation};
        std::vector<Vec3> out;
        for (const auto &v : *saahost::vertexArray(scene_->model(b).evaluated))
            out.push_back(saahost::geom::transformPoint(m, {v.x, v.y, v.z}));
        return out;
    }

    void expectMoved(const std::vector<Vec3> &before, const std::vector<Vec3> &after) {
        if (before.size() == 1 && after.size() == 1 &&
            std::fabs(before[0].x - after[0].x) + std::fabs(before[0].y - after[0].y) > 1e-3)
            return;
        result_.problems.push_back("after the last clamp b does not follow the curve");
    }

    void compareProbe() {
        const std::vector<Vec3> &expected = baseline_->probe;
        const std::vector<Vec3> &got = result_.observed.probe;
        bool same = got.size() == expected.size();
        for (size_t i = 0; same && i < got.size(); ++i)
            same = std::fabs(got[i].x - expected[i].x) < 1e-4 && std::fabs(got[i].y - expected[i].y) < 1e-4 &&
                   std::fabs(got[i].z - expected[i].z) < 1e-4;
        if (!same) {
            std::ostringstream text;
            text << "after the last clamp b is not where the run without the failure takes it:";
            for (size_t i = 0; i < got.size(); ++i)
                text << " (" << got[i].x << ", " << got[i].y << ", " << got[i].z << ")";
            text << " against";
            for (const Vec3 &v : expected) text << " (" << v.x << ", " << v.y << ", " << v.z << ")";
            result_.problems.push_back(text.str());
        }
    }

    // Once the icon is gone nothing may call the plug-in back, and the
    // hidden nulls the effect added are gone with it.
    // A callback whose removal the host refused stays registered; the
    // plug-in must then keep its data harmless (the close checks that). A
    // branch the host refused to destroy stays too.
    void checkSceneAfterIcon() {
        size_t refused = fault_ && fault_->function == "SAA_elementRemoveCallback" ? 1 : 0;
        const bool destroyRefused = fault_ && fault_->function == "SAA_modelDestroyBranch";
        for (ElementId id : scene_->elements()) {
            const saahost::Element *element = scene_->find(id);
            if (element == nullptr) continue;
            size_t left = element->callbacks.size();
            const size_t excused = std::min(left, refused);
            left -= excused;
            refused -= excused;
            if (left != 0)
                result_.problems.push_back(element->name() + " keeps " + std::to_string(left) +
                                           " destroy callback(s) after the icon was destroyed");
            // The nulls of a saved selection belong to the scene until a
            // restored effect takes them over; one whose Init failed cannot.
            if (!restoredInitFailed_ && !destroyRefused && element->kind() == saahost::ElementKind::Model &&
                element->name().rfind("C_", 0) == 0)
                result_.problems.push_back("the hidden null " + element->name() + " stays after the icon was destroyed");
        }
    }

    // Once the scene is closed every effect object and instance record is
    // freed, and no context ended holding a record. A host that refused to
    // clear the slot leaves it set (the plug-in says so and has freed the
    // record).
    void checkNothingLeft() {
        const PluginLists lists = pluginLists(FAULTSWEEP_PLUGIN);
        if (!lists.found) result_.problems.push_back("cannot see what the plug-in keeps: " + lists.error);
        if (lists.effectsLeft) result_.problems.push_back("an effect object is still alive after the scene closed");
        if (lists.recordsLeft) result_.problems.push_back("an instance record is still alive after the scene closed");
        const bool clearingRefused = fault_ && fault_->function == "SAA_customContextSetInstanceData";
        for (const std::string &leftover : Host::instance().leftovers())
            if (!clearingRefused) result_.problems.push_back(leftover);
    }

    // ---- The status bar ------------------------------------------------------------
    // Without a fault: no error at all. With one: its failure message once,
    // in the step where it fired, and no other error; a failure of the
    // status bar itself cannot be shown, and a failure while naming an
    // element for a message shows "?" for the name instead.
    void checkMessages() {
        const auto &log = Host::instance().statusLog();
        int expected = 0;
        bool inFiringStep = false, nameLost = false;
        for (size_t i = 0; i < log.size(); ++i) {
            const auto &entry = log[i];
            if (entry.level != SAA_STATUSBAR_ERROR) {
                if (entry.text.find('?') != std::string::npos) nameLost = true;
                continue;
            }
            if (entry.text.find('?') != std::string::npos) nameLost = true;
            std::smatch match;
            const bool isFault = fault_ && std::regex_match(entry.text, match, kSdkFailure) &&
                                 reportedAs(match[1].str(), fault_->function) &&
                                 match[2] == std::to_string(kInjectedStatus);
            if (isFault) {
                ++expected;
                inFiringStep = inFiringStep || (i >= firedLog_.first && i < firedLog_.second);
            } else if (!followsFromFault(entry.text, i)) {
                result_.problems.push_back("error on the status bar: " + entry.text);
            }
        }
        if (!fault_) return;
        const std::string &f = fault_->function;
        if (f == "SAA_statusBarSet") return;
        const bool mayLoseName = f == "SAA_elementGetName" || f == "SAA_sceneGetCurrent";
        if (expected == 0 && mayLoseName && nameLost) return;
        if (expected != 1)
            result_.problems.push_back("the failure of " + f + " was shown " + std::to_string(expected) +
                                       " times, not once");
        else if (!inFiringStep)
            result_.problems.push_back("the failure of " + f + " was shown, but not during the step where it happened (" +
                                       result_.firedIn + ")");
    }

    // Errors that the failure itself brings about as the effect is meant to
    // work: a float item that cannot be read counts as 0.0 (Diameter) or the
    // largest float (Start Damping) and is then corrected with its message;
    // a settings file that could not be written cannot be loaded; an effect
    // whose restore failed is half built, and each step it then refuses (a
    // clamp its Clamp curve asks for) is a failure of that step, reported;
    // a record that the save could not write is missing from the saved
    // scene, and the restore reports what it cannot rebuild without it.
    bool followsFromFault(const std::string &text, size_t logIndex) const {
        if (!fault_) return false;
        if (fault_->function == "SAA_dialogitemGetFloatValue" &&
            (text == "Invalid Diameter value reset to default 5.0. Diameter must be greater than 0.0." ||
             text == "Invalid Start Damping value reset to 100.0. Start Damping must be between 0.0 and 100.0."))
            return true;
        if (restoredInitFailed_ && text.rfind("Halvane effect internal error (Effect line ", 0) == 0) return true;
        if (fault_->function == "SAA_elementSetUserData" && result_.firedIn == "save" && inStep("restore", logIndex) &&
            text.rfind("Halvane effect internal error (", 0) == 0)
            return true;
        return result_.firedIn == "dialog" && text == "Cannot open file " + settingsPath_ + ".";
    }

    bool inStep(const std::string &name, size_t logIndex) const {
        const auto found = stepLog_.find(name);
        return found != stepLog_.end() && logIndex >= found->second.first && logIndex < found->second.second;
    }

    Targets targets_;
    std::optional<Fault> fault_;
    const Baseline *baseline_;
    std::string settingsPath_;
    const saahost::EffectType *type_ = nullptr;
    saahost::io::SceneFile source_;
    saahost::io::BuiltScene built_;
    saahost::Scene *scene_ = nullptr;
    CustomContext context_ = 0;
    bool restoredInitFailed_ = false;
    std::pair<size_t, size_t> firedLog_{0, 0};
    std::map<std::string, std::pair<size_t, size_t>> stepLog_;  // each step's status-bar entries
    RunResult result_;
};

}  // namespace

RunResult runScenario(Targets targets, const std::optional<Fault> &fault, const Baseline *baseline) {
    return Run(targets, fault, baseline).go();
}

}  // namespace plovenstrand::faultsweep
