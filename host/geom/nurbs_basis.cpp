/*
 * Evaluates the B-spline basis of one curve or surface direction whose stored knots lack the
 * outermost textbook ones. basis brings u into the domain, finds its non-empty span, reads the
 * knots around it through textbookKnot and runs the recurrence; value[j] then belongs to control
 * index firstControl + j, which controlIndex turns into an array index. Both constructors limit
 * the degree first, because the domain bounds lo_ and hi_ are derived from it.
 */
#include "geom/nurbs_basis.h"

#include <algorithm>
#include <cmath>

namespace saahost::geom {

namespace {
int clampDegree(int degree) { return std::clamp(degree, 1, kMaxDegree); }
}  // namespace

KnotDirection::KnotDirection(int degree, bool closed, int count, const double *knots)
    : degree_(clampDegree(degree)), count_(count), closed_(closed), lo_(closed ? 0 : degree_ - 1),
      hi_(closed ? count : count - 1), given_(knots) {}

KnotDirection::KnotDirection(int degree, bool closed, int count, std::vector<double> knots)
    : degree_(clampDegree(degree)), count_(count), closed_(closed), lo_(closed ? 0 : degree_ - 1),
      hi_(closed ? count : count - 1), owned_(std::move(knots)) {}

int KnotDirection::controlIndex(int i) const {
    if (closed_) {
        int r = i % count_;
        return r < 0 ? r + count_ : r;
    }
    return std::clamp(i, 0, count_ - 1);
}

double KnotDirection::textbookKnot(int j) const {
    const double *k = knots();
    if (closed_) {
        int i = j - 1;
        // Floor division, as C++ rounds towards zero: with count_ = 4 and j = 0, i is -1, wraps is
        // -(4 / 4) = -1, and the result is k[3] less one period.
        int wraps = i >= 0 ? i / count_ : -((-i + count_ - 1) / count_);
        return k[i - wraps * count_] + wraps * (k[count_] - k[0]);
    }
    int last = count_ + degree_ - 2;  // index of the last stored knot
    return k[std::clamp(j - 1, 0, last)];
}

void KnotDirection::basis(double u, BasisValues &out) const {
    const double *k = knots();
    const double first = k[lo_], last = k[hi_];
    if (!std::isfinite(u)) u = first;
    if (closed_ && (u < first || u > last)) {
        u = std::fmod(u - first, last - first);
        if (u < 0) u += last - first;
        u += first;
    }
    // At the domain end the search below, which leaves out k[hi_], gives hi_ - 1; the loop then
    // steps back over empty spans, whose zero length would make the recurrence divide by zero.
    u = std::clamp(u, first, last);

    // Stored-knot index of the span start, then the textbook span index.
    int span = static_cast<int>(std::upper_bound(k + lo_, k + hi_, u) - k) - 1;
    while (span > lo_ && k[span + 1] <= k[span]) --span;
    // The textbook index is one higher than the stored one. On the first span of an open cubic,
    // span is 2, s is 3 and firstControl is 0.
    const int s = span + 1, d = degree_;
    out.firstControl = s - d;

    // local[i] = t[s - d + 1 + i], the 2d knots the span's basis reads.
    std::array<double, 2 * kMaxDegree> local;
    for (int i = 0; i < 2 * d; ++i) local[i] = textbookKnot(s - d + 1 + i);

    // Cox-de Boor triangle (The NURBS Book, A2.2); lower holds degree d - 1
    // for the derivative N'_{i,d} = d (N_{i,d-1} / (t_{i+d} - t_i) - N_{i+1,d-1} / (t_{i+d+1} - t_{i+1})).
    std::array<double, kMaxDegree + 1> left, right, lower;
    std::array<double, kMaxDegree + 1> &n = out.value;
    n[0] = 1.0;
    for (int j = 1; j <= d; ++j) {
        if (j == d) std::copy(n.begin(), n.begin() + d, lower.begin());
        left[j] = u - local[d - j];
        right[j] = local[d - 1 + j] - u;
        double saved = 0.0;
        for (int r = 0; r < j; ++r) {
            // right[r + 1] + left[j - r] spans a non-empty interval around the span.
            double temp = n[r] / (right[r + 1] + left[j - r]);
            n[r] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        n[j] = saved;
    }
    for (int j = 0; j <= d; ++j) {
        double fromLeft = j > 0 ? lower[j - 1] / (local[d - 1 + j] - local[j - 1]) : 0.0;
        double fromRight = j < d ? lower[j] / (local[d + j] - local[j]) : 0.0;
        out.derivative[j] = d * (fromLeft - fromRight);
    }
}

std::vector<double> KnotDirection::samples(int step) const {
    const double *k = knots();
    step = std::max(step, 1);
    std::vector<double> out;
    for (int i = lo_; i < hi_; ++i) {
        // Repeated knots enclose no parameters, so they would only add duplicate samples.
        if (!(k[i + 1] > k[i])) continue;
        for (int j = 0; j < step; ++j) out.push_back(k[i] + (k[i + 1] - k[i]) * j / step);
    }
    out.push_back(k[hi_]);
    return out;
}

}  // namespace saahost::geom
