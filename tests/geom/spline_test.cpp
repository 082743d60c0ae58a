/*
 * Checks the piecewise spline evaluator against results worked out by hand. A curve is built from
 * a type, a closed flag and vertices, then evaluated at a parameter whose whole part picks the
 * span and whose fraction runs along it. Position and tangent are compared with the closed
 * formulas of the four curve types and, on seeded random curves, with one another through central
 * differences. The remaining tests pin the span counts, the handling of parameters outside the
 * domain, curves with too few vertices and the points that tessellation yields.
 */
#include "geom/curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace saahost::geom;

namespace {

// The weight is compared exactly, whatever the tolerance, so a position has to come back with w =
// 1 and a tangent with w = 0.
void expectNear(const Point4 &a, const Point4 &b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
    EXPECT_EQ(a.w, b.w);
}

Point4 p(double x, double y, double z = 0, double w = 1) { return {x, y, z, w}; }
// Gives a + s * b, so s = -1 subtracts and add(add(a, c), b, 4) is a + 4b + c. The result has w =
// 1; an expected tangent therefore goes through scale() to get its w of 0.
Point4 add(const Point4 &a, const Point4 &b, double s = 1) { return {a.x + s * b.x, a.y + s * b.y, a.z + s * b.z, 1}; }
Point4 scale(const Point4 &a, double s, double w) { return {a.x * s, a.y * s, a.z * s, w}; }

SplineCurve curve(SplineType type, bool closed, std::vector<Point4> vertices) {
    SplineCurve c;
    c.type = type;
    c.closed = closed;
    c.vertices = std::move(vertices);
    return c;
}

// An irregular pentagon-ish outline with some Z.
const std::vector<Point4> kVertices = {p(0, 0, 0), p(2, 1, 0.5), p(3, 4, -1), p(0, 5, 2), p(-2, 2, 1)};

}  // namespace

// An open Linear or Bezier curve has n - 1 spans, while an open BSpline or Cardinal one has n - 3,
// because a span there needs four vertices. A closed curve has one span per vertex. The last two
// cases show the count stopping at 0 instead of going negative.
TEST(Spline, SpanCounts) {
    struct Case {
        SplineType type;
        bool closed;
        int vertices, spans;
    } cases[] = {
        {SplineType::Linear, false, 5, 4}, {SplineType::Bezier, false, 5, 4}, {SplineType::BSpline, false, 5, 2},
        {SplineType::Cardinal, false, 5, 2}, {SplineType::Cardinal, true, 5, 5}, {SplineType::Linear, true, 2, 2},
        {SplineType::BSpline, false, 3, 0}, {SplineType::Linear, false, 0, 0},
    };
    for (const Case &c : cases) {
        SplineCurve s = curve(c.type, c.closed, std::vector<Point4>(size_t(c.vertices)));
        EXPECT_EQ(spanCount(s), c.spans) << int(c.type) << " closed " << c.closed << " n " << c.vertices;
    }
}

TEST(Spline, LinearRunsStraightBetweenVertices) {
    for (bool closed : {false, true}) {
        SplineCurve c = curve(SplineType::Linear, closed, kVertices);
        int n = int(kVertices.size());
        // Inside a straight span the tangent is the plain vertex difference, since u covers a
        // length of 1 per span. It is sampled at a quarter and the position at the middle, away
        // from the corners where the tangent jumps.
        for (int i = 0; i < spanCount(c); ++i) {
            const Point4 &a = kVertices[size_t(i)], &b = kVertices[size_t((i + 1) % n)];
            expectNear(position(c, i + 0.5), scale(add(a, b), 0.5, 1), 1e-12);
            expectNear(tangent(c, i + 0.25), scale(add(b, a, -1), 1, 0), 1e-12);
        }
    }
    SplineCurve open = curve(SplineType::Linear, false, kVertices);
    expectNear(position(open, 4.0), kVertices[4], 0);                // u = spans: the last vertex
    expectNear(tangent(open, 4.0), scale(add(kVertices[4], kVertices[3], -1), 1, 0), 1e-12);  // last span
    expectNear(position(open, 9.0), kVertices[4], 0);                // clamped
    expectNear(position(open, -3.0), kVertices[0], 0);
    SplineCurve closed = curve(SplineType::Linear, true, kVertices);
    expectNear(position(closed, 5.0), kVertices[0], 1e-12);          // closing span ends at the start
    // An open curve clamps u to its ends, but a closed one takes it modulo the span count of 5:
    // 7.5 becomes 2.5 and -0.5 becomes 4.5.
    expectNear(position(closed, 7.5), position(closed, 2.5), 1e-12);  // wraps by the period
    expectNear(position(closed, -0.5), position(closed, 4.5), 1e-12);
}

