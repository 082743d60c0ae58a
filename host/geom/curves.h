// Curves and surfaces of the host, evaluated as the textbook says.
//
// Parameter conventions (what SAA_curveEvalPosition/Tangent expect):
// - Spline curves run over u in [0, spans]: open linear and Bezier curves
//   have n - 1 spans, open B-spline and cardinal curves n - 3, every closed
//   curve n (it wraps from the last vertex to the first).
// - NURBS curves use the knots without their two outermost textbook knots:
//   an open curve of degree d with n vertices has n + d - 1 knots and the
//   domain [knots[d - 1], knots[n - 1]]; a closed (periodic) curve has n + 1
//   knots, the domain [knots[0], knots[n]], and control point i + n is i.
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
// domain are clamped to it (closed curves wrap).
Point4 position(const SplineCurve &curve, double u);
Point4 tangent(const SplineCurve &curve, double u);
Point4 position(const NurbsCurve &curve, double u);
Point4 tangent(const NurbsCurve &curve, double u);
Point4 position(const NurbsSurface &surface, double u, double v);

// Uniform knots for an open clamped curve / a closed curve in the
// conventions above (what a new curve gets when a scene gives no knots).
std::vector<double> clampedKnots(int degree, int vertexCount);
std::vector<double> periodicKnots(int vertexCount);
// True when the counts and knot order fit the conventions.
bool isValid(const NurbsCurve &curve);
bool isValid(const NurbsSurface &surface);

// Polyline of a curve with `step` samples per span (closed curves repeat
// their first sample at the end) and a grid tessellation of a surface.
std::vector<Point4> tessellate(const SplineCurve &curve);
std::vector<Point4> tessellate(const NurbsCurve &curve);
struct SurfaceGrid {
    int columns = 0, rows = 0;    // samples along U and V
    std::vector<Point4> points;   // rows * columns, U fastest
};
SurfaceGrid tessellate(const NurbsSurface &surface);

}  // namespace saahost::geom
