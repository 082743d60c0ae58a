// The damping curve itself: plain values in, weight out.
#include "damping/DampingSpl.h"

#include "scene/Host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace plovenstrand {
namespace {

const SceneHandle kScene{};

// The power stays at 1, which is also the default, so the tests vary only the start damping, the
// type and the two flags.
DampingSpl makeDamping(float startDamping, DampingType type, SaaBoolean invertX = 0, SaaBoolean invertY = 0) {
    DampingSpl damping;
    damping.setOptions(1.0f, startDamping, type, invertX, invertY);
    return damping;
}

// Only entries at error level count, and they add up until the log is cleared. A test that needs
// the errors of a single call has to clear the log just before it.
size_t errorCount() {
    size_t count = 0;
    for (const auto &entry : saahost::Host::instance().statusLog())
        if (entry.level == SAA_STATUSBAR_ERROR) ++count;
    return count;
}

class DampingEvaluate : public ::testing::Test {
protected:
    // The log belongs to the one host instance that the tests share, so errors left by an earlier
    // test would otherwise be counted in the next.
    void SetUp() override { saahost::Host::instance().clearStatusLog(); }
};

TEST_F(DampingEvaluate, DefaultsFallFromOneToZeroThroughOneHalf) {
    const DampingSpl damping;
    EXPECT_EQ(damping.power(), 1.0f);
    EXPECT_EQ(damping.startDamping(), 0.0f);
    EXPECT_EQ(damping.type(), dampingBezier1);
    EXPECT_EQ(damping.evaluate(&kScene, 0.0f), 1.0f);
    EXPECT_EQ(damping.evaluate(&kScene, 1.0f), 0.0f);
    // The type-3 curve is symmetric: the first bisection step meets t = 0.5.
    EXPECT_NEAR(damping.evaluate(&kScene, 0.5f), 0.5f, 1e-6f);
    EXPECT_EQ(errorCount(), 0u);
}

TEST_F(DampingEvaluate, LinearWithStartDamping) {
    const DampingSpl damping = makeDamping(0.4f, dampingLinear);
    EXPECT_EQ(damping.evaluate(&kScene, 0.0f), 1.0f);
    EXPECT_EQ(damping.evaluate(&kScene, 0.2f), 1.0f);
    EXPECT_EQ(damping.evaluate(&kScene, 0.4f), 1.0f);
    // Up to the start damping the weight stays at 1; the rest of the range is stretched to 0..1
    // before the curve is applied. Here (0.7 - 0.4) / (1 - 0.4) = 0.5, and the linear curve gives
    // 1 - 0.5 = 0.5.
    EXPECT_NEAR(damping.evaluate(&kScene, 0.7f), 0.5f, 1e-6f);
    EXPECT_EQ(damping.evaluate(&kScene, 1.0f), 0.0f);
}

// A start damping of 1 leaves a falling part of width 0, so stretching it would divide by zero.
// The flat part wins even at x = 1, where a smaller start damping gives 0.
TEST_F(DampingEvaluate, FullStartDampingGivesOneOrZeroWhenInvertedForEveryBuiltInCurve) {
    for (int type = dampingLinear; type <= dampingBezier5; ++type) {
        for (float x : {0.0f, 0.3f, 0.99f, 1.0f}) {
            EXPECT_EQ(makeDamping(1.0f, static_cast<DampingType>(type)).evaluate(&kScene, x), 1.0f)
                << "type " << type << " x " << x;
            // Here the fourth argument, invertX, is set. The result is 0 and not 1, so with full
            // start damping an inverted x is not the same as evaluating the plain curve at 1 - x.
            EXPECT_EQ(makeDamping(1.0f, static_cast<DampingType>(type), 1).evaluate(&kScene, x), 0.0f)
                << "type " << type << " x " << x;
        }
    }
}

TEST_F(DampingEvaluate, InvertXMirrorsTheDistanceAndInvertYTheValue) {
    for (int type = dampingLinear; type <= dampingBezier5; ++type) {
        const auto t = static_cast<DampingType>(type);
        const DampingSpl plain = makeDamping(0.0f, t);
        const DampingSpl mirrored = makeDamping(0.0f, t, 1, 0);
        const DampingSpl flipped = makeDamping(0.0f, t, 0, 1);
        EXPECT_EQ(mirrored.evaluate(&kScene, 0.0f), 0.0f) << "type " << type;
        EXPECT_EQ(mirrored.evaluate(&kScene, 1.0f), 1.0f) << "type " << type;
        for (float x : {0.0f, 0.125f, 0.25f, 0.6f, 0.875f, 1.0f}) {
            // With x = 0.25 the mirrored curve must match the plain one at 0.75, which for the
            // linear type is 0.25. The start damping is 0 here, so the whole range is falling.
            EXPECT_FLOAT_EQ(mirrored.evaluate(&kScene, x), plain.evaluate(&kScene, 1.0f - x))
                << "type " << type << " x " << x;
            EXPECT_FLOAT_EQ(flipped.evaluate(&kScene, x), 1.0f - plain.evaluate(&kScene, x))
                << "type " << type << " x " << x;
        }
    }
}

// The weight is 0 even with invertY set, which would turn a 0 into 1, so the user type returns
// before any inversion. It is a valid choice and logs no error.
TEST_F(DampingEvaluate, UserCurveIsAlwaysZeroWhateverTheFlags) {
    for (SaaBoolean invertX : {0, 1})
        for (SaaBoolean invertY : {0, 1})
            for (float x : {0.0f, 0.5f, 1.0f}) {
                const DampingSpl damping = makeDamping(0.2f, dampingUser, invertX, invertY);
                EXPECT_EQ(damping.evaluate(&kScene, x), 0.0f) << invertX << invertY << " x " << x;
            }
    EXPECT_EQ(errorCount(), 0u);
}

TEST_F(DampingEvaluate, InputsOutsideTheUnitRangeAreInternalErrorsGivingZero) {
    const DampingSpl damping = makeDamping(0.0f, dampingBezier1, 0, 1);
    // NaN makes every ordered comparison false, so a range check that only asks whether x is below
    // 0 or above 1 would let it through.
    for (float x : {1.0001f, -0.0001f, std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::infinity()}) {
        // Clearing inside the loop makes the count below the number of errors from this one
        // distance.
        saahost::Host::instance().clearStatusLog();
        EXPECT_EQ(damping.evaluate(&kScene, x), 0.0f) << x;  // invertY does not apply
        ASSERT_EQ(errorCount(), 1u) << x;
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(saahost::Host::instance().statusLog().back().text.rfind("Halvane effect internal error (", 0), 0u);
    }
}

TEST_F(DampingEvaluate, NoTypeSelectedIsAnInternalErrorInsideTheRangeOnly) {
    // With invertY set, the two ends give 0 and 1 without the type being needed. Only a distance
    // strictly between them has to use a curve, and that is where the missing type is reported.
    const DampingSpl damping = makeDamping(0.0f, dampingNone, 0, 1);
    EXPECT_EQ(damping.evaluate(&kScene, 0.0f), 0.0f);  // t = 0: 1, then inverted
    EXPECT_EQ(damping.evaluate(&kScene, 1.0f), 1.0f);
    EXPECT_EQ(errorCount(), 0u);
    EXPECT_EQ(damping.evaluate(&kScene, 0.5f), 0.0f);  // no inversion of the error result
    EXPECT_EQ(errorCount(), 1u);
}

// Seeded random options and distances: every built-in curve stays in [0, 1]
// and never rises with the distance (beyond the bisection's tolerance).
TEST_F(DampingEvaluate, BuiltInCurvesStayInRangeAndFallWithDistance) {
    // The fixed seed gives the same options on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        // The remainder steps through offsets 0 to 5, so over 200 trials each type is tried 33 or
        // 34 times with different start dampings.
        const auto type = static_cast<DampingType>(dampingLinear + trial % 6);
        // The start damping stays below 0.9 or so, which leaves at least a tenth of the range for
        // the curve to fall in.
        const DampingSpl damping = makeDamping(unit(random) * 0.9f, type);
        float previous = 1.0f;
        for (int i = 0; i <= 64; ++i) {
            const float x = static_cast<float>(i) / 64.0f;
            const float value = damping.evaluate(&kScene, x);
            ASSERT_GE(value, 0.0f) << "type " << type << " x " << x;
            ASSERT_LE(value, 1.0f) << "type " << type << " x " << x;
            // The bisection stops at an approximate parameter, so neighbouring values may rise
            // slightly; 0.01 allows for that.
            ASSERT_LE(value, previous + 0.01f) << "type " << type << " x " << x;
            previous = value;
        }
    }
    EXPECT_EQ(errorCount(), 0u);
}

