// Recording evaluated frames and writing them out: an animated glTF binary
// (.glb) for the whole run, or one OBJ file per frame.
//
// After each evaluation the recorder keeps, for every visible model with
// geometry, its evaluated shape in its own space and its global matrix:
// meshes as triangles, spline and NURBS curves as line strips of their display
// samples, NURBS surfaces (the effect's icon among them) as triangle grids of
// their display samples.
#pragma once

#include "fileError.h"
#include "scene/Scene.h"
#include "skinFit.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace saahost::io {

enum class TrackRole {
    Mesh,     // a polygon mesh
    Curve,    // a spline or NURBS curve, drawn as a line strip
    Surface,  // a NURBS surface
    Volume    // the icon of an effect: the volume that it deforms
};

// The connectivity of a shape; frames of the same topology share it.
struct Topology {
    bool lineStrip = false;         // a line strip through every vertex in order
    std::vector<uint32_t> indices;  // triangles, when not a line strip
    std::size_t vertexCount = 0;
};

struct TrackFrame {
    std::size_t frameIndex = 0;   // into Recording::frames
    std::size_t topology = 0;     // into Track::topologies
    geom::Matrix global{};        // model space to world
    std::vector<float> positions; // x, y, z per vertex, model space
};

// One model across the recorded frames; frames where it was hidden or did
// not exist are missing.
struct Track {
    ElementId model = kNoElement;
    std::string name;
    TrackRole role = TrackRole::Mesh;
    std::vector<Topology> topologies;
    std::vector<TrackFrame> frames;
    // The polygons the last frame's triangles were made from: a mesh that
    // still shares them has the same triangles.
    std::shared_ptr<const MeshAdjacency> lastMeshPolygons;
};

class Recording {
public:
    explicit Recording(double framesPerSecond) : framesPerSecond_(framesPerSecond) {}

    // Records the scene as it is now, as frame `frame`.
    void capture(Scene &scene, int32_t frame);

    double framesPerSecond() const { return framesPerSecond_; }
    const std::vector<int32_t> &frames() const { return frames_; }
    const std::vector<Track> &tracks() const { return tracks_; }

    // Per-vertex colours of a model (RGB, 3 floats per vertex), written as
    // COLOR_0 wherever its vertex count matches; null when it has none.
    void setVertexColours(ElementId model, std::vector<float> rgb) { colours_[model] = std::move(rgb); }
    const std::vector<float> *vertexColours(ElementId model) const {
        auto it = colours_.find(model);
        return it == colours_.end() ? nullptr : &it->second;
    }

private:
    double framesPerSecond_;
    std::vector<int32_t> frames_;
    std::vector<Track> tracks_;
    std::map<ElementId, std::vector<float>> colours_;
    std::unordered_map<ElementId, std::size_t> trackOf_;  // into tracks_, by model
};

// World-space positions (x, y, z per vertex) of one recorded frame.
std::vector<float> worldPositions(const TrackFrame &frame);

// Writes the recording as a glTF binary: one node per model (one per run of
// frames with the same topology), moved by node animation; shapes that change
// are morph targets, one per frame, driven by a weights animation. A mesh
// given a skin (by its model; recorded at every frame with one topology) is
// written as a skinned mesh instead: its undeformed vertices, a root joint
// and one joint per frame of the volume, each animated per frame. Throws
// FileError on failure.
using Skins = std::map<ElementId, LinearBlendSkin>;
void writeGlb(const Recording &recording, const std::string &path, const Skins &skins = {});

// Writes the recorded frame `frameIndex` as one OBJ file in world space.
// Throws FileError on failure.
void writeFrameObj(const Recording &recording, std::size_t frameIndex, const std::string &path);

}  // namespace saahost::io
