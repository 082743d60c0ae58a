/*
 * Turns the JSON text of a scene into plain records, refusing bad input with the position of the
 * value at fault. parseSceneText rejects empty or deeply nested text before it parses, then hands
 * the JSON tree to a Reader, whose methods follow the shape of the document and carry a JSON
 * pointer along so that a refusal can be placed. Order matters in Reader::read: models come first
 * and are entered in modelIndex_, where the selection, animation, constraints, effect and events
 * look names up, and the effect comes before the events that depend on it. Parents are checked
 * last, because a child may stand before its parent. The first error throws SceneFileError;
 * unknown keys only add warnings, which leave with the file or, on failure, with the exception.
 */
#include "sceneReader.h"

#include "base64.h"
#include "ioHelpers.h"
#include "gltfMesh.h"
#include "objMesh.h"
#include "saaSdk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace saahost::io {

using Json = nlohmann::ordered_json;

// The pointer becomes a position only here, so the readers can pass pointers around and leave the
// search through the text to the moment when there is something to report.
Diagnostic SceneFile::diagnose(std::string_view pointer, std::string message, Diagnostic::Level level) const {
    return Diagnostic{level, path, text.locate(pointer), std::move(message)};
}

// Throws in every case; Reader::fail is declared [[noreturn]] on the strength of this, and the
// readers go on after a check as if it had held.
void SceneFile::fail(std::string_view pointer, std::string message) const {
    throw SceneFileError(diagnose(pointer, std::move(message)));
}

// Rewrites a JSON pointer the way a reader would say it: "/models/0/vertices/2" gives the tokens
// models, 0, vertices and 2, and comes out as "models[0].vertices[2]".
std::string displayPath(std::string_view pointer) {
    std::string out;
    std::size_t pos = 0;
    while (pos < pointer.size()) {
        std::size_t end = pointer.find('/', pos + 1);
        if (end == std::string_view::npos) end = pointer.size();
        std::string token(pointer.substr(pos + 1, end - pos - 1));
        // The test for an empty token is needed because all_of is true for an empty range, which
        // would print an empty key as "[]".
        bool index = !token.empty() &&
                     std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (index) out += "[" + token + "]";
        else out += (out.empty() ? "" : ".") + token;
        pos = end;
    }
    // The root's pointer is the empty string, so the loop never ran and there is no path to show.
    return out.empty() ? "the file" : out;
}

namespace {

// Deeper nesting than any scene needs; refused before parsing so that no
// input can exhaust the stack.
constexpr std::size_t kMaxNesting = 64;

// "1000000", "1e-06" or "2147483647", for messages about bounds.
std::string shortNumber(double d) {
    // The default of six digits would print 2147483647 as 2.14748e+09; ten digits are just enough
    // to show the whole int32 range as it is.
    std::ostringstream out;
    out << std::setprecision(10) << d;
    return out.str();
}

// The default branch takes the library's three number types (signed, unsigned and floating point),
// which a message need not tell apart.
std::string kindName(const Json &v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
    }
}

std::string joinQuoted(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names) out += (out.empty() ? "" : ", ") + inQuotes(n);
    return out;
}

// Appends a key as JSON pointers demand: '~' becomes "~0" and '/' becomes "~1". A key "a/b" under
// "/effect/values" gives "/effect/values/a~1b"; left as it is, it would read as two levels and
// lead to another value.
std::string child(const std::string &pointer, const std::string &key) {
    std::string escaped;
    for (char c : key) {
        if (c == '~') escaped += "~0";
        else if (c == '/') escaped += "~1";
        else escaped += c;
    }
    return pointer + "/" + escaped;
}
// An index consists of digits, so it needs no escaping.
std::string child(const std::string &pointer, std::size_t index) { return pointer + "/" + std::to_string(index); }

// The position in this table is the channel number stored in CurveDesc::channel. readAnimation
// computes the number from the position, so the order here must stay that of the record.
const char *const kChannelNames[] = {"scaling.x", "scaling.y", "scaling.z", "rotation.x", "rotation.y",
                                     "rotation.z", "translation.x", "translation.y", "translation.z"};

// Walks the JSON tree once and fills file_.scene. The read methods come in two layers: small ones
// that check and convert one value, and larger ones that each take one part of the document. A
// Reader serves for one file, since modelIndex_ and the scene are never reset.
class Reader {
public:
    explicit Reader(SceneFile &file) : file_(file) {}

    void read(const Json &root);

private:
    // --- values -----------------------------------------------------------
    [[noreturn]] void fail(const std::string &ptr, const std::string &message) const { file_.fail(ptr, message); }
    // For a value of the wrong kind, which the message names. A value of the right kind that
    // breaks some other rule goes to fail() with its own wording.
    [[noreturn]] void expected(const std::string &ptr, const Json &v, const std::string &what) const {
        fail(ptr, "expected " + what + " for " + displayPath(ptr) + ", found " + kindName(v));
    }

