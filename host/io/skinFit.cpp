#include "skinFit.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace saahost::io {

namespace {

// An affine map for row vectors in double precision: p -> p l + t.
struct Affine {
    double l[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double t[3] = {0, 0, 0};

    geom::Vec3 apply(const geom::Vec3 &p) const {
        return {p.x * l[0][0] + p.y * l[1][0] + p.z * l[2][0] + t[0],
                p.x * l[0][1] + p.y * l[1][1] + p.z * l[2][1] + t[1],
                p.x * l[0][2] + p.y * l[1][2] + p.z * l[2][2] + t[2]};
    }
};

Affine affineOf(const geom::Matrix &m) {
    Affine a;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) a.l[i][j] = m[i][j];
        a.t[i] = m[3][i];
    }
    return a;
}

geom::Matrix matrixOf(const Affine &a) {
    geom::Matrix m = geom::identity();
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = float(a.l[i][j]);
        m[3][i] = float(a.t[i]);
    }
    return m;
}

// a then b.
Affine then(const Affine &a, const Affine &b) {
    Affine m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m.l[i][j] = a.l[i][0] * b.l[0][j] + a.l[i][1] * b.l[1][j] + a.l[i][2] * b.l[2][j];
    for (int j = 0; j < 3; ++j) m.t[j] = a.t[0] * b.l[0][j] + a.t[1] * b.l[1][j] + a.t[2] * b.l[2][j] + b.t[j];
    return m;
}

