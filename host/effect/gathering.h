// What the effect gathered and why the rest was left alone, for the report,
// the summary and the weights' colours: the gathered vertices and objects
// come from the effect's records (effectRecords.h), with the weights of the
// host's falloff model (falloff.h). Models the effect did not take are
// given the reason the gathering's rules name, from what the host knows of
// its own scene.
#pragma once

#include "effectRecords.h"
#include "fileError.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace saahost::effect {

// One gathered vertex, or one gathered object (vertex -1).
struct GatheredItem {
    ElementId model = kNoElement;
    std::string modelName;
    int32_t vertex = -1;
    int32_t frame = -1;   // the nearest of the volume's frames at clamping; -1 when none of its frames
    float ratio = 0;      // normalised distance from the curve: 0 on it, 1 at the border
    float weight = 0;     // falloff times Power
    double rest[3] = {0, 0, 0};  // world position at clamping
};

// One model of the scene as the gathering saw it.
struct ModelConsidered {
    ElementId model = kNoElement;
    std::string name;
    long considered = 0;  // vertices (or 1 for an object) that were tested against the volume
    long gathered = 0;
    std::string notTaken;  // why nothing of it was taken; empty when something was
};

struct Gathering {
    bool clamped = false;   // the effect held a gathering when it was read
    bool objects = false;   // whole objects rather than vertices
    std::vector<GatheredItem> items;
    std::vector<ModelConsidered> models;  // in the scene's order
    std::vector<std::string> problems;    // records that could not be read
};

// The gathering the records tell, and the scene's models as the gathering's
// rules saw them.
Gathering gatheringOf(Scene &scene, CustomContext effect, const EffectRecords &records);

// RGB of a weight on the report's colour ramp (dark blue at 0 through green
// to yellow at 1; weights beyond 0..1 take the ends).
void weightColour(float weight, float rgb[3]);
// The colour of vertices the effect did not gather.
inline constexpr float kNotGatheredGrey = 0.5f;

// Per-vertex RGB colours (3 floats per vertex) of a model: gathered vertices
// on the ramp, the rest grey. Empty when the gathering took nothing of it.
std::vector<float> vertexColours(const Gathering &gathering, ElementId model, std::size_t vertexCount);

// The report file: CSV or JSON by the path's extension. Throws io::FileError
// when it cannot be written.
void writeGatheringReport(const Gathering &gathering, const std::string &path);

// "rod 8 of 8, box 0 of 4 (outside the volume)": what the summary prints.
std::string gatheringSummary(const Gathering &gathering, std::size_t maxModels = 8);

}  // namespace saahost::effect
