/*
 * Carries out one run of a scene file, from reading it to the exit code, and holds the naming
 * helpers and the values parser that go with it. runScene makes a SceneRun and calls its steps in
 * a fixed order; the first step that returns a code ends the run. Each step leaves its result in a
 * member that later steps use: the scene, then the effect's context, then the recording and the
 * effect's records. Status bar entries are printed by one StatusPrinter, whose error count, with
 * failed_, decides the exit code at the end.
 */
#include "runCommand.h"
#include "runResult.h"

#include "animationExport.h"
#include "exitCodes.h"
#include "frameRender.h"
#include "frameReport.h"
#include "effectRecords.h"
#include "effectThreads.h"
#include "gathering.h"
#include "ioHelpers.h"
#include "pointCache.h"
#include "sceneBuilder.h"
#include "sceneReader.h"
#include "sceneWriter.h"
#include "skinPlan.h"
#include "scene/Host.h"
#include "scene/Parallel.h"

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
#include <memory>
#include <optional>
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

// A name within the limit comes back unchanged, so only long names carry a tail. The hash covers
// the whole name, so two long names that share their first bytes still get different tails,
// barring a hash collision.
std::string shortenedName(const std::string &name, std::size_t limit) {
    if (name.size() <= limit) return name;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char tail[10];
    // The two 32-bit halves of the hash are folded into one and printed as '~' and eight hex
    // digits: nine characters, ten bytes with the terminator.
    std::snprintf(tail, sizeof tail, "~%08x", unsigned(hash ^ (hash >> 32)));
    // With a limit of 160, 151 bytes of the name are kept and the tail brings it back to 160.
    // name[kept] is the first byte cut off; while it is a UTF-8 continuation byte the cut moves
    // back, so the result can be a few bytes shorter than the limit.
    std::size_t kept = limit > 9 ? limit - 9 : 0;
    while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;  // whole characters
    return name.substr(0, kept) + tail;
}

namespace {
// A file name's bytes (NAME_MAX), and the stem's share: the rest holds
// "_skinned.glb", a frame and ".png", or "_" and a model's name part.
constexpr std::size_t kFileNameBytes = 255;
constexpr std::size_t kStemBytes = 160;
}  // namespace

// Drops the folders and the last extension: "shots/walk.v2.json" gives "walk.v2". The limit
// matters to writePointCaches, which subtracts the stem's length from the file name's bytes
// without checking for underflow.
std::string outputStem(const std::string &scenePath) {
    return shortenedName(fs::path(scenePath).stem().string(), kStemBytes);
}

// Follows Linux's link to the running executable, so the result does not depend on the working
// directory. When the link cannot be read the result is empty, and paths joined to it become
// relative ones.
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

    // Called after each operation that may make the effect speak, so that its messages stand
    // before the run's own lines about that operation. printed_ stays between calls: with 3
    // entries printed and 5 in the log, entries 3 and 4 are printed. It starts at 0, and no step
    // flushes before buildScene has reset the host.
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
    // Keeps the whole text, not the numbers read from it; a later matching message replaces an
    // earlier one, so the summary quotes the last. The numbers are parsed only to recognise the
    // wording.
    void remember(const std::string &text) {
        int a = 0, b = 0;
        if (std::sscanf(text.c_str(), "%d vertice(s) from %d model(s) clamped.", &a, &b) == 2 ||
            std::sscanf(text.c_str(), "%d model(s) clamped.", &a) == 1 || text.rfind("No vertices clamped", 0) == 0 ||
            text.rfind("No models clamped", 0) == 0)
            clampMessage_ = text;
    }

    std::ostream &out_;
    // Index of the first log entry not printed yet.
    std::size_t printed_ = 0;
    int errorsShown_ = 0;
    std::string clampMessage_;
};