// Many distances at once give the very bits of one at a time, for every
// type and flag, with the distances that need no bisection mixed in between
// those that do, and with what evaluate reports for a distance outside [0, 1].
TEST_F(DampingEvaluate, ManyAtOnceGiveTheSameBitsAsOneAtATime) {
    std::vector<float> distances;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // One distance in five is below 0.3. With a start damping of 0.25 many of those lie in the
    // flat part and need no bisection, so they are scattered among the ones that do.
    for (int i = 0; i < 997; ++i) distances.push_back(i % 5 == 0 ? unit(random) * 0.3f : unit(random));
    for (float x : {0.0f, 1.0f, 0.5f, std::nextafter(1.0f, 0.0f), 1e-30f}) distances.push_back(x);
    // The range starts at dampingNone and ends one past the last curve, so types that have no
    // curve are compared too.
    for (int type = dampingNone; type <= dampingBezier5 + 1; ++type)
        for (float startDamping : {0.0f, 0.25f, 1.0f})
            for (SaaBoolean invertX : {0, 1})
                for (SaaBoolean invertY : {0, 1}) {
                    const DampingSpl damping =
                        makeDamping(startDamping, static_cast<DampingType>(type), invertX, invertY);
                    // evaluateMany writes each weight over its distance, so it works on a copy and
                    // the distances stay available for the single calls.
                    std::vector<float> many = distances;
                    damping.evaluateMany(&kScene, many.data(), static_cast<int32_t>(many.size()));
                    for (size_t i = 0; i < distances.size(); ++i) {
                        const float one = damping.evaluate(&kScene, distances[i]);
                        // Comparing bytes is stricter than ==, which would take 0 and -0 for
                        // equal.
                        ASSERT_EQ(std::memcmp(&many[i], &one, sizeof one), 0)
                            << "type " << type << ", start " << startDamping << ", invert " << invertX << invertY
                            << ", x " << distances[i] << ": " << many[i] << " against " << one;
                    }
                }
    // The types without a curve have filled the log with errors above, so it is emptied before the
    // two expected here are counted.
    saahost::Host::instance().clearStatusLog();
    std::vector<float> outside{0.5f, -0.25f, 0.75f, std::nanf("")};
    const DampingSpl damping = makeDamping(0.0f, dampingBezier3);
    damping.evaluateMany(&kScene, outside.data(), 4);
    EXPECT_EQ(outside[1], 0.0f);
    EXPECT_EQ(outside[3], 0.0f);
    // The distances next to the bad ones still get their normal weight; a bad one only zeroes its
    // own entry.
    EXPECT_EQ(outside[0], damping.evaluate(&kScene, 0.5f));
    EXPECT_EQ(errorCount(), 2u);
}