    // Checks that v is an object and warns about the keys not in `known`.
    void objectKeys(const Json &v, const std::string &ptr, const std::vector<std::string> &known) {
        // Stops here for anything but an object, so the callers may look keys up afterwards
        // without testing again.
        if (!v.is_object()) expected(ptr, v, "an object");
        for (const auto &item : v.items()) {
            const std::string &key = item.key();
            // Keys that begin with an underscore pass without a warning, which leaves room for
            // notes in a file; so does the empty key, which also must be ruled out before key[0]
            // is looked at.
            if (key.empty() || key[0] == '_') continue;
            if (std::find(known.begin(), known.end(), key) != known.end()) continue;
            std::string best;
            // Starting at 3 lets only a distance of 0 to 2 count as a likely slip. A key further
            // away from every known one leaves `best` empty, and the message lists the known keys
            // instead. The strict comparison keeps the first of several equally near keys.
            std::size_t bestDistance = 3;
            for (const auto &k : known) {
                std::size_t d = editDistance(key, k);
                if (d < bestDistance) bestDistance = d, best = k;
            }
            std::string message = "unknown key " + inQuotes(key) + " in " + displayPath(ptr);
            message += best.empty() ? " (known keys: " + joinQuoted(known) + ")" : " (did you mean " + inQuotes(best) + "?)";
            // The position is looked up for the key, not for its value, because the key is what is
            // misspelt. Reading goes on after the warning.
            file_.warnings.push_back(Diagnostic{Diagnostic::Level::Warning, file_.path,
                                                file_.text.locateKey(child(ptr, key)), message});
        }
    }
    // Null means that the key is absent. A key that is present with the JSON value null gives a
    // pointer to that value, so callers for which null has a meaning, such as "parent", must test
    // is_null() themselves. The pointer leads into the tree and lives as long as it does.
    const Json *find(const Json &obj, const char *key) const {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    // Only presence is checked; a null value passes here and is refused by whatever converts it.
    // The missing key has no position of its own, so the message is placed at the object that
    // should hold it.
    const Json &require(const Json &obj, const std::string &ptr, const char *key) const {
        const Json *v = find(obj, key);
        if (!v) fail(ptr, "missing " + inQuotes(key) + " in " + displayPath(ptr));
        return *v;
    }

    // Booleans are not numbers to the JSON library, so true is refused here rather than read as 1.
    double finiteNumber(const Json &v, const std::string &ptr) const {
        if (!v.is_number()) expected(ptr, v, "a number");
        double d = v.get<double>();
        if (!std::isfinite(d)) fail(ptr, "expected a finite number for " + displayPath(ptr));
        return d;
    }
    // A number from low to high (by default, the bound every measure keeps to).
    double number(const Json &v, const std::string &ptr, double low = -kMaxMagnitude,
                  double high = kMaxMagnitude) const {
        // Both bounds are allowed values. The number found is printed from the JSON value, which
        // keeps it independent of the rounding in shortNumber.
        double d = finiteNumber(v, ptr);
        if (d < low || d > high)
            fail(ptr, "expected a number from " + shortNumber(low) + " to " + shortNumber(high) + " for " +
                          displayPath(ptr) + ", found " + v.dump());
        return d;
    }
    // The frame of a key: any frame a run can reach, whole or not.
    double frameNumber(const Json &v, const std::string &ptr) const {
        // 12.5 is accepted, since keys may lie between frames; 3000000000 is refused, as it lies
        // beyond an int32 frame counter.
        return number(v, ptr, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    }
    // Goes through double, so 24, 24.0 and 2.4e1 are the same whole number while 24.5 is refused.
    // A double holds every int32 exactly, so nothing is lost on the way. Callers must keep low and
    // high within int32, because the result is cast to it.
    int32_t integer(const Json &v, const std::string &ptr, int64_t low = std::numeric_limits<int32_t>::min(),
                    int64_t high = std::numeric_limits<int32_t>::max()) const {
        double d = finiteNumber(v, ptr);
        if (d != std::floor(d)) expected(ptr, v, "a whole number");
        if (d < double(low) || d > double(high))
            fail(ptr, "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                          " for " + displayPath(ptr) + ", found " + v.dump());
        // The cast has to follow the range check: converting a double that does not fit in the
        // target type is undefined behaviour.
        return static_cast<int32_t>(d);
    }
    // Takes true and false, and the integers 0 and 1 as well. 1.0 is refused, because the library
    // stores it as a floating-point number, and so are 2 and "true".
    bool boolean(const Json &v, const std::string &ptr) const {
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number_integer() || v.is_number_unsigned()) {
            auto i = v.get<int64_t>();
            if (i == 0 || i == 1) return i == 1;
        }
        expected(ptr, v, "true or false");
    }
    // An empty string is refused unless the caller allows it, since the records use an empty
    // string for "not given" (a root's parent, an absent icon), and the two could not be told
    // apart later.
    std::string string(const Json &v, const std::string &ptr, bool allowEmpty = false) const {
        if (!v.is_string()) expected(ptr, v, "a string");
        std::string s = v.get<std::string>();
        if (s.empty() && !allowEmpty) fail(ptr, "expected a non-empty string for " + displayPath(ptr));
        // JSON can write a NUL as an escape, and std::string keeps it, but code that takes the
        // text as a C string would end there and see a shorter name.
        if (s.find('\0') != std::string::npos) fail(ptr, "a name cannot hold a NUL character");
        return s;
    }
    // A name that the host can store: names hold at most 259 bytes.
    std::string name(const Json &v, const std::string &ptr) const {
        std::string s = string(v, ptr);
        // The limit counts the terminating zero, hence >= and the "- 1" in the message. It counts
        // bytes, not characters: a name with accented letters in UTF-8 reaches it sooner.
        if (s.size() >= SAA_NAME_LENGTH)
            fail(ptr, "the name " + displayPath(ptr) + " is longer than " + std::to_string(SAA_NAME_LENGTH - 1) +
                          " bytes");
        return s;
    }
    const Json &array(const Json &v, const std::string &ptr, const std::string &what) const {
        if (!v.is_array()) expected(ptr, v, what);
        return v;
    }
    // Demands exactly `count` entries, each within the common magnitude bound and each reported
    // under its own index.
    std::vector<double> numbers(const Json &v, const std::string &ptr, std::size_t count) const {
        std::string what = std::to_string(count) + " numbers";
        // Two refusals for two mistakes: an array of the wrong length is answered with its length,
        // anything else with its kind.
        if (!v.is_array() || v.size() != count) {
            if (v.is_array())
                fail(ptr, "expected " + what + " for " + displayPath(ptr) + ", found " + std::to_string(v.size()));
            expected(ptr, v, "an array of " + what);
        }
        std::vector<double> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(number(v[i], child(ptr, i)));
        return out;
    }
    geom::Vec3 vec3(const Json &v, const std::string &ptr) const {
        auto n = numbers(v, ptr, 3);
        return {n[0], n[1], n[2]};
    }
    // [x, y, z] or, where weights are allowed, [x, y, z, w] with w > 0.
    geom::Point4 point(const Json &v, const std::string &ptr, bool weighted) const {
        if (weighted && v.is_array() && v.size() == 4) {
            auto n = numbers(v, ptr, 4);
            // Zero and negative weights get the plain wording first; the next check then catches a
            // weight that is positive but still below kMinWeight. The upper bound has already been
            // checked by numbers().
            if (n[3] <= 0) fail(child(ptr, 3), "expected a weight above 0 for " + displayPath(child(ptr, 3)));
            number(v[3], child(ptr, 3), kMinWeight, kMaxMagnitude);
            return {n[0], n[1], n[2], n[3]};
        }
        // Where a weight is optional, the message has to show both forms; numbers() alone would
        // ask for three numbers only.
        if (weighted && !(v.is_array() && v.size() == 3))
            fail(ptr, "expected [x, y, z] or [x, y, z, weight] for " + displayPath(ptr));
        auto n = numbers(v, ptr, 3);
        // A point without a weight gets weight 1, so weighted and plain points can be mixed in one
        // list.
        return {n[0], n[1], n[2], 1.0};
    }
    // A point that point() takes as it is, without the pointer that only a
    // refusal needs (a large mesh has millions of them); false for any other.
    static bool plainPoint(const Json &v, bool weighted, geom::Point4 &out) {
        // Must accept nothing that point() would refuse, because points() uses the result without
        // a further check. Refusing too much is harmless: the point is then read the slow way.
        if (!v.is_array() || !(v.size() == 3 || (weighted && v.size() == 4))) return false;
        double c[4] = {0, 0, 0, 1};
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (!v[k].is_number()) return false;
            c[k] = v[k].get<double>();
            // Written as a negated <= so that a NaN, for which every comparison is false, is
            // turned away too.
            if (!(std::fabs(c[k]) <= kMaxMagnitude)) return false;  // also not finite
        }
        // Without a fourth number c[3] is still 1, so the one test serves for both forms.
        if (!(c[3] >= kMinWeight)) return false;
        out = {c[0], c[1], c[2], c[3]};
        return true;
    }
    // An empty array gives an empty list; callers that need at least one point test for that
    // themselves.
    std::vector<geom::Point4> points(const Json &v, const std::string &ptr, bool weighted) const {
        array(v, ptr, "an array of points");
        std::vector<geom::Point4> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            geom::Point4 p;
            // child() builds a string, and is evaluated only when plainPoint() says no. point()
            // then either throws with the exact place or returns the value.
            out.push_back(plainPoint(v[i], weighted, p) ? p : point(v[i], child(ptr, i), weighted));
        }
        return out;
    }
    // An index that indices() takes as it is; false for any other.
    static bool plainIndex(const Json &v, int32_t count, int32_t &out) {
        // Follows the same rule as indices(): a whole number from 0 to count - 1. With a count of
        // 0 nothing passes, and NaN fails the first comparison.
        if (!v.is_number()) return false;
        const double d = v.get<double>();
        if (!(d >= 0 && d < count && d == std::floor(d))) return false;
        out = static_cast<int32_t>(d);
        return true;
    }
    // Checks only that the knots are numbers within bounds. Their count and order depend on the
    // degree and on whether the shape is closed, so the curve and surface readers test those.
    std::vector<double> knots(const Json &v, const std::string &ptr) const {
        array(v, ptr, "an array of knots");
        std::vector<double> out;
        for (std::size_t i = 0; i < v.size(); ++i) out.push_back(number(v[i], child(ptr, i)));
        return out;
    }
    // Order and repeated indices are kept as given; only the range is checked. `count` must be the
    // final vertex count, so the geometry has to be read before any list that points into it.
    std::vector<int32_t> indices(const Json &v, const std::string &ptr, int32_t count, const char *what) const {
        array(v, ptr, std::string("an array of ") + what + " indices");
        std::vector<int32_t> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The pointer string is left out for good indices, as in points(); the code after this
            // block is for finding the words of a refusal.
            int32_t plain = 0;
            if (plainIndex(v[i], count, plain)) {
                out.push_back(plain);
                continue;
            }
            std::string p = child(ptr, i);
            if (!v[i].is_number()) expected(p, v[i], std::string("a ") + what + " index");
            double d = v[i].get<double>();
            if (d != std::floor(d) || d < 0 || d >= count)
                fail(p, std::string("expected a ") + what + " index from 0 to " + std::to_string(count - 1) + " for " +
                            displayPath(p) + ", found " + v[i].dump());
            out.push_back(static_cast<int32_t>(d));
        }
        return out;
    }
    // The comparison is exact, including case. A value that is no string gets the same message as
    // an unknown word, with the accepted words in the order of the table, so that order is what
    // the user sees.
    template <typename E>
    E choice(const Json &v, const std::string &ptr, const std::vector<std::pair<std::string, E>> &choices) const {
        std::vector<std::string> names;
        for (const auto &c : choices) names.push_back(c.first);
        if (v.is_string())
            for (const auto &c : choices)
                if (c.first == v.get<std::string>()) return c.second;
        fail(ptr, "expected one of " + joinQuoted(names) + " for " + displayPath(ptr) + ", found " + v.dump());
    }
    Interpolation interpolation(const Json &v, const std::string &ptr) const {
        return choice<Interpolation>(v, ptr, {{"constant", Interpolation::Constant},
                                                {"linear", Interpolation::Linear},
                                                {"spline", Interpolation::Spline}});
    }
    // Relative paths count from the scene file's folder, so a scene can be read from any working
    // directory. With the scene in "/data/scenes", "../meshes/./a.obj" becomes
    // "/data/meshes/a.obj". The path is tidied as text alone, without touching the disk, so the
    // target need not exist yet. When the scene's own path has no folder, the result stays
    // relative to the working directory.
    std::string resolvePath(const std::string &relative) const {
        std::filesystem::path p(relative);
        if (p.is_absolute() || file_.directory.empty()) return p.lexically_normal().string();
        return (std::filesystem::path(file_.directory) / p).lexically_normal().string();
    }

    // --- parts of the file -------------------------------------------------
    void readModel(const Json &v, const std::string &ptr);
    void readMesh(const Json &v, const std::string &ptr, ModelDesc &m);
    void readSpline(const Json &v, const std::string &ptr, ModelDesc &m);
    void readNurbsCurve(const Json &v, const std::string &ptr, ModelDesc &m);
    void readNurbsSurface(const Json &v, const std::string &ptr, ModelDesc &m);
    void readUserData(const Json &v, const std::string &ptr, ModelDesc &m);
    void readAnimation(const Json &v, const std::string &ptr);
    std::vector<CustomValueDesc> readValues(const Json &v, const std::string &ptr);
    std::vector<KeyDesc> readKeys(const Json &v, const std::string &ptr, int width,
                                  std::vector<std::vector<KeyDesc>> *perComponent) const;
    void readEffect(const Json &v, const std::string &ptr);
    void readEvent(const Json &v, const std::string &ptr);
    void readConstraint(const Json &v, const std::string &ptr);
    // Knows only the models read so far, so it may be called for other parts of the file only once
    // the models are done. The near-miss suggestion uses the same limit as objectKeys(); among
    // equally near names the first in sorted order wins.
    void checkModelName(const std::string &name, const std::string &ptr, const char *role) const {
        if (modelIndex_.count(name)) return;
        std::string best;
        std::size_t bestDistance = 3;
        for (const auto &known : modelIndex_) {
            std::size_t d = editDistance(name, known.first);
            if (d < bestDistance) bestDistance = d, best = known.first;
        }
        fail(ptr, std::string("no model named ") + inQuotes(name) + " for " + role +
                      (best.empty() ? "" : " (did you mean " + inQuotes(best) + "?)"));
    }
    void checkReferences();

    // The caller's file, filled in place. It must outlive the reader, and on an error it still
    // holds the warnings gathered up to then.
    SceneFile &file_;
    SceneDesc &scene() { return file_.scene; }
    // Position of each model in scene().models. Positions are kept rather than pointers, because
    // the vector moves its elements when it grows. Use operator[] only after checkModelName(): for
    // an unknown name it would add an entry with position 0.
    std::map<std::string, std::size_t> modelIndex_;
    std::vector<std::string> parentPointers_;
};

