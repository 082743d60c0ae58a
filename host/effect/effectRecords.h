// What the effect keeps about its gathering, read once. The effect writes
// its records on its icon while a scene is saved and removes them when the
// save ends: the volume's frames at the gathering, and for each gathered
// model its vertices (index, rest point, distance ratio, frame) or for each
// gathered object its rest position. The host reads them between the
// effect's two save calls, with the effect's own rules: the record sizes
// and versions it accepts, the byte order of a record written elsewhere,
// and the refusal of a record it would not restore. The report, the
// weights, the summary and the skin all take from this one reading.
#pragma once

#include "geom/matrix.h"
#include "scene/Scene.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace saahost::effect {

// The stored frame of an item that none of the volume's frames carries (a
// stored index outside the volume's table): the effect moves it with the
// curve as a whole.
inline constexpr int32_t kNoFrame = -1;

struct VertexRecord {
    int32_t vertex = 0;
    geom::Vec3 rest;         // world position at the gathering
    float ratio = 0;         // normalised distance from the curve: 0 on it, 1 at the border
    int32_t frame = kNoFrame;
    float weight = 0;        // falloff times Power (falloff.h)
};

struct ModelRecords {
    ElementId model = kNoElement;
    std::string name;
    geom::Matrix restInverse{};  // world to the model's space at the gathering
    int32_t vertexCount = 0;     // the model's vertex count then
    std::vector<VertexRecord> vertices;
};

struct ObjectRecord {
    ElementId object = kNoElement;
    std::string name;
    geom::Vec3 rest;  // world position at the gathering
    float ratio = 0;
    int32_t frame = kNoFrame;
    float weight = 0;
};

struct EffectRecords {
    bool clamped = false;       // the effect's clamped marker was on its icon
    bool wholeObjects = false;  // the effect gathers whole objects rather than vertices
    // The volume's frames at the gathering (world, row vectors); empty when
    // its records could not be read.
    std::vector<geom::Matrix> restFrames;
    std::vector<ModelRecords> models;    // in the effect's result order
    std::vector<ObjectRecord> objects;   // in the effect's result order
    std::vector<ElementId> refused;      // models and objects whose records the effect would refuse
    std::vector<std::string> problems;   // one line for each of those
};

// The user-data records of the effect's icon, by tag.
using IconRecords = std::map<std::string, UserDataRecord>;

// Whether the effect's clamped marker is on its icon: present with any
// bytes, whatever they hold, as the effect and its dialog read it.
bool clampedMarker(const IconRecords &icon);

// Reads the records through one scene save: the effect's Save, the reading,
// `during` (a scene file may be written then), Save again. Returns the
// first failing Save status; without the effect, only runs `during`.
SaaStatus readEffectRecords(Scene &scene, CustomContext effect, EffectRecords &out,
                            const std::function<void()> &during = {});

// The reading itself, from the icon's records as they stand during a save.
void readEffectRecords(Scene &scene, const EffectInstance &effect, const IconRecords &icon, EffectRecords &out);

}  // namespace saahost::effect
