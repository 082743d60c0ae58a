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

// The joints a skinned mesh may have: JOINTS_0 holds unsigned shorts.
constexpr std::size_t kMostJoints = 65536;

// A refinement step that lowers the squared error by less than this share of
// it ends the refinement.
constexpr double kSettledShare = 1e-7;

// Solves a x = b for a symmetric positive definite a (n by n, row by row);
// false when a is not positive definite.
bool choleskySolve(std::vector<double> &a, std::vector<double> &b, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (std::size_t k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
        if (!(d > 0)) return false;
        d = std::sqrt(d);
        a[j * n + j] = d;
        for (std::size_t i = j + 1; i < n; ++i) {
            double v = a[i * n + j];
            for (std::size_t k = 0; k < j; ++k) v -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = v / d;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < i; ++k) b[i] -= a[i * n + k] * b[k];
        b[i] /= a[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t k = i + 1; k < n; ++k) b[i] -= a[k * n + i] * b[k];
        b[i] /= a[i * n + i];
    }
    return true;
}

// Refines the weights and motions of one group together (Levenberg-
// Marquardt), from the alternation's answer: alternation crawls where the
// weights and a frame's translation nearly trade off (a frame that turns its
// vertices little). The motions turn about the group's rest centroid here.
// Returns whether every vertex ends within `enough` over all frames. Each
// step solves a system of the group's size (its cost grows with the cube of
// it), so the refinement stops as soon as a step no longer lowers the error
// by a useful share: it has settled on a blend that misses the positions,
// and more steps only cost time (seconds per frame of the volume otherwise,
// on a motion that is not rigid). `steps` counts the steps tried.
bool refine(const FrameGroup &g, std::size_t frames, std::vector<double> &w, std::vector<Rigid> &motion, double enough,
            std::size_t &steps) {
    const std::size_t n = w.size();
    double c[3] = {0, 0, 0};
    for (std::size_t i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j) c[j] += g.rest[3 * i + j] / double(n);
    // Each motion as x -> x r + m for x = p - c.
    std::vector<Rigid> state = motion;
    for (Rigid &s : state) s.apply(c, s.t);
    auto offset = [&](std::size_t i, double x[3]) {
        for (int j = 0; j < 3; ++j) x[j] = g.rest[3 * i + j] - c[j];
    };
    // Total squared error and the worst vertex's.
    auto cost = [&](const std::vector<double> &weights, const std::vector<Rigid> &states, double &worst) {
        double total = 0;
        worst = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double x[3], vertex = 0;
            offset(i, x);
            for (std::size_t t = 0; t < frames; ++t) {
                double target[3];
                states[t].apply(x, target);
                for (int j = 0; j < 3; ++j) {
                    double a = g.undeformed[3 * (t * n + i) + j], d = g.deformed[3 * (t * n + i) + j];
                    double r = d - a - weights[i] * (target[j] - a);
                    vertex += r * r;
                }
            }
            total += vertex;
            worst = std::max(worst, vertex);
        }
        return total;
    };
    double worst = 0, current = cost(w, state, worst), lambda = 1e-3;
    std::vector<double> hww(n), gw(n), hwt(n * frames * 6), htt(frames * 36), gt(frames * 6);
    for (int iteration = 0; iteration < 100 && std::sqrt(worst) >= enough && lambda < 1e10; ++iteration) {
        ++steps;
        std::fill(hww.begin(), hww.end(), 0.0);
        std::fill(gw.begin(), gw.end(), 0.0);
        std::fill(hwt.begin(), hwt.end(), 0.0);
        std::fill(htt.begin(), htt.end(), 0.0);
        std::fill(gt.begin(), gt.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            double x[3];
            offset(i, x);
            for (std::size_t t = 0; t < frames; ++t) {
                const Rigid &s = state[t];
                double q[3], e[3], r[3];
                for (int j = 0; j < 3; ++j) q[j] = x[0] * s.r[0][j] + x[1] * s.r[1][j] + x[2] * s.r[2][j];
                for (int j = 0; j < 3; ++j) {
                    double a = g.undeformed[3 * (t * n + i) + j], d = g.deformed[3 * (t * n + i) + j];
                    e[j] = q[j] + s.t[j] - a;
                    r[j] = d - a - w[i] * e[j];
                }
                // The residual's derivatives: by the weight, -e; by a small
                // turn o (q becomes q + o x q), w [q]x; by the translation, -w.
                const double cross[3][3] = {{0, -q[2], q[1]}, {q[2], 0, -q[0]}, {-q[1], q[0], 0}};
                double jt[3][6];
                for (int k = 0; k < 3; ++k)
                    for (int j = 0; j < 3; ++j) {
                        jt[k][j] = w[i] * cross[k][j];
                        jt[k][3 + j] = k == j ? -w[i] : 0.0;
                    }
                double *block = &htt[t * 36], *grad = &gt[t * 6], *coupling = &hwt[(i * frames + t) * 6];
                for (int k = 0; k < 3; ++k) {
                    hww[i] += e[k] * e[k];
                    gw[i] -= e[k] * r[k];
                    for (int a = 0; a < 6; ++a) {
                        grad[a] += jt[k][a] * r[k];
                        coupling[a] -= e[k] * jt[k][a];
                        for (int b = 0; b < 6; ++b) block[a * 6 + b] += jt[k][a] * jt[k][b];
                    }
                }
            }
        }
        // The motions' blocks are eliminated: one system in the weights.
        std::vector<double> reduced(n * n, 0.0), rhs(n), inverses(frames * 36);
        for (std::size_t i = 0; i < n; ++i) {
            reduced[i * n + i] = hww[i] * (1 + lambda) + 1e-30;
            rhs[i] = -gw[i];
        }
        bool singular = false;
        for (std::size_t t = 0; t < frames && !singular; ++t) {
            // The damped block's inverse, column by column.
            double *inverse = &inverses[t * 36];
            for (int col = 0; col < 6 && !singular; ++col) {
                std::vector<double> a(36), b(6, 0.0);
                for (int k = 0; k < 36; ++k) a[std::size_t(k)] = htt[t * 36 + std::size_t(k)];
                for (int k = 0; k < 6; ++k) a[std::size_t(k * 7)] += lambda * htt[t * 36 + std::size_t(k * 7)] + 1e-30;
                b[std::size_t(col)] = 1;
                singular = !choleskySolve(a, b, 6);
                for (int k = 0; k < 6; ++k) inverse[k * 6 + col] = b[std::size_t(k)];
            }
            for (std::size_t i = 0; i < n && !singular; ++i) {
                const double *yi = &hwt[(i * frames + t) * 6];
                double z[6] = {0, 0, 0, 0, 0, 0};
                for (int a = 0; a < 6; ++a)
                    for (int b = 0; b < 6; ++b) z[a] += inverse[a * 6 + b] * yi[b];
                for (int a = 0; a < 6; ++a) rhs[i] += z[a] * gt[t * 6 + std::size_t(a)];
                for (std::size_t k = 0; k < n; ++k) {
                    const double *yk = &hwt[(k * frames + t) * 6];
                    double v = 0;
                    for (int a = 0; a < 6; ++a) v += z[a] * yk[a];
                    reduced[i * n + k] -= v;
                }
            }
        }
        std::vector<double> dw = rhs;
        if (singular || !choleskySolve(reduced, dw, n)) {
            lambda *= 10;
            continue;
        }
        std::vector<double> trialW(n);
        for (std::size_t i = 0; i < n; ++i) trialW[i] = w[i] + dw[i];
        std::vector<Rigid> trial = state;
        for (std::size_t t = 0; t < frames; ++t) {
            double b[6];
            for (int a = 0; a < 6; ++a) {
                b[a] = -gt[t * 6 + std::size_t(a)];
                for (std::size_t i = 0; i < n; ++i) b[a] -= hwt[(i * frames + t) * 6 + std::size_t(a)] * dw[i];
            }
            double step[6] = {0, 0, 0, 0, 0, 0};
            for (int a = 0; a < 6; ++a)
                for (int k = 0; k < 6; ++k) step[a] += inverses[t * 36 + std::size_t(a * 6 + k)] * b[k];
            // r becomes r * R(o)^T with R(o) the turn by o for column vectors.
            double angle = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
            double turn[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            if (angle > 0) {
                double ux = step[0] / angle, uy = step[1] / angle, uz = step[2] / angle;
                double co = std::cos(angle), si = std::sin(angle), vc = 1 - co;
                double col[3][3] = {{co + ux * ux * vc, ux * uy * vc - uz * si, ux * uz * vc + uy * si},
                                    {uy * ux * vc + uz * si, co + uy * uy * vc, uy * uz * vc - ux * si},
                                    {uz * ux * vc - uy * si, uz * uy * vc + ux * si, co + uz * uz * vc}};
                for (int a = 0; a < 3; ++a)
                    for (int b2 = 0; b2 < 3; ++b2) turn[a][b2] = col[b2][a];
            }
            Rigid &s = trial[t];
            double r[3][3];
            for (int a = 0; a < 3; ++a)
                for (int b2 = 0; b2 < 3; ++b2) r[a][b2] = s.r[a][0] * turn[0][b2] + s.r[a][1] * turn[1][b2] + s.r[a][2] * turn[2][b2];
            std::copy(&r[0][0], &r[0][0] + 9, &s.r[0][0]);
            for (int j = 0; j < 3; ++j) s.t[j] += step[3 + j];
        }
        double trialWorst = 0, next = cost(trialW, trial, trialWorst);
        if (next < current) {
            const bool settled = current - next <= kSettledShare * current;
            w = std::move(trialW);
            state = std::move(trial);
            current = next;
            worst = trialWorst;
            lambda = std::max(lambda / 3, 1e-12);
            if (settled) break;
        } else {
            lambda *= 5;
        }
    }
    // Back to motions about the origin: p r + (m - c r).
    for (std::size_t t = 0; t < frames; ++t) {
        Rigid turnOnly = state[t];
        std::fill(turnOnly.t, turnOnly.t + 3, 0.0);
        double moved[3];
        turnOnly.apply(c, moved);
        motion[t] = state[t];
        for (int j = 0; j < 3; ++j) motion[t].t[j] = state[t].t[j] - moved[j];
    }
    return std::sqrt(worst) < enough;
}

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