void Reader::read(const Json &root) {
    objectKeys(root, "", {"format", "version", "frames", "fps", "currentFrame", "models", "selection", "animation",
                          "constraints", "effect", "events"});
    // Format and version are checked before the contents, so a file of another kind is refused as
    // such and not for some detail that its own format may well allow.
    const Json &format = require(root, "", "format");
    if (!format.is_string() || format.get<std::string>() != kSceneFormat)
        fail("/format", std::string("expected \"") + kSceneFormat + "\" for format, found " + format.dump());
    // The wide range lets any plausible version number through to the comparison below, whose
    // message tells both versions; a tight range would answer with bounds instead.
    int version = integer(require(root, "", "version"), "/version", 0, 1000000);
    if (version != kSceneVersion)
        fail("/version", "this program reads version " + std::to_string(kSceneVersion) +
                             " of the scene format, the file has version " + std::to_string(version));

    // Without "frames" the record keeps its defaults, a single frame 1. First and last may be
    // equal.
    if (const Json *frames = find(root, "frames")) {
        if (!frames->is_array() || frames->size() != 2) expected("/frames", *frames, "[first, last]");
        scene().firstFrame = integer((*frames)[0], "/frames/0");
        scene().lastFrame = integer((*frames)[1], "/frames/1");
        if (scene().lastFrame < scene().firstFrame)
            fail("/frames", "the last frame " + std::to_string(scene().lastFrame) + " comes before the first " +
                                std::to_string(scene().firstFrame));
    }
    if (const Json *fps = find(root, "fps")) {
        // Three steps for three messages: not a number or far too large, then zero or negative,
        // then positive but below the smallest rate accepted.
        scene().framesPerSecond = number(*fps, "/fps");
        if (scene().framesPerSecond <= 0) fail("/fps", "expected frames per second above 0");
        number(*fps, "/fps", kMinFramesPerSecond, kMaxMagnitude);
    }
    // Not compared with the frame range; the optional stays empty when the file does not say.
    if (const Json *current = find(root, "currentFrame")) scene().currentFrame = integer(*current, "/currentFrame");

    // Comes before the parts below because they refer to models by name, and animation also needs
    // to know their kinds and vertex counts.
    if (const Json *models = find(root, "models")) {
        array(*models, "/models", "an array of models");
        for (std::size_t i = 0; i < models->size(); ++i) readModel((*models)[i], child("/models", i));
    }
    if (const Json *selection = find(root, "selection")) {
        array(*selection, "/selection", "an array of model names");
        scene().selectionPointer = "/selection";
        for (std::size_t i = 0; i < selection->size(); ++i) {
            std::string p = child("/selection", i);
            std::string n = name((*selection)[i], p);
            // A name that stands twice in the selection is passed on twice; only its existence is
            // checked here.
            checkModelName(n, p, "the selection");
            scene().selection.push_back(n);
        }
    }
    if (const Json *animation = find(root, "animation")) {
        array(*animation, "/animation", "an array of animated values");
        for (std::size_t i = 0; i < animation->size(); ++i) readAnimation((*animation)[i], child("/animation", i));
    }
    if (const Json *constraints = find(root, "constraints")) {
        array(*constraints, "/constraints", "an array of constraints");
        for (std::size_t i = 0; i < constraints->size(); ++i)
            readConstraint((*constraints)[i], child("/constraints", i));
    }
    // Has to come before the events, since a "set" event is refused unless scene().effect is
    // filled.
    if (const Json *effect = find(root, "effect")) readEffect(*effect, "/effect");
    if (const Json *events = find(root, "events")) {
        array(*events, "/events", "an array of events");
        for (std::size_t i = 0; i < events->size(); ++i) readEvent((*events)[i], child("/events", i));
        // A stable sort, because events of one frame act in file order: frames 10, 5, 10 become 5,
        // then the first 10, then the second. With std::sort the two at frame 10 could change
        // places, and a deletion might run before the change that should precede it.
        std::stable_sort(scene().events.begin(), scene().events.end(),
                         [](const EventDesc &a, const EventDesc &b) { return a.frame < b.frame; });
    }
    checkReferences();
}

