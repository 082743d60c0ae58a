// What a run tells about the effect's gathering: the falloff the host
// computes, the report of gathered vertices and of models left alone (with
// why), and the weights as vertex colours. The weights are checked against
// the move itself: when the curve only slides, a gathered vertex moves by
// exactly its weight times the slide.
#include "base64.h"
#include "effectRecords.h"
#include "falloff.h"
#include "gathering.h"
#include "runCommand.h"
#include "scene/Host.h"
#include "gltfAccessors.h"
#include "inProcessRun.h"

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace saahost {
namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string &name) { return clitest::freshFolder("gathering", name); }

// ---- The falloff -------------------------------------------------------------

TEST(Falloff, DocumentedValues) {
    struct Case {
        effect::FalloffOptions options;
        float ratio;
        float falloff;
    };
    // Each variant changes only what its cases need and keeps the defaults elsewhere. The defaults
    // give 0.5 at ratio 0.5 just as a straight line would, so the line variant is checked at 0.25,
    // where 1 - 0.25 = 0.75.
    effect::FalloffOptions defaults, line, lineStart40, full, invertX, invertY, user;
    line.curve = 2;
    // With a start damping of 0.4 the falloff stays at 1 up to that ratio and then drops linearly
    // to 0 at the rim. Ratio 0.2 lies before the start and gives 1; ratio 0.7 gives (1 - 0.7) / (1
    // - 0.4) = 0.5.
    lineStart40.curve = 2, lineStart40.startDamping = 0.4f;
    // A start damping of 1 leaves no span for the drop, since 1 - 1 = 0. The expected value at 0.9
    // is still 1, so this end of the range must not turn into a division by zero.
    full.startDamping = 1.0f;
    invertX.invertX = true;
    invertY.invertY = true;
    user.curve = 1, user.invertY = true;
    // The last two rows step just outside the range 0 to 1 on either side. Both must give 0,
    // including -0.0001, although ratio 0 itself gives the full 1.
    const Case cases[] = {
        {defaults, 0.0f, 1.0f},    {defaults, 1.0f, 0.0f},    {defaults, 0.5f, 0.5f},   {line, 0.25f, 0.75f},
        {lineStart40, 0.2f, 1.0f}, {lineStart40, 0.7f, 0.5f}, {lineStart40, 1.0f, 0.0f}, {full, 0.9f, 1.0f},
        {invertX, 0.0f, 0.0f},     {invertX, 1.0f, 1.0f},     {invertY, 0.0f, 0.0f},    {user, 0.3f, 0.0f},
        {defaults, 1.0001f, 0.0f}, {defaults, -0.0001f, 0.0f},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(effect::falloff(c.options, c.ratio), c.falloff, 1e-6) << "curve " << c.options.curve << " at " << c.ratio;
    // invertX mirrors the distance.
    for (float x : {0.1f, 0.35f, 0.8f}) EXPECT_NEAR(effect::falloff(invertX, x), effect::falloff(defaults, 1.0f - x), 1e-3);
}

// ---- Runs ----------------------------------------------------------------------

// A strip of vertices from the curve outwards (x = 0 to 2.4, the volume's
// radius is 2), a mesh far away, a hidden mesh inside, a null; the curve
// slides along z by 1 between frames 1 and 2.
std::string stripScene(const std::string &values, const std::string &extraModelKeys = "",
                       const std::string &selection = "[]") {
    std::ostringstream vertices, polygons;
    // Thirteen columns of two vertices make 26: vertex 2i lies at y = 2 and vertex 2i + 1 at y =
    // 3, both at x = 0.2 * i. Columns 0 to 10 reach x = 2, the radius itself, so 11 * 2 = 22
    // vertices are expected to be gathered; the columns at 2.2 and 2.4 stay outside. Tests below
    // rely on these counts and on v / 2 being the column.
    for (int i = 0; i <= 12; ++i) {
        vertices << (i ? "," : "") << "[" << 0.2 * i << ",2,0],[" << 0.2 * i << ",3,0]";
        // A quad joins column i to column i + 1, so the last column starts none and there are 12
        // quads. For i = 0 the corners are 0, 2, 3, 1, which goes round the quad without crossing
        // it.
        if (i < 12) polygons << (i ? "," : "") << "[" << 2 * i << "," << 2 * i + 2 << "," << 2 * i + 3 << "," << 2 * i + 1 << "]";
    }
    // The arguments are pasted into the JSON as text. `values` and `extraModelKeys` follow an
    // existing member, so they must be empty or begin with a comma, while `selection` must be a
    // whole array. The extra keys land on the strip alone. The clamp is already on at frame 1,
    // while the curve is still at z = 0, so the slide at frame 2 is measured from the undeformed
    // strip.
    return R"({"format": "plovenstrand-scene", "version": 1, "frames": [1, 2],
  "models": [
    {"name": "strip", "type": "mesh", "vertices": [)" + vertices.str() + R"(], "polygons": [)" + polygons.str() +
           "]" + extraModelKeys + R"(},
    {"name": "far", "type": "mesh", "translation": [10, 2, 0], "vertices": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]]},
    {"name": "ghost", "type": "mesh", "visible": false, "vertices": [[0.5,2,0],[0.6,2,0],[0.5,3,0]], "polygons": [[0,1,2]]},
    {"name": "empty", "type": "null"},
    {"name": "spine", "type": "spline", "splineType": "linear", "vertices": [[0,0,0],[0,5,0]]}
  ],
  "selection": )" + selection + R"(,
  "animation": [{"model": "spine", "channel": "translation.z", "keys": [[1, 0], [2, 1]]}],
  "effect": {"curve": "spine", "values": {"selVolumeSize": 4)" + values + R"(}, "clamp": {"keys": [[1, 1]]}}
})";
}

