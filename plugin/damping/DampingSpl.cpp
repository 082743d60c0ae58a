// The damping spline: options from custom values, dialog and settings file,
// and the evaluation of the damping curve.
#include "DampingSpl.h"

#include "frame/messages.h"
#include "frame/workerThreads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace plovenstrand {

static const char kModule[] = "DampingSpl";

namespace {

// The float nearest 0.01, as the percent options are stored.
constexpr float kPercent = 0.01f;
constexpr float kToleranceX = 1.0f / 2048.0f;

enum DialogItem : int32_t {
    itemPower = 45,
    itemStartDamping = 49,
    itemInvertX = 59,
    itemInvertY = 60,
};

// Custom value and radio item of each damping type, in the order they are read.
struct TypeSource {
    DampingType type;
    const char *customValue;
    int32_t radioItem;
};
constexpr TypeSource kTypeSources[] = {
    {dampingUser, "dampingSplUser", 58}, {dampingLinear, "dampingSpl1", 52}, {dampingBezier1, "dampingSpl2", 53},
    {dampingBezier2, "dampingSpl3", 54}, {dampingBezier3, "dampingSpl4", 55}, {dampingBezier4, "dampingSpl5", 56},
    {dampingBezier5, "dampingSpl6", 57},
};

// Control points (distance, value) of the built-in Bezier curves, types 3 to 7.
constexpr float kBezierCurves[5][4][2] = {
    {{0.0f, 1.0f}, {0.3f, 1.0f}, {0.7f, 0.0f}, {1.0f, 0.0f}},
    {{0.0f, 1.0f}, {0.6f, 1.0f}, {0.7f, 0.0f}, {1.0f, 0.0f}},
    {{0.0f, 1.0f}, {1.0f, 1.0f}, {0.7f, 0.0f}, {1.0f, 0.0f}},
    {{0.0f, 1.0f}, {0.8f, 1.0f}, {1.0f, 0.35f}, {1.0f, 0.0f}},
    {{0.0f, 1.0f}, {0.8f, 1.0f}, {1.0f, 0.75f}, {1.0f, 0.0f}},
};

// Start Damping is a percentage in [0, 100]; anything below, or not a number, is 0.
float clampPercent(float value) {
    if (!(value >= 0.0f)) return 0.0f;
    return value > 100.0f ? 100.0f : value;
}

int32_t radioItemOf(int32_t type) {
    for (const TypeSource &source : kTypeSources)
        if (source.type == type) return source.radioItem;
    return 0;
}

struct Options {
    float power = 1.0f;
    float startDamping = 0.0f;
    int32_t type = dampingBezier1;
    SaaBoolean invertX = 0;
    SaaBoolean invertY = 0;
};

// Reads the dialog into `options`, storing each value as soon as it is read.
SaaStatus readDialogOptions(CustomContext context, Options &options) {
    float value = 0.0f;
    SaaStatus status = SAA_dialogitemGetFloatValue(context, itemPower, &value);
    if (status != 0) return SDK_ERROR("SAA_dialogitemGetFloatValue", status);
    options.power = value * kPercent;
    status = SAA_dialogitemGetFloatValue(context, itemStartDamping, &value);
    if (status != 0) return SDK_ERROR("SAA_dialogitemGetFloatValue", status);
    options.startDamping = clampPercent(value) * kPercent;

    int32_t type = dampingNone;
    for (const TypeSource &source : kTypeSources) {
        SaaBoolean on = 0;
        status = SAA_dialogitemGetStateValue(context, source.radioItem, &on);
        if (status != 0) return SDK_ERROR("SAA_dialogitemGetStateValue", status);
        if (on) {
            type = source.type;
            break;
        }
    }
    options.type = type;
    if (type == dampingNone) return INTERNAL_ERROR();

    status = SAA_dialogitemGetStateValue(context, itemInvertX, &options.invertX);
    if (status != 0) return SDK_ERROR("SAA_dialogitemGetStateValue", status);
    status = SAA_dialogitemGetStateValue(context, itemInvertY, &options.invertY);
    if (status != 0) return SDK_ERROR("SAA_dialogitemGetStateValue", status);
    return 0;
}

SaaStatus writeDialogOptions(CustomContext context, const Options &options) {
    SaaStatus status = SAA_dialogitemSetFloatValue(context, itemPower, options.power * 100.0f);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetFloatValue", status);
    status = SAA_dialogitemSetFloatValue(context, itemStartDamping, options.startDamping * 100.0f);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetFloatValue", status);
    // Setting one radio item on sets the others of its group off.
    const int32_t radioItem = radioItemOf(options.type);
    if (radioItem == 0) return INTERNAL_ERROR();
    status = SAA_dialogitemSetStateValue(context, radioItem, 1);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetStateValue", status);
    status = SAA_dialogitemSetStateValue(context, itemInvertX, options.invertX);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetStateValue", status);
    status = SAA_dialogitemSetStateValue(context, itemInvertY, options.invertY);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetStateValue", status);
    return 0;
}

SaaStatus getCustomValueList(CustomContext context, CustomValueList &list) {
    const SaaStatus status = SAA_customContextGetCustomValueList(context, &list);
    if (status != 0) return SDK_ERROR("SAA_customContextGetCustomValueList", status);
    return 0;
}

}  // namespace

