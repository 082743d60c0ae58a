// `run --pc2`: the point caches a run writes hold, frame by frame, what the
// OBJ files of the same run show, in each mesh's own space; and the reader
// refuses files whose counts do not match their size.
#include "fileErrors.h"
#include "inProcessRun.h"
#include "pointCache.h"
#include "runCommand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace saahost {
namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string &name) { return clitest::freshFolder("pc2", name); }

// A rod moved off the origin inside the volume of a swinging curve (deformed),
// and a box far outside it (never deformed: no cache).
const char *kScene = R"({
  "format": "plovenstrand-scene", "version": 1, "frames": [1, 5], "fps": 24,
  "models": [
    {"name": "rod/left", "type": "mesh", "translation": [0.5, 0, 0],
     "vertices": [[0.2,0,0.2],[0.2,0,-0.2],[-0.2,0,-0.2],[-0.2,0,0.2],[0.2,5,0.2],[0.2,5,-0.2],[-0.2,5,-0.2],[-0.2,5,0.2]],
     "polygons": [[0,1,5,4],[1,2,6,5],[2,3,7,6],[3,0,4,7]]},
    {"name": "box", "type": "mesh", "translation": [40, 0, 0],
     "vertices": [[0,0,0],[1,0,0],[1,1,0],[0,1,1]], "polygons": [[0,1,2],[0,2,3]]},
    {"name": "spine", "type": "spline", "splineType": "linear", "vertices": [[0,0,0],[0,5,0]]}
  ],
  "animation": [{"model": "spine", "channel": "rotation.z", "keys": [[1, 0], [5, 40]]}],
  "effect": {"curve": "spine", "values": {"selVolumeSize": 4}, "clamp": {"keys": [[1, 1]]}}
})";

// The "v" lines of one object of an OBJ file.
std::vector<double> objVertices(const fs::path &obj, const std::string &object) {
    std::ifstream in(obj);
    std::string line;
    std::vector<double> out;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("o ", 0) == 0) {
            inside = line == "o " + object;
        } else if (inside && line.rfind("v ", 0) == 0) {
            std::istringstream words(line.substr(2));
            double x, y, z;
            words >> x >> y >> z;
            out.insert(out.end(), {x, y, z});
        }
    }
    return out;
}

TEST(PointCache, ARunsCacheHoldsWhatItsObjFilesShow) {
    fs::path dir = freshFolder("run");
    fs::path scene = dir / "swing.json";
    std::ofstream(scene) << kScene;

    cli::RunOptions options;
    options.scenePath = scene.string();
    options.outDir = (dir / "out").string();
    options.obj = true;
    options.pc2 = true;
    const clitest::InProcessRun run = clitest::runInProcess(options);
    ASSERT_EQ(run.code, 0) << run.output();

    // The model's name cannot make a path: its '/' becomes '_'.
    const io::PointCache cache = io::readPointCache((dir / "out" / "swing_rod_left.pc2").string());
    EXPECT_FALSE(fs::exists(dir / "out" / "swing_box.pc2")) << "the box is never deformed";
    EXPECT_EQ(cache.startFrame, 1.0f);
    EXPECT_EQ(cache.sampleRate, 1.0f);
    ASSERT_EQ(cache.pointCount, 8u);
    ASSERT_EQ(cache.sampleCount(), 5u);

    // The OBJ files are in world space; the rod's own space is moved by its
    // translation alone.
    for (int frame = 1; frame <= 5; ++frame) {
        std::ostringstream name;
        name << "swing_" << std::setw(4) << std::setfill('0') << frame << ".obj";
        std::vector<double> world = objVertices(dir / "out" / name.str(), "rod/left");
        ASSERT_EQ(world.size(), 24u) << name.str();
        for (std::size_t i = 0; i < 24; ++i) {
            double own = cache.positions[std::size_t(frame - 1) * 24 + i];
            EXPECT_NEAR(own + (i % 3 == 0 ? 0.5 : 0.0), world[i], 1e-5) << "frame " << frame << ", value " << i;
        }
    }
    // The rod moved: the cache is no copy of its first frame.
    EXPECT_GT(std::fabs(cache.positions[4 * 24 + 12] - cache.positions[12]), 0.1);
}

