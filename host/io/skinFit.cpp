#include "skinFit.h"

#include "animationExport.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace saahost::io {

namespace {

// A rigid motion for row vectors: p -> p * r + t, in double precision.
struct Rigid {
    double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double t[3] = {0, 0, 0};

    void apply(const double p[3], double out[3]) const {
        for (int j = 0; j < 3; ++j) out[j] = p[0] * r[0][j] + p[1] * r[1][j] + p[2] * r[2][j] + t[j];
    }
};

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

// The rigid motion that takes the points `from` closest to `to`, each pair
// counted with its weight (Horn's quaternion method). Without weight, the
// identity.
Rigid fitRigid(const std::vector<double> &from, const std::vector<double> &to, const std::vector<double> &weight) {
    Rigid g;
    double total = 0, cf[3] = {0, 0, 0}, ct[3] = {0, 0, 0};
    for (std::size_t i = 0; i < weight.size(); ++i) {
        total += weight[i];
        for (int j = 0; j < 3; ++j) cf[j] += weight[i] * from[3 * i + j], ct[j] += weight[i] * to[3 * i + j];
    }
    if (!(total > 0)) return g;
    for (int j = 0; j < 3; ++j) cf[j] /= total, ct[j] /= total;
    double s[3][3] = {};
    for (std::size_t i = 0; i < weight.size(); ++i)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) s[a][b] += weight[i] * (from[3 * i + a] - cf[a]) * (to[3 * i + b] - ct[b]);
    double n[4][4] = {
        {s[0][0] + s[1][1] + s[2][2], s[1][2] - s[2][1], s[2][0] - s[0][2], s[0][1] - s[1][0]},
        {s[1][2] - s[2][1], s[0][0] - s[1][1] - s[2][2], s[0][1] + s[1][0], s[2][0] + s[0][2]},
        {s[2][0] - s[0][2], s[0][1] + s[1][0], -s[0][0] + s[1][1] - s[2][2], s[1][2] + s[2][1]},
        {s[0][1] - s[1][0], s[2][0] + s[0][2], s[1][2] + s[2][1], -s[0][0] - s[1][1] + s[2][2]}};
    double q[4];
    largestEigenvector(n, q);
    double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    double w = q[0] / len, x = q[1] / len, y = q[2] / len, z = q[3] / len;
    // The rotation for column vectors, transposed for row vectors.
    double c[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                      {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                      {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) g.r[i][j] = c[j][i];
    double moved[3];
    Rigid rotation = g;
    rotation.apply(cf, moved);
    for (int j = 0; j < 3; ++j) g.t[j] = ct[j] - moved[j];
    return g;
}

// a * b with a single-precision a and a double-precision rigid b.
geom::Matrix multiply(const geom::Matrix &a, const Rigid &b) {
    geom::Matrix m{};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            double v = double(a[i][3]) * b.t[j];
            for (std::size_t k = 0; k < 3; ++k) v += double(a[i][k]) * b.r[k][j];
            m[i][j] = float(v);
        }
        m[i][3] = a[i][3];
    }
    return m;
}

// The vertices one frame of the volume carries, with what was seen of them.
struct FrameGroup {
    std::vector<std::size_t> vertices;
    std::vector<double> rest;        // 3 per vertex
    std::vector<double> undeformed;  // 3 per vertex per recorded frame: [frame][vertex]
    std::vector<double> deformed;    // same layout
};

}  // namespace

geom::Matrix jointLocal(const LinearBlendSkin &skin, std::size_t joint, std::size_t frame) {
    const geom::Matrix &root = skin.joints[0].global[frame];
    if (joint == 0) return root;
    geom::Matrix rootInverse;
    if (!geom::invert(root, rootInverse)) return geom::identity();
    return geom::multiply(skin.joints[joint].global[frame], rootInverse);
}

geom::Vec3 skinnedPosition(const LinearBlendSkin &skin, const geom::Vec3 &base, std::size_t vertex, std::size_t frame) {
    auto through = [&](const SkinJoint &j) {
        return geom::transformPoint(j.global[frame], geom::transformPoint(j.inverseBind, base));
    };
    geom::Vec3 root = through(skin.joints[0]);
    if (skin.joint[vertex] == 0) return root;
    double w = skin.weight[vertex];
    geom::Vec3 carried = through(skin.joints[skin.joint[vertex]]);
    return {(1 - w) * root.x + w * carried.x, (1 - w) * root.y + w * carried.y, (1 - w) * root.z + w * carried.z};
}