// "frame 12/48" on one line, redrawn in place, when stderr is a terminal.
class Progress {
public:
    // A single frame needs no progress line, and output sent to a file or a pipe must not receive
    // the control sequences.
    Progress(bool wanted, long long total)
        : shown_(wanted && isatty(STDERR_FILENO) == 1 && total > 1), total_(total) {}
    // The carriage return goes back to the start of the line, and the escape sequence erases what
    // a longer earlier text left behind. No newline is written, so clear() has to come before any
    // other message to the terminal.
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

// Names the two statuses a user is likely to meet; any other is given as its bare number.
std::string describeStatus(SaaStatus status) {
    switch (status) {
    case statusFailed: return "95, failed";
    case statusDeclined: return "124, declined";
    default: return std::to_string(status);
    }
}

// A file name made of a model's name: letters, digits, '.', '-' and '_'
// kept, anything else (path separators, spaces, control characters) '_'.
std::string fileNamePart(const std::string &name) {
    // The bytes are taken as unsigned because isalnum is undefined for negative values. The name
    // is handled byte by byte, so in the C locale a two-byte UTF-8 character becomes two
    // underscores. An empty name becomes "_", and "." and ".." get an underscore in front, since
    // they would mean folders.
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
    // File names given out so far in this run, without folder or extension. Files already in the
    // folder from earlier runs are not looked at and do not cause a number to be added.
    std::set<std::string> taken;
    for (const io::Track &track : recording.tracks()) {
        if (track.role != io::TrackRole::Mesh || !io::isDeformed(track)) continue;
        if (std::optional<std::string> why = io::whyNoPointCache(recording, track)) {
            out << "pc2: no point cache of " << io::inQuotes(io::printable(track.name)) << ": " << *why << '\n';
            continue;
        }
        // Two models whose names differ only in what a file name cannot hold
        // get files of their own.
        // Long names are shortened, with room left for "_N" and ".pc2".
        const std::string part = shortenedName(fileNamePart(track.name), kFileNameBytes - stem.size() - 1 - 12 - 4);
        std::string name = stem + '_' + part;
        // insert reports false for a name already taken, and the loop tries the next number.
        // Models "a b" and "a/b" in scene "walk" both give "walk_a_b"; the second one gets
        // "walk_a_b_2".
        for (int n = 2; !taken.insert(name).second; ++n) name = stem + '_' + part + '_' + std::to_string(n);
        const std::string path = (fs::path(outDir) / (name + ".pc2")).string();
        try {
            io::writePointCache(io::pointCacheOf(recording, track), path);
        } catch (const io::FileError &e) {
            err << "error: " << e.message() << '\n';
            // The first failure ends the export. Caches written before it stay on disk, but the
            // "wrote" line is not printed.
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

// Returns an empty string on success, otherwise the reason for the user. Values are appended one
// at a time, so on an error the entries before the bad one are already in the list; the caller
// should use it only when the result is empty.
std::string parseValuesOption(const std::string &text, std::vector<io::CustomValueDesc> &values) {
    // Without exceptions a syntax error gives a discarded value, which is not an object, so
    // malformed text and a JSON array end in the same message.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return "expected a JSON object of custom value names to values";
    for (const auto &item : object.items()) {
        const nlohmann::json &given = item.value();
        // The path puts the value where it would stand in a scene file, because readScene appends
        // these values to the file's effect.
        io::CustomValueDesc v{item.key(), false, "/effect/values/" + item.key(), /*source=*/1};
        if (given.is_boolean()) {
            v.value = given.get<bool>();
        } else if (given.is_number()) {
            // Whole numbers are converted too, so 3 and 3.0 give the same value. Both ends of the
            // range are accepted.
            const double number = given.get<double>();
            if (!std::isfinite(number) || std::fabs(number) > io::kMaxMagnitude)
                return item.key() + " must be from -1000000 to 1000000";
            v.value = number;
        } else if (given.is_string()) {
            // A negative result means no control character was found; 0 is a real finding, the NUL
            // character.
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

namespace {

// One run of a scene, as a sequence of named steps. Each step either goes on
// (an empty result) or ends the run with an exit code.
class SceneRun {
public:
    using Step = std::optional<int>;

    // The options and both streams are kept by reference and must outlive the run.
    SceneRun(const RunOptions &options, std::ostream &out, std::ostream &err)
        : options_(options), out_(out), err_(err), status_(out) {}

    Step readScene();
    Step buildScene();
    Step createEffect();
    Step makeOutputFolder();
    Step evaluateFrames();
    Step readWhatTheEffectKept();
    Step writeReport();
    Step writeExports();
    Step renderPictures();
    int summarize();

private:
    // DIR/SCENE_FFFF.ext: the file of one frame.
    std::string frameFile(long long frame, const char *extension) const {
        // Frame 7 of "walk" gives "walk_0007.obj". Four digits are the least, not the most: frame
        // 12345 keeps all five.
        std::ostringstream name;
        name << stem_ << '_' << std::setw(4) << std::setfill('0') << frame << extension;
        return (fs::path(options_.outDir) / name.str()).string();
    }
    // An empty output folder means that the run only evaluates and prints, plus whatever files
    // have a path of their own, such as the report and the saved scene.
    bool writingFiles() const { return !options_.outDir.empty(); }
    // A file the run refused, with its position, for a caller that keeps the result.
    void refused(const io::SceneFileError &e) const {
        if (options_.result) options_.result->refused = e.diagnostic;
    }
    bool skinning() const { return options_.skin && writingFiles(); }

    const RunOptions &options_;
    std::ostream &out_;
    std::ostream &err_;
    StatusPrinter status_;

    io::SceneFile file_;
    int first_ = 0, last_ = 0;
    // Owned by the Host; set by buildScene and used by the steps after it.
    Scene *scene_ = nullptr;
    io::BuiltScene built_;
    // Stays 0 when the file has no effect. An event may also remove the effect during the run, so
    // later steps look it up again instead of keeping a pointer.
    CustomContext effect_ = 0;
    ElementId referenceCurve_ = kNoElement;
    std::string stem_;
    // Marks a run that goes on but must not end with success. Steps set it where the remaining
    // output is still worth having; summarize adds the status bar errors and turns it into the
    // exit code.
    bool failed_ = false;

    // Made in evaluateFrames, since it needs the scene's frame rate. The export and picture steps
    // and summarize dereference it unchecked, so they must come after that step.
    std::unique_ptr<io::Recording> recording_;
    std::unique_ptr<SkinPlan> skinPlan_;
    std::vector<std::string> objWritten_;
    // The first evaluation (the first clamp, first touches of memory) apart
    // from the others, so that "ms per evaluation" means the same whatever
    // the number of frames.
    double firstSeconds_ = 0, laterSeconds_ = 0, totalSeconds_ = 0;
    long long evaluated_ = 0;

    EffectRecords records_;
    Gathering gathering_;
};

// Touches only the file and the options, so a file that cannot be read ends the run before the
// host is reset.
SceneRun::Step SceneRun::readScene() {
    try {
        file_ = io::readSceneFile(options_.scenePath);
    } catch (const io::SceneFileError &e) {
        refused(e);
        for (const io::Diagnostic &w : e.warnings) err_ << w.text() << '\n';
        err_ << e.what() << '\n';
        return kExitBadInput;
    }
    for (const io::Diagnostic &w : file_.warnings) err_ << w.text() << '\n';
    if (file_.scene.effect)
        file_.scene.effect->values.insert(file_.scene.effect->values.end(), options_.values.begin(),
                                          options_.values.end());

    // A range given in the options replaces the file's as a whole. The frame limit then shortens
    // it from the end: frames 10 to 100 with a limit of 5 become 10 to 14. The difference is taken
    // in 64 bits because it can overflow an int, and a limit of 0 leaves the range as it is.
    first_ = options_.frames ? options_.frames->first : file_.scene.firstFrame;
    last_ = options_.frames ? options_.frames->second : file_.scene.lastFrame;
    if (options_.frameLimit && *options_.frameLimit > 0 &&
        static_cast<long long>(last_) - first_ >= *options_.frameLimit)
        last_ = static_cast<int>(static_cast<long long>(first_) + *options_.frameLimit - 1);
    stem_ = outputStem(options_.scenePath);
    return {};
}

SceneRun::Step SceneRun::buildScene() {
    Host &host = Host::instance();
    // The Host is shared by the whole process, so what an earlier run left in it has to go before
    // the new scene is made.
    host.reset();
    // The effect's move pass takes its thread count from the environment
    // (docs/cli.md): set before the plug-in is loaded.
    setWorkerThreads(options_.threads);
    effect::offerWorkerThreads();
    scene_ = &host.newScene();
    try {
        built_ = io::buildScene(file_, *scene_);
    } catch (const io::SceneFileError &e) {
        refused(e);
        err_ << e.what() << '\n';
        return kExitBadInput;
    } catch (const std::exception &e) {
        err_ << file_.path << ": error: " << e.what() << '\n';
        return kExitBadInput;
    }
    // The variable has to be in the environment before createEffect loads the plug-in. It replaces
    // a value the user's shell may have set, and it stays set for the process after this run.
    if (!options_.trace.empty()) setenv("HVN_PRINT_DEBUG_MESSAGES", options_.trace.c_str(), 1);
    return {};
}

// Loads the plug-in and creates (or restores) the file's effect, if it has one.
SceneRun::Step SceneRun::createEffect() {
    // A scene without an effect is a valid run: its frames are evaluated and exported with effect_
    // left at 0.
    if (!file_.scene.effect) return {};
    Host &host = Host::instance();
    const io::EffectDesc &e = *file_.scene.effect;
    // The description and the plug-in are looked up separately, each in the order command line,
    // scene file, program folder. One can thus come from the scene file while the other is the one
    // beside the program.
    std::string dir = options_.programFolder.empty() ? programDirectory() : options_.programFolder;
    std::string description = !options_.descriptionPath.empty() ? options_.descriptionPath
                              : !e.description.empty()          ? e.description
                                                                : (fs::path(dir) / kDescriptionFile).string();
    std::string plugin = !options_.pluginPath.empty() ? options_.pluginPath
                         : !e.plugin.empty()          ? e.plugin
                                                      : (fs::path(dir) / kPluginFile).string();
    std::string error;
    const EffectType *type = host.loadEffectType(description, error, plugin);
    if (type == nullptr) {
        err_ << "error: cannot load the effect plug-in: " << error << '\n';
        return kExitPluginNotLoaded;
    }
    // The rules are read after the plug-in is loaded but before the effect is made, so that they
    // are in place for the calls of its creation. A rule that does not parse counts as wrong
    // usage, not as a failed run.
    for (const std::string &rule : options_.faults) {
        if (!host.faults().parse(rule, error)) {
            err_ << "error: --fail " << rule << ": " << error << '\n';
            return kExitUsage;
        }
    }
    SaaStatus created;
    try {
        created = io::createEffect(file_, built_, *scene_, *type, &effect_);
    } catch (const io::SceneFileError &ex) {
        refused(ex);
        status_.flush();
        err_ << ex.what() << '\n';
        return kExitBadInput;
    }
    status_.flush();
    // Both are checked: a context without success and success without a context each end the run.
    // A scene file that carries the effect's icon asks for a restore, which only changes the
    // wording here.
    if (effect_ == 0 || created != statusSuccess) {
        err_ << "error: the effect " << type->description.name << " was not "
             << (e.icon.empty() ? "created" : "restored") << " (status " << describeStatus(created) << ")\n";
        return created == statusDeclined ? kExitDeclined : kExitRunFailed;
    }
    // Used by the frame report and the pictures; it keeps its "no element" value in a scene
    // without an effect.
    referenceCurve_ = built_.find(*scene_, e.curve);
    return {};
}

// Comes before the frames are evaluated, so that an unusable folder is reported before a long
// evaluation and not after it.
SceneRun::Step SceneRun::makeOutputFolder() {
    if (!writingFiles()) return {};
    std::error_code ec;
    // An existing folder is not an error here, hence the second test, which asks whether the path
    // is a folder now.
    fs::create_directories(options_.outDir, ec);
    if (ec || !fs::is_directory(options_.outDir)) {
        err_ << "error: cannot make the output folder " << options_.outDir << ": " << ec.message() << '\n';
        return kExitOutputFailed;
    }
    return {};
}

// Evaluates every frame of the range, with the file's events before their
// frames; records each frame for the exports and writes its OBJ file.
SceneRun::Step SceneRun::evaluateFrames() {
    Scene &scene = *scene_;
    recording_ = std::make_unique<io::Recording>(scene.framesPerSecond());
    skinPlan_ = std::make_unique<SkinPlan>(effect_);
    Progress progress(options_.progress, (long long)last_ - first_ + 1);
    std::size_t nextEvent = 0;
    const auto &events = file_.scene.events;
    auto started = std::chrono::steady_clock::now();
    try {
        // 64-bit, so that a range ending at the largest frame still ends.
        for (long long frame = first_; frame <= last_; ++frame) {
            // Events of frames before the range happen before its first frame.
            for (; nextEvent < events.size() && events[nextEvent].frame <= frame; ++nextEvent) {
                // nextEvent only moves forward, so each event is applied once, in list order, and
                // the list has to be sorted by frame. For a range of 10 to 12, an event of frame 3
                // is applied before frame 10 and one of frame 11 just before frame 11; an event of
                // frame 20 is not applied.
                io::applyEvent(file_, events[nextEvent], built_, scene, effect_);
                status_.flush();
            }
            // Only the evaluation itself is timed here. Events, printing, recording and file
            // writing count in totalSeconds_ alone, so the total can be well above the sum of the
            // evaluations.
            auto before = std::chrono::steady_clock::now();
            scene.setCurrentFrame(int32_t(frame));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            (evaluated_ == 0 ? firstSeconds_ : laterSeconds_) += seconds;
            ++evaluated_;
            status_.flush();
            // A failed update does not stop the range: the remaining frames are still evaluated
            // and written, and the run fails at the end.
            if (EffectInstance *instance = scene.findEffect(effect_))
                if (instance->lastUpdateStatus == statusFailed) failed_ = true;
            if (options_.printFrames) printFrameReport(out_, scene, int32_t(frame), effect_, referenceCurve_);
            if (skinning()) skinPlan_->observe(scene);
            // A caller that keeps the result needs the recording even when no files are written.
            // Without either, nothing is captured, which keeps long runs from filling memory.
            if (writingFiles() || options_.result) recording_->capture(scene, int32_t(frame));
            if (writingFiles()) {
                if (options_.obj) {
                    const std::string path = frameFile(frame, ".obj");
                    try {
                        // The frame captured just above is the last in the recording, hence size -
                        // 1; the OBJ file is written from the recording and not from the live
                        // scene.
                        io::writeFrameObj(*recording_, recording_->frames().size() - 1, path);
                    } catch (const io::FileError &e) {
                        progress.clear();
                        err_ << "error: " << e.message() << '\n';
                        return kExitOutputFailed;
                    }
                    objWritten_.push_back(path);
                }
            }
            progress.show(evaluated_, frame);
            // Not asked after the last frame: by then the evaluation is complete, and the run goes
            // on to its exports. A stop earlier skips every later step, the summary included,
            // while OBJ files already written stay.
            if (options_.stopRequested && frame < last_ && options_.stopRequested()) {
                progress.clear();
                return kExitInterrupted;
            }
        }
    } catch (const io::SceneFileError &e) {
        refused(e);
        progress.clear();
        status_.flush();
        err_ << e.what() << '\n';
        return kExitBadInput;
    }
    progress.clear();
    totalSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return {};
}

// The effect's records are read once, through a scene save: the one --save
// makes when it is asked for. With --fail rules the extra SDK calls would
// shift the calls counted, so they are read then only when the report, the
// weights or the skin need them.
SceneRun::Step SceneRun::readWhatTheEffectKept() {
    Scene &scene = *scene_;
    // The effect may have been made and then removed by an event, so a nonzero context alone is
    // not enough.
    const bool effectKept = effect_ != 0 && scene.findEffect(effect_) != nullptr;
    const bool reportGathering =
        effectKept && (options_.weights || !options_.reportPath.empty() || options_.faults.empty());
    const bool readRecords = reportGathering || (effectKept && skinning());
    std::string saveError;
    bool saveWritten = false;
    // Runs in the middle of the effect's save, so it keeps the error in saveError instead of
    // letting the exception pass through the scene's code. saveWritten also stays false if the
    // save never gets as far as calling it.
    auto writeSaved = [&] {
        try {
            io::writeSceneFile(scene, file_, options_.savePath);
            saveWritten = true;
        } catch (const io::FileError &e) {
            saveError = e.message();
        }
    };
    // Either way there is at most one save. With --fail rules and --save alone, the records are
    // not read and saveEffects does the writing; with --save and a report, the same save serves
    // both; with neither records nor --save wanted, the status stays a success.
    SaaStatus saved = statusSuccess;
    if (readRecords)
        saved = readEffectRecords(scene, effect_, records_,
                                  options_.savePath.empty() ? std::function<void()>() : writeSaved);
    else if (!options_.savePath.empty())
        saved = scene.saveEffects(writeSaved);
    if (reportGathering) gathering_ = gatheringOf(scene, effect_, records_);
    status_.flush();
    // A scene file that could not be written ends the run, whereas an effect that reports a failed
    // save only marks it as failed, so the report and the exports are still made.
    if (!options_.savePath.empty() && !saveWritten) {
        err_ << "error: cannot save " << options_.savePath << ": " << saveError << '\n';
        return kExitOutputFailed;
    }
    if (saved != statusSuccess) {
        err_ << "error: the effect failed to save its state (status " << describeStatus(saved) << ")\n";
        failed_ = true;
    }
    if (!options_.savePath.empty()) out_ << "saved " << options_.savePath << '\n';
    for (const std::string &problem : gathering_.problems) err_ << "warning: " << problem << '\n';
    return {};
}

SceneRun::Step SceneRun::writeReport() {
    if (options_.reportPath.empty()) return {};
    try {
        // In a scene without an effect gathering_ is still as it was constructed, and the report
        // is written from that.
        writeGatheringReport(gathering_, options_.reportPath);
    } catch (const io::FileError &e) {
        err_ << "error: " << e.message() << '\n';
        return kExitOutputFailed;
    }
    out_ << "wrote " << options_.reportPath << '\n';
    return {};
}

// The weights' colours, the OBJ files' line, the point caches, the glb and
// the skinned glb.
SceneRun::Step SceneRun::writeExports() {
    io::Recording &recording = *recording_;
    if (options_.weights)
        for (const io::Track &track : recording.tracks())
            if (track.role == io::TrackRole::Mesh && !track.frames.empty()) {
                // Colours are sized for the mesh as it was at its last recorded frame, three
                // floats per vertex. A mesh for which the gathering gives no colours is painted
                // grey throughout. This has to come before the glb is written, which takes its
                // data from the same recording.
                std::size_t count = track.topologies[track.frames.back().topology].vertexCount;
                std::vector<float> rgb = vertexColours(gathering_, track.model, count);
                if (rgb.empty()) rgb.assign(3 * count, kNotGatheredGrey);
                recording.setVertexColours(track.model, std::move(rgb));
            }
    // The files themselves were written frame by frame in evaluateFrames; only the line about them
    // is printed here, the first with its folder and the last by name.
    if (!objWritten_.empty()) {
        out_ << "wrote " << objWritten_.size() << " OBJ file" << (objWritten_.size() == 1 ? "" : "s") << ": "
             << objWritten_.front();
        if (objWritten_.size() > 1) out_ << " to " << fs::path(objWritten_.back()).filename().string();
        out_ << '\n';
    }
    if (options_.pc2 && !writePointCaches(recording, options_.outDir, stem_, out_, err_)) return kExitOutputFailed;
    if (writingFiles()) {
        const std::string path = (fs::path(options_.outDir) / (stem_ + ".glb")).string();
        try {
            io::writeGlb(recording, path);
        } catch (const io::FileError &e) {
            err_ << "error: " << e.message() << '\n';
            return kExitOutputFailed;
        }
        out_ << "wrote " << path << '\n';
    }
    if (skinning()) {
        std::vector<std::string> notes;
        // Needs the whole range to have been observed and the effect's records to have been read,
        // so it cannot move ahead of those steps. It works on the live scene, and the flush after
        // it prints what the effect said meanwhile.
        io::Skins skins = skinPlan_->make(*scene_, recording, records_, notes);
        status_.flush();
        for (const std::string &note : notes) out_ << "skin: " << note << '\n';
        const std::string path = (fs::path(options_.outDir) / (stem_ + "_skinned.glb")).string();
        try {
            // A file of its own beside the plain glb: the same recording, with the skins added.
            io::writeGlb(recording, path, skins);
        } catch (const io::FileError &e) {
            err_ << "error: " << e.message() << '\n';
            return kExitOutputFailed;
        }
        out_ << "wrote " << path << " (" << skins.size() << " skinned mesh" << (skins.size() == 1 ? "" : "es")
             << ")\n";
    }
    return {};
}

SceneRun::Step SceneRun::renderPictures() {
    const io::Recording &recording = *recording_;
    // Pictures are drawn from the recording, so a run that captured no frames has none to draw and
    // goes on without an error.
    if (!options_.render || recording.frames().empty()) return {};
    RenderOptions look;
    look.width = options_.renderSize.first;
    look.height = options_.renderSize.second;
    look.referenceCurve = referenceCurve_;
    std::string error;
    // The lambda gives each picture the same stem and frame number as its OBJ file. A missing
    // drawing context and a file that cannot be written get different exit codes.
    switch (renderFrames(recording, look, [&](int32_t frame) { return frameFile(frame, ".png"); }, error)) {
    case RenderResult::NoContext: err_ << "error: " << error << '\n'; return kExitInternalError;
    case RenderResult::WriteFailed: err_ << "error: " << error << '\n'; return kExitOutputFailed;
    case RenderResult::Written: break;
    }
    out_ << "wrote " << recording.frames().size() << " picture" << (recording.frames().size() == 1 ? "" : "s")
         << " of " << look.width << " x " << look.height << ": " << frameFile(recording.frames().front(), ".png");
    if (recording.frames().size() > 1)
        out_ << " to " << fs::path(frameFile(recording.frames().back(), ".png")).filename().string();
    out_ << '\n';
    return {};
}

// The summary lines, and the exit code: any error on the status bar fails
// the run, whenever it was shown (while the effect was created or restored,
// at a frame, or while it saved).
int SceneRun::summarize() {
    out_ << "summary: " << evaluated_ << " frame" << (evaluated_ == 1 ? "" : "s") << " (" << first_ << " to "
         << last_ << ")";
    out_ << std::fixed << std::setprecision(2);
    if (evaluated_ > 0) out_ << ", the first " << 1000.0 * firstSeconds_ << " ms";
    // The first evaluation is left out of the average: with 10 frames and 0.9 s spent on the last
    // nine, the line shows 100.00 ms per evaluation. The test for more than one frame also
    // prevents a division by zero.
    if (evaluated_ > 1) out_ << ", then " << 1000.0 * laterSeconds_ / double(evaluated_ - 1) << " ms per evaluation";
    if (evaluated_ > 0) out_ << ", " << totalSeconds_ << " s in all";
    out_ << '\n';
    if (file_.scene.effect) {
        std::string clamp = status_.lastClampMessage();
        if (!clamp.empty()) {
            out_ << "summary: " << clamp << '\n';
        } else if (EffectInstance *instance = scene_->findEffect(effect_)) {
            // Restored effects gathered before: their results tell what follows
            // the curve (each list starts with the effect's own placeholder).
            std::size_t models = instance->results[0].empty() ? 0 : instance->results[0].size() - 1;
            // A list of four entries counts as three objects; the test for an empty list keeps the
            // unsigned subtraction from wrapping around.
            std::size_t objects = instance->results[1].empty() ? 0 : instance->results[1].size() - 1;
            out_ << "summary: no clamping during this run; the effect deforms " << models << " model(s) and moves "
                 << objects << " object(s)\n";
        }
        if (gathering_.clamped)
            out_ << "summary: " << (gathering_.objects ? "objects" : "vertices")
                 << " gathered of those considered, per model: " << gatheringSummary(gathering_) << '\n';
    }
    failed_ = failed_ || status_.errorsShown() > 0;
    // The recording and the gathering are moved out, not copied, so this comes after their last
    // use. A run that a step ended early does not get here: its caller finds at most the refused
    // position in the result.
    if (options_.result) {
        options_.result->recording = std::move(*recording_);
        options_.result->status = Host::instance().statusLog();
        options_.result->gathering = std::move(gathering_);
    }
    if (failed_) out_ << "summary: the effect reported errors\n";
    return failed_ ? kExitRunFailed : kExitSuccess;
}

}  // namespace

// The order of the table is part of the logic, since each step relies on members filled by those
// before it. A step's result is tested for holding a code, not for its value, so even a returned
// code of 0 would end the run there, without the summary.
int runScene(const RunOptions &options, std::ostream &out, std::ostream &err) {
    SceneRun run(options, out, err);
    for (SceneRun::Step (SceneRun::*step)() :
         {&SceneRun::readScene, &SceneRun::buildScene, &SceneRun::createEffect, &SceneRun::makeOutputFolder,
          &SceneRun::evaluateFrames, &SceneRun::readWhatTheEffectKept, &SceneRun::writeReport,
          &SceneRun::writeExports, &SceneRun::renderPictures})
        if (SceneRun::Step code = (run.*step)()) return *code;
    return run.summarize();
}

}  // namespace saahost::cli
