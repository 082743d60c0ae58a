// Reading what the effect keeps about a clamping: the records it writes on
// its icon while a scene is saved (the volume's frames at the gathering, and
// for each deformed model the vertices it gathered, each with its frame and
// its rest point). The host reads them as any scene writer would, between the
// effect's two save calls; their layouts are the effect's own and are only
// read here.
#pragma once

#include "skinFit.h"
#include "scene/Element.h"

#include <map>
#include <string>
#include <vector>

namespace saahost {
class EffectInstance;
}

namespace saahost::io {

struct GatheredModel {
    geom::Matrix gatheredGlobal{};  // the model's space to world when it was gathered
    int32_t vertexCount = 0;        // the model's vertex count then
    std::vector<GatheredVertex> vertices;
};

struct ClampRecords {
    std::vector<geom::Matrix> restFrames;          // world
    std::map<ElementId, GatheredModel> models;     // by the model's identity
};

// Reads the records from a copy of the icon's user data taken during a save.
// Empty on success; otherwise what is missing or malformed.
std::string readClampRecords(const std::map<std::string, UserDataRecord> &icon, const EffectInstance &effect,
                             ClampRecords &out);

}  // namespace saahost::io