namespace {

// A cubic Bezier in the power basis: coefficients K3, K2, K1, K0 of x and y.
struct PowerBasis {
    float k[4][2];
    float at(float u, int c) const { return ((k[0][c] * u + k[1][c]) * u + k[2][c]) * u + k[3][c]; }
};

PowerBasis powerBasis(const float controlPoints[4][2]) {
    PowerBasis basis;
    for (int c = 0; c < 2; ++c) {
        const float p0 = controlPoints[0][c], p1 = controlPoints[1][c];
        const float p2 = controlPoints[2][c], p3 = controlPoints[3][c];
        basis.k[0][c] = p3 - 3.0f * p2 + 3.0f * p1 - p0;
        basis.k[1][c] = 3.0f * p0 - 6.0f * p1 + 3.0f * p2;
        basis.k[2][c] = 3.0f * p1 - 3.0f * p0;
        basis.k[3][c] = p0;
    }
    return basis;
}

constexpr int kBisectionSteps = 64;
constexpr int kLanes = 8;

// Four floats, or four lane masks (all bits set where true), in one SSE
// register on any x86-64; every operator works lane by lane with the same
// single-precision arithmetic as the scalar code.
using Floats4 = float __attribute__((vector_size(16)));
using Masks4 = int32_t __attribute__((vector_size(16)));

inline Floats4 splat(float x) { return Floats4{x, x, x, x}; }

// Per lane: a where keep is set, b elsewhere.
inline Floats4 select(Masks4 keep, Floats4 a, Floats4 b) {
    return reinterpret_cast<Floats4>((keep & reinterpret_cast<Masks4>(a)) | (~keep & reinterpret_cast<Masks4>(b)));
}

constexpr int kGroups = kLanes / 4;
static_assert(kLanes % 4 == 0, "the lanes run four to a register");

// bezierDamping for kLanes parameters side by side: every lane takes exactly
// the steps bezierDamping takes for its parameter (a lane that has met the
// tolerance keeps its values), so each result has the same bits; the lanes'
// independent chains keep the processor busy where one bisection waits on
// its own last step, four to a register.
// One coordinate of the cubic at four parameters: PowerBasis::at lane by lane.
struct CubicLanes {
    Floats4 k3, k2, k1, k0;
    CubicLanes(const PowerBasis &curve, int c)
        : k3(splat(curve.k[0][c])), k2(splat(curve.k[1][c])), k1(splat(curve.k[2][c])), k0(splat(curve.k[3][c])) {}
    Floats4 at(Floats4 u) const { return ((k3 * u + k2) * u + k1) * u + k0; }
};

void bezierDampingLanes(const PowerBasis &curve, const float t[kLanes], float out[kLanes]) {
    const CubicLanes xs(curve, 0), ys(curve, 1);
    const Floats4 half = splat(0.5f), tolerance = splat(kToleranceX);
    Floats4 target[kGroups], lo[kGroups], hi[kGroups], u[kGroups];
    Masks4 done[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        std::memcpy(&target[g], t + 4 * g, sizeof(Floats4));
        lo[g] = splat(0.0f);
        hi[g] = splat(1.0f);
        u[g] = half;
        done[g] = Masks4{0, 0, 0, 0};
    }
    for (int step = 0; step < kBisectionSteps; ++step) {
        Masks4 all = Masks4{-1, -1, -1, -1};
        for (int g = 0; g < kGroups; ++g) {
            const Floats4 ul = (lo[g] + hi[g]) * half;
            const Floats4 x = xs.at(ul);
            const Masks4 above = target[g] >= x;
            const Masks4 met = (x - tolerance <= target[g]) & (target[g] <= x + tolerance);
            lo[g] = select(done[g] | ~above, lo[g], ul);
            hi[g] = select(done[g] | above, hi[g], ul);
            u[g] = select(done[g], u[g], ul);
            done[g] = done[g] | met;
            all = all & done[g];
        }
        if (all[0] & all[1] & all[2] & all[3]) break;
    }
    for (int g = 0; g < kGroups; ++g) {
        const Floats4 y = ys.at(u[g]);
        std::memcpy(out + 4 * g, &y, sizeof(Floats4));
    }
}

// The bisection's result as a function of its parameter t, tabulated over
// 2^16 equal cells of (0, 1), in storage the caller provides. Each step of
// the bisection only compares t with three floats of the step (x,
// x - tolerance, x + tolerance), so the parameters that end at a given step
// form an interval, and the result is the same bits for every t in it. The
// table walks the bisection tree once, following each interval of t down to
// where it meets the tolerance, and gives a cell the result of the interval
// that holds the whole cell; a cell that a boundary crosses holds NaN and
// its points take the bisection.
class BezierOutcomes {
public:
    static constexpr int32_t kCells = kDampingTableSize;

