// The damping spline: turns a point's normalised distance from the reference
// curve (0 on the curve, 1 at the border of the volume) into a weight.
#pragma once

#include "saaSdk.h"

#include <cstdint>
#include <cstdio>

namespace plovenstrand {

enum DampingType : int32_t {
    dampingNone = 0,  // only after a failed read
    dampingUser = 1,
    dampingLinear = 2,
    dampingBezier1 = 3,
    dampingBezier2 = 4,
    dampingBezier3 = 5,
    dampingBezier4 = 6,
    dampingBezier5 = 7,
};

// Reference to a user damping curve. Nothing fills it; it is carried so the
// dialog and the gathering can pass it on.
struct UserCurveRef {
    int32_t present;
    ElementHandle first;
    ElementHandle curve;
    int32_t unused[2];
    float valueLow, valueHigh;
    int32_t valid;
    float parameterStart, parameterEnd;
    int32_t precision;
};

// Everything the damping value of a distance depends on (the power is not:
// it scales the value afterwards). Equal settings give the same value, bit for
// bit, for every distance, so values computed once can be kept while the
// settings stay equal.
struct DampingCurveSettings {
    DampingType type;
    float startDamping;
    SaaBoolean invertX;
    SaaBoolean invertY;
    UserCurveRef userCurve;
};
// Bitwise: a change of any field, even between values that compare equal
// (0 and -0), counts as a change.
bool sameDampingCurve(const DampingCurveSettings &a, const DampingCurveSettings &b);

// y of the cubic Bezier (P0..P3, each (t, value)) at the parameter whose x is t,
// found by bisection to within 1/2048. t must lie strictly inside (0, 1).
float bezierDamping(const float controlPoints[4][2], float t);

// evaluateMany's table of the bisection's outcomes: its size in floats, and
// the number of distances from which it pays to fill it (it costs about as
// much as a few thousand bisections).
constexpr int32_t kDampingTableSize = 1 << 16;
constexpr int32_t kDampingTableFrom = 1 << 15;

class DampingSpl {
public:
    DampingSpl();

    float power() const { return power_; }
    float startDamping() const { return startDamping_; }
    DampingType type() const { return type_; }
    SaaBoolean invertX() const { return invertX_; }
    SaaBoolean invertY() const { return invertY_; }

    // Damping value for x in [0, 1]; allocates nothing, calls nothing in the
    // host (the scene is kept for the user curve). Outside [0, 1]: internal
    // error message and 0.
    float evaluate(const SceneHandle *scene, float x) const;
    // evaluate for each of `count` distances, in place: the same values, with
    // the bisections of several distances run side by side. From
    // kDampingTableFrom distances on, a `table` of kDampingTableSize floats
    // (the caller's, so that this allocates nothing) tabulates the bisection
    // first; without one every distance takes the bisection. With `threads`
    // above 1, many distances that evaluate without a report are spread over
    // that many threads (the table is filled before), to the same bits.
    void evaluateMany(const SceneHandle *scene, float *values, int32_t count, float *table = nullptr,
                      int threads = 1) const;
    // What evaluate depends on besides x.
    DampingCurveSettings curveSettings() const;

    // Options from the custom values / the dialog; see the dialog item map.
    SaaStatus readCustomValues(CustomContext context);
    SaaStatus readPowerAndStartDamping(CustomContext context);
    SaaStatus readDialog(CustomContext context);
    SaaStatus writeDialog(CustomContext context) const;
    static SaaStatus setDialogDefaults(CustomContext context);

    // The "DampingSpl 1" settings block, between the dialog and the file.
    static SaaStatus saveBlock(CustomContext context, std::FILE *file);
    static SaaStatus loadBlock(CustomContext context, std::FILE *file);

    void resetUserCurve();
    void copyUserCurve(const DampingSpl &source) { userCurve_ = source.userCurve_; }
    const UserCurveRef &userCurve() const { return userCurve_; }
    const ElementHandle &userCurveFirst() const { return userCurve_.first; }
    const ElementHandle &userCurveElement() const { return userCurve_.curve; }

    // Direct setters, for the dialog viewer and for tests.
    void setOptions(float power, float startDamping, DampingType type, SaaBoolean invertX, SaaBoolean invertY);

private:
    // The parameter t on the damping curve for the distance x in [0, 1], and
    // the distance as the curve takes it (start damping and X inversion).
    float curveParameter(float x, float &xs) const;

    float power_;
    float startDamping_;
    DampingType type_;
    SaaBoolean invertX_;
    SaaBoolean invertY_;
    UserCurveRef userCurve_;
};

}  // namespace plovenstrand