using RunResult = clitest::InProcessRun;
RunResult run(const cli::RunOptions &options) { return clitest::runInProcess(options); }

// World positions per object of an OBJ file the run wrote.
std::map<std::string, std::vector<std::array<double, 3>>> readObj(const fs::path &path) {
    // Vertices are stored under the latest "o" line in file order, so the position in each list
    // serves as the vertex index that the report is matched against. Only a first word of exactly
    // "v" counts, which keeps normals ("vn") and faces out.
    std::map<std::string, std::vector<std::array<double, 3>>> objects;
    std::ifstream in(path);
    std::string line, current;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "o") words >> current;
        if (kind == "v") {
            std::array<double, 3> p{};
            words >> p[0] >> p[1] >> p[2];
            objects[current].push_back(p);
        }
    }
    return objects;
}

// The parameter is JSON text for further effect values, passed to stripScene as `values`, so it
// follows that function's leading comma rule.
class GatheringRun : public testing::TestWithParam<const char *> {};

// Each gathered vertex moved by its reported weight times the slide; the
// vertices beyond the volume did not move.
TEST_P(GatheringRun, ReportedWeightsAreTheMove) {
    const fs::path dir = freshFolder("weights");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the run opens it. A named stream would have to be closed first.
    std::ofstream(dir / "strip.json") << stripScene(GetParam());
    cli::RunOptions options;
    options.scenePath = (dir / "strip.json").string();
    options.outDir = (dir / "out").string();
    options.obj = true;
    options.reportPath = (dir / "report.json").string();
    const RunResult r = run(options);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("per model: strip 22 of 26, far 0 of 3"), std::string::npos) << r.out;

    const nlohmann::json report = nlohmann::json::parse(std::ifstream(dir / "report.json"));
    // Frame 2 is the one where the curve has slid by 1. The map that readObj returns lives only
    // until the end of this statement, so `auto` must copy the list here; a reference to it would
    // dangle.
    const auto moved = readObj(dir / "out" / "strip_0002.obj").at("strip");
    std::vector<bool> gathered(moved.size(), false);
    ASSERT_EQ(report["gathered"].size(), 22u);
    for (const auto &row : report["gathered"]) {
        ASSERT_EQ(row["model"], "strip");
        // The vertex is an index into the strip as the scene lists it. `v / 2` below is an integer
        // division that gives the column: vertex 7 is in column 3, so its rest x must be 0.6.
        const std::size_t v = row["vertex"];
        gathered.at(v) = true;
        // Because the slide is exactly 1 along z, the distance moved in z is the weight itself: a
        // vertex of weight 0.75 at rest z = 0 must end at z = 0.75. The x coordinate must stay as
        // it was at rest.
        const double weight = row["weight"], ratio = row["ratio"];
        EXPECT_GE(ratio, 0.0);
        EXPECT_LE(ratio, 1.0);
        EXPECT_GE(int(row["frame"]), 0);
        EXPECT_NEAR(double(row["rest"][0]), 0.2 * double(v / 2), 1e-6);
        EXPECT_NEAR(moved[v][2] - double(row["rest"][2]), weight, 1e-4) << "vertex " << v;
        EXPECT_NEAR(moved[v][0], double(row["rest"][0]), 1e-4);
    }
    // Here the comparison is exact rather than within a tolerance: a vertex that was not gathered
    // must keep its z of 0 untouched, and even a tiny weight leaking past the volume would fail.
    for (std::size_t v = 0; v < moved.size(); ++v) {
        if (!gathered[v]) {
            EXPECT_EQ(moved[v][2], 0.0) << "vertex " << v << " moved without being gathered";
        }
    }
}