void Reader::readModel(const Json &v, const std::string &ptr) {
    // The list of known keys depends on the type, so objectKeys() can run only further down.
    // Without this test a value that is no object would be reported as one that lacks a name.
    if (!v.is_object()) expected(ptr, v, "an object");
    ModelDesc m;
    m.pointer = ptr;
    m.name = name(require(v, ptr, "name"), child(ptr, "name"));
    // Names are the only link between the parts of the file, so a second model of the same name
    // would make every reference to it ambiguous.
    if (modelIndex_.count(m.name)) fail(child(ptr, "name"), "a second model named " + inQuotes(m.name));
    m.kind = choice<ModelKind>(require(v, ptr, "type"), child(ptr, "type"),
                               {{"null", ModelKind::Null},
                                {"mesh", ModelKind::Mesh},
                                {"spline", ModelKind::Spline},
                                {"nurbs-curve", ModelKind::NurbsCurve},
                                {"nurbs-surface", ModelKind::NurbsSurface}});
    // The keys accepted are the common ones plus those of the model's own type, so a key that
    // belongs to another type, such as "knots" on a mesh, draws a warning.
    std::vector<std::string> known = {"name", "type", "parent", "scaling", "rotation", "translation",
                                      "visible", "selectable", "userData"};
    switch (m.kind) {
    case ModelKind::Null: break;
    case ModelKind::Mesh: known.insert(known.end(), {"vertices", "polygons", "obj", "gltf", "mesh"}); break;
    case ModelKind::Spline: known.insert(known.end(), {"splineType", "closed", "vertices", "handles", "step"}); break;
    case ModelKind::NurbsCurve: known.insert(known.end(), {"degree", "closed", "vertices", "knots", "step"}); break;
    case ModelKind::NurbsSurface:
        known.insert(known.end(), {"degree", "closed", "count", "vertices", "knotsU", "knotsV", "step"});
        break;
    }
    if (m.kind != ModelKind::Null) known.insert(known.end(), {"tagged", "clusters", "currentCluster"});
    objectKeys(v, ptr, known);

    // Null and a missing key both mean a root. Whether the parent exists is left to
    // checkReferences(), because it may come later in the file.
    if (const Json *parent = find(v, "parent"); parent && !parent->is_null())
        m.parent = name(*parent, child(ptr, "parent"));
    if (const Json *s = find(v, "scaling")) m.scaling = vec3(*s, child(ptr, "scaling"));
    if (const Json *r = find(v, "rotation")) m.rotation = vec3(*r, child(ptr, "rotation"));
    if (const Json *t = find(v, "translation")) m.translation = vec3(*t, child(ptr, "translation"));
    if (const Json *vis = find(v, "visible")) m.visible = boolean(*vis, child(ptr, "visible"));
    if (const Json *sel = find(v, "selectable")) m.selectable = boolean(*sel, child(ptr, "selectable"));

    switch (m.kind) {
    case ModelKind::Null: break;
    case ModelKind::Mesh: readMesh(v, ptr, m); break;
    case ModelKind::Spline: readSpline(v, ptr, m); break;
    case ModelKind::NurbsCurve: readNurbsCurve(v, ptr, m); break;
    case ModelKind::NurbsSurface: readNurbsSurface(v, ptr, m); break;
    }

    // Taken after the geometry was read, since for an OBJ or glTF mesh the count is known only
    // then. It bounds the tagged vertices and the clusters that follow; a null keeps 0.
    int32_t count = 0;
    switch (m.kind) {
    case ModelKind::Mesh: count = int32_t(m.mesh.vertices.size()); break;
    case ModelKind::Spline: count = int32_t(m.spline.vertices.size()); break;
    case ModelKind::NurbsCurve: count = int32_t(m.nurbsCurve.vertices.size()); break;
    case ModelKind::NurbsSurface: count = int32_t(m.nurbsSurface.points.size()); break;
    case ModelKind::Null: break;
    }
    if (const Json *tagged = find(v, "tagged")) m.tagged = indices(*tagged, child(ptr, "tagged"), count, "vertex");
    if (const Json *clusters = find(v, "clusters")) {
        std::string cp = child(ptr, "clusters");
        array(*clusters, cp, "an array of clusters");
        for (std::size_t i = 0; i < clusters->size(); ++i) {
            std::string p = child(cp, i);
            const Json &c = (*clusters)[i];
            objectKeys(c, p, {"name", "vertices"});
            ClusterDesc cluster;
            cluster.pointer = p;
            cluster.name = name(require(c, p, "name"), child(p, "name"));
            // Cluster names need to be unique only within their model, as they are looked up
            // nowhere else; two models may each have a cluster of the same name.
            for (const auto &other : m.clusters)
                if (other.name == cluster.name)
                    fail(child(p, "name"), "a second cluster named " + inQuotes(cluster.name) + " in model " +
                                               inQuotes(m.name));
            cluster.vertices = indices(require(c, p, "vertices"), child(p, "vertices"), count, "vertex");
            m.clusters.push_back(std::move(cluster));
        }
    }
    if (const Json *current = find(v, "currentCluster"); current && !current->is_null()) {
        std::string p = child(ptr, "currentCluster");
        m.currentCluster = name(*current, p);
        // Relies on the clusters having been read above, whatever the order of the keys in the
        // file.
        bool found = std::any_of(m.clusters.begin(), m.clusters.end(),
                                 [&](const ClusterDesc &c) { return c.name == m.currentCluster; });
        if (!found) fail(p, "model " + inQuotes(m.name) + " has no cluster named " + inQuotes(m.currentCluster));
    }
    if (const Json *userData = find(v, "userData")) readUserData(*userData, child(ptr, "userData"), m);

    // Entered before the push, when the size is still the index that the new model will get, and
    // before m is moved from and loses its name. A model that fails to read is therefore never
    // entered.
    modelIndex_[m.name] = scene().models.size();
    scene().models.push_back(std::move(m));
}

// A mesh has one source out of three: a glTF file, an OBJ file, or inline vertices and polygons.
// Two sources at once are refused rather than ranked, so that no part of the file is silently
// passed over.
void Reader::readMesh(const Json &v, const std::string &ptr, ModelDesc &m) {
    const Json *gltf = find(v, "gltf");
    const Json *meshName = find(v, "mesh");
    if (meshName && !gltf) fail(child(ptr, "mesh"), "\"mesh\" names a mesh of the glTF file that \"gltf\" gives, and there is none");
    if (gltf) {
        std::string p = child(ptr, "gltf");
        if (find(v, "obj") || find(v, "vertices") || find(v, "polygons"))
            fail(p, "a mesh takes its vertices and polygons inline, from \"obj\" or from \"gltf\": only one of them");
        std::string path = resolvePath(string(*gltf, p));
        std::string name = meshName ? string(*meshName, child(ptr, "mesh")) : std::string();
        try {
            readGltfMesh(path, name, m.mesh);
        } catch (const UnknownGltfMesh &e) {
            // An unknown mesh is blamed on "mesh" when the file names one, since that is the value
            // to change, and otherwise on "gltf".
            fail(meshName ? child(ptr, "mesh") : p, "in the glTF file " + inQuotes(path) + ": " + e.message());
        } catch (const FileError &e) {
            fail(p, "cannot read a mesh from the glTF file " + inQuotes(path) + ": " + e.message());
        }
        return;
    }
    const Json *obj = find(v, "obj");
    if (obj) {
        std::string p = child(ptr, "obj");
        if (find(v, "vertices") || find(v, "polygons"))
            fail(p, "a mesh takes its vertices and polygons either inline or from \"obj\", not both");
        std::string path = resolvePath(string(*obj, p));
        try {
            readObjMesh(path, m.mesh);
        } catch (const FileError &e) {
            const TextPosition where = e.diagnostic.position;
            if (where.line == 0) fail(p, "cannot read the OBJ file " + inQuotes(path) + ": " + e.message());
            throw SceneFileError(
                {Diagnostic::Level::Error, path, where, e.message() + " (in the OBJ file of " + displayPath(ptr) + ")"});
        }
        // Set for OBJ meshes alone; meshes from glTF and inline ones leave it empty.
        m.mesh.objPath = path;
        return;
    }
    std::string vp = child(ptr, "vertices");
    m.mesh.vertices = points(require(v, ptr, "vertices"), vp, false);
    int32_t count = int32_t(m.mesh.vertices.size());
    const Json *polygons = find(v, "polygons");
    // Polygons are optional inline: vertices alone are accepted as a mesh.
    if (!polygons) return;
    std::string pp = child(ptr, "polygons");
    array(*polygons, pp, "an array of polygons");
    for (std::size_t i = 0; i < polygons->size(); ++i) {
        const Json &given = (*polygons)[i];
        // A whole polygon is taken as it is; any other is taken back and
        // read again below for its refusal.
        const std::size_t taken = m.mesh.polygonVertices.size();
        // A list shorter than three is not plain either, so it reaches the refusal further down
        // without having added any vertices.
        bool plain = given.is_array() && given.size() >= 3;
        for (std::size_t k = 0; plain && k < given.size(); ++k) {
            int32_t index = 0;
            plain = plainIndex(given[k], count, index);
            if (plain) m.mesh.polygonVertices.push_back(index);
        }
        if (plain) {
            // Polygons lie end to end in one flat list, with their lengths beside it: [0,1,2] and
            // [2,3,0,1] give the vertices 0 1 2 2 3 0 1 and the sizes 3 4. The two lists must grow
            // together, or every later polygon would begin at the wrong place.
            m.mesh.polygonSizes.push_back(int32_t(given.size()));
            continue;
        }
        // Drops what the quick pass had already added. For [4,5,99] in a mesh of ten vertices, 4
        // and 5 were appended before 99 failed, and would otherwise stay in the list without a
        // size.
        m.mesh.polygonVertices.resize(taken);
        std::string p = child(pp, i);
        auto polygon = indices(given, p, count, "vertex");
        if (polygon.size() < 3)
            fail(p, "a polygon needs at least 3 vertices, " + displayPath(p) + " has " + std::to_string(polygon.size()));
        m.mesh.polygonSizes.push_back(int32_t(polygon.size()));
        m.mesh.polygonVertices.insert(m.mesh.polygonVertices.end(), polygon.begin(), polygon.end());
    }
}

