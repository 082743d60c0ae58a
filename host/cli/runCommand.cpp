#include "runCommand.h"
#include "runResult.h"

#include "animationExport.h"
#include "exitCodes.h"
#include "frameRender.h"
#include "frameReport.h"
#include "effectRecords.h"
#include "gathering.h"
#include "ioHelpers.h"
#include "pointCache.h"
#include "sceneBuilder.h"
#include "sceneReader.h"
#include "sceneWriter.h"
#include "skinPlan.h"
#include "scene/Host.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>

namespace saahost::cli {

namespace fs = std::filesystem;
// (runScene's `effect` is the effect's context.)
using effect::EffectRecords;
using effect::Gathering;
using effect::gatheringOf;
using effect::gatheringSummary;
using effect::kNotGatheredGrey;
using effect::readEffectRecords;
using effect::SkinPlan;
using effect::vertexColours;
using effect::writeGatheringReport;

std::string programDirectory() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

namespace {

constexpr const char *kPluginFile = "libplovenstrand_d101.so";
constexpr const char *kDescriptionFile = "effects/plovenstrand.json";

// Prints the status bar entries shown since the last call, one per line.
class StatusPrinter {
public:
    explicit StatusPrinter(std::ostream &out) : out_(out) {}

    void flush() {
        const auto &log = Host::instance().statusLog();
        for (; printed_ < log.size(); ++printed_) {
            const StatusBarEntry &e = log[printed_];
            const char *level = e.level == SAA_STATUSBAR_ERROR     ? "error"
                                : e.level == SAA_STATUSBAR_WARNING ? "warning"
                                                                    : "info";
            out_ << level << ": " << e.text << '\n';
            errorsShown_ += e.level == SAA_STATUSBAR_ERROR;
            remember(e.text);
        }
        out_.flush();
    }

    // Error entries shown since the printer was made: each one fails the run.
    int errorsShown() const { return errorsShown_; }

    // What the effect said about its last gathering.
    std::string lastClampMessage() const { return clampMessage_; }

private:
    void remember(const std::string &text) {
        int a = 0, b = 0;
        if (std::sscanf(text.c_str(), "%d vertice(s) from %d model(s) clamped.", &a, &b) == 2 ||
            std::sscanf(text.c_str(), "%d model(s) clamped.", &a) == 1 || text.rfind("No vertices clamped", 0) == 0 ||
            text.rfind("No models clamped", 0) == 0)
            clampMessage_ = text;
    }