// The same 22 vertices are expected under all four settings, because the falloff changes the
// weights and not which vertices are taken. A vertex whose weight comes out as 0 still counts as
// gathered.
INSTANTIATE_TEST_SUITE_P(Falloffs, GatheringRun,
                         testing::Values("", R"(, "StDamp": 30, "Power": 50)", R"(, "dampingSpl4": true)",
                                         R"(, "dampingSpl1": true, "dampingInvertY": true)"));

// Why each model that was not taken was left alone, by the options.
TEST(GatheringReport, NamesWhyModelsWereNotTaken) {
    struct Case {
        const char *name;
        std::string scene;
        std::map<std::string, std::string> notTaken;  // "" for a model something was taken of
    };
    // The outcome under the default options, from which the other cases state only their
    // differences. An empty string means that at least one row for the model has no reason.
    const std::map<std::string, std::string> scope = {{"strip", ""},
                                                      {"far", "outside the volume"},
                                                      {"ghost", "hidden"},
                                                      {"empty", "a null"},
                                                      {"spine", "excluded: the reference curve"},
                                                      {"plovenstrand", "excluded: an effect's icon"}};
    auto with = [&](std::map<std::string, std::string> changes) {
        std::map<std::string, std::string> out = scope;
        for (auto &c : changes) out[c.first] = c.second;
        return out;
    };
    // The cases also fix which reason wins when several apply. With tagged only, the ghost is
    // neither tagged nor visible and is reported as hidden. With a selection, the spine and the
    // icon are reported as not selected rather than excluded, and the selected ghost is taken
    // although hidden. With objects as targets, the null itself is taken.
    const Case cases[] = {
        {"scene", stripScene(""), scope},
        {"tagged only", stripScene(R"(, "taggedOnly": true)", R"(, "tagged": [0, 1])"),
         with({{"far", "not tagged"}, {"ghost", "hidden"}})},
        {"selection", stripScene(R"(, "targetSelected": true)", "", R"(["strip", "ghost"])"),
         with({{"far", "not in the selection"}, {"ghost", ""}, {"empty", "not in the selection"},
               {"spine", "not in the selection"}, {"plovenstrand", "not in the selection"}})},
        {"objects", stripScene(R"(, "targetObject": true)"),
         with({{"strip", ""}, {"empty", ""}, {"far", "outside the volume"}})},
    };
    for (const Case &c : cases) {
        const fs::path dir = freshFolder("why");
        std::ofstream(dir / "strip.json") << c.scene;
        cli::RunOptions options;
        options.scenePath = (dir / "strip.json").string();
        // The run writes the CSV form for this name and JSON for the .json names used in other
        // tests; no other option chooses between them.
        options.reportPath = (dir / "report.csv").string();
        const RunResult r = run(options);
        ASSERT_EQ(r.code, 0) << c.name << "\n" << r.out << r.err;
        std::ifstream csv(dir / "report.csv");
        std::string line;
        std::getline(csv, line);
        EXPECT_EQ(line, "model,vertex,frame,ratio,weight,rest_x,rest_y,rest_z,not_taken") << c.name;
        std::map<std::string, std::string> found;
        while (std::getline(csv, line)) {
            // Only the first and last columns matter here, so the line is cut at its first and
            // last comma. This holds as long as neither model names nor reasons contain a comma.
            const std::string model = line.substr(0, line.find(','));
            const std::string why = line.substr(line.rfind(',') + 1);
            // A model can have several rows. The first one sets the entry, and after that only an
            // empty reason replaces it, so one gathered vertex is enough to count the model as
            // taken whatever the order of the rows.
            if (!found.count(model) || why.empty()) found[model] = why;
        }
        for (const auto &expected : c.notTaken)
            EXPECT_EQ(found[expected.first], expected.second) << c.name << ": " << expected.first;
    }
}

