#include "falloff.h"

#include <cmath>
#include <string>

namespace saahost::effect {

namespace {

// The built-in curves 2 to 6: cubic Beziers from (0, 1) to (1, 0), as
// (distance, falloff) control points.
constexpr float kCurves[5][4][2] = {
    {{0.0f, 1.0f}, {0.3f, 1.0f}, {0.7f, 0.0f}, {1.0f, 0.0f}},
    {{0.0f, 1.0f}, {0.6f, 1.0f}, {0.7f, 0.0f}, {1.0f, 0.0f}},
    {{0.0f, 1.0f}, {1.0f, 1.0f}, {0.7f, 0.0f}, {1.0f, 0.0f}},
    {{0.0f, 1.0f}, {0.8f, 1.0f}, {1.0f, 0.35f}, {1.0f, 0.0f}},
    {{0.0f, 1.0f}, {0.8f, 1.0f}, {1.0f, 0.75f}, {1.0f, 0.0f}},
};
constexpr float kTolerance = 1.0f / 2048.0f;
constexpr float kPercent = 0.01f;

// The curve's falloff where its distance is t, found by bisection on the
// curve parameter to the effect's tolerance; single precision, as the effect.
float bezierFalloff(const float (&p)[4][2], float t) {
    float k[4][2];
    for (int c = 0; c < 2; ++c) {
        k[0][c] = p[3][c] - 3.0f * p[2][c] + 3.0f * p[1][c] - p[0][c];
        k[1][c] = 3.0f * p[0][c] - 6.0f * p[1][c] + 3.0f * p[2][c];
        k[2][c] = 3.0f * p[1][c] - 3.0f * p[0][c];
        k[3][c] = p[0][c];
    }
    auto at = [&k](float u, int c) { return ((k[0][c] * u + k[1][c]) * u + k[2][c]) * u + k[3][c]; };
    float lo = 0.0f, hi = 1.0f, u = 0.5f;
    for (int step = 0; step < 64; ++step) {
        u = (lo + hi) * 0.5f;
        const float x = at(u, 0);
        if (t >= x) lo = u;
        else hi = u;
        if (x - kTolerance <= t && t <= x + kTolerance) break;
    }
    return at(u, 1);
}

const CustomValue *valueOf(const std::vector<CustomValue> &values, const std::string &name) {
    for (const CustomValue &v : values)
        if (v.name == name) return &v;
    return nullptr;
}

float numberOf(const std::vector<CustomValue> &effect, const char *name, float fallback) {
    const CustomValue *v = valueOf(effect, name);
    return v != nullptr && v->setting.type == ValueType::Float ? v->setting.number : fallback;
}

bool stateOf(const std::vector<CustomValue> &effect, const std::string &name) {
    const CustomValue *v = valueOf(effect, name);
    return v != nullptr && v->setting.type == ValueType::State && v->setting.state != 0;
}

}  // namespace

FalloffOptions falloffOptionsOf(const EffectInstance &effect) { return falloffOptionsOf(effect.values); }

FalloffOptions falloffOptionsOf(const std::vector<CustomValue> &effect) {
    FalloffOptions o;
    o.power = numberOf(effect, "Power", 100.0f) * kPercent;
    float start = numberOf(effect, "StDamp", 0.0f);
    start = !(start >= 0.0f) ? 0.0f : start > 100.0f ? 100.0f : start;
    o.startDamping = start * kPercent;
    // The first curve switched on, in the effect's order; none gives no falloff.
    o.curve = 0;
    const char *curves[] = {"dampingSplUser", "dampingSpl1", "dampingSpl2", "dampingSpl3",
                            "dampingSpl4", "dampingSpl5", "dampingSpl6"};
    for (int i = 0; i < 7 && o.curve == 0; ++i)
        if (stateOf(effect, curves[i])) o.curve = i + 1;
    o.invertX = stateOf(effect, "dampingInvertX");
    o.invertY = stateOf(effect, "dampingInvertY");
    return o;
}

float falloff(const FalloffOptions &o, float x) {
    if (!(x >= 0.0f && x <= 1.0f)) return 0.0f;
    const float s = o.startDamping;
    float xs = x < s ? s : x;  // inside the start-damping distance the weight is full
    if (o.invertX) xs = (1.0f - xs) + s;
    const float t = s < 1.0f ? (xs - s) / (1.0f - s) : o.invertX ? 1.0f : 0.0f;
    if (o.curve == 1) return 0.0f;  // no user curve is ever attached: 0, not inverted
    float value;
    if (t <= 0.0f) value = 1.0f;
    else if (t >= 1.0f) value = 0.0f;
    else if (o.curve == 2) value = (1.0f - xs) / (1.0f - s);
    else if (o.curve >= 3 && o.curve <= 7) value = bezierFalloff(kCurves[o.curve - 3], t);
    else return 0.0f;  // no curve chosen: the effect refuses the value
    return o.invertY ? 1.0f - value : value;
}

}  // namespace saahost::effect