// Handles are given for Bezier splines only, either by the file or worked out here. A Bezier
// spline leaves this method with two handles for each vertex, the incoming one first.
void Reader::readSpline(const Json &v, const std::string &ptr, ModelDesc &m) {
    geom::SplineCurve &s = m.spline;
    s.type = choice<geom::SplineType>(require(v, ptr, "splineType"), child(ptr, "splineType"),
                                      {{"linear", geom::SplineType::Linear},
                                       {"bezier", geom::SplineType::Bezier},
                                       {"bspline", geom::SplineType::BSpline},
                                       {"cardinal", geom::SplineType::Cardinal}});
    if (const Json *c = find(v, "closed")) s.closed = boolean(*c, child(ptr, "closed"));
    s.vertices = points(require(v, ptr, "vertices"), child(ptr, "vertices"), false);
    if (s.vertices.empty()) fail(child(ptr, "vertices"), "a spline needs at least one vertex");
    if (const Json *st = find(v, "step")) s.step = integer(*st, child(ptr, "step"), 1, 1000);
    const Json *handles = find(v, "handles");
    if (handles && s.type != geom::SplineType::Bezier)
        fail(child(ptr, "handles"), "only Bezier splines have handles");
    if (s.type != geom::SplineType::Bezier) return;
    std::size_t n = s.vertices.size();
    if (handles) {
        std::string hp = child(ptr, "handles");
        s.handles = points(*handles, hp, false);
        // The file may leave the handles out altogether, but not in part, since handle 2i and 2i +
        // 1 belong to vertex i by position alone.
        if (s.handles.size() != 2 * n)
            fail(hp, "a Bezier spline with " + std::to_string(n) + " vertices needs " + std::to_string(2 * n) +
                         " handles (in, out for each vertex), found " + std::to_string(s.handles.size()));
        return;
    }
    // Without handles, each vertex gets smooth ones along the line between its
    // neighbours, a third of the way to each (the ends along their one span).
    for (std::size_t i = 0; i < n; ++i) {
        // At the end of an open spline a vertex counts as its own neighbour, which is how the line
        // for k recognises an end. A closed spline wraps around: with three vertices, vertex 0 has
        // the neighbours 2 and 1.
        std::size_t prev = i > 0 ? i - 1 : (s.closed ? n - 1 : 0);
        std::size_t next = i + 1 < n ? i + 1 : (s.closed ? 0 : n - 1);
        const geom::Point4 &a = s.vertices[prev], &b = s.vertices[next], &p = s.vertices[i];
        // Between two real neighbours the line covers two spans, so a sixth of it is a third of
        // their mean. Open with x at 0, 3 and 9: the first vertex moves by 3/3 = 1 (handles -1 and
        // 1), the middle one by 9/6 = 1.5 (1.5 and 4.5), the last by 6/3 = 2 (7 and 11). A lone
        // vertex has no line, so both handles fall on it.
        double k = (prev == i || next == i) ? 1.0 / 3.0 : 1.0 / 6.0;
        geom::Point4 d{(b.x - a.x) * k, (b.y - a.y) * k, (b.z - a.z) * k, 0};
        s.handles.push_back({p.x - d.x, p.y - d.y, p.z - d.z, 1});
        s.handles.push_back({p.x + d.x, p.y + d.y, p.z + d.z, 1});
    }
}

// Knots come from the file or are generated to suit the vertex count. Either way the curve must
// pass geom::isValid() before it is kept, so the builder can count on a curve that fits together.
void Reader::readNurbsCurve(const Json &v, const std::string &ptr, ModelDesc &m) {
    geom::NurbsCurve &c = m.nurbsCurve;
    if (const Json *d = find(v, "degree")) c.degree = integer(*d, child(ptr, "degree"), 1, 31);
    if (const Json *cl = find(v, "closed")) c.closed = boolean(*cl, child(ptr, "closed"));
    c.vertices = points(require(v, ptr, "vertices"), child(ptr, "vertices"), true);
    if (c.vertices.empty()) fail(child(ptr, "vertices"), "a NURBS curve needs at least one vertex");
    if (const Json *st = find(v, "step")) c.step = integer(*st, child(ptr, "step"), 1, 1000);
    int n = int(c.vertices.size());
    if (const Json *k = find(v, "knots")) {
        std::string kp = child(ptr, "knots");
        c.knots = knots(*k, kp);
        // Tested before the number of knots, because with too few vertices that message would send
        // the user to the wrong value.
        if (!c.closed && n < c.degree + 1)
            fail(child(ptr, "vertices"), "an open NURBS curve of degree " + std::to_string(c.degree) +
                                             " needs at least " + std::to_string(c.degree + 1) + " vertices, found " +
                                             std::to_string(n));
        // An open curve of degree 3 with 4 vertices needs 4 + 3 - 1 = 6 knots; a closed one needs
        // 4 + 1 = 5, whatever its degree.
        std::size_t wanted = c.closed ? std::size_t(n) + 1 : std::size_t(n + c.degree - 1);
        if (c.knots.size() != wanted)
            fail(kp, std::string(c.closed ? "a closed" : "an open") + " NURBS curve of degree " +
                         std::to_string(c.degree) + " with " + std::to_string(n) + " vertices needs " +
                         std::to_string(wanted) + " knots, found " + std::to_string(c.knots.size()));
        // The count is right by now, so what remains to be refused lies in the values of the
        // knots.
        if (!geom::isValid(c))
            fail(kp, "the knots must not decrease and must span a domain of non-zero length");
    } else {
        c.knots = c.closed ? geom::periodicKnots(n) : geom::clampedKnots(c.degree, n);
        // The knots were generated here, so a refusal cannot be about them; the message turns to
        // the number of vertices instead.
        if (!geom::isValid(c))
            fail(child(ptr, "vertices"), "an open NURBS curve of degree " + std::to_string(c.degree) +
                                             " needs at least " + std::to_string(c.degree + 1) + " vertices, found " +
                                             std::to_string(n));
    }
}

