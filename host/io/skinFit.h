// A deformed mesh as linear-blend skinning with two joints per vertex.
//
// In its normal mode the effect moves a gathered vertex from where the model
// puts it, a, toward its rest point p carried by its volume frame's motion G:
// a + w (p G - a), with a weight w that stays the same through the run. That
// is a blend of two rigid motions: the model's own (a root joint) and the
// frame's (one joint per frame of the volume that carries vertices, and one
// for the curve as a whole, which carries the vertices that no frame does).
// Each vertex's frame and weight are known (the effect's records and the
// host's falloff model), so each joint's motion at each recorded frame
// follows in closed form: the rigid motion that best gives the observed
// positions, a weighted least-squares fit over that joint's vertices (linear
// in them). The skin is then checked, exactly as it will be written, against
// every observed position; a mesh whose motion is not such a blend is
// refused with the reason.
#pragma once

#include "geom/matrix.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace saahost::io {

// The joint that carries the vertices no frame of the volume carries.
inline constexpr int32_t kCurveJoint = -2;
inline constexpr int32_t kRootJoint = -1;

// One vertex the effect gathered.
struct SkinVertex {
    int32_t vertex = 0;  // index into the mesh's vertices
    int32_t frame = -1;  // the frame of the volume that carries it; -1: the curve as a whole
    float weight = 0;    // the effect's weight (falloff times Power)
};

// One mesh over the recorded frames of a run.
struct SkinObservation {
    std::vector<geom::Vec3> base;                      // undeformed vertices, model space
    std::vector<geom::Matrix> global;                  // per recorded frame: model space to world
    std::vector<const std::vector<float> *> deformed;  // per recorded frame: x, y, z per vertex, model space
    geom::Matrix gatheredGlobal{};                     // model space to world when the effect gathered
    std::vector<geom::Matrix> restFrames;              // the volume's frames at the gathering, world
    std::vector<SkinVertex> gathered;
};

// A joint's transformation relative to its parent, as glTF writes it.
struct JointPose {
    float translation[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};  // quaternion x, y, z, w
    float scale[3] = {1, 1, 1};
};

struct SkinJoint {
    int32_t volumeFrame = kRootJoint;  // a frame of the volume, kRootJoint or kCurveJoint
    geom::Matrix inverseBind{};        // model space to the joint's space in the bind pose
    std::vector<JointPose> poses;      // per recorded frame; the root's to world, the others' to the root's
};

struct LinearBlendSkin {
    std::vector<float> bindPositions;  // x, y, z per vertex: the undeformed mesh, model space
    std::vector<SkinJoint> joints;     // joints[0] is the root joint; the others are its children
    std::vector<uint32_t> joint;       // per vertex: its carrying joint, 0 for a vertex the root alone moves
    std::vector<float> weight;         // per vertex: that joint's weight; the root has the rest
};

// Builds the skin and checks it. Empty when built; otherwise why the mesh's
// motion is not such a blend (the skin is then unusable).
std::optional<std::string> buildSkin(const SkinObservation &observation, LinearBlendSkin &skin);

// The check: the skin, evaluated from the values written (the poses, the
// inverse bind matrices and the weights as floats), gives every observed
// position within the tolerance: a share of the mesh's own size plus a few
// float steps at its coordinates. Empty when it does; any position that is
// not a number fails it.
std::optional<std::string> checkSkin(const SkinObservation &observation, const LinearBlendSkin &skin);

// A pose as a matrix for row vectors: scale, then rotation, then translation.
geom::Matrix poseMatrix(const JointPose &pose);

}  // namespace saahost::io