    // cells: kCells floats, or null.
    explicit BezierOutcomes(float *cells) : cells_(cells) {}

    // False when the table cannot be made (no storage, or a curve whose
    // bisection splits t into too many intervals): the bisection serves.
    bool build(const PowerBasis &curve) {
        if (cells_ == nullptr) return false;
        for (int32_t i = 0; i < kCells; ++i) cells_[i] = std::nanf("");
        // Ranges of t are closed float intervals; t in (0, 1) is the only
        // input the bisection gets.
        struct Node {
            float lo, hi;  // the bisection's bracket on reaching the node
            float first, last;  // the t that reach it
            int depth;
        };
        Node stack[kBisectionSteps + 1];
        int size = 0;
        stack[size++] = Node{0.0f, 1.0f, std::nextafter(0.0f, 1.0f), std::nextafter(1.0f, 0.0f), 1};
        int32_t visited = 0;
        while (size > 0) {
            const Node node = stack[--size];
            if (++visited > kMaxNodes) return false;
            const float u = (node.lo + node.hi) * 0.5f;
            const float x = curve.at(u, 0);
            const float low = x - kToleranceX, high = x + kToleranceX;
            const float result = curve.at(u, 1);
            if (!std::isfinite(x) || !std::isfinite(result)) return false;
            if (node.depth == kBisectionSteps) {
                // The last step keeps its u whatever t is.
                fill(node.first, node.last, result);
                continue;
            }
            // Met here: low <= t <= high.
            fill(std::max(node.first, low), std::min(node.last, high), result);
            // Below: t < x and not met, so t < low (lo stays, hi = u).
            const float belowLast = std::min(node.last, std::nextafter(low, -1.0f));
            if (node.first <= belowLast) stack[size++] = Node{node.lo, u, node.first, belowLast, node.depth + 1};
            // Above: t >= x and not met, so t > high (lo = u, hi stays).
            const float aboveFirst = std::max(node.first, std::nextafter(high, 2.0f));
            if (aboveFirst <= node.last) stack[size++] = Node{u, node.hi, aboveFirst, node.last, node.depth + 1};
        }
        return true;
    }