// --weights: the deformed mesh carries COLOR_0, its gathered vertices on the
// ramp by weight, the rest grey; meshes that nothing deforms stay grey.
TEST(GatheringReport, WeightsBecomeVertexColours) {
    const fs::path dir = freshFolder("colours");
    std::ofstream(dir / "strip.json") << stripScene("");
    cli::RunOptions options;
    options.scenePath = (dir / "strip.json").string();
    options.outDir = (dir / "out").string();
    options.weights = true;
    options.reportPath = (dir / "report.json").string();
    const RunResult r = run(options);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const nlohmann::json report = nlohmann::json::parse(std::ifstream(dir / "report.json"));

    tinygltf::Model m;
    tinygltf::TinyGLTF loader;
    std::string error, warning;
    ASSERT_TRUE(loader.LoadBinaryFromFile(&m, &error, &warning, (dir / "out" / "strip.glb").string())) << error;
    std::map<std::string, std::vector<float>> colours;
    for (const tinygltf::Node &node : m.nodes) {
        // Nodes without a mesh carry index -1, which would be out of range once converted to
        // std::size_t.
        if (node.mesh < 0) continue;
        const tinygltf::Primitive &prim = m.meshes[std::size_t(node.mesh)].primitives.at(0);
        auto c = prim.attributes.find("COLOR_0");
        if (c != prim.attributes.end()) colours[node.name] = testsupport::floatsOf(m, c->second);
    }
    ASSERT_EQ(colours.count("strip"), 1u);
    ASSERT_EQ(colours.count("far"), 1u);
    for (float c : colours["far"]) EXPECT_EQ(c, effect::kNotGatheredGrey);
    // Everything starts grey and only reported vertices are overwritten, so a coloured vertex that
    // the report lacks fails as well as a reported one left grey.
    std::vector<float> expected(colours["strip"].size(), effect::kNotGatheredGrey);
    for (const auto &row : report["gathered"]) {
        float rgb[3];
        effect::weightColour(row["weight"], rgb);
        // Colours are three floats per vertex without alpha: vertex 7 fills entries 21 to 23. `at`
        // throws if the file holds fewer colours than the report needs.
        for (int k = 0; k < 3; ++k) expected.at(3 * std::size_t(row["vertex"]) + std::size_t(k)) = rgb[k];
    }
    // The comparison is exact, so a weight read back from the JSON report must give the very same
    // floats as the one used for the file.
    EXPECT_EQ(colours["strip"], expected);
    // The ramp: distinct ends, and the middle differs from grey.
    float zero[3], one[3];
    effect::weightColour(0.0f, zero);
    effect::weightColour(1.0f, one);
    EXPECT_GT(std::fabs(one[0] - zero[0]) + std::fabs(one[1] - zero[1]), 1.0f);
}