std::string fitSkin(const SkinObservation &in, LinearBlendSkin &skin) {
    const std::size_t vertexCount = in.base.size(), frames = in.global.size();
    if (frames == 0 || in.deformed.size() != frames) return "the mesh was not recorded at every frame";
    for (const auto *p : in.deformed)
        if (p == nullptr || p->size() != 3 * vertexCount) return "the mesh's vertex count changes during the run";

    // Positions in world space, and the largest coordinate to scale the tolerance.
    double extent = 1;
    auto world = [&](std::size_t t, const geom::Vec3 &p) { return geom::transformPoint(in.global[t], p); };
    std::vector<geom::Vec3> observed(frames * vertexCount), undeformed(frames * vertexCount);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t v = 0; v < vertexCount; ++v) {
            const std::vector<float> &d = *in.deformed[t];
            observed[t * vertexCount + v] = world(t, {d[3 * v], d[3 * v + 1], d[3 * v + 2]});
            undeformed[t * vertexCount + v] = world(t, in.base[v]);
            for (const geom::Vec3 &p : {observed[t * vertexCount + v], undeformed[t * vertexCount + v]})
                extent = std::max({extent, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
        }
    const double tolerance = 1e-5 * extent;

    // The gathered vertices by their frame; a vertex gathered twice cannot be
    // a two-joint blend.
    std::vector<FrameGroup> groups(in.restFrames.size());
    std::vector<char> seen(vertexCount, 0);
    for (const GatheredVertex &g : in.gathered) {
        if (g.vertex < 0 || std::size_t(g.vertex) >= vertexCount || g.frame < 0 ||
            std::size_t(g.frame) >= in.restFrames.size())
            return "the effect's records do not match the mesh";
        if (seen[std::size_t(g.vertex)]++) return "a vertex is gathered twice";
        FrameGroup &group = groups[std::size_t(g.frame)];
        group.vertices.push_back(std::size_t(g.vertex));
        group.rest.insert(group.rest.end(), {g.rest.x, g.rest.y, g.rest.z});
    }

    skin = LinearBlendSkin{};
    for (const geom::Vec3 &b : in.base) skin.bindPositions.insert(skin.bindPositions.end(), {float(b.x), float(b.y), float(b.z)});
    skin.joint.assign(vertexCount, 0);
    skin.weight.assign(vertexCount, 0.0f);
    SkinJoint root;
    root.inverseBind = geom::identity();
    root.global = in.global;
    skin.joints.push_back(std::move(root));

    bool weightOutside = false;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        FrameGroup &group = groups[k];
        const std::size_t n = group.vertices.size();
        if (n == 0) continue;
        group.undeformed.resize(3 * n * frames);
        group.deformed.resize(3 * n * frames);
        for (std::size_t t = 0; t < frames; ++t)
            for (std::size_t i = 0; i < n; ++i) {
                const geom::Vec3 &a = undeformed[t * vertexCount + group.vertices[i]];
                const geom::Vec3 &d = observed[t * vertexCount + group.vertices[i]];
                double *ua = &group.undeformed[3 * (t * n + i)], *ud = &group.deformed[3 * (t * n + i)];
                ua[0] = a.x, ua[1] = a.y, ua[2] = a.z;
                ud[0] = d.x, ud[1] = d.y, ud[2] = d.z;
            }

        // Alternate: the frame's motions for the weights, then the weights for
        // the motions. Each step lowers the squared error of
        // d - a - w (p G - a) over every vertex and recorded frame.
        std::vector<double> w(n, 1.0), target(3 * n), fitWeight(n), num(n), den(n), moved(n);
        std::vector<Rigid> motion(frames);
        auto fitMotions = [&] {
            for (std::size_t t = 0; t < frames; ++t) {
                for (std::size_t i = 0; i < n; ++i) {
                    bool usable = std::fabs(w[i]) > 1e-9;
                    fitWeight[i] = usable ? w[i] * w[i] : 0.0;
                    for (int j = 0; j < 3; ++j) {
                        double a = group.undeformed[3 * (t * n + i) + j], d = group.deformed[3 * (t * n + i) + j];
                        target[3 * i + j] = usable ? a + (d - a) / w[i] : a;
                    }
                }
                motion[t] = fitRigid(group.rest, target, fitWeight);
            }
        };
        // Bounded, the weights are kept within 0..1: a common factor moves
        // the largest down to 1 (the motions make up for it, nearly exactly
        // when they are close to translations) and negative ones become 0.
        // True when no weight moves any more, or when every vertex is well
        // within the tolerance over all frames together (then `fits` is set).
        bool fits = false;
        auto fitWeights = [&](bool bounded) {
            double change = 0, largest = 0;
            for (std::size_t i = 0; i < n; ++i) {
                num[i] = den[i] = moved[i] = 0;
                for (std::size_t t = 0; t < frames; ++t) {
                    double carried[3];
                    motion[t].apply(&group.rest[3 * i], carried);
                    for (int j = 0; j < 3; ++j) {
                        double a = group.undeformed[3 * (t * n + i) + j], d = group.deformed[3 * (t * n + i) + j];
                        num[i] += (d - a) * (carried[j] - a);
                        den[i] += (carried[j] - a) * (carried[j] - a);
                        moved[i] += (d - a) * (d - a);
                    }
                }
                // A vertex that its frame never moves away from its place
                // can have any weight.
                double next = den[i] > 1e-20 * extent * extent * double(frames) ? num[i] / den[i] : 0.0;
                change = std::max(change, std::fabs(next - w[i]));
                w[i] = next;
                largest = std::max(largest, next);
            }
            double worstResidual = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (bounded) w[i] = std::max(largest > 1 ? w[i] / largest : w[i], 0.0);
                worstResidual = std::max(worstResidual, moved[i] - 2 * w[i] * num[i] + w[i] * w[i] * den[i]);
            }
            fits = std::sqrt(std::max(worstResidual, 0.0)) < 0.25 * tolerance;
            return fits || change < 1e-12;
        };
        auto solve = [&](bool bounded) {
            for (int iteration = 0; iteration < 500; ++iteration) {
                fitMotions();
                if (fitWeights(bounded)) break;
            }
            fitMotions();
        };
        solve(false);
        // Weights outside 0..1 that give every position: the effect's
        // damping times its power left 0..1.
        const bool outside = std::any_of(w.begin(), w.end(), [](double x) { return x < -1e-6 || x > 1 + 1e-6; });
        weightOutside = weightOutside || (outside && fits);
        if (outside) solve(true);

        SkinJoint joint;
        joint.volumeFrame = int32_t(k);
        geom::Matrix restInverse;
        if (!geom::invert(in.restFrames[k], restInverse)) return "a frame of the volume cannot be inverted";
        joint.inverseBind = geom::multiply(in.gatheredGlobal, restInverse);
        // An affine matrix: its last column is exactly that of the identity.
        for (std::size_t i = 0; i < 4; ++i) joint.inverseBind[i][3] = i == 3 ? 1.0f : 0.0f;
        for (std::size_t t = 0; t < frames; ++t) joint.global.push_back(multiply(in.restFrames[k], motion[t]));
        skin.joints.push_back(std::move(joint));
        const auto jointIndex = uint32_t(skin.joints.size() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            // A weight below float resolution moves nothing: the root alone.
            float clamped = w[i] < 1e-7 ? 0.0f : float(std::min(w[i], 1.0));
            skin.weight[group.vertices[i]] = clamped;
            skin.joint[group.vertices[i]] = clamped > 0 ? jointIndex : 0;
        }
    }

    // Every joint must be a node transformation: translation, rotation, scale.
    for (std::size_t t = 0; t < frames; ++t) {
        geom::Matrix rootInverse;
        if (!geom::invert(in.global[t], rootInverse)) return "the model's transformation cannot be inverted";
        for (std::size_t j = 0; j < skin.joints.size(); ++j) {
            double translation[3], rotation[4], scale[3];
            if (!splitTransform(jointLocal(skin, j, t), translation, rotation, scale))
                return "the motion is not rigid (a joint's transformation shears)";
        }
    }

    // The skin as written must give every position the host computed.
    double worst = 0;
    std::size_t worstVertex = 0, worstFrame = 0;
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t v = 0; v < vertexCount; ++v) {
            geom::Vec3 p = skinnedPosition(skin, in.base[v], v, t), d = observed[t * vertexCount + v];
            double off = std::max({std::fabs(p.x - d.x), std::fabs(p.y - d.y), std::fabs(p.z - d.z)});
            if (off > worst) worst = off, worstVertex = v, worstFrame = t;
        }
    if (worst > tolerance) {
        if (weightOutside) return "a vertex has a weight outside 0..1";
        std::ostringstream reason;
        reason << "the motion is not rigid (vertex " << worstVertex << " is off by " << worst << " at recorded frame "
               << worstFrame + 1 << ")";
        return reason.str();
    }
    return {};
}

}  // namespace saahost::io