    std::ostream &out_;
    std::size_t printed_ = 0;
    int errorsShown_ = 0;
    std::string clampMessage_;
};

// "frame 12/48" on one line, redrawn in place, when stderr is a terminal.
class Progress {
public:
    Progress(bool wanted, long long total)
        : shown_(wanted && isatty(STDERR_FILENO) == 1 && total > 1), total_(total) {}
    void show(long long done, long long frame) {
        if (!shown_) return;
        std::fprintf(stderr, "\rframe %lld (%lld/%lld)\x1b[K", frame, done, total_);
        std::fflush(stderr);
    }
    void clear() {
        if (shown_) std::fprintf(stderr, "\r\x1b[K");
    }

private:
    bool shown_;
    long long total_;
};

std::string describeStatus(SaaStatus status) {
    switch (status) {
    case statusFailed: return "95, failed";
    case statusDeclined: return "124, declined";
    default: return std::to_string(status);
    }
}

// A name as one line of text: control characters shown as '?'.
std::string printable(std::string name) {
    for (char &c : name)
        if (std::iscntrl(static_cast<unsigned char>(c))) c = '?';
    return name;
}

// A file name made of a model's name: letters, digits, '.', '-' and '_'
// kept, anything else (path separators, spaces, control characters) '_'.
std::string fileNamePart(const std::string &name) {
    std::string part;
    for (unsigned char c : name) part += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? char(c) : '_';
    if (part.empty() || part == "." || part == "..") part = "_" + part;
    return part;
}

// DIR/SCENE_MODEL.pc2 for every mesh the run deformed; a mesh that cannot
// have a cache is named with the reason. False when a file cannot be written.
bool writePointCaches(const io::Recording &recording, const std::string &outDir, const std::string &stem,
                      std::ostream &out, std::ostream &err) {
    std::vector<std::string> written;
    std::set<std::string> taken;
    for (const io::Track &track : recording.tracks()) {
        if (track.role != io::TrackRole::Mesh || !io::isDeformed(track)) continue;
        io::PointCache cache;
        std::string why;
        if (!io::pointCacheOf(recording, track, cache, why)) {
            out << "pc2: no point cache of " << io::inQuotes(printable(track.name)) << ": " << why << '\n';
            continue;
        }
        // Two models whose names differ only in what a file name cannot hold
        // get files of their own.
        std::string name = stem + '_' + fileNamePart(track.name);
        for (int n = 2; !taken.insert(name).second; ++n) name = stem + '_' + fileNamePart(track.name) + '_' + std::to_string(n);
        std::string error, path = (fs::path(outDir) / (name + ".pc2")).string();
        if (!io::writePointCache(cache, path, error)) {
            err << "error: " << error << '\n';
            return false;
        }
        written.push_back(path);
    }
    if (!written.empty()) {
        out << "wrote " << written.size() << " point cache" << (written.size() == 1 ? "" : "s") << ": " << written.front();
        if (written.size() > 1) out << " to " << fs::path(written.back()).filename().string();
        out << '\n';
    }
    return true;
}

}  // namespace

std::string parseValuesOption(const std::string &text, std::vector<io::CustomValueDesc> &values) {
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return "expected a JSON object of custom value names to values";
    for (const auto &item : object.items()) {
        const nlohmann::json &given = item.value();
        io::CustomValueDesc v{item.key(), false, "/effect/values/" + item.key()};
        if (given.is_boolean()) {
            v.value = given.get<bool>();
        } else if (given.is_number()) {
            const double number = given.get<double>();
            if (!std::isfinite(number) || std::fabs(number) > io::kMaxMagnitude)
                return item.key() + " must be from -1000000 to 1000000";
            v.value = number;
        } else if (given.is_string()) {
            if (int c = io::firstControlCharacter(given.get_ref<const std::string &>()); c >= 0)
                return item.key() + " holds a control character (" + io::characterName(c) + ")";
            v.value = given.get<std::string>();
        } else {
            return item.key() + ": expected true, false, a number or a string";
        }
        values.push_back(std::move(v));
    }
    return {};
}

int runScene(const RunOptions &options, std::ostream &out, std::ostream &err) {
    using io::SceneFileError;

    io::SceneFile file;
    try {
        file = io::readSceneFile(options.scenePath);
    } catch (const SceneFileError &e) {
        if (options.result) options.result->refused = e.diagnostic;
        for (const io::Diagnostic &w : e.warnings) err << w.text() << '\n';
        err << e.what() << '\n';
        return kExitBadInput;
    }
    for (const io::Diagnostic &w : file.warnings) err << w.text() << '\n';
    if (file.scene.effect)
        file.scene.effect->values.insert(file.scene.effect->values.end(), options.values.begin(), options.values.end());

    int first = options.frames ? options.frames->first : file.scene.firstFrame;
    int last = options.frames ? options.frames->second : file.scene.lastFrame;
    if (options.frameLimit && *options.frameLimit > 0 && static_cast<long long>(last) - first >= *options.frameLimit)
        last = static_cast<int>(static_cast<long long>(first) + *options.frameLimit - 1);

    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    StatusPrinter status(out);

    io::BuiltScene built;
    try {
        built = io::buildScene(file, scene);
    } catch (const SceneFileError &e) {
        if (options.result) options.result->refused = e.diagnostic;
        err << e.what() << '\n';
        return kExitBadInput;
    } catch (const std::exception &e) {
        err << file.path << ": error: " << e.what() << '\n';
        return kExitBadInput;
    }

    if (!options.trace.empty()) setenv("HVN_PRINT_DEBUG_MESSAGES", options.trace.c_str(), 1);

    CustomContext effect = 0;
    ElementId referenceCurve = kNoElement;
    bool failed = false;
    if (file.scene.effect) {
        const io::EffectDesc &e = *file.scene.effect;
        std::string dir = options.programFolder.empty() ? programDirectory() : options.programFolder;
        std::string description = !options.descriptionPath.empty() ? options.descriptionPath
                                  : !e.description.empty()         ? e.description
                                                                   : (fs::path(dir) / kDescriptionFile).string();
        std::string plugin = !options.pluginPath.empty() ? options.pluginPath
                             : !e.plugin.empty()         ? e.plugin
                                                         : (fs::path(dir) / kPluginFile).string();
        std::string error;
        const EffectType *type = host.loadEffectType(description, error, plugin);
        if (type == nullptr) {
            err << "error: cannot load the effect plug-in: " << error << '\n';
            return kExitPluginNotLoaded;
        }
        for (const std::string &rule : options.faults) {
            if (!host.faults().parse(rule, error)) {
                err << "error: --fail " << rule << ": " << error << '\n';
                return kExitUsage;
            }
        }
        SaaStatus created;
        try {
            created = io::createEffect(file, built, scene, *type, &effect);
        } catch (const SceneFileError &ex) {
            if (options.result) options.result->refused = ex.diagnostic;
            status.flush();
            err << ex.what() << '\n';
            return kExitBadInput;
        }
        status.flush();
        if (effect == 0 || created != statusSuccess) {
            err << "error: the effect " << type->description.name << " was not "
                << (e.icon.empty() ? "created" : "restored") << " (status " << describeStatus(created) << ")\n";
            return created == statusDeclined ? kExitDeclined : kExitRunFailed;
        }
        referenceCurve = built.find(scene, e.curve);
    }

    std::string stem = fs::path(options.scenePath).stem().string();
    if (!options.outDir.empty()) {
        std::error_code ec;
        fs::create_directories(options.outDir, ec);
        if (ec || !fs::is_directory(options.outDir)) {
            err << "error: cannot make the output folder " << options.outDir << ": " << ec.message() << '\n';
            return kExitOutputFailed;
        }
    }

    // DIR/SCENE_FFFF.ext: the file of one frame.
    auto frameFile = [&](long long frame, const char *extension) {
        std::ostringstream name;
        name << stem << '_' << std::setw(4) << std::setfill('0') << frame << extension;
        return (fs::path(options.outDir) / name.str()).string();
    };

    io::Recording recording(scene.framesPerSecond());
    SkinPlan skinPlan(effect);
    const bool skinning = options.skin && !options.outDir.empty();
    std::vector<std::string> objWritten;
    Progress progress(options.progress, (long long)last - first + 1);
    std::size_t nextEvent = 0;
    const auto &events = file.scene.events;
    auto started = std::chrono::steady_clock::now();
    double evaluationSeconds = 0;
    long long evaluated = 0;
    try {
        // 64-bit, so that a range ending at the largest frame still ends.
        for (long long frame = first; frame <= last; ++frame) {
            // Events of frames before the range happen before its first frame.
            for (; nextEvent < events.size() && events[nextEvent].frame <= frame; ++nextEvent) {
                io::applyEvent(file, events[nextEvent], built, scene, effect);
                status.flush();
            }
            auto before = std::chrono::steady_clock::now();
            scene.setCurrentFrame(int32_t(frame));
            evaluationSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            ++evaluated;
            status.flush();
            if (EffectInstance *instance = scene.findEffect(effect))
                if (instance->lastUpdateStatus == statusFailed) failed = true;
            if (options.printFrames) printFrameReport(out, scene, int32_t(frame), effect, referenceCurve);
            if (skinning) skinPlan.observe(scene);
            if (!options.outDir.empty() || options.result) recording.capture(scene, int32_t(frame));
            if (!options.outDir.empty()) {
                if (options.obj) {
                    std::string error, path = frameFile(frame, ".obj");
                    if (!io::writeFrameObj(recording, recording.frames().size() - 1, path, error)) {
                        progress.clear();
                        err << "error: cannot write " << path << ": " << error << '\n';
                        return kExitOutputFailed;
                    }
                    objWritten.push_back(path);
                }
            }
            progress.show(evaluated, frame);
        }
    } catch (const SceneFileError &e) {
        if (options.result) options.result->refused = e.diagnostic;
        progress.clear();
        status.flush();
        err << e.what() << '\n';
        return kExitBadInput;
    }
    progress.clear();
    double totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The effect's records are read once, through a scene save: the one
    // --save makes when it is asked for. With --fail rules the extra SDK
    // calls would shift the calls counted, so they are read then only when
    // the report, the weights or the skin need them.
    const bool effectKept = effect != 0 && scene.findEffect(effect) != nullptr;
    const bool reportGathering = effectKept && (options.weights || !options.reportPath.empty() || options.faults.empty());
    const bool readRecords = reportGathering || (effectKept && skinning);
    EffectRecords records;
    std::string saveError;
    bool saveWritten = false;
    auto writeSaved = [&] { saveWritten = io::writeSceneFile(scene, file, options.savePath, saveError); };
    SaaStatus saved = statusSuccess;
    if (readRecords)
        saved = readEffectRecords(scene, effect, records,
                                          options.savePath.empty() ? std::function<void()>() : writeSaved);
    else if (!options.savePath.empty())
        saved = scene.saveEffects(writeSaved);
    Gathering gathering;
    if (reportGathering) gathering = gatheringOf(scene, effect, records);
    status.flush();
    if (!options.savePath.empty() && !saveWritten) {
        err << "error: cannot save " << options.savePath << ": " << saveError << '\n';
        return kExitOutputFailed;
    }
    if (saved != statusSuccess) {
        err << "error: the effect failed to save its state (status " << describeStatus(saved) << ")\n";
        failed = true;
    }
    if (!options.savePath.empty()) out << "saved " << options.savePath << '\n';
    for (const std::string &problem : gathering.problems) err << "warning: " << problem << '\n';
    if (!options.reportPath.empty()) {
        std::string error;
        if (!writeGatheringReport(gathering, options.reportPath, error)) {
            err << "error: " << error << '\n';
            return kExitOutputFailed;
        }
        out << "wrote " << options.reportPath << '\n';
    }
    if (options.weights)
        for (const io::Track &track : recording.tracks())
            if (track.role == io::TrackRole::Mesh && !track.frames.empty()) {
                std::size_t count = track.topologies[track.frames.back().topology].vertexCount;
                std::vector<float> rgb = vertexColours(gathering, track.model, count);
                if (rgb.empty()) rgb.assign(3 * count, kNotGatheredGrey);
                recording.setVertexColours(track.model, std::move(rgb));
            }
    if (!objWritten.empty()) {
        out << "wrote " << objWritten.size() << " OBJ file" << (objWritten.size() == 1 ? "" : "s") << ": "
            << objWritten.front();
        if (objWritten.size() > 1) out << " to " << fs::path(objWritten.back()).filename().string();
        out << '\n';
    }
    if (options.pc2 && !writePointCaches(recording, options.outDir, stem, out, err)) return kExitOutputFailed;
    if (!options.outDir.empty()) {
        std::string error, path = (fs::path(options.outDir) / (stem + ".glb")).string();
        if (!io::writeGlb(recording, path, error)) {
            err << "error: " << error << '\n';
            return kExitOutputFailed;
        }
        out << "wrote " << path << '\n';
    }
    if (skinning) {
        std::vector<std::string> notes;
        io::Skins skins = skinPlan.make(scene, recording, records, notes);
        status.flush();
        for (const std::string &note : notes) out << "skin: " << note << '\n';
        std::string error, path = (fs::path(options.outDir) / (stem + "_skinned.glb")).string();
        if (!io::writeGlb(recording, path, error, skins)) {
            err << "error: " << error << '\n';
            return kExitOutputFailed;
        }
        out << "wrote " << path << " (" << skins.size() << " skinned mesh" << (skins.size() == 1 ? "" : "es") << ")\n";
    }
    if (options.render && !recording.frames().empty()) {
        RenderOptions look;
        look.width = options.renderSize.first;
        look.height = options.renderSize.second;
        look.referenceCurve = referenceCurve;
        std::string error;
        switch (renderFrames(recording, look, [&](int32_t frame) { return frameFile(frame, ".png"); }, error)) {
        case RenderResult::NoContext: err << "error: " << error << '\n'; return kExitInternalError;
        case RenderResult::WriteFailed: err << "error: " << error << '\n'; return kExitOutputFailed;
        case RenderResult::Written: break;
        }
        out << "wrote " << recording.frames().size() << " picture" << (recording.frames().size() == 1 ? "" : "s")
            << " of " << look.width << " x " << look.height << ": " << frameFile(recording.frames().front(), ".png");
        if (recording.frames().size() > 1) out << " to " << fs::path(frameFile(recording.frames().back(), ".png")).filename().string();
        out << '\n';
    }

    out << "summary: " << evaluated << " frame" << (evaluated == 1 ? "" : "s") << " (" << first << " to " << last
        << ")";
    if (evaluated > 0)
        out << ", " << std::fixed << std::setprecision(2) << 1000.0 * evaluationSeconds / evaluated
            << " ms per evaluation, " << std::setprecision(2) << totalSeconds << " s in all";
    out << '\n';
    if (file.scene.effect) {
        std::string clamp = status.lastClampMessage();
        if (!clamp.empty()) {
            out << "summary: " << clamp << '\n';
        } else if (EffectInstance *instance = scene.findEffect(effect)) {
            // Restored effects gathered before: their results tell what follows
            // the curve (each list starts with the effect's own placeholder).
            std::size_t models = instance->results[0].empty() ? 0 : instance->results[0].size() - 1;
            std::size_t objects = instance->results[1].empty() ? 0 : instance->results[1].size() - 1;
            out << "summary: no clamping during this run; the effect deforms " << models << " model(s) and moves "
                << objects << " object(s)\n";
        }
        if (gathering.clamped)
            out << "summary: " << (gathering.objects ? "objects" : "vertices")
                << " gathered of those considered, per model: " << gatheringSummary(gathering) << '\n';
    }
    // Any error on the status bar fails the run, whenever it was shown: while
    // the effect was created or restored, at a frame, or while it saved.
    failed = failed || status.errorsShown() > 0;
    if (options.result) {
        options.result->recording = std::move(recording);
        options.result->status = host.statusLog();
        options.result->gathering = std::move(gathering);
    }
    if (failed) out << "summary: the effect reported errors\n";
    return failed ? kExitRunFailed : kExitSuccess;
}

}  // namespace saahost::cli