// A stored frame that is not one of the volume's (a record of an older
// version, or a damaged one) is reported as none, in both forms: the effect
// moves such a vertex with the curve as a whole.
TEST(GatheringReport, AStoredFrameOutsideTheVolumeIsReportedAsNone) {
    const fs::path dir = freshFolder("frames");
    std::ofstream(dir / "strip.json") << stripScene("");
    cli::RunOptions first;
    first.scenePath = (dir / "strip.json").string();
    first.savePath = (dir / "saved.json").string();
    first.reportPath = (dir / "before.json").string();
    ASSERT_EQ(run(first).code, 0);
    const nlohmann::json before = nlohmann::json::parse(std::ifstream(dir / "before.json"));

    // Frames -5 and the frame count for the first two points of the record.
    nlohmann::json saved = nlohmann::json::parse(std::ifstream(dir / "saved.json"));
    // The values -1 and null mark what the scan has not found, and the assertions after the loop
    // stop the test if either is left. `points` refers into `saved`, so changing it edits the
    // document that is written out below.
    int32_t frameCount = -1;
    nlohmann::json *points = nullptr;
    for (auto &model : saved["models"]) {
        if (!model.contains("userData")) continue;
        for (auto &record : model["userData"]) {
            if (record["tag"] == "HVNRefModelData") {
                const auto bytes = io::decodeBase64(record["base64"].get<std::string>());
                ASSERT_TRUE(bytes && bytes->size() >= 8);
                // The count is the second four-byte integer of the record. It is copied out
                // because a byte buffer promises no alignment for an int32_t, and it needs no swap
                // since this same machine has just saved it.
                std::memcpy(&frameCount, bytes->data() + 4, 4);
            }
            if (record["tag"] == "00000001HVNSelVertices") points = &record;
        }
    }
    ASSERT_GT(frameCount, 0);
    ASSERT_NE(points, nullptr);
    std::vector<uint8_t> bytes = *io::decodeBase64((*points)["base64"].get<std::string>());
    ASSERT_GE(bytes.size(), 96u);
    // One value lies below the valid range and the other just past its end, as frames run from 0
    // to frameCount - 1.
    const int32_t damaged[2] = {-5, frameCount};
    std::map<int32_t, int32_t> damagedVertex;
    for (int k = 0; k < 2; ++k) {
        // Each point record takes 48 bytes, with the vertex number at offset 0 and the frame at
        // 44. For k = 1 the frame fills bytes 92 to 95, which is why at least 96 bytes were
        // required above.
        std::memcpy(bytes.data() + 48 * k + 44, &damaged[k], 4);
        int32_t vertex;
        std::memcpy(&vertex, bytes.data() + 48 * k, 4);
        damagedVertex[vertex] = damaged[k];
    }
    (*points)["base64"] = io::encodeBase64(bytes);
    std::ofstream(dir / "damaged.json") << saved.dump();

    cli::RunOptions second;
    second.scenePath = (dir / "damaged.json").string();
    // Only the frame on which the first run ended is run, so the report shows the records restored
    // from the file.
    second.frames = std::make_pair(2, 2);
    for (const char *form : {"after.json", "after.csv"}) {
        second.reportPath = (dir / form).string();
        const RunResult r = run(second);
        ASSERT_EQ(r.code, 0) << form << "\n" << r.out << r.err;
    }
    const nlohmann::json after = nlohmann::json::parse(std::ifstream(dir / "after.json"));
    // A damaged frame does not drop its vertex. Equal row counts also let the loop below compare
    // row k of both reports.
    ASSERT_EQ(after["gathered"].size(), before["gathered"].size());
    std::map<int32_t, std::string> csvFrame;
    std::ifstream csv(dir / "after.csv");
    std::string line;
    std::getline(csv, line);
    while (std::getline(csv, line)) {
        // Splitting by hand keeps empty fields, which are the point of this test: "strip,3,,0.5"
        // gives four fields with an empty third one.
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == ',') fields.emplace_back();
            else fields.back().push_back(c);
        }
        if (fields.at(0) == "strip") csvFrame[std::stoi(fields.at(1))] = fields.at(2);
    }
    for (std::size_t k = 0; k < after["gathered"].size(); ++k) {
        const auto &row = after["gathered"][k];
        const int32_t vertex = row["vertex"];
        if (damagedVertex.count(vertex)) {
            // The two forms express "none" differently: JSON leaves the key out, CSV leaves the
            // field empty.
            EXPECT_FALSE(row.contains("frame")) << "vertex " << vertex << " stored " << damagedVertex[vertex];
            EXPECT_EQ(csvFrame[vertex], "") << "vertex " << vertex;
        } else {
            EXPECT_EQ(row["frame"], before["gathered"][k]["frame"]) << "vertex " << vertex;
            EXPECT_EQ(csvFrame[vertex], std::to_string(row["frame"].get<int>())) << "vertex " << vertex;
        }
    }
}