    // The result for t in (0, 1), or NaN where the bisection must run.
    float at(float t) const { return cells_[static_cast<int32_t>(t * kCells)]; }

private:
    static constexpr int32_t kMaxNodes = 1 << 20;

    // Cells whose every float lies in [first, last] take the result.
    void fill(float first, float last, float result) {
        if (!(first <= last)) return;
        const int32_t from = static_cast<int32_t>(first * kCells), to = static_cast<int32_t>(last * kCells);
        for (int32_t i = from; i <= to && i < kCells; ++i) {
            const float cellFirst = i == 0 ? std::nextafter(0.0f, 1.0f) : static_cast<float>(i) / kCells;
            const float cellLast = std::nextafter(static_cast<float>(i + 1) / kCells, 0.0f);
            if (first <= cellFirst && cellLast <= last) cells_[i] = result;
        }
    }

    float *cells_;
};

}  // namespace

float bezierDamping(const float controlPoints[4][2], float t) {
    const PowerBasis curve = powerBasis(controlPoints);
    // Bisection on the curve parameter. x runs from 0 to 1 for every built-in
    // curve, so t inside (0, 1) is always bracketed and the tolerance is met
    // within a dozen steps; the bound only keeps an input outside (0, 1) from
    // looping once halving no longer changes u.
    float lo = 0.0f, hi = 1.0f, u = 0.5f;
    for (int step = 0; step < kBisectionSteps; ++step) {
        u = (lo + hi) * 0.5f;
        const float x = curve.at(u, 0);
        if (t >= x)
            lo = u;
        else
            hi = u;
        if (x - kToleranceX <= t && t <= x + kToleranceX) break;
    }
    return curve.at(u, 1);
}

DampingSpl::DampingSpl()
    : power_(1.0f), startDamping_(0.0f), type_(dampingBezier1), invertX_(0), invertY_(0), userCurve_() {
    resetUserCurve();
}

void DampingSpl::resetUserCurve() {
    userCurve_.present = 0;
    userCurve_.first.word[2] = -1;
    userCurve_.curve.word[2] = -1;
}

void DampingSpl::setOptions(float power, float startDamping, DampingType type, SaaBoolean invertX,
                            SaaBoolean invertY) {
    power_ = power;
    startDamping_ = startDamping;
    type_ = type;
    invertX_ = invertX;
    invertY_ = invertY;
}

bool sameDampingCurve(const DampingCurveSettings &a, const DampingCurveSettings &b) {
    // Field by field, so that padding never counts.
    const UserCurveRef &u = a.userCurve, &v = b.userCurve;
    return a.type == b.type && std::memcmp(&a.startDamping, &b.startDamping, sizeof(float)) == 0 &&
           a.invertX == b.invertX && a.invertY == b.invertY && u.present == v.present &&
           std::memcmp(&u.first, &v.first, sizeof(ElementHandle)) == 0 &&
           std::memcmp(&u.curve, &v.curve, sizeof(ElementHandle)) == 0 &&
           std::memcmp(u.unused, v.unused, sizeof(u.unused)) == 0 &&
           std::memcmp(&u.valueLow, &v.valueLow, sizeof(float)) == 0 &&
           std::memcmp(&u.valueHigh, &v.valueHigh, sizeof(float)) == 0 && u.valid == v.valid &&
           std::memcmp(&u.parameterStart, &v.parameterStart, sizeof(float)) == 0 &&
           std::memcmp(&u.parameterEnd, &v.parameterEnd, sizeof(float)) == 0 && u.precision == v.precision;
}

DampingCurveSettings DampingSpl::curveSettings() const {
    return DampingCurveSettings{type_, startDamping_, invertX_, invertY_, userCurve_};
}

float DampingSpl::curveParameter(float x, float &xs) const {
    const float s = startDamping_;
    // Inside the start-damping distance the point counts as lying at it.
    xs = x < s ? s : x;
    if (invertX_) xs = (1.0f - xs) + s;
    if (s < 1.0f) return (xs - s) / (1.0f - s);
    return invertX_ ? 1.0f : 0.0f;
}