// A clamp's worth of distances, given room for the table, takes another road
// to the same bits: the distances here sit on both sides of every boundary of
// 2^16 and 2^17 equal steps of (0, 1), where a tabulation of the results would
// change its mind, and at random.
TEST_F(DampingEvaluate, AClampsWorthOfDistancesGivesTheSameBitsAsOneAtATime) {
    std::vector<float> distances;
    for (int32_t i = 1; i < (1 << 17); ++i) {
        // i has at most 17 bits and the divisor is a power of two, so the float holds each
        // boundary exactly. Every even i is also a boundary of the 2^16 steps: 2 / 2^17 = 1 /
        // 2^16.
        const float boundary = static_cast<float>(i) / (1 << 17);
        distances.push_back(boundary);
        // The nearest float below the boundary belongs to the step before it, so a table lookup
        // that rounded the wrong way would show at this pair.
        distances.push_back(std::nextafter(boundary, 0.0f));
    }
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 100000; ++i) distances.push_back(unit(random));
    for (float x : {1e-30f, std::nextafter(0.0f, 1.0f), std::nextafter(1.0f, 0.0f)}) distances.push_back(x);
    for (int type = dampingBezier1; type <= dampingBezier5; ++type)
        for (const auto &[startDamping, invertX, invertY] :
             {std::tuple<float, SaaBoolean, SaaBoolean>{0.0f, 0, 0}, {0.0f, 0, 1}, {0.25f, 1, 0}}) {
            const DampingSpl damping = makeDamping(startDamping, static_cast<DampingType>(type), invertX, invertY);
            // The split between threads must not change the results, so both counts are held
            // against the same single calls.
            for (int threads : {1, 3}) {
                std::vector<float> many = distances;
                // Each run gets a fresh table of kDampingTableSize floats, so no entry from
                // another curve can be picked up.
                std::vector<float> table(kDampingTableSize);
                damping.evaluateMany(&kScene, many.data(), static_cast<int32_t>(many.size()), table.data(), threads);
                for (size_t i = 0; i < distances.size(); ++i) {
                    const float one = damping.evaluate(&kScene, distances[i]);
                    ASSERT_EQ(std::memcmp(&many[i], &one, sizeof one), 0)
                        << "type " << type << ", start " << startDamping << ", invert " << invertX << invertY
                        << ", threads " << threads << ", x " << distances[i] << ": " << many[i] << " against " << one;
                }
            }
        }
    EXPECT_EQ(errorCount(), 0u);

    // Distances outside [0, 1] among them are each reported once, in order,
    // on the calling thread, whatever the threads asked for.
    for (const int type : {int(dampingLinear), int(dampingBezier2)}) {
        std::vector<float> many = distances;
        // The two bad distances sit near opposite ends of the array, so splitting the work between
        // threads could put them in different shares.
        many[3] = -0.5f;
        many[many.size() - 2] = 2.0f;
        saahost::Host::instance().clearStatusLog();
        makeDamping(0.0f, static_cast<DampingType>(type))
            .evaluateMany(&kScene, many.data(), static_cast<int32_t>(many.size()), nullptr, 3);
        EXPECT_EQ(many[3], 0.0f) << "type " << type;
        EXPECT_EQ(many[many.size() - 2], 0.0f) << "type " << type;
        EXPECT_EQ(errorCount(), 2u) << "type " << type;
    }
}

TEST(BezierDamping, FindsTheValueAtTheParameterWhoseDistanceIsT) {
    // A straight Bezier (control points evenly on the line from (0,1) to
    // (1,0)) is the linear curve: y = 1 - x.
    const float line[4][2] = {{0.0f, 1.0f}, {1.0f / 3.0f, 2.0f / 3.0f}, {2.0f / 3.0f, 1.0f / 3.0f}, {1.0f, 0.0f}};
    // On this line x equals the curve parameter, so t = 0.2 must give 0.8. The tolerance is one
    // bisection step of 1/2048 plus a little for float rounding.
    for (float t : {0.01f, 0.2f, 0.5f, 0.77f, 0.99f})
        EXPECT_NEAR(bezierDamping(line, t), 1.0f - t, 1.0f / 2048.0f + 1e-6f) << t;
}

}  // namespace
}  // namespace plovenstrand