// ---- The effect's records, read once ------------------------------------------

namespace records {

// Reverses the bytes of each field (offset, width) of a record, as a machine
// of the other byte order would have written it.
void writtenElsewhere(UserDataRecord &record, const std::vector<std::pair<std::size_t, std::size_t>> &fields) {
    // The fields must not overlap, since bytes reversed twice would be back in their old order,
    // and each must end within the record.
    for (const auto &[offset, width] : fields)
        std::reverse(record.bytes.begin() + long(offset), record.bytes.begin() + long(offset + width));
    record.otherByteOrder = true;
}

// Lists `count` adjacent fields beginning at `from`: words(8, 4, 8) gives offsets 8, 16, 24 and
// 32, each 8 bytes wide.
std::vector<std::pair<std::size_t, std::size_t>> words(std::size_t from, std::size_t count, std::size_t width = 4) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t k = 0; k < count; ++k) out.emplace_back(from + k * width, width);
    return out;
}

// Overwrites sizeof(T) bytes in place and never grows the record. The type of the argument
// therefore decides the width: 1.5f writes four bytes, HUGE_VAL eight.
template <class T>
void put(UserDataRecord &record, std::size_t offset, T value) {
    std::memcpy(record.bytes.data() + offset, &value, sizeof value);
}

}  // namespace records

