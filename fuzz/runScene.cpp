// The whole program in-process, as `plovenstrand run SCENE --out DIR --obj
// --save SAVED` runs it, with the options the input's first byte chooses
// among --weights, --report and --skin: a scene file or a saved scene is
// read, its effect created or restored through the real plug-in, a few frames
// evaluated and exported, the effect's gathering read back through a save,
// and the scene saved. Every outcome is an exit code that docs/cli.md lists
// with a message, or a clean run whose result files hold only finite numbers
// (report, weights and skin included): never an escaping exception, a
// sanitizer report or a hang. A run that fails says so in an error line of
// the documented form, and one that succeeds shows none.
//
// Input: one byte of options (bit 0 --weights, bit 1 --report, bit 2 the
// report as JSON rather than CSV, bit 3 --skin; the other bits are ignored),
// then the text of the scene file. Relative paths start from a scratch
// folder that holds mesh.obj, a small valid OBJ mesh.
#include "fuzzHost.h"
#include "runCommand.h"

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using namespace saahost;
namespace fs = std::filesystem;

// The frames evaluated at most, from the file's first one.
constexpr int kFrames = 3;

// The options byte.
constexpr uint8_t kWeights = 1, kReport = 2, kReportJson = 4, kSkin = 8;

void prepare() {
    static const bool done = [] {
        fuzzhost::quietEnvironment();
        const char mesh[] = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";
        fuzzhost::writeFile(fuzzhost::scratchFolder() / "mesh.obj", reinterpret_cast<const uint8_t *>(mesh),
                            std::strlen(mesh));
        return true;
    }();
    (void)done;
}

// The components of element `i` of an accessor, whatever their type.
std::vector<double> element(const tinygltf::Model &model, const tinygltf::Accessor &accessor, size_t i) {
    const tinygltf::BufferView &view = model.bufferViews.at(size_t(accessor.bufferView));
    const std::vector<unsigned char> &buffer = model.buffers.at(size_t(view.buffer)).data;
    const size_t width = size_t(tinygltf::GetNumComponentsInType(uint32_t(accessor.type)));
    const size_t size = size_t(tinygltf::GetComponentSizeInBytes(uint32_t(accessor.componentType)));
    const size_t stride = view.byteStride != 0 ? view.byteStride : width * size;
    std::vector<double> out;
    for (size_t c = 0; c < width; ++c) {
        const size_t at = view.byteOffset + accessor.byteOffset + i * stride + c * size;
        if (at + size > buffer.size()) fuzzhost::finding("a glTF accessor outside its buffer");
        const unsigned char *p = buffer.data() + at;
        switch (accessor.componentType) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT: { float x; std::memcpy(&x, p, 4); out.push_back(x); break; }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: out.push_back(*p); break;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: { uint16_t x; std::memcpy(&x, p, 2); out.push_back(x); break; }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: { uint32_t x; std::memcpy(&x, p, 4); out.push_back(x); break; }
        default: fuzzhost::finding("a glTF accessor of an unexpected component type");
        }
    }
    return out;
}

// Every float of the glTF file's accessors is finite; vertex colours lie in
// 0..1; a skinned mesh's joints are joints of its skin, with finite weights
// in 0..1 that add up to 1.
void expectSoundGlb(const fs::path &path) {
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string error, warning;
    if (!loader.LoadBinaryFromFile(&model, &error, &warning, path.string()))
        fuzzhost::finding("the written glTF file does not load: " + error);
    const std::string file = path.filename().string();
    for (const tinygltf::Accessor &accessor : model.accessors) {
        if (accessor.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || accessor.bufferView < 0) continue;
        for (size_t i = 0; i < accessor.count; ++i)
            for (double x : element(model, accessor, i))
                if (!std::isfinite(x)) fuzzhost::finding("a number in " + file + " is not finite");
    }
    for (const tinygltf::Node &node : model.nodes) {
        if (node.mesh < 0) continue;
        const size_t joints = node.skin < 0 ? 0 : model.skins.at(size_t(node.skin)).joints.size();
        for (const tinygltf::Primitive &primitive : model.meshes.at(size_t(node.mesh)).primitives) {
            auto attribute = [&](const char *name) -> const tinygltf::Accessor * {
                auto it = primitive.attributes.find(name);
                return it == primitive.attributes.end() ? nullptr : &model.accessors.at(size_t(it->second));
            };
            if (const tinygltf::Accessor *colours = attribute("COLOR_0"))
                for (size_t i = 0; i < colours->count; ++i)
                    for (double c : element(model, *colours, i))
                        if (!(c >= 0 && c <= 1)) fuzzhost::finding("a vertex colour outside 0..1 in " + file);
            const tinygltf::Accessor *jointIndexes = attribute("JOINTS_0"), *jointWeights = attribute("WEIGHTS_0");
            if (jointIndexes == nullptr && jointWeights == nullptr) continue;
            if (jointIndexes == nullptr || jointWeights == nullptr || joints == 0 ||
                jointIndexes->count != jointWeights->count)
                fuzzhost::finding("a skinned mesh without its skin, its joints or its weights in " + file);
            for (size_t i = 0; i < jointIndexes->count; ++i) {
                double sum = 0;
                const std::vector<double> index = element(model, *jointIndexes, i), weight = element(model, *jointWeights, i);
                for (size_t k = 0; k < index.size() && k < weight.size(); ++k) {
                    if (!(weight[k] >= 0 && weight[k] <= 1)) fuzzhost::finding("a joint weight outside 0..1 in " + file);
                    if (weight[k] > 0 && !(index[k] < double(joints)))
                        fuzzhost::finding("a joint index beyond the skin's joints in " + file);
                    sum += weight[k];
                }
                if (std::fabs(sum - 1) > 1e-5) fuzzhost::finding("joint weights that do not add up to 1 in " + file);
            }
        }
    }
}

