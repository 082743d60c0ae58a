/*
 * Checks the 4x4 transform functions in two ways: hand-worked cases pin down the conventions, and
 * random cases test that the functions agree with each other. Vectors are rows multiplied from the
 * left, so in a product the leftmost matrix acts first and translation sits in row 3. The tests of
 * compose build their expected matrix from multiply and axisRotation, and the decompose tests rely
 * on compose in turn, so a fault in an early function can also show up in later tests. The random
 * generators have fixed seeds, which makes a failing index repeatable with the same standard
 * library.
 */
#include "geom/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace saahost::geom;

namespace {

void expectNear(const Vec3 &a, const Vec3 &b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

void expectMatrixNear(const Matrix &a, const Matrix &b, double tol) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << "entry " << i << "," << j;
}

// With row vectors the offset belongs in the last row; in the last column it would change w
// instead of moving the point.
Matrix translation(double x, double y, double z) {
    Matrix m = identity();
    m[3][0] = float(x);
    m[3][1] = float(y);
    m[3][2] = float(z);
    return m;
}

Matrix scaling(double x, double y, double z) {
    Matrix m = identity();
    m[0][0] = float(x);
    m[1][1] = float(y);
    m[2][2] = float(z);
    return m;
}

// Angles agree when they name the same rotation of the plane.
double angleDifference(double a, double b) {
    // fmod keeps the sign of its first argument and stays within 360 either way, so one correction
    // is enough: 179 against -179 gives 358, then -2.
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    return d;
}

}  // namespace

TEST(Matrix, MultiplyAccumulatesInDouble) {
    // In float, 1e8 + 1 - 1e8 rounds to 0.
    Matrix a{}, b{};
    a[0] = {1e8f, 1.0f, -1e8f, 0.0f};
    // Ones in column 0 make entry [0][0] the plain sum of the first row of a.
    for (int k = 0; k < 3; ++k) b[k][0] = 1.0f;
    EXPECT_EQ(multiply(a, b)[0][0], 1.0f);
}

TEST(Matrix, PointsTakeTranslationDirectionsDoNot) {
    // Scaling acts first: (1,1,1) becomes (2,3,4), then (12,23,34). The opposite order would give
    // (22,63,124).
    Matrix m = multiply(scaling(2, 3, 4), translation(10, 20, 30));
    expectNear(transformPoint(m, {1, 1, 1}), {12, 23, 34}, 1e-6);
    expectNear(transformDirection(m, {1, 1, 1}), {2, 3, 4}, 1e-6);
}

TEST(Matrix, AxisRotationIsRightHandedForRowVectors) {
    const double r = 1.0 / std::sqrt(2.0);
    struct Case {
        double angle;
        Vec3 axis, in, out;
    } cases[] = {
        {90, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {90, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {90, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {-90, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}},
        {45, {0, 0, 7}, {1, 0, 0}, {r, r, 0}},       // axis is normalised
        {120, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}},      // cycles the coordinate axes
        {180, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}},
        {33, {0, 0, 0}, {1, 2, 3}, {1, 2, 3}},       // zero axis: identity
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.angle);
        Matrix m = axisRotation(c.angle, c.axis);
        expectNear(transformPoint(m, c.in), c.out, 1e-6);
        EXPECT_EQ(m[3][3], 1.0f);
    }
}

TEST(Matrix, ComposeIsScalingThenXYZRotationThenTranslation) {
    // X is applied first: (0,1,0) -> Rx 90 -> (0,0,1) -> Ry 90 -> (1,0,0).
    expectNear(transformPoint(compose({1, 1, 1}, {90, 90, 0}, {0, 0, 0}), {0, 1, 0}), {1, 0, 0}, 1e-6);
    // Scaling gives (2,0,0), the turn about Z gives (0,2,0), and the shift gives (1,4,3).
    expectNear(transformPoint(compose({2, 1, 1}, {0, 0, 90}, {1, 2, 3}), {1, 0, 0}), {1, 4, 3}, 1e-6);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(-180, 180), scale(0.2, 5), shift(-50, 50);
    for (int i = 0; i < 20; ++i) {
        // The negative Y scale brings mirrored matrices into the comparison.
        Vec3 s{scale(rng), -scale(rng), scale(rng)}, r{angle(rng), angle(rng), angle(rng)},
            t{shift(rng), shift(rng), shift(rng)};
        Matrix expected = multiply(
            scaling(s.x, s.y, s.z),
            multiply(axisRotation(r.x, {1, 0, 0}),
                     multiply(axisRotation(r.y, {0, 1, 0}),
                              multiply(axisRotation(r.z, {0, 0, 1}), translation(t.x, t.y, t.z)))));
        expectMatrixNear(compose(s, r, t), expected, 1e-4);
    }
}