// The records as the effect wrote them during a save, changed as a saved
// scene or another machine could change them, read with the effect's own
// rules: the other byte order reads the same, an empty record is no record,
// and a record the effect would refuse to restore is refused whole.
TEST(EffectRecords, ReadWithTheEffectsRules) {
    const fs::path dir = freshFolder("records");
    std::ofstream(dir / "strip.json") << stripScene("");
    cli::RunOptions options;
    options.scenePath = (dir / "strip.json").string();
    ASSERT_EQ(run(options).code, 0);
    // The run happens in this process, so the host still holds its scene afterwards.
    Scene *scene = Host::instance().currentScene();
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->effects().size(), 1u);
    const EffectInstance *effect = scene->findEffect(scene->effects().front());
    effect::IconRecords written;
    // The copy is taken inside the callback, while the save is under way, so `written` does not
    // depend on what becomes of the icon's records later.
    ASSERT_EQ(scene->saveEffects([&] { written = scene->find(effect->icon)->userData; }), statusSuccess);
    effect::EffectRecords native;
    effect::readEffectRecords(*scene, *effect, written, native);
    // These checks keep the comparisons below from passing on empty data.
    ASSERT_TRUE(native.clamped);
    ASSERT_EQ(native.models.size(), 1u);
    ASSERT_EQ(native.models[0].vertices.size(), 22u);
    ASSERT_FALSE(native.restFrames.empty());
    EXPECT_TRUE(native.problems.empty());

    const std::string header = "00000001HVNSelElemVData", points = "00000001HVNSelVertices";
    struct Case {
        const char *name;
        std::function<void(effect::IconRecords &)> change;
        std::string problem;  // "same": read as written; "none": nothing gathered, no problem
    };
    const Case cases[] = {
        {"written on a machine of the other byte order",
         [&](effect::IconRecords &icon) {
             records::writtenElsewhere(icon.at("HVNRefModelData"), records::words(0, 10));
             records::writtenElsewhere(icon.at("HVNSelFrames"), records::words(0, icon.at("HVNSelFrames").bytes.size() / 4));
             // Nineteen words make 76 bytes: the version at 0, the model space from 4, and the
             // point count in the last word at 72. The cases below damage these offsets.
             records::writtenElsewhere(icon.at(header), records::words(0, 19));
             std::vector<std::pair<std::size_t, std::size_t>> fields;
             // Within a point, the four-byte fields are the vertex at 0, the ratio at 40 and the
             // frame at 44. The rest point fills 8 to 39 as four doubles, which the next loop
             // reverses as whole eight-byte units; reversing their halves separately would give
             // other numbers.
             for (std::size_t at = 0; at < icon.at(points).bytes.size(); at += 48)
                 for (auto f : {std::make_pair(at, 4), std::make_pair(at + 40, 4), std::make_pair(at + 44, 4)})
                     fields.emplace_back(f.first, std::size_t(f.second));
             for (std::size_t at = 0; at < icon.at(points).bytes.size(); at += 48)
                 for (auto f : records::words(at + 8, 4, 8)) fields.push_back(f);
             records::writtenElsewhere(icon.at(points), fields);
         },
         "same"},
        {"an empty header", [&](effect::IconRecords &icon) { icon.at(header).bytes.clear(); }, "none"},
        {"a clamped marker of zeros: present, so clamped",
         [](effect::IconRecords &icon) { std::fill(icon.at("HVNEffectClamped").bytes.begin(), icon.at("HVNEffectClamped").bytes.end(), 0); },
         "same"},
        {"no clamped marker", [](effect::IconRecords &icon) { icon.erase("HVNEffectClamped"); }, "none"},
        {"more points than the model had vertices", [&](effect::IconRecords &icon) { records::put<int32_t>(icon.at(header), 72, 21); },
         "the vertex records of strip disagree on their count"},
        {"a points record of the wrong size", [&](effect::IconRecords &icon) { icon.at(points).bytes.resize(48 * 21); },
         "the vertex records of strip disagree on their count"},
        {"a model space that is not finite",
         [&](effect::IconRecords &icon) { records::put(icon.at(header), 4 + 4 * 5, std::nanf("")); },
         "the vertex records of strip are damaged"},
        {"a rest point whose fourth value is not finite",
         [&](effect::IconRecords &icon) { records::put(icon.at(points), 48 * 7 + 32, HUGE_VAL); },
         "the vertex records of strip are damaged"},
        {"a ratio above 1", [&](effect::IconRecords &icon) { records::put(icon.at(points), 48 * 3 + 40, 1.5f); },
         "the vertex records of strip are damaged"},
        {"a header of an unknown version", [&](effect::IconRecords &icon) { records::put<int32_t>(icon.at(header), 0, 4); },
         "no readable vertex records for strip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh copy, so the damage of one never reaches the next.
        effect::IconRecords icon = written;
        c.change(icon);
        effect::EffectRecords read;
        effect::readEffectRecords(*scene, *effect, icon, read);
        if (c.problem == "same") {
            ASSERT_EQ(read.models.size(), 1u);
            EXPECT_EQ(read.restFrames, native.restFrames);
            EXPECT_EQ(read.models[0].restInverse, native.models[0].restInverse);
            ASSERT_EQ(read.models[0].vertices.size(), native.models[0].vertices.size());
            for (std::size_t k = 0; k < read.models[0].vertices.size(); ++k) {
                // The weight has no field among those reversed above, yet it must also come out
                // equal.
                const effect::VertexRecord &a = read.models[0].vertices[k], &b = native.models[0].vertices[k];
                EXPECT_TRUE(a.vertex == b.vertex && a.rest.x == b.rest.x && a.rest.y == b.rest.y && a.rest.z == b.rest.z &&
                            a.ratio == b.ratio && a.frame == b.frame && a.weight == b.weight)
                    << "vertex record " << k;
            }
            EXPECT_TRUE(read.problems.empty());
        } else if (c.problem == "none") {
            // Missing or empty records are an ordinary state, so they leave neither a problem nor
            // a refused model.
            EXPECT_TRUE(read.models.empty());
            EXPECT_TRUE(read.problems.empty());
            EXPECT_TRUE(read.refused.empty());
        } else {
            // A single bad point refuses the whole model: the other 21 points are not kept, and
            // the one problem names the strip.
            EXPECT_TRUE(read.models.empty());
            EXPECT_EQ(read.problems, std::vector<std::string>{c.problem});
            EXPECT_EQ(read.refused.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace saahost