// No "nan" or "inf" among the numbers of an OBJ file: the words after a
// statement's keyword, except those of a name (`o`, `g`, `usemtl`, `mtllib`),
// which a scene may spell as it likes.
void expectFiniteObj(const fs::path &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, word;
        words >> keyword;
        if (keyword.empty() || keyword[0] == '#' || keyword == "o" || keyword == "g" || keyword == "usemtl" ||
            keyword == "mtllib")
            continue;
        while (words >> word) {
            std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
            if (word.find("nan") != std::string::npos || word.find("inf") != std::string::npos)
                fuzzhost::finding("a number in " + path.filename().string() + " is not finite: " + word);
        }
    }
}

// One row of a CSV file (quoted fields may hold commas, quotes and line
// breaks); false at the end of the file.
bool csvRow(std::istream &in, std::vector<std::string> &fields) {
    fields.assign(1, std::string());
    if (in.peek() == EOF) return false;
    bool quoted = false;
    for (int c; (c = in.get()) != EOF;) {
        if (quoted) {
            if (c == '"' && in.peek() == '"') fields.back() += char(in.get());
            else if (c == '"') quoted = false;
            else fields.back() += char(c);
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '\n') {
            return true;
        } else {
            fields.back() += char(c);
        }
    }
    if (quoted) fuzzhost::finding("the report ends inside a quoted field");
    return true;
}

double reportNumber(const std::string &text, const char *what) {
    char *end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(x))
        fuzzhost::finding(std::string("the report's ") + what + " is not a finite number: " + text);
    return x;
}

// A gathered vertex or object of the report: a whole index (none for an
// object), a frame of the volume (none when it follows the curve as a whole),
// a ratio in 0..1 (it lies inside the volume) and a finite weight and rest
// position.
void expectSoundGathered(const double *vertex, const double *frame, double ratio, double weight,
                         const double rest[3]) {
    if (vertex != nullptr && !(*vertex >= 0 && *vertex == std::floor(*vertex)))
        fuzzhost::finding("the report's vertex is not an index");
    if (frame != nullptr && !(*frame >= 0 && *frame == std::floor(*frame)))
        fuzzhost::finding("the report's frame is not an index");
    if (!(ratio >= 0 && ratio <= 1)) fuzzhost::finding("the report's ratio lies outside 0..1");
    for (double x : {weight, rest[0], rest[1], rest[2]})
        if (!std::isfinite(x)) fuzzhost::finding("a number of the report is not finite");
}

void expectSoundCsvReport(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> row;
    if (!csvRow(in, row) || row != std::vector<std::string>{"model", "vertex", "frame", "ratio", "weight", "rest_x",
                                                           "rest_y", "rest_z", "not_taken"})
        fuzzhost::finding("the report's header is not the documented one");
    while (csvRow(in, row)) {
        if (row.size() != 9) fuzzhost::finding("a report row of " + std::to_string(row.size()) + " fields");
        if (!row[8].empty()) {
            if (!std::all_of(row.begin() + 1, row.begin() + 8, [](const std::string &f) { return f.empty(); }))
                fuzzhost::finding("a report row that says why nothing was taken, with numbers");
            continue;
        }
        const double vertex = row[1].empty() ? 0 : reportNumber(row[1], "vertex");
        const double frame = row[2].empty() ? 0 : reportNumber(row[2], "frame");
        const double rest[3] = {reportNumber(row[5], "rest_x"), reportNumber(row[6], "rest_y"),
                                reportNumber(row[7], "rest_z")};
        expectSoundGathered(row[1].empty() ? nullptr : &vertex, row[2].empty() ? nullptr : &frame,
                            reportNumber(row[3], "ratio"), reportNumber(row[4], "weight"), rest);
    }
}