float DampingSpl::evaluate(const SceneHandle * /*scene: for the user curve*/, float x) const {
    if (!(x >= 0.0f && x <= 1.0f)) {
        INTERNAL_ERROR();
        return 0.0f;
    }
    float xs;
    const float t = curveParameter(x, xs);

    if (type_ == dampingUser) {
        // No user curve is ever attached, so it always gives 0, not inverted.
        return 0.0f;
    }
    float value;
    if (t <= 0.0f) {
        value = 1.0f;
    } else if (t >= 1.0f) {
        value = 0.0f;
    } else if (type_ == dampingLinear) {
        value = (1.0f - xs) / (1.0f - startDamping_);
    } else if (type_ >= dampingBezier1 && type_ <= dampingBezier5) {
        value = bezierDamping(kBezierCurves[type_ - dampingBezier1], t);
    } else {
        INTERNAL_ERROR();
        return 0.0f;
    }
    return invertY_ ? 1.0f - value : value;
}

void DampingSpl::evaluateMany(const SceneHandle *scene, float *values, int32_t count, float *table,
                              int threads) const {
    const bool bezier = type_ >= dampingBezier1 && type_ <= dampingBezier5;
    // Only distances that evaluate without a report go to the workers; a
    // report (a distance outside [0, 1], a type outside the set) comes from
    // this thread in the distances' order.
    if (threads > 1 && count >= 2 * kWorkerChunk) {
        const bool quiet = (bezier || type_ == dampingLinear || type_ == dampingUser) &&
                           std::all_of(values, values + count, [](float x) { return x >= 0.0f && x <= 1.0f; });
        if (!quiet) threads = 1;
    } else {
        threads = 1;
    }
    if (!bezier) {
        inChunks(count, kWorkerChunk, threads, [&](int32_t begin, int32_t end) {
            for (int32_t i = begin; i < end; ++i) values[i] = evaluate(scene, values[i]);
        });
        return;
    }
    // The distances whose value needs the bisection wait in lanes; the others
    // are done on the way, as evaluate does them.
    const PowerBasis curve = powerBasis(kBezierCurves[type_ - dampingBezier1]);
    // Many distances (a clamp's) read most results from the table.
    BezierOutcomes outcomes(table);
    const bool tabulated = count >= kDampingTableFrom && outcomes.build(curve);
    inChunks(count, kWorkerChunk, threads, [&](int32_t begin, int32_t end) {
        float parameters[kLanes], results[kLanes];
        int32_t waiting[kLanes];
        int lanes = 0;
        auto runLanes = [&]() {
            for (int l = lanes; l < kLanes; ++l) parameters[l] = 0.5f;
            bezierDampingLanes(curve, parameters, results);
            for (int l = 0; l < lanes; ++l) values[waiting[l]] = invertY_ ? 1.0f - results[l] : results[l];
            lanes = 0;
        };
        for (int32_t i = begin; i < end; ++i) {
            const float x = values[i];
            if (!(x >= 0.0f && x <= 1.0f)) {
                values[i] = evaluate(scene, x);  // its message, and 0
                continue;
            }
            float xs;
            const float t = curveParameter(x, xs);
            if (t <= 0.0f || t >= 1.0f) {
                const float value = t <= 0.0f ? 1.0f : 0.0f;
                values[i] = invertY_ ? 1.0f - value : value;
                continue;
            }
            if (tabulated) {
                const float value = outcomes.at(t);
                if (value == value) {
                    values[i] = invertY_ ? 1.0f - value : value;
                    continue;
                }
            }
            parameters[lanes] = t;
            waiting[lanes] = i;
            if (++lanes == kLanes) runLanes();
        }
        if (lanes > 0) runLanes();
    });
}