TEST(Spline, BezierFollowsItsHandles) {
    SplineCurve c = curve(SplineType::Bezier, false, {p(0, 0), p(3, 0)});
    // [2i] in, [2i + 1] out.
    c.handles = {p(-9, -9), p(1, 1), p(2, 1), p(9, 9)};
    // At the middle of a cubic the Bernstein weights are 1, 3, 3, 1 over 8: x = (0 + 3 * 1 + 3 * 2
    // + 3) / 8 = 1.5 and y = (0 + 3 + 3 + 0) / 8 = 0.75. The two outer handles at -9 and 9 would
    // pull the result far off if they were read.
    expectNear(position(c, 0.5), p(1.5, 0.75), 1e-12);
    expectNear(tangent(c, 0.0), p(3, 3, 0, 0), 1e-12);   // 3 (out_0 - v_0)
    expectNear(tangent(c, 1.0), p(3, -3, 0, 0), 1e-12);  // 3 (v_1 - in_1)

    // The closing segment of a closed curve runs from the last vertex's out
    // handle to the first vertex's in handle.
    SplineCurve closed = curve(SplineType::Bezier, true, {p(0, 0), p(3, 0), p(3, 3)});
    closed.handles = {p(-1, 1), p(1, 0), p(2, 0), p(3, 1), p(3, 2), p(2, 3)};
    // Span 2 uses v_2 (3, 3), its out handle (2, 3), the in handle (-1, 1) of v_0 and v_0 itself,
    // which gives (0.75, 1.875).
    expectNear(position(closed, 2.5), p((3 + 3 * 2 + 3 * -1 + 0) / 8.0, (3 + 3 * 3 + 3 * 1 + 0) / 8.0), 1e-12);
    // u equal to the span count is evaluated at the end of the last span and not wrapped to 0,
    // where the tangent would be 3 (out_0 - v_0) = (3, 0).
    expectNear(tangent(closed, 3.0), p(3, -3, 0, 0), 1e-12);  // 3 (v_0 - in_0)

    // Missing handles: straight segments rather than a read past the array.
    SplineCurve bare = curve(SplineType::Bezier, false, {p(0, 0), p(3, 0), p(3, 6)});
    expectNear(position(bare, 1.5), p(3, 3), 1e-12);
}

TEST(Spline, UniformBSplineAtSpanStarts) {
    SplineCurve open = curve(SplineType::BSpline, false, kVertices);
    // The loop includes u = spanCount, the end of the last span. With 5 vertices that is i = 2,
    // which reads vertices 2, 3 and 4 and so stays inside the array.
    for (int i = 0; i <= spanCount(open); ++i) {
        const Point4 &a = kVertices[size_t(i)], &b = kVertices[size_t(i + 1)], &c = kVertices[size_t(i + 2)];
        expectNear(position(open, i), scale(add(add(a, c), b, 4), 1.0 / 6.0, 1), 1e-12);
        expectNear(tangent(open, i), scale(add(c, a, -1), 0.5, 0), 1e-12);
    }
    SplineCurve closed = curve(SplineType::BSpline, true, kVertices);
    int n = int(kVertices.size());
    // A closed curve is centred on vertex k at u = k, while an open one is centred on vertex k +
    // 1, so the neighbours here are k - 1 and k + 1. Adding n before the modulo keeps the index
    // from going negative at k = 0.
    for (int k = 0; k < n; ++k) {
        const Point4 &a = kVertices[size_t((k + n - 1) % n)], &b = kVertices[size_t(k)],
                     &c = kVertices[size_t((k + 1) % n)];
        expectNear(position(closed, k), scale(add(add(a, c), b, 4), 1.0 / 6.0, 1), 1e-12);
    }
}

