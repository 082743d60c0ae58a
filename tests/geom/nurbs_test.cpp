#include "geom/curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace saahost::geom;

namespace {

const double kH = 0.70710678118654757;  // sqrt(1/2): weight of a quarter circle's corner

void expectNear(const Point4 &a, const Point4 &b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

Point4 p(double x, double y, double z = 0, double w = 1) { return {x, y, z, w}; }
double dot2(const Point4 &a, const Point4 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

NurbsCurve nurbs(int degree, bool closed, std::vector<Point4> vertices, std::vector<double> knots) {
    NurbsCurve c;
    c.degree = degree;
    c.closed = closed;
    c.vertices = std::move(vertices);
    c.knots = std::move(knots);
    return c;
}

// The nine-point circle of radius r in the XY plane without its repeated
// last point: closed, degree 2, knots 0,0,1,1,2,2,3,3,4.
NurbsCurve circle(double r) {
    std::vector<Point4> v = {p(r, 0), p(r, r, 0, kH),   p(0, r), p(-r, r, 0, kH),
                             p(-r, 0), p(-r, -r, 0, kH), p(0, -r), p(r, -r, 0, kH)};
    return nurbs(2, true, v, {0, 0, 1, 1, 2, 2, 3, 3, 4});
}

// Central difference of the position, for comparing with tangent().
Point4 centralDifference(const NurbsCurve &c, double u, double h) {
    Point4 a = position(c, u + h), b = position(c, u - h);
    return p((a.x - b.x) / (2 * h), (a.y - b.y) / (2 * h), (a.z - b.z) / (2 * h), 0);
}

}  // namespace

TEST(NurbsKnots, UniformKnotsFollowTheConventions) {
    EXPECT_EQ(clampedKnots(3, 4), (std::vector<double>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(clampedKnots(3, 7), (std::vector<double>{0, 0, 0, 1, 2, 3, 4, 4, 4}));
    EXPECT_EQ(clampedKnots(1, 3), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(clampedKnots(2, 3), (std::vector<double>{0, 0, 1, 1}));
    EXPECT_EQ(periodicKnots(4), (std::vector<double>{0, 1, 2, 3, 4}));
    EXPECT_EQ(clampedKnots(3, 0).size(), 2u);
    EXPECT_TRUE(clampedKnots(0, 0).empty());
}

TEST(NurbsKnots, ValidityAndDomain) {
    std::vector<Point4> four(4), two(2);
    struct Case {
        const char *name;
        NurbsCurve curve;
        bool valid;
        double start, end;
    } cases[] = {
        {"clamped cubic", nurbs(3, false, four, {0, 0, 0, 1, 1, 1}), true, 0, 1},
        {"unclamped cubic", nurbs(3, false, four, {0, 1, 2, 3, 4, 5}), true, 2, 3},
        {"clamped quadratic", nurbs(2, false, four, {0, 0, 1, 2, 2}), true, 0, 2},
        {"periodic", nurbs(3, true, four, {5, 6, 7, 8, 9}), true, 5, 9},
        {"too few vertices", nurbs(3, false, two, {0, 0, 1, 1}), false, 0, 1},
        {"knot count", nurbs(3, false, four, {0, 0, 0, 1, 1, 1, 1}), false, 0, 1},
        {"decreasing", nurbs(3, false, four, {0, 0, 2, 1, 1, 1}), false, 0, 1},
        {"empty domain", nurbs(3, false, four, {1, 1, 1, 1, 1, 1}), false, 0, 1},
        {"degree 0", nurbs(0, true, four, {0, 1, 2, 3, 4}), false, 0, 4},
        {"closed count", nurbs(2, true, four, {0, 1, 2, 3}), false, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValid(c.curve), c.valid);
        // Knots that do not fit give way to uniform ones.
        EXPECT_EQ(domainStart(c.curve), c.start);
        EXPECT_EQ(domainEnd(c.curve), c.end);
    }
}

TEST(Nurbs, ClampedCubicIsTheBernsteinForm) {
    std::vector<Point4> v = {p(0, 0, 0), p(1, 3, 1), p(4, 3, -2), p(5, 0, 1)};
    // On [2, 5] the derivative d/du is the Bernstein one divided by 3.
    NurbsCurve c = nurbs(3, false, v, {2, 2, 2, 5, 5, 5});
    ASSERT_TRUE(isValid(c));
    for (double t : {0.0, 0.1, 0.25, 0.5, 0.8, 1.0}) {
        double s = 1 - t;
        double b[4] = {s * s * s, 3 * s * s * t, 3 * s * t * t, t * t * t};
        double db[4] = {-3 * s * s, 3 * s * s - 6 * s * t, 6 * s * t - 3 * t * t, 3 * t * t};
        Point4 pos, der;
        for (int i = 0; i < 4; ++i) {
            pos = p(pos.x + b[i] * v[i].x, pos.y + b[i] * v[i].y, pos.z + b[i] * v[i].z);
            der = p(der.x + db[i] * v[i].x / 3, der.y + db[i] * v[i].y / 3, der.z + db[i] * v[i].z / 3);
        }
        SCOPED_TRACE(t);
        Point4 q = position(c, 2 + 3 * t), d = tangent(c, 2 + 3 * t);
        expectNear(q, pos, 1e-12);
        expectNear(d, der, 1e-12);
        EXPECT_EQ(q.w, 1.0);
        EXPECT_EQ(d.w, 0.0);
    }
}

TEST(Nurbs, QuarterCircleIsExact) {
    NurbsCurve c = nurbs(2, false, {p(2, 0), p(2, 2, 0, kH), p(0, 2)}, {0, 0, 1, 1});
    expectNear(position(c, 0), p(2, 0), 0);
    expectNear(position(c, 1), p(0, 2), 1e-15);
    for (int i = 0; i <= 20; ++i) {
        double u = i / 20.0;
        Point4 q = position(c, u), t = tangent(c, u);
        EXPECT_NEAR(std::hypot(q.x, q.y), 2.0, 1e-14) << u;
        EXPECT_NEAR(dot2(q, t), 0.0, 1e-13) << u;
        EXPECT_GT(std::hypot(t.x, t.y), 0.1) << u;
    }
}

TEST(Nurbs, ClosedRationalCircleWithDoubleKnots) {
    NurbsCurve c = circle(3);
    ASSERT_TRUE(isValid(c));
    EXPECT_EQ(domainStart(c), 0.0);
    EXPECT_EQ(domainEnd(c), 4.0);
    expectNear(position(c, 0), p(3, 0), 1e-15);
    expectNear(position(c, 1), p(0, 3), 1e-15);
    expectNear(position(c, 2), p(-3, 0), 1e-15);
    expectNear(position(c, 4), p(3, 0), 1e-15);
    for (int i = 0; i <= 400; ++i) {
        double u = i / 100.0;
        Point4 q = position(c, u), t = tangent(c, u);
        SCOPED_TRACE(u);
        EXPECT_NEAR(std::hypot(q.x, q.y), 3.0, 1e-13);
        EXPECT_NEAR(dot2(q, t), 0.0, 1e-12);
        EXPECT_GT(q.x * t.y - q.y * t.x, 0.0);  // counter-clockwise throughout
    }
    // Periodic outside the domain.
    expectNear(position(c, 5.3), position(c, 1.3), 1e-12);
    expectNear(position(c, -0.7), position(c, 3.3), 1e-12);
}

TEST(Nurbs, UniformUnclampedCubicIsTheUniformBSpline) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> coord(-5, 5);
    SplineCurve spline;
    spline.type = SplineType::BSpline;
    for (int i = 0; i < 7; ++i) spline.vertices.push_back(p(coord(rng), coord(rng), coord(rng)));
    NurbsCurve c = nurbs(3, false, spline.vertices, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(domainStart(c), 2.0);
    ASSERT_EQ(domainEnd(c), 6.0);
    for (int i = 0; i <= 40; ++i) {
        double x = i / 10.0;
        expectNear(position(c, 2 + x), position(spline, x), 1e-12);
        expectNear(tangent(c, 2 + x), tangent(spline, x), 1e-12);
    }
    // Clamping past the ends.
    expectNear(position(c, -4), position(spline, 0), 1e-12);
    expectNear(position(c, 99), position(spline, 4), 1e-12);
}

TEST(Nurbs, PeriodicCubicWrapsItsVertices) {
    // On uniform periodic knots 0..n, u = k lies at (P[k-2] + 4 P[k-1] + P[k]) / 6.
    std::vector<Point4> v = {p(0, 0), p(4, 0), p(4, 4, 1), p(0, 4, 2), p(-2, 2)};
    NurbsCurve c = nurbs(3, true, v, periodicKnots(5));
    for (int k = 0; k <= 5; ++k) {
        const Point4 &a = v[size_t((k + 3) % 5)], &b = v[size_t((k + 4) % 5)], &d = v[size_t(k % 5)];
        expectNear(position(c, k), p((a.x + 4 * b.x + d.x) / 6, (a.y + 4 * b.y + d.y) / 6, (a.z + 4 * b.z + d.z) / 6),
                   1e-12);
        expectNear(tangent(c, k), p((d.x - a.x) / 2, (d.y - a.y) / 2, (d.z - a.z) / 2), 1e-12);
    }
}

TEST(Nurbs, WeightsAreScaleFree) {
    std::vector<Point4> v = {p(0, 0, 0, 1), p(1, 2, 0, 3), p(3, 2, 1, 0.5), p(4, 0, 0, 2), p(6, 1, 1, 1)};
    NurbsCurve c = nurbs(3, false, v, {0, 0, 0, 1, 2, 2, 2});
    NurbsCurve scaled = c;
    for (Point4 &q : scaled.vertices) q.w *= 7;
    NurbsCurve flat = c;
    for (Point4 &q : flat.vertices) q.w = 1;
    NurbsCurve flatScaled = flat;
    for (Point4 &q : flatScaled.vertices) q.w = 0.25;
    for (double u : {0.0, 0.3, 1.0, 1.7, 2.0}) {
        expectNear(position(scaled, u), position(c, u), 1e-12);
        expectNear(tangent(scaled, u), tangent(c, u), 1e-12);
        expectNear(position(flatScaled, u), position(flat, u), 1e-12);
    }
}

// Property: the tangent is the exact d/du of the rational curve, on seeded
// random open and closed curves with uneven knots and weights.
TEST(Nurbs, TangentIsTheDerivative) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> coord(-10, 10), weight(0.3, 3), gap(0.2, 2), inside(0.1, 0.9);
    for (int trial = 0; trial < 120; ++trial) {
        NurbsCurve c;
        c.degree = 1 + trial % 5;
        c.closed = (trial / 5) % 2;
        int n = c.degree + 1 + trial % 4;
        for (int i = 0; i < n; ++i) c.vertices.push_back(p(coord(rng), coord(rng), coord(rng), weight(rng)));
        size_t count = c.closed ? size_t(n) + 1 : size_t(n + c.degree - 1);
        // Every third open curve is clamped. Elsewhere a quarter of the knots
        // double when the degree allows it while keeping the curve continuous
        // (multiplicity at most 2 <= degree, also across a closed curve's seam).
        bool clamped = trial % 3 == 0 && !c.closed;
        double k = 0;
        bool doubled = false;
        for (size_t i = 0; i < count; ++i) {
            bool repeat = clamped ? (i < size_t(c.degree) || i > count - size_t(c.degree))
                                  : c.degree >= 2 && !doubled && !(c.closed && i + 1 == count) && rng() % 4 == 0;
            doubled = repeat && i > 0;
            if (i > 0 && !repeat) k += gap(rng);
            c.knots.push_back(k);
        }
        if (!isValid(c)) continue;  // repeats left an empty domain
        // Sample inside non-empty knot spans of the domain, away from knots.
        std::vector<double> &kn = c.knots;
        int lo = c.closed ? 0 : c.degree - 1, hi = c.closed ? n : n - 1;
        for (int i = lo; i < hi; ++i) {
            if (kn[size_t(i + 1)] <= kn[size_t(i)]) continue;
            double u = kn[size_t(i)] + inside(rng) * (kn[size_t(i + 1)] - kn[size_t(i)]);
            Point4 t = tangent(c, u), fd = centralDifference(c, u, 1e-6);
            double tol = 1e-5 * (1 + std::fabs(t.x) + std::fabs(t.y) + std::fabs(t.z));
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " degree " << c.degree << " closed "
                                              << c.closed << " u " << u);
            EXPECT_NEAR(t.x, fd.x, tol);
            EXPECT_NEAR(t.y, fd.y, tol);
            EXPECT_NEAR(t.z, fd.z, tol);
        }
        // A closed curve meets itself at the domain ends.
        if (c.closed) expectNear(position(c, domainEnd(c)), position(c, domainStart(c)), 1e-9);
    }
}

TEST(Nurbs, DegenerateCurvesGiveDefinedResults) {
    NurbsCurve empty = nurbs(3, false, {}, {});
    expectNear(position(empty, 0.5), p(0, 0), 0);
    expectNear(tangent(empty, 0.5), p(0, 0), 0);
    EXPECT_TRUE(tessellate(empty).empty());

    NurbsCurve single = nurbs(3, false, {p(1, 2, 3)}, {0, 0, 0});
    expectNear(position(single, 7), p(1, 2, 3), 0);
    expectNear(tangent(single, 7), p(0, 0, 0), 0);

    // Too few vertices for the degree: evaluated at the degree they carry.
    NurbsCurve line = nurbs(3, false, {p(0, 0), p(4, 0)}, {0, 0, 0, 1});
    expectNear(position(line, domainStart(line) + 0.25 * (domainEnd(line) - domainStart(line))), p(1, 0), 1e-12);

    // Knots that do not fit: the same as uniform clamped knots.
    std::vector<Point4> v = {p(0, 0), p(1, 3), p(4, 3), p(5, 0), p(7, 1)};
    NurbsCurve bad = nurbs(3, false, v, {0, 1, 0.5});
    NurbsCurve uniform = nurbs(3, false, v, clampedKnots(3, 5));
    for (double u : {0.0, 0.5, 1.5, 2.0}) expectNear(position(bad, u), position(uniform, u), 0);

    // All-zero weights on a span: finite, not infinite.
    NurbsCurve zero = nurbs(1, false, {p(1, 1, 0, 0), p(2, 2, 0, 0)}, {0, 1});
    Point4 q = position(zero, 0.5);
    EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));

    // A closed curve of one vertex and a closed curve with fewer vertices than the degree.
    NurbsCurve dot = nurbs(3, true, {p(5, 5)}, {0, 1});
    expectNear(position(dot, 0.3), p(5, 5), 1e-12);
    NurbsCurve tight = nurbs(3, true, {p(0, 0), p(2, 0)}, {0, 1, 2});
    expectNear(position(tight, 0.0), position(tight, 2.0), 1e-12);
}

TEST(Nurbs, TessellationSamplesNonEmptySpans) {
    NurbsCurve c = circle(1);
    c.step = 3;
    std::vector<Point4> line = tessellate(c);
    ASSERT_EQ(line.size(), 4u * 3u + 1u);  // the empty spans of the double knots add nothing
    expectNear(line[3], p(0, 1), 1e-15);
    expectNear(line.back(), line.front(), 0);

    // Clamped with a double interior knot: two non-empty spans.
    NurbsCurve open = nurbs(3, false, {p(0, 0), p(1, 1), p(2, 0), p(3, 1), p(4, 0), p(5, 1)},
                            {0, 0, 0, 1, 1, 2, 2, 2});
    open.step = 2;
    line = tessellate(open);
    ASSERT_EQ(line.size(), 2u * 2u + 1u);
    expectNear(line[0], p(0, 0), 1e-12);
    expectNear(line[1], position(open, 0.5), 0);
    expectNear(line[2], position(open, 1.0), 0);
    expectNear(line.back(), p(5, 1), 1e-12);
}

namespace {

// A tensor-product surface whose grid is the sum of two curves' vertices is
// the sum of the curves, because each basis sums to one. That makes a surface
// check independent of the surface code.
NurbsSurface sumSurface(const NurbsCurve &alongU, const NurbsCurve &alongV) {
    NurbsSurface s;
    s.degreeU = alongU.degree;
    s.degreeV = alongV.degree;
    s.closedU = alongU.closed;
    s.closedV = alongV.closed;
    s.countU = int(alongU.vertices.size());
    s.countV = int(alongV.vertices.size());
    s.knotsU = alongU.knots;
    s.knotsV = alongV.knots;
    for (const Point4 &b : alongV.vertices)
        for (const Point4 &a : alongU.vertices) s.points.push_back(p(a.x + b.x, a.y + b.y, a.z + b.z));
    return s;
}

}  // namespace

TEST(NurbsSurface, TensorProductOfOpenAndClosedDirections) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> coord(-3, 3);
    std::vector<Point4> vu, vv;
    for (int i = 0; i < 6; ++i) vu.push_back(p(coord(rng), coord(rng), coord(rng)));
    for (int i = 0; i < 5; ++i) vv.push_back(p(coord(rng), coord(rng), coord(rng)));
    NurbsCurve cu = nurbs(3, false, vu, {0, 0, 0, 1, 1.5, 3, 3, 3});
    NurbsCurve cv = nurbs(2, true, vv, {0, 1, 2, 2.5, 3, 5});
    for (int pass = 0; pass < 2; ++pass) {
        NurbsSurface s = pass == 0 ? sumSurface(cu, cv) : sumSurface(cv, cu);
        const NurbsCurve &a = pass == 0 ? cu : cv, &b = pass == 0 ? cv : cu;
        ASSERT_TRUE(isValid(s));
        for (double x : {0.0, 0.2, 0.5, 0.77, 1.0})
            for (double y : {0.0, 0.4, 0.9, 1.0}) {
                double u = domainStart(a) + x * (domainEnd(a) - domainStart(a));
                double v = domainStart(b) + y * (domainEnd(b) - domainStart(b));
                Point4 pa = position(a, u), pb = position(b, v);
                expectNear(position(s, u, v), p(pa.x + pb.x, pa.y + pb.y, pa.z + pb.z), 1e-12);
            }
        SurfaceGrid grid = tessellate(s);
        // 3 spans x step 5 + 1 open; 5 spans x step 5 + 1 closed (seam repeated).
        EXPECT_EQ(grid.columns, pass == 0 ? 16 : 26);
        EXPECT_EQ(grid.rows, pass == 0 ? 26 : 16);
        ASSERT_EQ(grid.points.size(), size_t(grid.columns) * size_t(grid.rows));
    }
}