// Model names as long as a scene allows (259 bytes), and a scene file's name
// of 250 bytes: every result file is written, under a name of at most 255
// bytes, and two models whose names differ only at their ends keep caches of
// their own.
TEST(PointCache, LongNamesAreShortenedAndKeptApart) {
    fs::path dir = freshFolder("long_names");
    const std::string longName(258, 'r');
    std::string text = kScene;
    text.replace(text.find("rod/left"), 8, longName + "1");
    text.replace(text.find("\"box\""), 5, "\"" + longName + "2\"");
    text.replace(text.find("[40, 0, 0]"), 10, "[-0.5, 0, 0]");  // the second rod, inside the volume too
    const fs::path scene = dir / (std::string(250, 's') + ".json");
    std::ofstream(scene) << text;

    cli::RunOptions options;
    options.scenePath = scene.string();
    options.outDir = (dir / "out").string();
    options.obj = true;
    options.pc2 = true;
    options.skin = true;
    const clitest::InProcessRun run = clitest::runInProcess(options);
    ASSERT_EQ(run.code, 0) << run.output();
    std::vector<std::string> caches;
    std::size_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir / "out")) {
        const std::string name = entry.path().filename().string();
        EXPECT_LE(name.size(), 255u) << name;
        if (entry.path().extension() == ".pc2") caches.push_back(entry.path().string());
        ++files;
    }
    EXPECT_EQ(files, 5u + 2u + 2u) << "OBJ files, point caches and the two glb files";
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_NE(io::readPointCache(caches[0]).positions, io::readPointCache(caches[1]).positions);
    EXPECT_TRUE(fs::exists(dir / "out" / (cli::outputStem(scene.string()) + ".glb")));
}

// The start frame is a 32-bit float: a run that starts where floats no
// longer hold every whole number gets no cache, and says why, rather than a
// cache that starts a frame early.
TEST(PointCache, AStartFrameAFloatCannotHoldIsRefused) {
    fs::path dir = freshFolder("far_frames");
    std::string text = kScene;
    text.replace(text.find("[[1, 0], [5, 40]]"), 17, "[[16777217, 0], [16777221, 40]]");
    text.replace(text.find("\"keys\": [[1, 1]]"), 16, "\"keys\": [[16777217, 1]]");
    std::ofstream(dir / "far.json") << text;
    cli::RunOptions options;
    options.scenePath = (dir / "far.json").string();
    options.outDir = (dir / "out").string();
    options.pc2 = true;
    for (const auto &[first, cached] : {std::pair{16777216, true}, std::pair{16777217, false}}) {
        options.frames = std::pair{first, 16777221};
        fs::remove_all(dir / "out");
        const clitest::InProcessRun run = clitest::runInProcess(options);
        ASSERT_EQ(run.code, 0) << run.output();
        EXPECT_EQ(fs::exists(dir / "out" / "far_rod_left.pc2"), cached) << run.output();
        if (cached) EXPECT_EQ(io::readPointCache((dir / "out" / "far_rod_left.pc2").string()).startFrame, 16777216.0f);
        else
            EXPECT_NE(run.output().find("pc2: no point cache of \"rod/left\": the run's first frame, 16777217, is beyond "
                                        "what the file's start frame (a 32-bit float) holds exactly"),
                      std::string::npos)
                << run.output();
    }
}

TEST(PointCache, AFileWhoseCountsDoNotMatchItsSizeIsRefused) {
    fs::path dir = freshFolder("read");
    io::PointCache two;
    two.pointCount = 2;
    two.startFrame = 3;
    two.positions = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // two samples
    const std::string path = (dir / "two.pc2").string();
    io::writePointCache(two, path);

    const io::PointCache back = io::readPointCache(path);
    EXPECT_EQ(back.positions, two.positions);
    EXPECT_EQ(back.startFrame, 3.0f);

    // A point count of 2^31 - 1 with the same bytes: refused before anything
    // is allocated for it.
    std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
    patch.seekp(16);
    const unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
    patch.write(reinterpret_cast<const char *>(huge), 4);
    patch.close();
    const std::string error = testsupport::fileErrorOf([&] { io::readPointCache(path); });
    EXPECT_NE(error.find("bytes where its counts need"), std::string::npos) << error;

    std::ofstream(dir / "short.pc2") << "POINTCACHE2";
    EXPECT_EQ(testsupport::fileErrorOf([&] { io::readPointCache((dir / "short.pc2").string()); }),
              (dir / "short.pc2").string() + " is not a PC2 point cache");
}

}  // namespace
}  // namespace saahost