void expectSoundJsonReport(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) fuzzhost::finding("the JSON report does not parse");
    // A number that was not finite is written as null: a type error here.
    auto number = [](const nlohmann::json &item, const char *key) {
        if (!item.contains(key) || !item[key].is_number())
            fuzzhost::finding(std::string("the JSON report's ") + key + " is not a number");
        return item[key].get<double>();
    };
    for (const nlohmann::json &item : doc.at("gathered")) {
        const nlohmann::json &restItem = item.at("rest");
        if (!restItem.is_array() || restItem.size() != 3 ||
            !std::all_of(restItem.begin(), restItem.end(), [](const nlohmann::json &x) { return x.is_number(); }))
            fuzzhost::finding("the JSON report's rest is not three numbers");
        const double rest[3] = {restItem[0].get<double>(), restItem[1].get<double>(), restItem[2].get<double>()};
        const double vertex = item.contains("vertex") ? number(item, "vertex") : 0;
        const double frame = item.contains("frame") ? number(item, "frame") : 0;
        expectSoundGathered(item.contains("vertex") ? &vertex : nullptr, item.contains("frame") ? &frame : nullptr,
                            number(item, "ratio"), number(item, "weight"), rest);
    }
}

// Whether the text holds one of the documented error lines: "error: WHAT"
// (the program's own errors, the status bar's), or, on the error stream,
// a file's "FILE:LINE:COLUMN: error: WHAT" or "FILE: error: WHAT". A file's
// line is told from a warning that quotes an error by its first level.
bool hasErrorLine(const std::string &text, bool fileErrors) {
    static const std::regex level(R"(: (error|warning): )");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("error: ", 0) == 0 && line.size() > 7) return true;
        if (!fileErrors || line.rfind("warning: ", 0) == 0 || line.rfind("info: ", 0) == 0) continue;
        std::smatch found;
        if (std::regex_search(line, found, level) && found[1] == "error" && found.suffix().length() > 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    prepare();
    const uint8_t choice = data[0];
    ++data, --size;
    const fs::path folder = fuzzhost::scratchFolder();
    const fs::path scene = folder / "scene.json", out = folder / "out", saved = folder / "saved.json";
    const fs::path report = folder / ((choice & kReportJson) != 0 ? "report.json" : "report.csv");
    fs::remove_all(out);
    fs::remove(saved);
    fs::remove(report);
    fuzzhost::writeFile(scene, data, size);

    cli::RunOptions options;
    options.scenePath = scene.string();
    options.outDir = out.string();
    options.obj = true;
    options.weights = (choice & kWeights) != 0;
    if ((choice & kReport) != 0) options.reportPath = report.string();
    options.skin = (choice & kSkin) != 0;
    options.savePath = saved.string();
    options.pluginPath = FUZZ_PLUGIN;
    options.descriptionPath = FUZZ_DESCRIPTION;
    options.progress = false;
    // A few frames from the file's first one.
    options.frameLimit = kFrames;

    std::ostringstream messages, problems;
    int code = 0;
    try {
        code = cli::runScene(options, messages, problems);
    } catch (const std::exception &e) {
        fuzzhost::finding(std::string("an exception left the run: ") + e.what());
    }
    if (code < 0 || code > 7 || code == 1 || code == 2 || code == 4)
        fuzzhost::finding("exit code " + std::to_string(code) + ": " + problems.str());
    const bool errorLine = hasErrorLine(problems.str(), true) || hasErrorLine(messages.str(), false);
    if (code != 0 && !errorLine)
        fuzzhost::finding("exit code " + std::to_string(code) + " without an error line: " + problems.str());
    if (code == 0 && errorLine) fuzzhost::finding("an error line, yet exit code 0: " + problems.str() + messages.str());
    // Whatever a run wrote, whatever its exit code, holds only finite numbers.
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(out, ec)) {
        if (entry.path().extension() == ".glb") expectSoundGlb(entry.path());
        if (entry.path().extension() == ".obj") expectFiniteObj(entry.path());
    }
    if (fs::exists(report)) {
        if ((choice & kReportJson) != 0) expectSoundJsonReport(report);
        else expectSoundCsvReport(report);
    }
    fuzzhost::closeHost();
    return 0;
}
