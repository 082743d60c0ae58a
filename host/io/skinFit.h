// A deformed mesh as linear-blend skinning with two joints per vertex.
//
// In its normal mode the effect moves a gathered vertex from its undeformed
// position a toward its rest point p carried by its volume frame's motion G:
// a + w (p G - a), with a weight w that stays the same through the run. That
// is a blend of two rigid motions: the model's own (a root joint) and the
// frame's (one joint per frame of the volume). The effect's records tell each
// vertex's frame and rest point; they do not tell the weight (the damping
// curve's value) nor the frames' motions after the gathering, so these are
// fitted to what the host observed: the undeformed and deformed positions of
// every vertex at every recorded frame. The fit is then checked against every
// observed position; a mesh whose motion is not such a blend is refused with
// the reason.
#pragma once

#include "geom/matrix.h"

#include <cstdint>
#include <string>
#include <vector>

namespace saahost::io {

// What the effect recorded for one vertex it gathered.
struct GatheredVertex {
    int32_t vertex = 0;  // index into the mesh's vertices
    geom::Vec3 rest;     // world position when it was gathered
    int32_t frame = 0;   // the frame of the volume that carries it
};

// One mesh over the recorded frames of a run.
struct SkinObservation {
    std::vector<geom::Vec3> base;                      // undeformed vertices, model space
    std::vector<geom::Matrix> global;                  // per recorded frame: model space to world
    std::vector<const std::vector<float> *> deformed;  // per recorded frame: x, y, z per vertex, model space
    geom::Matrix gatheredGlobal{};                     // model space to world when the effect gathered
    std::vector<geom::Matrix> restFrames;              // the volume's frames at the gathering, world
    std::vector<GatheredVertex> gathered;
};

struct SkinJoint {
    int32_t volumeFrame = -1;          // -1 for the root joint
    geom::Matrix inverseBind{};        // model space to the joint's space in the bind pose
    std::vector<geom::Matrix> global;  // per recorded frame: the joint's space to world
};

struct LinearBlendSkin {
    std::vector<float> bindPositions;  // x, y, z per vertex: the undeformed mesh, model space
    std::vector<SkinJoint> joints;  // joints[0] is the root joint
    std::vector<uint32_t> joint;    // per vertex: its frame's joint, 0 for a vertex the root alone moves
    std::vector<float> weight;      // per vertex: that joint's weight; the root has the rest
};

// Fits the skin. Empty on success; otherwise why the mesh's motion is not
// such a blend (the skin is then unusable). `refinementSteps`, when given,
// receives how many joint refinement steps the fit tried (each one solves a
// system of a volume frame's vertex count).
std::string fitSkin(const SkinObservation &observation, LinearBlendSkin &skin, std::size_t *refinementSteps = nullptr);

// The transformation of joint `joint` relative to its parent at recorded
// frame `frame`: the root's is its global matrix, every other joint is a
// child of the root.
geom::Matrix jointLocal(const LinearBlendSkin &skin, std::size_t joint, std::size_t frame);

// Where skinning puts vertex `vertex` at recorded frame `frame`, in world
// space, evaluated as a glTF viewer does.
geom::Vec3 skinnedPosition(const LinearBlendSkin &skin, const geom::Vec3 &base, std::size_t vertex, std::size_t frame);

}  // namespace saahost::io
