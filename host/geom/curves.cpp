#include "geom/curves.h"

#include "geom/nurbs_basis.h"

#include <algorithm>
#include <cmath>

namespace saahost::geom {

// ---------------------------------------------------------------------------
// Spline curves
// ---------------------------------------------------------------------------

namespace {

struct V3 {
    double x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
V3 cartesian(const Point4 &p) { return {p.x, p.y, p.z}; }
Point4 point(V3 a, double w) { return {a.x, a.y, a.z, w}; }

int wrap(int i, int n) {
    int r = i % n;
    return r < 0 ? r + n : r;
}

// Span index and local parameter t in [0, 1] for u in [0, spans]; u = spans
// stays on the last span. Outside the range closed curves wrap u by the
// period and open ones clamp it.
void locate(double u, int spans, bool closed, int &span, double &t) {
    if (spans <= 0 || !std::isfinite(u)) {
        span = 0;
        t = 0.0;
        return;
    }
    if (closed && (u < 0.0 || u > spans)) {
        u = std::fmod(u, double(spans));
        if (u < 0.0) u += spans;
    }
    u = std::clamp(u, 0.0, double(spans));
    span = std::min(static_cast<int>(std::floor(u)), spans - 1);
    t = u - span;
}

// Vertex i of a curve whose index may run past either end: closed curves
// wrap, open ones repeat their end vertices (only reached when too few
// vertices leave no complete span).
V3 vertexAt(const SplineCurve &c, int i) {
    int n = static_cast<int>(c.vertices.size());
    return cartesian(c.vertices[c.closed ? wrap(i, n) : std::clamp(i, 0, n - 1)]);
}

// The four control points of a cubic span and the segment's Bezier handles.
void bezierSegment(const SplineCurve &c, int span, V3 p[4]) {
    int n = static_cast<int>(c.vertices.size());
    int next = c.closed ? wrap(span + 1, n) : std::min(span + 1, n - 1);
    p[0] = cartesian(c.vertices[span]);
    p[3] = cartesian(c.vertices[next]);
    size_t out = 2 * size_t(span) + 1, in = 2 * size_t(next);
    // A missing handle lies a third along the chord, which keeps the segment straight.
    p[1] = out < c.handles.size() ? cartesian(c.handles[out]) : p[0] + (1.0 / 3.0) * (p[3] - p[0]);
    p[2] = in < c.handles.size() ? cartesian(c.handles[in]) : p[3] + (1.0 / 3.0) * (p[0] - p[3]);
}

// Evaluates the spline's span at t, giving the position and d/du.
void evaluateSpline(const SplineCurve &c, double u, V3 &pos, V3 &der) {
    int n = static_cast<int>(c.vertices.size());
    pos = der = V3{};
    if (n == 0) return;
    int span;
    double t;
    locate(u, spanCount(c), c.closed, span, t);
    switch (c.type) {
    case SplineType::Linear: {
        V3 a = vertexAt(c, span), b = vertexAt(c, span + 1);
        pos = a + t * (b - a);
        der = n > 1 ? b - a : V3{};
        return;
    }
    case SplineType::Bezier: {
        if (n == 1) {
            pos = cartesian(c.vertices[0]);
            return;
        }
        V3 p[4];
        bezierSegment(c, span, p);
        double s = 1.0 - t;
        pos = (s * s * s) * p[0] + (3 * s * s * t) * p[1] + (3 * s * t * t) * p[2] + (t * t * t) * p[3];
        der = (3 * s * s) * (p[1] - p[0]) + (6 * s * t) * (p[2] - p[1]) + (3 * t * t) * (p[3] - p[2]);
        return;
    }
    case SplineType::BSpline:
    case SplineType::Cardinal: {
        // Open span i uses vertices i..i+3; closed span i uses i-1..i+2 so
        // that u = k lies at (or, for B-splines, nearest to) vertex k.
        int first = c.closed ? span - 1 : span;
        V3 p[4];
        for (int k = 0; k < 4; ++k) p[k] = vertexAt(c, first + k);
        double t2 = t * t, t3 = t2 * t;
        if (c.type == SplineType::BSpline) {
            double s = 1.0 - t;
            pos = (1.0 / 6.0) * ((s * s * s) * p[0] + (3 * t3 - 6 * t2 + 4) * p[1] +
                                 (-3 * t3 + 3 * t2 + 3 * t + 1) * p[2] + t3 * p[3]);
            der = (1.0 / 6.0) * ((-3 * s * s) * p[0] + (9 * t2 - 12 * t) * p[1] + (-9 * t2 + 6 * t + 3) * p[2] +
                                 (3 * t2) * p[3]);
        } else {
            // Catmull-Rom (tension 0.5) from p1 to p2.
            V3 a1 = p[2] - p[0];
            V3 a2 = 2.0 * p[0] - 5.0 * p[1] + 4.0 * p[2] - p[3];
            V3 a3 = 3.0 * p[1] - 3.0 * p[2] + p[3] - p[0];
            pos = p[1] + 0.5 * (t * a1 + t2 * a2 + t3 * a3);
            der = 0.5 * (a1 + (2 * t) * a2 + (3 * t2) * a3);
        }
        return;
    }
    }
}

}  // namespace

int spanCount(const SplineCurve &curve) {
    int n = static_cast<int>(curve.vertices.size());
    if (curve.closed) return n;
    bool cubicSpan = curve.type == SplineType::BSpline || curve.type == SplineType::Cardinal;
    return std::max(0, cubicSpan ? n - 3 : n - 1);
}

Point4 position(const SplineCurve &curve, double u) {
    V3 p, d;
    evaluateSpline(curve, u, p, d);
    return point(p, 1.0);
}

Point4 tangent(const SplineCurve &curve, double u) {
    V3 p, d;
    evaluateSpline(curve, u, p, d);
    return point(d, 0.0);
}

std::vector<Point4> tessellate(const SplineCurve &curve) {
    std::vector<Point4> out;
    if (curve.vertices.empty()) return out;
    int spans = spanCount(curve);
    int step = std::max(1, curve.step);
    int samples = spans * step;
    out.reserve(size_t(samples) + 1);
    for (int i = 0; i <= samples; ++i) {
        // The last sample sits exactly at the end (closed: back at the start).
        double u = i == samples ? double(spans) : double(i) / step;
        out.push_back(curve.closed && i == samples && samples > 0 ? out.front() : position(curve, u));
    }
    return out;
}

// ---------------------------------------------------------------------------
// NURBS curves and surfaces
// ---------------------------------------------------------------------------

std::vector<double> clampedKnots(int degree, int vertexCount) {
    int count = vertexCount + degree - 1;
    if (count <= 0) return {};
    int last = std::max(vertexCount - degree, 0);
    std::vector<double> knots(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) knots[i] = std::clamp(i - degree + 1, 0, last);
    return knots;
}

std::vector<double> periodicKnots(int vertexCount) {
    if (vertexCount < 0) return {};
    std::vector<double> knots(static_cast<size_t>(vertexCount) + 1);
    for (int i = 0; i <= vertexCount; ++i) knots[i] = i;
    return knots;
}

namespace {

bool knotsFit(int degree, bool closed, int count, const std::vector<double> &knots) {
    if (degree < 1 || degree > kMaxDegree || count < 1) return false;
    if (!closed && count < degree + 1) return false;
    size_t expected = closed ? size_t(count) + 1 : size_t(count) + size_t(degree) - 1;
    if (knots.size() != expected) return false;
    // Written so that a NaN fails; finite ends of a sorted vector bound the rest.
    for (size_t i = 1; i < knots.size(); ++i)
        if (!(knots[i] >= knots[i - 1])) return false;
    if (!std::isfinite(knots.front()) || !std::isfinite(knots.back())) return false;
    // A domain of zero length has no span to evaluate.
    double start = closed ? knots.front() : knots[size_t(degree) - 1];
    double end = closed ? knots.back() : knots[size_t(count) - 1];
    return end > start;
}

KnotDirection direction(int degree, bool closed, int count, const std::vector<double> &knots) {
    if (knotsFit(degree, closed, count, knots)) return KnotDirection(degree, closed, count, knots.data());
    // Knots that do not fit the counts: evaluate on uniform knots instead, with
    // the degree lowered to what the vertices carry for open curves.
    int usable = std::clamp(degree, 1, kMaxDegree);
    if (!closed) usable = std::min(usable, std::max(count - 1, 1));
    return KnotDirection(usable, closed, count, closed ? periodicKnots(count) : clampedKnots(usable, count));
}

KnotDirection direction(const NurbsCurve &c) {
    return direction(c.degree, c.closed, static_cast<int>(c.vertices.size()), c.knots);
}

V3 homogeneous(const Point4 &p) { return {p.x * p.w, p.y * p.w, p.z * p.w}; }

// Position and d/du of a rational curve from its weighted sums:
// C = A / w, C' = (A' - w' C) / w.
void rational(V3 a, double w, V3 da, double dw, V3 &pos, V3 &der) {
    // A zero total weight (all weights of the span zero) has no Cartesian
    // point; the unweighted sums are returned rather than infinities.
    if (w == 0.0) w = 1.0;
    pos = (1.0 / w) * a;
    der = (1.0 / w) * (da - dw * pos);
}

// `dir` is direction(c), passed in so that callers sampling many parameters
// check the knots once.
void evaluateNurbs(const NurbsCurve &c, const KnotDirection &dir, double u, V3 &pos, V3 &der) {
    pos = der = V3{};
    BasisValues b;
    dir.basis(u, b);
    V3 a, da;
    double w = 0, dw = 0;
    for (int k = 0; k <= dir.degree(); ++k) {
        const Point4 &p = c.vertices[size_t(dir.controlIndex(b.firstControl + k))];
        V3 hp = homogeneous(p);
        a = a + b.value[k] * hp;
        da = da + b.derivative[k] * hp;
        w += b.value[k] * p.w;
        dw += b.derivative[k] * p.w;
    }
    rational(a, w, da, dw, pos, der);
}

void evaluateNurbs(const NurbsCurve &c, double u, V3 &pos, V3 &der) {
    pos = der = V3{};
    size_t n = c.vertices.size();
    if (n == 0) return;
    if (n == 1 && !c.closed) {
        pos = cartesian(c.vertices[0]);
        return;
    }
    evaluateNurbs(c, direction(c), u, pos, der);
}

bool gridFits(const NurbsSurface &s) {
    return s.countU >= 1 && s.countV >= 1 && s.points.size() == size_t(s.countU) * size_t(s.countV);
}

Point4 surfacePoint(const NurbsSurface &s, const KnotDirection &du, const KnotDirection &dv, double u, double v) {
    BasisValues bu, bv;
    du.basis(u, bu);
    dv.basis(v, bv);
    V3 a;
    double w = 0;
    for (int l = 0; l <= dv.degree(); ++l) {
        size_t rowStart = size_t(dv.controlIndex(bv.firstControl + l)) * size_t(s.countU);
        for (int k = 0; k <= du.degree(); ++k) {
            const Point4 &p = s.points[rowStart + size_t(du.controlIndex(bu.firstControl + k))];
            double f = bu.value[k] * bv.value[l];
            a = a + f * homogeneous(p);
            w += f * p.w;
        }
    }
    if (w == 0.0) w = 1.0;
    return point((1.0 / w) * a, 1.0);
}

}  // namespace

double domainStart(const NurbsCurve &curve) {
    if (curve.vertices.size() < 2 && !curve.closed) return curve.knots.empty() ? 0.0 : curve.knots.front();
    return direction(curve).start();
}

double domainEnd(const NurbsCurve &curve) {
    if (curve.vertices.size() < 2 && !curve.closed) return domainStart(curve);
    return direction(curve).end();
}

Point4 position(const NurbsCurve &curve, double u) {
    V3 p, d;
    evaluateNurbs(curve, u, p, d);
    return point(p, 1.0);
}

Point4 tangent(const NurbsCurve &curve, double u) {
    V3 p, d;
    evaluateNurbs(curve, u, p, d);
    return point(d, 0.0);
}

Point4 position(const NurbsSurface &s, double u, double v) {
    if (!gridFits(s)) return {};
    return surfacePoint(s, direction(s.degreeU, s.closedU, s.countU, s.knotsU),
                        direction(s.degreeV, s.closedV, s.countV, s.knotsV), u, v);
}

bool isValid(const NurbsCurve &curve) {
    return knotsFit(curve.degree, curve.closed, static_cast<int>(curve.vertices.size()), curve.knots);
}

bool isValid(const NurbsSurface &s) {
    return gridFits(s) && knotsFit(s.degreeU, s.closedU, s.countU, s.knotsU) && knotsFit(s.degreeV, s.closedV, s.countV, s.knotsV);
}

std::vector<Point4> tessellate(const NurbsCurve &curve) {
    std::vector<Point4> out;
    if (curve.vertices.empty()) return out;
    if (curve.vertices.size() == 1 && !curve.closed) return {position(curve, 0.0)};
    KnotDirection dir = direction(curve);
    for (double u : dir.samples(curve.step)) {
        V3 p, d;
        evaluateNurbs(curve, dir, u, p, d);
        out.push_back(point(p, 1.0));
    }
    if (curve.closed && out.size() > 1) out.back() = out.front();
    return out;
}

SurfaceGrid tessellate(const NurbsSurface &s) {
    SurfaceGrid grid;
    if (!gridFits(s)) return grid;
    KnotDirection du = direction(s.degreeU, s.closedU, s.countU, s.knotsU);
    KnotDirection dv = direction(s.degreeV, s.closedV, s.countV, s.knotsV);
    std::vector<double> us = du.samples(s.stepU), vs = dv.samples(s.stepV);
    grid.columns = static_cast<int>(us.size());
    grid.rows = static_cast<int>(vs.size());
    grid.points.reserve(us.size() * vs.size());
    for (double v : vs)
        for (double u : us) grid.points.push_back(surfacePoint(s, du, dv, u, v));
    // Closed directions end on their start: make the seam exact.
    size_t cols = us.size(), rows = vs.size();
    if (s.closedU && cols > 1)
        for (size_t r = 0; r < rows; ++r) grid.points[r * cols + cols - 1] = grid.points[r * cols];
    if (s.closedV && rows > 1)
        for (size_t c = 0; c < cols; ++c) grid.points[(rows - 1) * cols + c] = grid.points[c];
    return grid;
}

}  // namespace saahost::geom