void Reader::readNurbsSurface(const Json &v, const std::string &ptr, ModelDesc &m) {
    geom::NurbsSurface &s = m.nurbsSurface;
    // Reads a [u, v] setting and converts each half under its own pointer, so a wrong second
    // degree is reported as degree[1]. The key is required; for optional settings the caller tests
    // for it first and otherwise keeps the defaults.
    auto pair = [&](const char *key, auto convert) {
        std::string p = child(ptr, key);
        const Json &value = require(v, ptr, key);
        if (!value.is_array() || value.size() != 2) expected(p, value, "[u, v]");
        return std::make_pair(convert(value[0], child(p, 0)), convert(value[1], child(p, 1)));
    };
    auto degree = [&](const Json &j, const std::string &p) { return integer(j, p, 1, 31); };
    // At most 1048576 in each direction, which keeps the product below far within a 64-bit size.
    auto count = [&](const Json &j, const std::string &p) { return integer(j, p, 1, 1 << 20); };
    auto flag = [&](const Json &j, const std::string &p) { return boolean(j, p); };
    auto step = [&](const Json &j, const std::string &p) { return integer(j, p, 1, 1000); };
    std::tie(s.degreeU, s.degreeV) = pair("degree", degree);
    if (find(v, "closed")) std::tie(s.closedU, s.closedV) = pair("closed", flag);
    std::tie(s.countU, s.countV) = pair("count", count);
    if (find(v, "step")) std::tie(s.stepU, s.stepV) = pair("step", step);
    std::string vp = child(ptr, "vertices");
    s.points = points(require(v, ptr, "vertices"), vp, true);
    // Multiplied as std::size_t, because two counts at their limit make 2^40, which would overflow
    // an int32.
    if (s.points.size() != std::size_t(s.countU) * std::size_t(s.countV))
        fail(vp, "a surface of " + std::to_string(s.countU) + " x " + std::to_string(s.countV) + " needs " +
                     std::to_string(std::size_t(s.countU) * std::size_t(s.countV)) + " vertices, found " +
                     std::to_string(s.points.size()));
    // Each direction is settled by itself: knots from the file win, else periodic ones for a
    // closed direction, else clamped ones. One direction may be given while the other is
    // generated.
    s.knotsU = find(v, "knotsU") ? knots(*find(v, "knotsU"), child(ptr, "knotsU"))
               : s.closedU      ? geom::periodicKnots(s.countU)
                                : geom::clampedKnots(s.degreeU, s.countU);
    s.knotsV = find(v, "knotsV") ? knots(*find(v, "knotsV"), child(ptr, "knotsV"))
               : s.closedV      ? geom::periodicKnots(s.countV)
                                : geom::clampedKnots(s.degreeV, s.countV);
    // Checks both directions at once and cannot tell which one failed. With knots from the file
    // the fault may lie in several values, so the whole model is named; with generated ones the
    // point counts are.
    if (!geom::isValid(s))
        fail(find(v, "knotsU") || find(v, "knotsV") ? ptr : child(ptr, "count"),
             "the degrees, counts and knots of surface " + inQuotes(m.name) +
                 " do not fit: an open direction of degree d with n vertices needs n >= d + 1 and n + d - 1 knots, "
                 "a closed one n + 1 knots, in increasing order");
}

void Reader::readUserData(const Json &v, const std::string &ptr, ModelDesc &m) {
    array(v, ptr, "an array of user-data records");
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::string p = child(ptr, i);
        const Json &r = v[i];
        objectKeys(r, p, {"tag", "byteOrder", "base64"});
        UserDataDesc d;
        d.tag = name(require(r, p, "tag"), child(p, "tag"));
        // Tags must be unique within their model, though other models may use them again.
        for (const auto &other : m.userData)
            if (other.tag == d.tag) fail(child(p, "tag"), "a second user-data record tagged " + inQuotes(d.tag));
        // Only noted here: the bytes are kept in the order in which they were stored, and whoever
        // interprets the record has to heed this flag.
        d.bigEndian = choice<bool>(require(r, p, "byteOrder"), child(p, "byteOrder"),
                                   {{"little", false}, {"big", true}});
        // Empty text is allowed, so a record can exist with a tag and no bytes. Text that does not
        // decode comes back empty-handed and is refused on the next line.
        auto bytes = decodeBase64(string(require(r, p, "base64"), child(p, "base64"), true));
        if (!bytes) fail(child(p, "base64"), "expected base64 text for " + displayPath(child(p, "base64")));
        d.bytes = std::move(*bytes);
        m.userData.push_back(std::move(d));
    }
}

// Keys are [frame, value] pairs; value is a number, or `width` numbers for a
// vector channel (then split into one key list per component).
std::vector<KeyDesc> Reader::readKeys(const Json &v, const std::string &ptr, int width,
                                      std::vector<std::vector<KeyDesc>> *perComponent) const {
    // For width 1 the returned list is the result. For a vector the result is in perComponent,
    // which must then not be null, and the returned list carries only the first component. The
    // keys [1,[0,5,9]] and [10,[2,5,7]] give the third component the keys (1,9) and (10,7).
    array(v, ptr, "an array of [frame, value] keys");
    std::vector<KeyDesc> keys;
    // Cleared and sized up front, so that an empty key array still leaves one empty list for each
    // component.
    if (perComponent) perComponent->assign(std::size_t(width), {});
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::string p = child(ptr, i);
        const Json &k = v[i];
        std::string valueWhat = width == 1 ? "[frame, value]" : "[frame, [x, y, z]]";
        if (!k.is_array() || k.size() != 2) expected(p, k, valueWhat);
        double frame = frameNumber(k[0], child(p, 0));
        // Frames must strictly increase, so two keys on one frame are refused and not merged. The
        // test works for vectors too, because their first component is pushed to `keys` as well.
        if (!keys.empty() && frame <= keys.back().frame)
            fail(child(p, 0), "keys must come in increasing frame order; frame " + k[0].dump() + " follows frame " +
                                  Json(keys.back().frame).dump());
        if (width == 1) {
            keys.push_back({frame, number(k[1], child(p, 1))});
        } else {
            auto values = numbers(k[1], child(p, 1), std::size_t(width));
            keys.push_back({frame, values[0]});
            for (int c = 0; c < width; ++c) (*perComponent)[std::size_t(c)].push_back({frame, values[std::size_t(c)]});
        }
    }
    return keys;
}

// One entry becomes one curve, or three when it names a whole vector such as "rotation". The
// channel therefore decides the form of the keys, and has to be resolved before they are read.
void Reader::readAnimation(const Json &v, const std::string &ptr) {
    objectKeys(v, ptr, {"model", "channel", "vertex", "interpolation", "keys"});
    std::string model = name(require(v, ptr, "model"), child(ptr, "model"));
    checkModelName(model, child(ptr, "model"), "the animation");
    // The name was checked just above, so the lookup adds nothing to the index. The reference
    // stays good because no model is added while curves are read.
    const ModelDesc &m = scene().models[modelIndex_[model]];
    std::string channel = string(require(v, ptr, "channel"), child(ptr, "channel"));
    Interpolation interp = Interpolation::Linear;
    if (const Json *i = find(v, "interpolation")) interp = interpolation(*i, child(ptr, "interpolation"));

    CurveDesc base;
    base.model = model;
    base.interpolation = interp;
    base.pointer = ptr;
    // The number beside each curve is a component 0..2 for a vertex and a channel 0..8 for a
    // transformation; the last loop sorts out which.
    std::vector<std::pair<CurveDesc, int>> out;  // curve and component

    const Json *vertex = find(v, "vertex");
    if (vertex) {
        int32_t count = 0;
        switch (m.kind) {
        case ModelKind::Mesh: count = int32_t(m.mesh.vertices.size()); break;
        case ModelKind::Spline: count = int32_t(m.spline.vertices.size()); break;
        case ModelKind::NurbsCurve: count = int32_t(m.nurbsCurve.vertices.size()); break;
        case ModelKind::NurbsSurface: count = int32_t(m.nurbsSurface.points.size()); break;
        case ModelKind::Null: fail(child(ptr, "vertex"), "model " + inQuotes(model) + " is a null and has no vertices");
        }
        // Needed before the next line, where a count of 0 would ask for an index from 0 to -1.
        if (count == 0) fail(child(ptr, "vertex"), "model " + inQuotes(model) + " has no vertices");
        base.vertex = integer(*vertex, child(ptr, "vertex"), 0, count - 1);
        const std::vector<std::string> names = {"position", "position.x", "position.y", "position.z"};
        auto it = std::find(names.begin(), names.end(), channel);
        if (it == names.end())
            fail(child(ptr, "channel"), "expected one of " + joinQuoted(names) + " for the channel of a vertex, found " +
                                            inQuotes(channel));
        // Entry 0 stands for all three coordinates and the others lie one above their component:
        // "position.z" is entry 3 and gives component 2.
        std::size_t which = std::size_t(it - names.begin());
        if (which == 0) {
            for (int c = 0; c < 3; ++c) out.push_back({base, c});
        } else {
            out.push_back({base, int(which) - 1});
        }
    } else {
        std::vector<std::string> names = {"scaling", "rotation", "translation"};
        names.insert(names.end(), std::begin(kChannelNames), std::end(kChannelNames));
        auto it = std::find(names.begin(), names.end(), channel);
        if (it == names.end())
            fail(child(ptr, "channel"), "expected one of " + joinQuoted(names) + " for the channel, found " +
                                            inQuotes(channel));
        // The three whole vectors come first, then the nine single channels. "rotation" is entry 1
        // and gives the channels 3, 4 and 5; "rotation.y" is entry 7 and gives 7 - 3 = 4.
        std::size_t which = std::size_t(it - names.begin());
        if (which < 3) {
            for (int c = 0; c < 3; ++c) out.push_back({base, int(which) * 3 + c});
        } else {
            out.push_back({base, int(which) - 3});
        }
    }

    // A single curve takes plain numbers as key values, three curves take [x, y, z].
    int width = out.size() == 1 ? 1 : 3;
    std::vector<std::vector<KeyDesc>> components;
    auto keys = readKeys(require(v, ptr, "keys"), child(ptr, "keys"), width, width == 1 ? nullptr : &components);
    for (std::size_t i = 0; i < out.size(); ++i) {
        CurveDesc c = out[i].first;
        // A vertex of 0 or more marks a vertex curve, whose channel then stays -1. For a
        // transformation it is the vertex that stays -1, so a reader of the record can tell the
        // two apart.
        if (c.vertex >= 0) c.component = out[i].second;
        else c.channel = out[i].second;
        c.keys = width == 1 ? keys : components[i];
        scene().curves.push_back(std::move(c));
    }
}