SaaStatus DampingSpl::readPowerAndStartDamping(CustomContext context) {
    CustomValueList list;
    SaaStatus status = getCustomValueList(context, list);
    if (status != 0) return status;
    float value = 0.0f;
    status = SAA_cusvalGetFloatValue(&list, "Power", &value);
    if (status != 0) return SDK_ERROR("SAA_cusvalGetFloatValue", status);
    power_ = value * kPercent;
    status = SAA_cusvalGetFloatValue(&list, "StDamp", &value);
    if (status != 0) return SDK_ERROR("SAA_cusvalGetFloatValue", status);
    startDamping_ = clampPercent(value) * kPercent;
    return 0;
}

SaaStatus DampingSpl::readCustomValues(CustomContext context) {
    SaaStatus status = readPowerAndStartDamping(context);
    if (status != 0) return status;
    CustomValueList list;
    status = getCustomValueList(context, list);
    if (status != 0) return status;

    DampingType type = dampingNone;
    for (const TypeSource &source : kTypeSources) {
        SaaBoolean on = 0;
        status = SAA_cusvalGetStateValue(&list, source.customValue, &on);
        if (status != 0) return SDK_ERROR("SAA_cusvalGetStateValue", status);
        if (on) {
            type = source.type;
            break;
        }
    }
    type_ = type;
    if (type == dampingNone) return INTERNAL_ERROR();

    status = SAA_cusvalGetStateValue(&list, "dampingInvertX", &invertX_);
    if (status != 0) return SDK_ERROR("SAA_cusvalGetStateValue", status);
    status = SAA_cusvalGetStateValue(&list, "dampingInvertY", &invertY_);
    if (status != 0) return SDK_ERROR("SAA_cusvalGetStateValue", status);
    return 0;
}

SaaStatus DampingSpl::readDialog(CustomContext context) {
    // The values read before a failure stay stored.
    Options options;
    options.power = power_;
    options.startDamping = startDamping_;
    options.type = type_;
    options.invertX = invertX_;
    options.invertY = invertY_;
    const SaaStatus status = readDialogOptions(context, options);
    power_ = options.power;
    startDamping_ = options.startDamping;
    type_ = static_cast<DampingType>(options.type);
    invertX_ = options.invertX;
    invertY_ = options.invertY;
    return status;
}

SaaStatus DampingSpl::writeDialog(CustomContext context) const {
    Options options;
    options.power = power_;
    options.startDamping = startDamping_;
    options.type = type_;
    options.invertX = invertX_;
    options.invertY = invertY_;
    return writeDialogOptions(context, options);
}

SaaStatus DampingSpl::setDialogDefaults(CustomContext context) { return writeDialogOptions(context, Options()); }

SaaStatus DampingSpl::saveBlock(CustomContext context, std::FILE *file) {
    Options options;
    const SaaStatus status = readDialogOptions(context, options);
    if (status != 0) return status;
    std::fprintf(file, "DampingSpl 1\n%f\n%f\n%d\n%d\n%d\n", static_cast<double>(options.power),
                 static_cast<double>(options.startDamping), options.type, options.invertX != 0 ? 1 : 0,
                 options.invertY != 0 ? 1 : 0);
    return 0;
}

SaaStatus DampingSpl::loadBlock(CustomContext context, std::FILE *file) {
    // A value that cannot be read is not assigned and keeps its default; the
    // version is read past and not tested.
    Options options;
    unsigned version = 0;
    int invertX = 0, invertY = 0;
    int scanned = std::fscanf(file, "%*s %u", &version);
    scanned += std::fscanf(file, "%f", &options.power);
    scanned += std::fscanf(file, "%f", &options.startDamping);
    scanned += std::fscanf(file, "%d", &options.type);
    scanned += std::fscanf(file, "%d", &invertX);
    scanned += std::fscanf(file, "%d", &invertY);
    (void)scanned;
    // "nan" and "inf" read as numbers, and a fraction above the float range's
    // hundredth has no percentage for the dialog: such a power is not a value
    // the file can give, and would make every weighted move NaN.
    if (!std::isfinite(options.power * 100.0f)) options.power = Options().power;
    options.invertX = static_cast<SaaBoolean>(invertX);
    options.invertY = static_cast<SaaBoolean>(invertY);
    return writeDialogOptions(context, options);
}

}  // namespace plovenstrand