std::string fitSkin(const SkinObservation &in, LinearBlendSkin &skin, std::size_t *refinementSteps) {
    std::size_t steps = 0;
    if (refinementSteps != nullptr) *refinementSteps = 0;
    const std::size_t vertexCount = in.base.size(), frames = in.global.size();
    if (frames == 0 || in.deformed.size() != frames) return "the mesh was not recorded at every frame";
    for (const auto *p : in.deformed)
        if (p == nullptr || p->size() != 3 * vertexCount) return "the mesh's vertex count changes during the run";

    // Positions in world space, computed where they are needed: a whole
    // run's worth would not fit in memory for large meshes.
    auto world = [&](std::size_t t, const geom::Vec3 &p) { return geom::transformPoint(in.global[t], p); };
    auto observed = [&](std::size_t t, std::size_t v) {
        const std::vector<float> &d = *in.deformed[t];
        return world(t, {d[3 * v], d[3 * v + 1], d[3 * v + 2]});
    };
    // The largest coordinate scales the tolerance.
    double extent = 1;
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t v = 0; v < vertexCount; ++v)
            for (const geom::Vec3 &p : {observed(t, v), world(t, in.base[v])})
                extent = std::max({extent, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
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

    // glTF indexes a vertex's joints with unsigned shorts at most: one joint
    // more than that would wrap around to another joint.
    const std::size_t joints =
        1 + std::size_t(std::count_if(groups.begin(), groups.end(), [](const FrameGroup &g) { return !g.vertices.empty(); }));
    if (joints > kMostJoints)
        return "it needs " + std::to_string(joints) + " joints, more than a glTF file can index (" +
               std::to_string(kMostJoints) + ")";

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
                const geom::Vec3 a = world(t, in.base[group.vertices[i]]), d = observed(t, group.vertices[i]);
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
            for (int iteration = 0; iteration < 300; ++iteration) {
                fitMotions();
                if (fitWeights(bounded)) break;
            }
            fitMotions();
            // The refinement's system grows with the square of the group.
            if (!fits && !bounded && n <= 600) {
                fits = refine(group, frames, w, motion, 0.25 * tolerance, steps);
                if (refinementSteps != nullptr) *refinementSteps = steps;
            }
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
        group = FrameGroup{};  // one group's positions in memory at a time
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
            geom::Vec3 p = skinnedPosition(skin, in.base[v], v, t), d = observed(t, v);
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