// Serves for the effect's values and for "set" events. Names and types are not judged here, as
// that takes the effect's description; checkedValues() does it later. No key is skipped or warned
// about, since any of them may be a value's name.
std::vector<CustomValueDesc> Reader::readValues(const Json &v, const std::string &ptr) {
    if (!v.is_object()) expected(ptr, v, "an object of custom values by name");
    std::vector<CustomValueDesc> out;
    for (const auto &item : v.items()) {
        std::string p = child(ptr, item.key());
        CustomValueDesc d;
        d.name = item.key();
        d.pointer = p;
        const Json &value = item.value();
        // The JSON type picks the alternative stored in the variant, so true and 1 remain
        // different values for the later type check.
        if (value.is_boolean()) d.value = value.get<bool>();
        else if (value.is_number()) d.value = number(value, p);
        else if (value.is_string()) {
            d.value = value.get<std::string>();
            // The test is >= 0 because a NUL is a control character with code 0; only -1 means
            // that none was found.
            if (int c = firstControlCharacter(value.get_ref<const std::string &>()); c >= 0)
                fail(p, d.name + " holds a control character (" + characterName(c) + ")");
        } else expected(p, value, "true, false, a number or a string");
        out.push_back(std::move(d));
    }
    return out;
}

// Describes either an effect to be created or a saved one. The icon is the mark of a saved effect:
// it allows "results" and makes "curve" mandatory.
void Reader::readEffect(const Json &v, const std::string &ptr) {
    objectKeys(v, ptr, {"curve", "plugin", "description", "values", "clamp", "icon", "results"});
    EffectDesc e;
    e.pointer = ptr;
    if (const Json *c = find(v, "curve")) {
        e.curve = name(*c, child(ptr, "curve"));
        checkModelName(e.curve, child(ptr, "curve"), "the effect's reference curve");
    }
    if (const Json *p = find(v, "plugin")) e.plugin = resolvePath(string(*p, child(ptr, "plugin")));
    if (const Json *d = find(v, "description")) e.description = resolvePath(string(*d, child(ptr, "description")));
    if (const Json *values = find(v, "values")) e.values = readValues(*values, child(ptr, "values"));
    // The clamp curve has single numbers as values, hence width 1 below. Left out, it keeps
    // constant interpolation and no keys.
    if (const Json *clamp = find(v, "clamp")) {
        std::string cp = child(ptr, "clamp");
        objectKeys(*clamp, cp, {"interpolation", "keys"});
        if (const Json *i = find(*clamp, "interpolation")) e.clampInterpolation = interpolation(*i, child(cp, "interpolation"));
        if (const Json *k = find(*clamp, "keys")) e.clampKeys = readKeys(*k, child(cp, "keys"), 1, nullptr);
    }
    if (const Json *icon = find(v, "icon")) {
        e.icon = name(*icon, child(ptr, "icon"));
        checkModelName(e.icon, child(ptr, "icon"), "the effect's icon");
        // The lookup is sound only because the name was checked on the line before.
        if (scene().models[modelIndex_[e.icon]].kind != ModelKind::NurbsSurface)
            fail(child(ptr, "icon"), "the effect's icon " + inQuotes(e.icon) + " must be a nurbs-surface");
    }
    if (const Json *results = find(v, "results")) {
        std::string rp = child(ptr, "results");
        if (e.icon.empty()) fail(rp, "only a saved effect, with its \"icon\", has results");
        // There are exactly three lists and their position tells them apart, so an empty list must
        // still be written. Each name in them must be a model of the file.
        if (!results->is_array() || results->size() != 3) expected(rp, *results, "three result lists");
        for (std::size_t l = 0; l < 3; ++l) {
            std::string lp = child(rp, l);
            array((*results)[l], lp, "an array of model names");
            std::vector<std::string> list;
            for (std::size_t i = 0; i < (*results)[l].size(); ++i) {
                std::string p = child(lp, i);
                std::string n = name((*results)[l][i], p);
                checkModelName(n, p, "a result");
                list.push_back(n);
            }
            e.results.push_back(std::move(list));
        }
    }
    // A new effect can do without a named curve and work on the selection; a saved one has to say
    // which curve it belonged to.
    if (e.curve.empty() && !e.icon.empty())
        fail(ptr, "a saved effect names its reference curve in \"curve\"");
    scene().effect = std::move(e);
}

void Reader::readEvent(const Json &v, const std::string &ptr) {
    objectKeys(v, ptr, {"frame", "set", "reparent", "parent", "delete", "toNull"});
    EventDesc e;
    e.pointer = ptr;
    e.frame = integer(require(v, ptr, "frame"), child(ptr, "frame"));
    int actions = 0;
    // Counts the keys that are present, whatever their values, so "delete": null counts as an
    // action and is refused later for not being a string. Since exactly one is left, the branches
    // below can assume that the others are absent.
    for (const char *action : {"set", "reparent", "delete", "toNull"}) actions += find(v, action) != nullptr;
    if (actions != 1) fail(ptr, "an event does exactly one of \"set\", \"reparent\", \"delete\" or \"toNull\"");
    if (const Json *set = find(v, "set")) {
        if (!scene().effect) fail(child(ptr, "set"), "custom values can be set only when the scene has an effect");
        e.kind = EventKind::SetValue;
        e.values = readValues(*set, child(ptr, "set"));
    } else if (const Json *reparent = find(v, "reparent")) {
        e.kind = EventKind::Reparent;
        e.element = name(*reparent, child(ptr, "reparent"));
        // Tells only that the file has such a model. An earlier event may have deleted it by then,
        // which shows when the event is applied.
        checkModelName(e.element, child(ptr, "reparent"), "the event");
        // "parent" must be written out even to make a root: null does that by leaving newParent
        // empty, while a forgotten key is an error and does not detach the model.
        const Json &parent = require(v, ptr, "parent");
        if (!parent.is_null()) {
            e.newParent = name(parent, child(ptr, "parent"));
            checkModelName(e.newParent, child(ptr, "parent"), "the new parent");
        }
    } else {
        // With "set" and "reparent" ruled out, one of these two keys is present, so the pointer
        // dereferenced below cannot be null.
        const char *key = find(v, "delete") ? "delete" : "toNull";
        e.kind = find(v, "delete") ? EventKind::Delete : EventKind::ToNull;
        e.element = name(*find(v, key), child(ptr, key));
        checkModelName(e.element, child(ptr, key), "the event");
    }
    // Refused, not ignored: the file plainly asks for a move that an event of this kind would not
    // carry out.
    if (e.kind != EventKind::Reparent && find(v, "parent"))
        fail(child(ptr, "parent"), "\"parent\" belongs to a \"reparent\" event");
    scene().events.push_back(std::move(e));
}