TEST(NurbsSurface, AnnulusOfTwoRationalCircles) {
    // A closed degree 2 ring of 20 points (inner circle, a straight step out,
    // outer circle the other way round, a straight step in) swept linearly
    // along Z: every U sample lies on one of the two circles.
    const double inner = 1.0, outer = 2.5;
    struct T {
        double x, z, w;
    } ring[20] = {{1, 0, 1},  {1, -1, kH}, {0, -1, 1},  {-1, -1, kH}, {-1, 0, 1},  {-1, 1, kH}, {0, 1, 1},
                  {1, 1, kH}, {1, 0, 1},   {1, 0, 1},   {1, 0, 1},    {1, 1, kH},  {0, 1, 1},   {-1, 1, kH},
                  {-1, 0, 1}, {-1, -1, kH}, {0, -1, 1}, {1, -1, kH},  {1, 0, 1},   {1, 0, 1}};
    NurbsSurface s;
    s.degreeU = 2;
    s.degreeV = 1;
    s.closedU = true;
    s.countU = 20;
    s.countV = 2;
    for (int i = 0; i <= 20; ++i) s.knotsU.push_back(i / 2);
    s.knotsV = {0, 1};
    for (int row = 0; row < 2; ++row)
        for (int j = 0; j < 20; ++j) {
            double r = j <= 8 ? inner : outer;
            s.points.push_back(p(r * ring[j].x, 3.0 * row, r * ring[j].z, ring[j].w));
        }
    ASSERT_TRUE(isValid(s));
    for (int i = 0; i <= 100; ++i) {
        double u = i / 10.0;
        for (double v : {0.0, 0.5, 1.0}) {
            Point4 q = position(s, u, v);
            double radius = std::hypot(q.x, q.z);
            SCOPED_TRACE(::testing::Message() << "u " << u << " v " << v);
            EXPECT_NEAR(q.y, 3.0 * v, 1e-12);
            if (u <= 4) EXPECT_NEAR(radius, inner, 1e-12);
            else if (u >= 5 && u <= 9) EXPECT_NEAR(radius, outer, 1e-12);
            else EXPECT_NEAR(q.z, 0.0, 1e-12);  // the two straight steps
        }
    }
    s.stepU = 2;
    s.stepV = 1;
    SurfaceGrid grid = tessellate(s);
    EXPECT_EQ(grid.columns, 10 * 2 + 1);
    EXPECT_EQ(grid.rows, 2);
    expectNear(grid.points[20], grid.points[0], 0);
}

TEST(NurbsSurface, MismatchedGridGivesOrigin) {
    NurbsSurface s;
    s.countU = 3;
    s.countV = 3;
    s.points.resize(4);
    EXPECT_FALSE(isValid(s));
    expectNear(position(s, 0.5, 0.5), p(0, 0), 0);
    EXPECT_TRUE(tessellate(s).points.empty());
}