TEST(Matrix, DecomposeRecoversComposedValues) {
    std::mt19937 rng(11);
    // Pitch stays 5 degrees short of 90, where the X and Z turns merge and could not be recovered
    // separately.
    std::uniform_real_distribution<double> angle(-180, 180), pitch(-85, 85), scale(0.2, 5), shift(-100, 100);
    for (int i = 0; i < 200; ++i) {
        // The X sign is free: decompose puts a mirror's sign there.
        Vec3 s{(i % 2 ? -1 : 1) * scale(rng), scale(rng), scale(rng)};
        Vec3 r{angle(rng), pitch(rng), angle(rng)}, t{shift(rng), shift(rng), shift(rng)};
        Vec3 s2, r2, t2;
        decompose(compose(s, r, t), s2, r2, t2);
        SCOPED_TRACE(i);
        // The tolerance grows with the X scale alone, up to 6e-4 at a scale of 5, and applies to
        // all three components.
        expectNear(s2, s, 1e-4 * std::fabs(s.x) + 1e-4);
        EXPECT_NEAR(angleDifference(r2.x, r.x), 0, 5e-3);
        EXPECT_NEAR(angleDifference(r2.y, r.y), 0, 5e-3);
        EXPECT_NEAR(angleDifference(r2.z, r.z), 0, 5e-3);
        expectNear(t2, t, 1e-4);
    }
}

TEST(Matrix, DecomposeRoundTripsAwkwardMatrices) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> angle(-180, 180), scale(0.2, 5);
    struct Case {
        const char *name;
        Vec3 s, r;
    } cases[] = {
        {"gimbal +90", {1, 2, 3}, {30, 90, -40}},
        {"gimbal -90", {1, 2, 3}, {-70, -90, 15}},
        {"two negative scalings", {-1, -2, 3}, {10, 20, 30}},
        {"three negative scalings", {-1, -2, -3}, {10, 20, 30}},
        {"flattened Y", {2, 0, 3}, {10, 20, 30}},
        {"line along X", {2, 0, 0}, {10, 20, 30}},
        {"all zero", {0, 0, 0}, {10, 20, 30}},
        {"random", {scale(rng), scale(rng), -scale(rng)}, {angle(rng), angle(rng), angle(rng)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Matrix m = compose(c.s, c.r, {4, 5, 6});
        Vec3 s, r, t;
        decompose(m, s, r, t);
        // Matrices are compared, not the values, because several decompositions fit: scales of -1
        // and -2 on X and Y equal 1 and 2 with an added half turn about Z, and a zero scale hides
        // part of the rotation.
        expectMatrixNear(compose(s, r, t), m, 1e-5);
        ASSERT_TRUE(std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z));
    }
}

TEST(Matrix, DecomposePutsAMirrorOnX) {
    Vec3 s, r, t;
    decompose(compose({2, -3, 4}, {20, 30, 40}, {0, 0, 0}), s, r, t);
    // Moving the sign from Y to X flips the first two rotation rows, which is a half turn about Z,
    // so the matrix stays the same.
    expectNear(s, {-2, 3, 4}, 1e-5);
}

TEST(Matrix, InvertTimesMatrixIsIdentity) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> angle(-180, 180), scale(0.5, 4), shift(-1000, 1000);
    for (int i = 0; i < 50; ++i) {
        Matrix m = compose({scale(rng), -scale(rng), scale(rng)}, {angle(rng), angle(rng), angle(rng)},
                           {shift(rng), shift(rng), shift(rng)});
        Matrix inv;
        ASSERT_TRUE(invert(m, inv));
        expectMatrixNear(multiply(inv, m), identity(), 1e-4);
        expectMatrixNear(multiply(m, inv), identity(), 1e-4);
    }
    // Small but well-shaped, and a general (projective) matrix.
    Matrix tiny = compose({1e-4, 1e-3, 1e-4}, {10, 20, 30}, {0, 0, 0}), inv;
    // The determinant is only about 1e-11, so a fixed cutoff on its size would wrongly call this
    // matrix singular.
    ASSERT_TRUE(invert(tiny, inv));
    expectMatrixNear(multiply(inv, tiny), identity(), 1e-5);
    // The last column is not (0,0,0,1), so a shortcut for affine matrices would fail here; the
    // determinant is 7 * 14 = 98.
    Matrix general{{{2, 0, 1, 0}, {0, 3, 0, 1}, {1, 0, 4, 0}, {0, 1, 0, 5}}};
    ASSERT_TRUE(invert(general, inv));
    expectMatrixNear(multiply(general, inv), identity(), 1e-6);
}

TEST(Matrix, InvertRejectsSingularMatrices) {
    // Row 2 = row 0 + row 1 exactly.
    Matrix rowSum{{{1, 2, 3, 0}, {4, 5, 6, 0}, {5, 7, 9, 0}, {1, 1, 1, 1}}};
    struct Case {
        const char *name;
        Matrix m;
    } cases[] = {
        {"zero", Matrix{}},
        {"flattened", compose({1, 0, 1}, {10, 20, 30}, {5, 5, 5})},
        {"dependent rows", rowSum},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Matrix inv = identity();
        // Only the refusal is checked; the contents of inv after it are left open.
        EXPECT_FALSE(invert(c.m, inv));
    }
}
