// Private to saa_geom: one parametric direction of a NURBS curve or surface
// (degree, closure, knots in the host's convention) and its B-spline basis.
//
// The host's knots are the textbook knot vector t without its first entry
// (and, for open curves, without its last): t[j] = knots[j - 1]. Open curves
// get the two missing end knots back as copies of their neighbours (they
// never influence the domain); closed curves extend the vector periodically
// by the period knots[n] - knots[0], and control point i + n is i.
#pragma once

#include <array>
#include <vector>

namespace saahost::geom {

// Degrees above this are evaluated as this degree (stack buffers).
constexpr int kMaxDegree = 31;

struct BasisValues {
    int firstControl = 0;  // control index of value[0] (closed: not yet wrapped)
    std::array<double, kMaxDegree + 1> value;
    std::array<double, kMaxDegree + 1> derivative;
};

class KnotDirection {
public:
    // Uses the caller's knots, which must fit the counts (see knotsFit).
    KnotDirection(int degree, bool closed, int count, const double *knots);
    // Owns its knots (uniform fallback knots).
    KnotDirection(int degree, bool closed, int count, std::vector<double> knots);

    int degree() const { return degree_; }
    double start() const { return knots()[lo_]; }
    double end() const { return knots()[hi_]; }
    // Control point array index of a (possibly wrapped) control index.
    int controlIndex(int i) const;
    // Non-zero basis functions and their derivatives d/du at u. Open
    // directions clamp u to the domain; closed ones wrap it by the period.
    // The domain end belongs to the last non-empty span.
    void basis(double u, BasisValues &out) const;
    // `step` parameters per non-empty span, then the domain end.
    std::vector<double> samples(int step) const;

private:
    const double *knots() const { return owned_.empty() ? given_ : owned_.data(); }
    double textbookKnot(int j) const;

    int degree_, count_;
    bool closed_;
    int lo_, hi_;  // indices of the domain's first and last knot
    const double *given_ = nullptr;
    std::vector<double> owned_;
};

}  // namespace saahost::geom
