// A scene file as read, before anything is built from it.
//
// The reader (sceneReader.h) checks the file's structure and types and fills
// these plain records; the builder (sceneBuilder.h) makes the host scene from
// them and checks what only the host can tell (custom value names, models that
// exist). Every record keeps the JSON pointer of its value in the file, so
// that a message can name the line and column it comes from.
#pragma once

#include "geom/curves.h"
#include "geom/matrix.h"
#include "scene/FunctionCurve.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace saahost::io {

enum class ModelKind { Null, Mesh, Spline, NurbsCurve, NurbsSurface };

struct MeshDesc {
    std::vector<geom::Point4> vertices;
    std::vector<int32_t> polygonSizes;
    std::vector<int32_t> polygonVertices;
    std::string objPath;  // the OBJ file the mesh came from, resolved; empty when inline
};

struct ClusterDesc {
    std::string name;
    std::vector<int32_t> vertices;
    std::string pointer;
};

// A user-data record, bytes exactly as stored by a machine of the given order.
struct UserDataDesc {
    std::string tag;
    bool bigEndian = false;
    std::vector<uint8_t> bytes;
};

struct ModelDesc {
    std::string name;
    ModelKind kind = ModelKind::Null;
    std::string parent;  // empty: a root
    geom::Vec3 scaling{1, 1, 1};
    geom::Vec3 rotation;  // degrees
    geom::Vec3 translation;
    bool visible = true;
    bool selectable = true;
    MeshDesc mesh;
    geom::SplineCurve spline;
    geom::NurbsCurve nurbsCurve;
    geom::NurbsSurface nurbsSurface;
    std::vector<int32_t> tagged;  // indices of the tagged vertices
    std::vector<ClusterDesc> clusters;
    std::string currentCluster;
    std::vector<UserDataDesc> userData;
    std::string pointer;  // of the model's object in "models"
};

struct KeyDesc {
    double frame = 0;
    double value = 0;
};
using saahost::Interpolation;

// One animated value: a transformation channel of a model (channel 0..8 in
// the order scaling x y z, rotation x y z, translation x y z), or one
// coordinate of one vertex (vertex >= 0, component 0..2).
struct CurveDesc {
    std::string model;
    int channel = -1;
    int32_t vertex = -1;
    int component = 0;
    Interpolation interpolation = Interpolation::Linear;
    std::vector<KeyDesc> keys;
    std::string pointer;
};

// A custom value of the effect as the file gives it.
struct CustomValueDesc {
    std::string name;
    std::variant<bool, double, std::string> value;
    std::string pointer;
    // Values given together (one JSON object: the file's, or `run --values`)
    // share a source; two members of a radio group turned on by one source
    // are refused, while a later source may turn on another.
    int source = 0;
};

struct ConstraintDesc {
    int32_t relationType = 0;  // SAA_RELATION_CNS_*
    std::string active;        // the null that leads
    std::string passive;       // the object that follows
    bool on = true;
    std::string pointer;
};

struct EffectDesc {
    std::string curve;         // the reference curve
    std::string plugin;        // resolved path; empty: next to the program
    std::string description;   // resolved path of the effect's description file; empty: the default
    std::vector<CustomValueDesc> values;
    Interpolation clampInterpolation = Interpolation::Constant;
    std::vector<KeyDesc> clampKeys;
    std::string pointer;
    // Saved scenes only: the effect existed and is restored on its icon.
    std::string icon;
    std::vector<std::vector<std::string>> results;  // the three result lists, by element name
};

// Delete destroys a model with its descendants; ToNull deletes only its
// geometry and keeps it in the hierarchy as a null.
enum class EventKind { SetValue, Reparent, Delete, ToNull };

// Something done to the scene when a frame is reached, before it is evaluated.
struct EventDesc {
    int32_t frame = 0;
    EventKind kind = EventKind::SetValue;
    std::vector<CustomValueDesc> values;  // SetValue
    std::string element;                  // Reparent, Delete, ToNull
    std::string newParent;                // Reparent; empty: make it a root
    std::string pointer;
};

struct SceneDesc {
    int32_t firstFrame = 1;
    int32_t lastFrame = 1;
    double framesPerSecond = 24;
    std::optional<int32_t> currentFrame;  // saved scenes: the frame they were saved at
    std::vector<ModelDesc> models;        // parents before children is not required
    std::vector<std::string> selection;
    std::string selectionPointer;
    std::vector<CurveDesc> curves;
    std::vector<ConstraintDesc> constraints;
    std::optional<EffectDesc> effect;
    std::vector<EventDesc> events;  // sorted by frame, file order within a frame
};

}  // namespace saahost::io