bool invert(const Affine &a, Affine &out) {
    const double(&m)[3][3] = a.l;
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1], c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2],
                 c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return false;
    const double k = 1 / det;
    out.l[0][0] = c00 * k, out.l[1][0] = c01 * k, out.l[2][0] = c02 * k;
    out.l[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * k;
    out.l[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * k;
    out.l[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * k;
    out.l[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * k;
    out.l[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * k;
    out.l[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * k;
    for (int j = 0; j < 3; ++j) out.t[j] = -(a.t[0] * out.l[0][j] + a.t[1] * out.l[1][j] + a.t[2] * out.l[2][j]);
    return true;
}

// A pose in double precision, from the floats written: what a viewer
// computes (the quaternion used as it is, as viewers do).
Affine poseAffine(const JointPose &pose) {
    const double x = pose.rotation[0], y = pose.rotation[1], z = pose.rotation[2], w = pose.rotation[3];
    // The rotation for column vectors.
    const double c[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Affine a;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) a.l[i][j] = double(pose.scale[i]) * c[j][i];
        a.t[i] = pose.translation[i];
    }
    return a;
}

// The pose glTF writes for a transformation; false when it shears (or
// scales by 0).
bool poseOf(const Affine &a, JointPose &pose) {
    double t[3], r[4], s[3];
    if (!geom::splitTransform(matrixOf(a), t, r, s)) return false;
    for (int i = 0; i < 3; ++i) pose.translation[i] = float(t[i]), pose.scale[i] = float(s[i]);
    for (int i = 0; i < 4; ++i) pose.rotation[i] = float(r[i]);
    return true;
}

// The eigenvector of the largest eigenvalue of a symmetric 4x4 matrix
// (cyclic Jacobi rotations).
void largestEigenvector(double a[4][4], double out[4]) {
    double v[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) off += a[p][q] * a[p][q];
        if (off < 1e-300) break;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) {
                if (a[p][q] == 0) continue;
                double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 4; ++k) {  // columns p and q
                    double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 4; ++k) {  // rows p and q
                    double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 4; ++k) {
                    double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (a[i][i] > a[best][best]) best = i;
    for (int k = 0; k < 4; ++k) out[k] = v[k][best];
}

// What one joint's vertices give at one recorded frame, for the rigid
// motion that takes each bind point x toward its target q (where the blend
// puts the vertex when its weight is 1), each counted with its weight
// squared: the residual d - a - w (x M - a) is w (q - x M). Sums are taken
// about a fixed point of the joint, so that far from the origin they keep
// their precision.
struct JointSums {
    geom::Vec3 centre;              // the joint's bind points' weighted mean
    double weight = 0;              // sum of w^2
    double bindSum[3] = {0, 0, 0};  // sum of w^2 (x - centre): nearly 0
    double targetSum[3] = {0, 0, 0};
    double cross[3][3] = {};        // sum of w^2 (x - centre) (q - centre)^T

    void clearFrame() {
        std::fill(targetSum, targetSum + 3, 0.0);
        for (auto &row : cross) std::fill(row, row + 3, 0.0);
    }
};

// The rigid motion that best takes the bind points to their targets
// (Horn's quaternion method), for row vectors.
Affine rigidMotion(const JointSums &s) {
    double cx[3], cq[3], x0[3] = {s.centre.x, s.centre.y, s.centre.z}, m[3][3];
    for (int j = 0; j < 3; ++j) {
        cx[j] = x0[j] + s.bindSum[j] / s.weight;
        cq[j] = x0[j] + s.targetSum[j] / s.weight;
    }
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) m[a][b] = s.cross[a][b] - s.bindSum[a] * s.targetSum[b] / s.weight;
    double n[4][4] = {
        {m[0][0] + m[1][1] + m[2][2], m[1][2] - m[2][1], m[2][0] - m[0][2], m[0][1] - m[1][0]},
        {m[1][2] - m[2][1], m[0][0] - m[1][1] - m[2][2], m[0][1] + m[1][0], m[2][0] + m[0][2]},
        {m[2][0] - m[0][2], m[0][1] + m[1][0], -m[0][0] + m[1][1] - m[2][2], m[1][2] + m[2][1]},
        {m[0][1] - m[1][0], m[2][0] + m[0][2], m[1][2] + m[2][1], -m[0][0] - m[1][1] + m[2][2]}};
    double q[4];
    largestEigenvector(n, q);
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double w = q[0] / len, x = q[1] / len, y = q[2] / len, z = q[3] / len;
    // The rotation for column vectors, transposed for row vectors.
    const double c[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Affine g;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) g.l[i][j] = c[j][i];
    for (int j = 0; j < 3; ++j) g.t[j] = cq[j] - (cx[0] * g.l[0][j] + cx[1] * g.l[1][j] + cx[2] * g.l[2][j]);
    return g;
}

// The joints a skinned mesh may have: JOINTS_0 holds unsigned shorts.
constexpr std::size_t kMostJoints = 65536;

// A float's step at a magnitude: the distance to the next float up.
double floatStep(double magnitude) {
    if (!(magnitude > 0) || !std::isfinite(magnitude)) return 0;
    int exponent;
    std::frexp(magnitude, &exponent);
    return std::ldexp(1.0, exponent - 24);
}

// Keeps each joint's quaternions on the side that turns the short way
// between keys (q and -q are the same rotation).
void shortestTurns(std::vector<JointPose> &poses) {
    for (std::size_t k = 1; k < poses.size(); ++k) {
        const float *p = poses[k - 1].rotation;
        float *r = poses[k].rotation;
        if (r[0] * p[0] + r[1] * p[1] + r[2] * p[2] + r[3] * p[3] < 0)
            for (int i = 0; i < 4; ++i) r[i] = -r[i];
    }
}

}  // namespace

geom::Matrix poseMatrix(const JointPose &pose) { return matrixOf(poseAffine(pose)); }

std::optional<std::string> buildSkin(const SkinObservation &in, LinearBlendSkin &skin) {
    const std::size_t vertexCount = in.base.size(), frames = in.global.size();
    if (frames == 0 || in.deformed.size() != frames) return "the mesh was not recorded at every frame";
    for (const auto *p : in.deformed)
        if (p == nullptr || p->size() != 3 * vertexCount) return "the mesh's vertex count changes during the run";

    // Each gathered vertex's joint: its frame's, or the curve's when no
    // frame of the volume carries it. A vertex of weight 0 follows the root.
    const std::size_t frameCount = in.restFrames.size();
    std::vector<long> group(vertexCount, -1);  // into joints, per vertex; -1 for the root alone
    std::vector<float> weight(vertexCount, 0.0f);
    std::vector<char> gathered(vertexCount, 0);
    std::vector<long> jointOfFrame(frameCount + 1, -1);  // the last for the curve
    for (const SkinVertex &g : in.gathered) {
        // The effect leaves out a stored index that is not one of the model's.
        if (g.vertex < 0 || std::size_t(g.vertex) >= vertexCount) continue;
        if (!(g.weight >= 0.0f && g.weight <= 1.0f)) return "a vertex has a weight outside 0..1";
        const std::size_t v = std::size_t(g.vertex);
        if (gathered[v]++) return "a vertex is gathered twice";
        weight[v] = g.weight;
        if (g.weight == 0.0f) continue;
        const std::size_t carrier = g.frame >= 0 && std::size_t(g.frame) < frameCount ? std::size_t(g.frame) : frameCount;
        jointOfFrame[carrier] = 0;
    }
    std::size_t joints = 1;
    for (long &j : jointOfFrame)
        if (j == 0) j = long(joints++);
    if (joints > kMostJoints)
        return "it needs " + std::to_string(joints) + " joints, more than a glTF file can index (" +
               std::to_string(kMostJoints) + ")";
    for (const SkinVertex &g : in.gathered) {
        if (g.vertex < 0 || std::size_t(g.vertex) >= vertexCount || g.weight == 0.0f) continue;
        const std::size_t carrier = g.frame >= 0 && std::size_t(g.frame) < frameCount ? std::size_t(g.frame) : frameCount;
        group[std::size_t(g.vertex)] = jointOfFrame[carrier];
    }

    // The bind pose is the undeformed mesh where the model places it at the
    // first recorded frame: a reader that takes the mesh as stored finds it
    // there, and the root joint moves it by the model's motion from there.
    Affine first = affineOf(in.global[0]), firstInverse;
    if (!invert(first, firstInverse)) return "the model's transformation cannot be inverted";
    skin = LinearBlendSkin{};
    for (const geom::Vec3 &b : in.base) {
        const geom::Vec3 placed = first.apply(b);
        skin.bindPositions.insert(skin.bindPositions.end(), {float(placed.x), float(placed.y), float(placed.z)});
    }
    skin.joints.resize(joints);
    skin.joint.assign(vertexCount, 0);
    skin.weight = weight;
    for (std::size_t v = 0; v < vertexCount; ++v)
        if (group[v] > 0) skin.joint[v] = uint32_t(group[v]);

    // The root joint binds at the identity and moves by the model's motion
    // from its first recorded frame: a scaling the model keeps (uneven, or
    // under a parent's) stays in the bind pose.
    SkinJoint &root = skin.joints[0];
    root.volumeFrame = kRootJoint;
    root.inverseBind = geom::identity();
    // A frame's joint binds at the frame's rest pose seen from the model as
    // the effect gathered it; the curve's at the model's pose then.
    const Affine bindToGathered = then(firstInverse, affineOf(in.gatheredGlobal));
    for (std::size_t k = 0; k <= frameCount; ++k) {
        if (jointOfFrame[k] < 0) continue;
        SkinJoint &joint = skin.joints[std::size_t(jointOfFrame[k])];
        joint.volumeFrame = k < frameCount ? int32_t(k) : kCurveJoint;
        Affine restInverse;
        if (k < frameCount && !invert(affineOf(in.restFrames[k]), restInverse)) return "a frame of the volume cannot be inverted";
        joint.inverseBind = matrixOf(then(bindToGathered, restInverse));
    }

    // Each carried vertex's bind point in its joint's space, and each
    // joint's weighted centre.
    std::vector<JointSums> sums(joints);
    std::vector<geom::Vec3> bindPoint(vertexCount);
    std::vector<Affine> inverseBind(joints);
    for (std::size_t j = 0; j < joints; ++j) inverseBind[j] = affineOf(skin.joints[j].inverseBind);
    for (std::size_t v = 0; v < vertexCount; ++v) {
        if (group[v] <= 0) continue;
        JointSums &s = sums[std::size_t(group[v])];
        const double w2 = double(weight[v]) * double(weight[v]);
        const geom::Vec3 bound{skin.bindPositions[3 * v], skin.bindPositions[3 * v + 1], skin.bindPositions[3 * v + 2]};
        bindPoint[v] = inverseBind[std::size_t(group[v])].apply(bound);
        s.weight += w2;
        s.centre = {s.centre.x + w2 * bindPoint[v].x, s.centre.y + w2 * bindPoint[v].y, s.centre.z + w2 * bindPoint[v].z};
    }
    for (JointSums &s : sums)
        if (s.weight > 0) s.centre = {s.centre.x / s.weight, s.centre.y / s.weight, s.centre.z / s.weight};
    for (std::size_t v = 0; v < vertexCount; ++v) {
        if (group[v] <= 0) continue;
        JointSums &s = sums[std::size_t(group[v])];
        const double w2 = double(weight[v]) * double(weight[v]);
        s.bindSum[0] += w2 * (bindPoint[v].x - s.centre.x);
        s.bindSum[1] += w2 * (bindPoint[v].y - s.centre.y);
        s.bindSum[2] += w2 * (bindPoint[v].z - s.centre.z);
    }

    for (SkinJoint &joint : skin.joints) joint.poses.resize(frames);
    for (std::size_t t = 0; t < frames; ++t) {
        const Affine global = affineOf(in.global[t]);
        for (JointSums &s : sums) s.clearFrame();
        const std::vector<float> &deformed = *in.deformed[t];
        for (std::size_t v = 0; v < vertexCount; ++v) {
            if (group[v] <= 0) continue;
            JointSums &s = sums[std::size_t(group[v])];
            const geom::Vec3 a = global.apply(in.base[v]);
            const geom::Vec3 d = global.apply({deformed[3 * v], deformed[3 * v + 1], deformed[3 * v + 2]});
            // w^2 (q - centre) = w (w (a - centre) + d - a)
            const double w = weight[v];
            const double q[3] = {w * (w * (a.x - s.centre.x) + d.x - a.x), w * (w * (a.y - s.centre.y) + d.y - a.y),
                                 w * (w * (a.z - s.centre.z) + d.z - a.z)};
            const double x[3] = {bindPoint[v].x - s.centre.x, bindPoint[v].y - s.centre.y, bindPoint[v].z - s.centre.z};
            for (int i = 0; i < 3; ++i) {
                s.targetSum[i] += q[i];
                for (int k = 0; k < 3; ++k) s.cross[i][k] += x[i] * q[k];
            }
        }

        // The root's pose as written, then each joint's relative to it.
        if (!poseOf(then(firstInverse, global), skin.joints[0].poses[t]))
            return "the model's own motion shears or scales it to nothing (at recorded frame " + std::to_string(t + 1) + ")";
        Affine rootInverse;
        if (!invert(poseAffine(skin.joints[0].poses[t]), rootInverse))
            return "the model's own motion scales it to nothing (at recorded frame " + std::to_string(t + 1) + ")";
        for (std::size_t j = 1; j < joints; ++j)
            if (!poseOf(then(rigidMotion(sums[j]), rootInverse), skin.joints[j].poses[t]))
                return "a joint of the volume would shear: the model's own scaling is uneven and changes during "
                       "the run (at recorded frame " + std::to_string(t + 1) + ")";
    }
    for (SkinJoint &joint : skin.joints) shortestTurns(joint.poses);
    return checkSkin(in, skin);
}

std::optional<std::string> checkSkin(const SkinObservation &in, const LinearBlendSkin &skin) {
    const std::size_t vertexCount = in.base.size(), frames = in.global.size();
    if (skin.joint.size() != vertexCount || skin.weight.size() != vertexCount || skin.joints.empty() ||
        in.deformed.size() != frames)
        return "the skin does not match the mesh";
    for (const SkinJoint &joint : skin.joints)
        if (joint.poses.size() != frames) return "the skin does not match the mesh";
    for (uint32_t j : skin.joint)
        if (j >= skin.joints.size()) return "the skin does not match the mesh";

    std::vector<geom::Vec3> observed(vertexCount);
    std::vector<Affine> jointMatrix(skin.joints.size());
    double size = 0;
    for (std::size_t t = 0; t < frames; ++t) {
        const Affine global = affineOf(in.global[t]);
        const std::vector<float> &deformed = *in.deformed[t];
        double largest = 0;
        geom::Vec3 low{HUGE_VAL, HUGE_VAL, HUGE_VAL}, high{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (std::size_t v = 0; v < vertexCount; ++v) {
            const geom::Vec3 d = global.apply({deformed[3 * v], deformed[3 * v + 1], deformed[3 * v + 2]});
            observed[v] = d;
            largest = std::max({largest, std::fabs(d.x), std::fabs(d.y), std::fabs(d.z)});
            low = {std::min(low.x, d.x), std::min(low.y, d.y), std::min(low.z, d.z)};
            high = {std::max(high.x, d.x), std::max(high.y, d.y), std::max(high.z, d.z)};
        }
        // The mesh's own size, as it is first seen.
        if (t == 0 && vertexCount > 0)
            size = std::sqrt((high.x - low.x) * (high.x - low.x) + (high.y - low.y) * (high.y - low.y) +
                             (high.z - low.z) * (high.z - low.z));
        const double tolerance = 1e-5 * size + 8 * floatStep(largest);

        const Affine root = poseAffine(skin.joints[0].poses[t]);
        for (std::size_t j = 0; j < skin.joints.size(); ++j) {
            const Affine placed = j == 0 ? root : then(poseAffine(skin.joints[j].poses[t]), root);
            jointMatrix[j] = then(affineOf(skin.joints[j].inverseBind), placed);
        }
        for (std::size_t v = 0; v < vertexCount; ++v) {
            const geom::Vec3 b{skin.bindPositions[3 * v], skin.bindPositions[3 * v + 1], skin.bindPositions[3 * v + 2]};
            const uint32_t j = skin.joint[v];
            const float w = skin.weight[v];
            geom::Vec3 p;
            // The weights as the file holds them.
            if (j == 0 || w <= 0) {
                p = jointMatrix[0].apply(b);
            } else if (w >= 1) {
                p = jointMatrix[j].apply(b);
            } else {
                const double rootShare = double(1.0f - w);
                const geom::Vec3 r = jointMatrix[0].apply(b), c = jointMatrix[j].apply(b);
                p = {rootShare * r.x + w * c.x, rootShare * r.y + w * c.y, rootShare * r.z + w * c.z};
            }
            const geom::Vec3 &d = observed[v];
            const double dx = std::fabs(p.x - d.x), dy = std::fabs(p.y - d.y), dz = std::fabs(p.z - d.z);
            // Written so that a coordinate that is not a number fails (a
            // maximum taken first would drop it).
            if (!(dx <= tolerance && dy <= tolerance && dz <= tolerance)) {
                const double off = std::isnan(dx + dy + dz) ? dx + dy + dz : std::max({dx, dy, dz});
                std::ostringstream reason;
                reason << "the motion is not rigid (vertex " << v << " is off by " << off << " at recorded frame "
                       << t + 1 << ", more than " << tolerance << ")";
                return reason.str();
            }
        }
    }
    return std::nullopt;
}

}  // namespace saahost::io