TEST(Spline, CatmullRomPassesThroughItsVertices) {
    SplineCurve open = curve(SplineType::Cardinal, false, kVertices);
    // An open curve runs from vertex 1 to vertex 3 of the five; the first and last vertices just
    // shape the end tangents, as half the difference of the neighbours.
    for (int i = 0; i <= spanCount(open); ++i) {
        expectNear(position(open, i), kVertices[size_t(i + 1)], 1e-12);
        expectNear(tangent(open, i), scale(add(kVertices[size_t(i + 2)], kVertices[size_t(i)], -1), 0.5, 0), 1e-12);
    }
    SplineCurve closed = curve(SplineType::Cardinal, true, kVertices);
    int n = int(kVertices.size());
    for (int k = 0; k <= n; ++k) {
        expectNear(position(closed, k), kVertices[size_t(k % n)], 1e-12);
        expectNear(tangent(closed, k),
                   scale(add(kVertices[size_t((k + 1) % n)], kVertices[size_t((k + n - 1) % n)], -1), 0.5, 0),
                   1e-12);
    }
}

// Property: the tangent is d/du, checked by central differences inside spans
// of seeded random curves of every type.
TEST(Spline, TangentIsTheDerivative) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> coord(-10, 10), inside(0.05, 0.95);
    for (int trial = 0; trial < 80; ++trial) {
        SplineCurve c;
        c.type = SplineType(trial % 4);
        c.closed = (trial / 4) % 2;
        // Four vertices are the least that give an open BSpline or Cardinal curve a span. With
        // fewer, the upper bound spanCount(c) - 1 of the span draw below would be -1, an invalid
        // range.
        int n = 4 + trial % 5;
        for (int i = 0; i < n; ++i) c.vertices.push_back(p(coord(rng), coord(rng), coord(rng)));
        for (int i = 0; i < 2 * n; ++i) c.handles.push_back(p(coord(rng), coord(rng), coord(rng)));
        for (int k = 0; k < 10; ++k) {
            // The fraction stays at least 0.05 away from a joint, far more than h, so both samples
            // of the difference lie in one span. Across a joint of a Linear or Bezier curve the
            // derivative can jump and the difference would mean nothing.
            double u = std::uniform_int_distribution<int>(0, spanCount(c) - 1)(rng) + inside(rng);
            const double h = 1e-6;
            Point4 a = position(c, u + h), b = position(c, u - h), t = tangent(c, u);
            double tol = 1e-5 * (1 + std::fabs(t.x) + std::fabs(t.y) + std::fabs(t.z));
            SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " closed " << c.closed << " u " << u);
            EXPECT_NEAR(t.x, (a.x - b.x) / (2 * h), tol);
            EXPECT_NEAR(t.y, (a.y - b.y) / (2 * h), tol);
            EXPECT_NEAR(t.z, (a.z - b.z) / (2 * h), tol);
        }
    }
}

TEST(Spline, TooFewVerticesGiveDefinedResults) {
    for (int type = 0; type < 4; ++type)
        for (bool closed : {false, true})
            for (int n = 0; n < 4; ++n) {
                SplineCurve c = curve(SplineType(type), closed, {});
                for (int i = 0; i < n; ++i) c.vertices.push_back(p(i, i * i, 1));
                SCOPED_TRACE(::testing::Message() << "type " << type << " closed " << closed << " n " << n);
                for (double u : {-1.0, 0.0, 0.5, 1.0, 2.0, 3.5}) {
                    Point4 q = position(c, u), t = tangent(c, u);
                    EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
                    EXPECT_TRUE(std::isfinite(t.x) && std::isfinite(t.y) && std::isfinite(t.z));
                }
                // An empty curve evaluates to the origin with w = 1 and a curve of one vertex to
                // that vertex, for open and closed curves of all four types.
                if (n == 0) expectNear(position(c, 0.3), p(0, 0, 0), 0);
                if (n == 1) expectNear(position(c, 0.3), p(0, 0, 1), 0);
                EXPECT_EQ(tessellate(c).empty(), n == 0);
            }
}

TEST(Spline, TessellationSamplesEverySpan) {
    SplineCurve open = curve(SplineType::Cardinal, false, kVertices);
    open.step = 4;
    std::vector<Point4> line = tessellate(open);
    ASSERT_EQ(line.size(), 2u * 4u + 1u);
    // Two spans of 4 steps plus the end point make 9 points, so index 4 is the start of the second
    // span.
    expectNear(line[4], position(open, 1.0), 0);
    expectNear(line.back(), kVertices[3], 1e-12);

    SplineCurve closed = curve(SplineType::BSpline, true, kVertices);
    closed.step = 3;
    line = tessellate(closed);
    ASSERT_EQ(line.size(), 5u * 3u + 1u);
    // A closed curve repeats its first point at the end, bit for bit, as the zero tolerance
    // demands.
    expectNear(line.back(), line.front(), 0);
}
