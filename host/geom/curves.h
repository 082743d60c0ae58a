// Curves and surfaces of the host, evaluated as the textbook says.
//
// Parameter conventions (what SAA_curveEvalPosition/Tangent expect):
// - Spline curves run over u in [0, spans]: open linear and Bezier curves
//   have n - 1 spans, open B-spline and cardinal curves n - 3, every closed
//   curve n (it wraps from the last vertex to the first). u = spans belongs
//   to the last span. Span i of an open B-spline or cardinal curve uses
//   vertices i..i+3 (a cardinal span runs from vertex i+1 to i+2); a closed
//   one uses i-1..i+2 modulo n, so that u = k lies at vertex k (cardinal) or
//   nearest to it (B-spline), as it does for closed linear and Bezier curves.
// - NURBS curves use the knots without their two outermost textbook knots:
//   an open curve of degree d with n vertices has n + d - 1 knots and the
//   domain [knots[d - 1], knots[n - 1]]; a closed (periodic) curve has n + 1
//   knots, the domain [knots[0], knots[n]], and control point i + n is i.
//   Knots that do not fit (see isValid) are replaced by uniform ones when
//   evaluating (clampedKnots / periodicKnots, open curves at the degree their
//   vertices carry), so every input gives a defined result.
#pragma once

#include "matrix.h"

#include <vector>

namespace saahost::geom {

struct Point4 {
    double x = 0, y = 0, z = 0, w = 1;  // Cartesian position and weight
};

enum class SplineType { Linear = 0, Bezier = 1, BSpline = 2, Cardinal = 3 };

struct SplineCurve {
    SplineType type = SplineType::Linear;
    bool closed = false;
    std::vector<Point4> vertices;
    // Bezier only: two handles per vertex, in (before the vertex) then out.
    std::vector<Point4> handles;
    int step = 5;  // display samples per span
};

struct NurbsCurve {
    int degree = 3;
    bool closed = false;
    std::vector<Point4> vertices;  // w is the weight
    std::vector<double> knots;     // see the conventions above
    int step = 5;
};

struct NurbsSurface {
    int degreeU = 3, degreeV = 3;
    bool closedU = false, closedV = false;
    int countU = 0, countV = 0;
    std::vector<Point4> points;  // countU * countV, U fastest; w is the weight
    std::vector<double> knotsU, knotsV;  // same conventions as curves
    int stepU = 5, stepV = 5;
};

int spanCount(const SplineCurve &curve);
double domainStart(const NurbsCurve &curve);
double domainEnd(const NurbsCurve &curve);

// Position (w = 1) and first derivative d/du (w = 0). Parameters outside the
// domain are clamped to it (closed curves wrap); the domain end belongs to
// the last non-empty span. A curve without vertices gives the origin and a
// zero tangent.
Point4 position(const SplineCurve &curve, double u);
Point4 tangent(const SplineCurve &curve, double u);
Point4 position(const NurbsCurve &curve, double u);
Point4 tangent(const NurbsCurve &curve, double u);
Point4 position(const NurbsSurface &surface, double u, double v);

// Uniform knots for an open clamped curve / a closed curve in the
// conventions above (what a new curve gets when a scene gives no knots).
std::vector<double> clampedKnots(int degree, int vertexCount);
std::vector<double> periodicKnots(int vertexCount);
// True when the counts and knot order fit the conventions: degree 1..31,
// an open curve with at least degree + 1 vertices, the knot count of its
// convention, non-decreasing knots and a domain of non-zero length.
bool isValid(const NurbsCurve &curve);
bool isValid(const NurbsSurface &surface);

// Polyline of a curve with `step` samples per span (per non-empty knot span
// for NURBS) plus the end point; closed curves repeat their first sample at
// the end. The surface grid does the same in U and V: a closed direction's
// last column or row repeats its first.
std::vector<Point4> tessellate(const SplineCurve &curve);
std::vector<Point4> tessellate(const NurbsCurve &curve);
struct SurfaceGrid {
    int columns = 0, rows = 0;    // samples along U and V
    std::vector<Point4> points;   // rows * columns, U fastest
};
SurfaceGrid tessellate(const NurbsSurface &surface);

}  // namespace saahost::geom
