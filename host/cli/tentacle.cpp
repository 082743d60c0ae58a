/*
 * Makes a closed tube mesh and a scene description as JSON, and writes both into one folder. The
 * mesh is built first as plain vertex and index lists; the scene then refers to it by file name
 * and adds a curve whose control points are keyed through four poses. The same point formula
 * yields the curve's rest shape and its keys, so the two agree where the bend and sway are zero.
 * Each write ends the command with an error code when it fails, so the scene is attempted after
 * the mesh has been written.
 */
#include "tentacle.h"

#include "exitCodes.h"
#include "objMesh.h"
#include "sceneWriter.h"
#include "wholeFile.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>

namespace saahost::cli {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLength = 20.0;      // along +Y from the origin
constexpr double kBaseRadius = 1.0;
constexpr double kTipRadius = 0.15;
constexpr double kCurveLength = 22.0; // a little beyond the tip, so that the tip lies inside the volume
// Eight points over a length of 22 lie 22 / 7, about 3.14, apart.
constexpr int kCurveVertices = 8;     // the reference curve's control points
constexpr int kFrames = 48;

// Needs at least 2 rings, as t divides by rings - 1; the caller checks this. Vertices are stored
// ring by ring, then the two cap centres, and the faces index them from 0.
io::ObjObject tube(int rings, int segments) {
    io::ObjObject o;
    o.name = "tentacle";
    for (int i = 0; i < rings; ++i) {
        // Runs from 0 at the base to exactly 1 at the last ring, where the factor (1 - t) leaves a
        // radius of kTipRadius; at 0 the sine vanishes and the radius is kBaseRadius.
        double t = double(i) / (rings - 1);
        // A slight bulge near the base, narrowing to the tip.
        double radius = kTipRadius + (kBaseRadius - kTipRadius) * (1 - t) * (1 + 0.3 * std::sin(kPi * t));
        for (int j = 0; j < segments; ++j) {
            double a = 2 * kPi * j / segments;
            o.vertices.push_back({radius * std::cos(a), kLength * t, radius * std::sin(a), 1});
        }
    }
    // The cap centres follow the rings: with 400 rings of 64 segments they are 25600 and 25601.
    // Both must be taken before the pushes below change the size.
    const int32_t base = int32_t(o.vertices.size()), tip = base + 1;
    o.vertices.push_back({0, 0, 0, 1});
    // One tip radius past the last ring, at y = 20.15, so the tip is pointed while the base cap is
    // flat. It stays short of the curve's end at 22.
    o.vertices.push_back({0, kLength + kTipRadius, 0, 1});
    // The modulo closes the seam: with 64 segments, at(i, 64) is at(i, 0), so no vertices are
    // doubled there.
    auto at = [&](int i, int j) { return int32_t(i * segments + (j % segments)); };
    // Counter-clockwise seen from outside.
    for (int i = 0; i + 1 < rings; ++i)
        for (int j = 0; j < segments; ++j) {
            o.polygonSizes.push_back(4);
            o.polygonVertices.insert(o.polygonVertices.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    // The two fans run round in opposite directions because their caps face opposite ways, -Y at
    // the base and +Y at the tip.
    for (int j = 0; j < segments; ++j) {
        o.polygonSizes.push_back(3);
        o.polygonVertices.insert(o.polygonVertices.end(), {base, at(0, j), at(0, j + 1)});
        o.polygonSizes.push_back(3);
        o.polygonVertices.insert(o.polygonVertices.end(), {tip, at(rings - 1, j + 1), at(rings - 1, j)});
    }
    return o;
}

// A point at arc length l along a curl of the Y axis towards +X with
// curvature k (straight when k is 0), swaying along Z.
nlohmann::ordered_json curlPoint(double l, double k, double sway) {
    // The point lies on a circle of radius 1 / k. With k = 1.4 * pi / 22 and l = 22 the turn is
    // 252 degrees, giving x of about 6.55 and y of about -4.76. Near k = 0 the division would
    // fail, so the straight line's values are used.
    double x = std::fabs(k) < 1e-9 ? 0.0 : (1 - std::cos(k * l)) / k;
    double y = std::fabs(k) < 1e-9 ? l : std::sin(k * l) / k;
    // Grows with the square of l: nothing at the root, the full sway at the curve's end.
    double z = sway * l * l / (kCurveLength * kCurveLength);
    auto r = [](double v) { return std::round(v * 1e4) / 1e4; };
    return nlohmann::ordered_json::array({r(x), r(y), r(z)});
}

}  // namespace

int generateTentacle(const TentacleOptions &options, std::ostream &out, std::ostream &err) {
    namespace fs = std::filesystem;
    if (options.rings < 2 || options.segments < 3) {
        err << "error: a tentacle needs at least 2 rings and 3 segments\n";
        return kExitUsage;
    }
    // With an error code the call does not throw, and an existing folder is no error. The code is
    // not looked at here.
    std::error_code ec;
    fs::create_directories(options.outDir, ec);
    std::string objPath = (fs::path(options.outDir) / "tentacle.obj").string();
    std::string scenePath = (fs::path(options.outDir) / "tentacle.json").string();
    io::ObjObject mesh = tube(options.rings, options.segments);
    try {
        io::writeObj(objPath, {mesh});
    } catch (const io::FileError &e) {
        err << "error: " << e.message() << '\n';
        return kExitOutputFailed;
    }

    using Json = nlohmann::ordered_json;
    // The ordered JSON type keeps keys in the order they are added, so the statements below set
    // the order in the file.
    Json scene;
    scene["_about"] = "An animated curve bends a dense tentacle. Written by plovenstrand generate-tentacle.";
    scene["format"] = "plovenstrand-scene";
    scene["version"] = 1;
    scene["frames"] = {1, kFrames};
    scene["fps"] = 24;
    Json curve = Json::array();
    double spacing = kCurveLength / (kCurveVertices - 1);
    for (int i = 0; i < kCurveVertices; ++i) curve.push_back(curlPoint(i * spacing, 0, 0));
    scene["models"] = Json::array({
        Json{{"name", "tentacle"}, {"type", "mesh"}, {"obj", "tentacle.obj"}},
        Json{{"name", "spine"}, {"type", "nurbs-curve"}, {"degree", 3}, {"vertices", curve}, {"step", 12}},
    });
    // The curl of the curve over the frames: rest, curl towards +X, whip back
    // the other way, settle.
    const std::vector<std::pair<int, std::pair<double, double>>> poses = {
        {1, {0.0, 0.0}}, {16, {1.0, 2.0}}, {32, {-0.6, -1.5}}, {kFrames, {0.3, 0.5}}};
    Json animation = Json::array();
    // Each control point gets its own channel with one key per pose. A pose's first number scales
    // a full turn of 252 degrees, so -0.6 bends 151.2 degrees the other way. Point 0 has arc
    // length 0 and stays at the origin in every pose.
    for (int i = 0; i < kCurveVertices; ++i) {
        Json keys = Json::array();
        for (const auto &[frame, pose] : poses)
            keys.push_back(Json::array({frame, curlPoint(i * spacing, pose.first * 1.4 * kPi / kCurveLength, pose.second)}));
        animation.push_back(
            Json{{"model", "spine"}, {"vertex", i}, {"channel", "position"}, {"interpolation", "spline"}, {"keys", keys}});
    }
    scene["animation"] = animation;
    scene["effect"] = Json{{"curve", "spine"},
                           {"values", Json{{"selVolumeSize", 3.6}, {"StDamp", 70.0}, {"Power", 100.0}}},
                           {"clamp", Json{{"keys", Json::array({Json::array({1, 1})})}}}};

    try {
        io::writeWholeFile(scenePath, io::layoutSceneText(scene.dump()));
    } catch (const io::FileError &e) {
        err << "error: " << e.message() << '\n';
        return kExitOutputFailed;
    }
    out << "wrote " << objPath << " (" << mesh.vertices.size() << " vertices, " << mesh.polygonSizes.size()
        << " polygons)\nwrote " << scenePath << '\n';
    return kExitSuccess;
}

}  // namespace saahost::cli