// Both ends must be models of the file, and not the same one. Their kinds are not looked at here,
// and neither are several constraints on one passive model.
void Reader::readConstraint(const Json &v, const std::string &ptr) {
    objectKeys(v, ptr, {"type", "active", "passive", "on"});
    ConstraintDesc c;
    c.pointer = ptr;
    c.relationType = choice<int32_t>(require(v, ptr, "type"), child(ptr, "type"),
                                     {{"scaling", SAA_RELATION_CNS_SCALING},
                                      {"orientation", SAA_RELATION_CNS_ORIENTATION},
                                      {"position", SAA_RELATION_CNS_POSITION}});
    c.active = name(require(v, ptr, "active"), child(ptr, "active"));
    checkModelName(c.active, child(ptr, "active"), "the constraint");
    c.passive = name(require(v, ptr, "passive"), child(ptr, "passive"));
    checkModelName(c.passive, child(ptr, "passive"), "the constraint");
    if (c.active == c.passive) fail(child(ptr, "passive"), "a model cannot be constrained by itself");
    if (const Json *on = find(v, "on")) c.on = boolean(*on, child(ptr, "on"));
    scene().constraints.push_back(std::move(c));
}

// Parents exist and form no cycle.
void Reader::checkReferences() {
    auto &models = scene().models;
    // Models whose line of parents is known to end at a root; each model is
    // walked past once, so a deep hierarchy costs no more than a flat one.
    enum class Line : unsigned char { Unknown, Walking, EndsAtRoot };
    // Walking marks the models of the present walk only, since each walk turns its marks into
    // EndsAtRoot when it is done. To meet Walking is therefore to have come back to a model of the
    // same walk.
    std::vector<Line> line(models.size(), Line::Unknown);
    std::vector<std::size_t> walked;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const ModelDesc &m = models[i];
        // Roots have no line to follow; they are marked when a child's walk passes them.
        if (m.parent.empty()) continue;
        std::string p = child(m.pointer, "parent");
        checkModelName(m.parent, p, "the parent");
        // The first model met twice on the way up names the cycle.
        walked.assign(1, i);
        line[i] = Line::Walking;
        for (std::string up = m.parent; !up.empty();) {
            // A parent no model has is reported at the model that names it.
            const auto known = modelIndex_.find(up);
            // The walk is then marked as ending at a root although it does not. This does no harm,
            // because the outer loop visits every model and refuses the one that names the unknown
            // parent.
            if (known == modelIndex_.end()) break;
            const std::size_t index = known->second;
            // Everything above is already known to be good. With C under B under A, the walk from
            // C marks all three, and the one from B stops after a single step.
            if (line[index] == Line::EndsAtRoot) break;
            if (line[index] == Line::Walking)
                fail(p, "model " + inQuotes(m.name) + " is its own ancestor through " + inQuotes(up));
            line[index] = Line::Walking;
            walked.push_back(index);
            up = models[index].parent;
        }
        for (std::size_t index : walked) line[index] = Line::EndsAtRoot;
    }
}

// The file is opened without waiting and read only when it is a regular
// file: a FIFO, a device or /dev/zero is refused rather than waited on or
// read for ever.
std::string readWholeFile(const std::string &path) {
    // Always throws, so nothing after a call to it runs; the descriptor has to be closed before
    // it. The position stays empty, as the whole file is meant.
    auto refuse = [&](const char *why) { throw SceneFileError({Diagnostic::Level::Error, path, {}, why}); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EISDIR) refuse("is a folder, not a scene file");
        refuse("cannot open the scene file");
    }
    struct stat status {};
    const bool statted = fstat(fd, &status) == 0;
    // Asks about the open descriptor, not the path, so the file examined is the one that is read
    // even if the path changes in between. Opening a folder for reading can succeed, which is why
    // folders are looked for here as well.
    if (!statted || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (statted && S_ISDIR(status.st_mode)) refuse("is a folder, not a scene file");
        refuse("not a file");
    }
    std::string content;
    // Reads until the end is reported and does not rely on a size taken beforehand, so a file that
    // grows or shrinks meanwhile is still taken as far as it goes.
    for (char chunk[65536];;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        // A signal interrupted the call before any data came; that is no failure, and the same
        // read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            refuse("cannot read the scene file");
        }
        content.append(chunk, std::size_t(got));
    }
    ::close(fd);
    return content;
}

}  // namespace

// Works on text from any source; `path` serves for messages and for finding the files that the
// scene refers to. Returns a complete file or throws.
SceneFile parseSceneText(std::string text, const std::string &path) {
    SceneFile file;
    file.path = path;
    // "scenes/a.json" gives "scenes" and a bare "a.json" gives an empty string, the case that
    // resolvePath() handles separately.
    file.directory = std::filesystem::path(path).parent_path().string();
    file.text = JsonText(std::move(text));
    const std::string &t = file.text.text();
    // Answered separately, as the parser would only complain about an unexpected end of input.
    if (t.find_first_not_of(" \t\r\n") == std::string::npos)
        throw SceneFileError({Diagnostic::Level::Error, path, {}, "the scene file is empty"});
    std::size_t deepAt = 0;
    if (file.text.nestedDeeperThan(kMaxNesting, deepAt))
        throw SceneFileError({Diagnostic::Level::Error, path, file.text.positionOf(deepAt),
                              "values nested deeper than " + std::to_string(kMaxNesting) + " levels"});
    Json root;
    try {
        root = Json::parse(t);
    } catch (const Json::parse_error &e) {
        // nlohmann's message repeats the position; keep only what went wrong.
        std::string what = e.what();
        auto colon = what.find(": ", what.find("parse error"));
        if (colon != std::string::npos) what = what.substr(colon + 2);
        // The library counts bytes from 1, hence the step back; a 0 is left alone so that the
        // subtraction cannot wrap around.
        std::size_t offset = file.text.tokenStart(e.byte > 0 ? e.byte - 1 : 0);
        throw SceneFileError({Diagnostic::Level::Error, path, file.text.positionOf(offset), "invalid JSON: " + what});
    } catch (const Json::exception &) {
        // A number beyond double precision (1e400): the parser tells no place.
        std::size_t offset = 0;
        std::string token;
        // Other library errors are not explained here and pass on unchanged.
        if (!file.text.findNonFiniteNumber(offset, token)) throw;
        throw SceneFileError({Diagnostic::Level::Error, path, file.text.positionOf(offset),
                              "expected a number from " + shortNumber(-kMaxMagnitude) + " to " +
                                  shortNumber(kMaxMagnitude) + ", found " + token});
    }
    try {
        Reader(file).read(root);
    } catch (SceneFileError &e) {
        // `file` is destroyed when the exception leaves, so the warnings move into the exception;
        // otherwise a misspelt key that caused the error would go unmentioned. Caught by
        // reference, so that the plain throw sends on the same, completed object.
        e.warnings = std::move(file.warnings);
        throw;
    }
    return file;
}

// Decodes UTF-8 by hand and returns the first code point that must not appear in a text value, or
// -1. Expects well-formed UTF-8: continuation bytes are taken as they come, without a check of
// their own.
int firstControlCharacter(const std::string &text) {
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
        if (at + length > text.size()) return lead;  // cut short: not text
        // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two,
        // three or four bytes. The bytes C3 A9 give 3, then 3 * 64 + 0x29 = 0xE9.
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        // Covers the codes below 0x20, so tabs and line breaks too, then DEL and the range up to
        // 0x9F. The code point is tested and not the byte, since bytes from 0x80 to 0x9F also
        // occur inside ordinary letters.
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        // Marks that reorder what a terminal shows after them: the text
        // would read otherwise than it is.
        const bool bidi = code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                          (code >= 0x2066 && code <= 0x2069);
        if (control || bidi) return int(code);
        at += length;
    }
    return -1;
}

// At least four digits in capitals: 10 gives "U+000A" and 0x202E gives "U+202E". Even eight digits
// with the prefix and the final zero need 11 bytes, so the buffer is large enough.
std::string characterName(int character) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", unsigned(character));
    return name;
}

// The same path serves for reading and for messages. A file that cannot be read throws
// SceneFileError like a faulty one, so callers have one kind of failure to handle for both.
SceneFile readSceneFile(const std::string &path) { return parseSceneText(readWholeFile(path), path); }

}  // namespace saahost::io
