"""How finely the effect samples the reference curve.

The effect takes step x step + 1 coordinate frames along its reference
curve, evenly spaced in the curve's parameter from the start of its domain
to the end (the curve's ``step``). Where neighbouring frames turn by more
than a fraction of a degree, a mesh bent with partial weights shows the
frames as ridges, and a volume's edge as serrations. choose_step picks the
smallest step whose frames turn by at most MAX_TURN degrees from one to the
next on the curve at its clamp pose and at the other poses it is given.

The curve is evaluated here as the host evaluates the add-on's curves: a
NURBS curve (a Bezier spline reaches the host as a cubic NURBS curve with
tripled knots) with its knots and weights, or a polyline. A corner (a knot
where the curve's direction jumps, such as a Bezier point with vector
handles) turns by its angle whatever the step: the turn across it is not
counted, the turns on either side of it are.
"""

import collections
import math

import numpy as np

# The largest turn between neighbouring frames, in degrees.
MAX_TURN = 0.5
# The smallest step: the scene file's default; the largest: 4097 frames,
# which follow a curve turning about 2,000 degrees at MAX_TURN apart.
MIN_STEP = 5
MAX_STEP = 64
# Frames per span at least, so that every span of a long curve is sampled.
MIN_FRAMES_PER_SPAN = 2
# Parameters per span where the curve's rate of turning is estimated.
_PROBES_PER_SPAN = 64


class Sampling(collections.namedtuple("Sampling", "step frames largest_turn")):
    """The chosen step, its frame count (step x step + 1) and the largest
    turn between neighbouring frames, in degrees."""

    __slots__ = ()

    @property
    def capped(self):
        """True when even MAX_STEP leaves turns above MAX_TURN."""
        return self.largest_turn > MAX_TURN

    def message(self):
        """What the panel or a report says about it."""
        text = "%d frames along the curve (step %d), neighbours %.2f\u00b0 apart at most" % (
            self.frames, self.step, self.largest_turn)
        if self.capped:
            text += ("; the curve turns too tightly for the largest step (%d): "
                     "expect visible steps where it bends most" % MAX_STEP)
        return text


def frame_count(step):
    """The number of frames the effect takes for a curve's step."""
    return step * step + 1


def choose_step(shape, points, weights=None, poses=()):
    """The Sampling of a reference curve: ``shape`` a geometry.CurveShape,
    ``points`` its control points at the clamp frame (n x 3, or n x 4 with
    NURBS weights last) and ``weights`` (n), as geometry.curve_points gives
    them; ``poses``, the control points at other frames (each n x 3).

    The effect carries each vertex with its nearest frame: where the curve
    bends after the clamp frame, neighbouring frames turn apart there too.
    A curve straight at its clamp frame needs the frames its bent poses
    need, so every pose given counts: the step keeps neighbouring frames
    within MAX_TURN at each of them."""
    curves = [_Curve(shape, pose, weights) for pose in [points, *poses]]
    curve = curves[0]
    least = max(MIN_STEP, math.ceil(math.sqrt(MIN_FRAMES_PER_SPAN * curve.spans)))
    if not len(curve.nonempty):
        return Sampling(least, frame_count(least), 0.0)

    def largest_turn(step):
        return max(c.largest_turn(step) for c in curves)

    # The steepest turning per unit of parameter sets a first guess, which
    # the frames themselves then check.
    probes = np.linspace(curve.start, curve.end, _PROBES_PER_SPAN * curve.spans + 1)
    rate = max(c.turns(probes).max(initial=0.0) for c in curves) / (probes[1] - probes[0])
    intervals = rate * (curve.end - curve.start) / MAX_TURN
    step = min(MAX_STEP, max(least, math.ceil(math.sqrt(intervals))))
    largest = largest_turn(step)
    while largest > MAX_TURN and step < MAX_STEP:
        step += 1
        largest = largest_turn(step)
    # The guess can overshoot where the turning is steep but short.
    while step > least:
        smaller = largest_turn(step - 1)
        if smaller > MAX_TURN:
            break
        step, largest = step - 1, smaller
    return Sampling(step, frame_count(step), largest)


def evaluate(shape, points, weights, count):
    """``count`` points evenly along the curve's parameter, as the effect
    places its frames, and the unit tangents there (host space)."""
    curve = _Curve(shape, points, weights)
    u = np.linspace(curve.start, curve.end, count)
    return curve.positions(u), curve.tangents(u)


class _Curve:
    """A curve as the host evaluates it: a (rational) B-spline on its full
    knot vector; a polyline is one of degree 1."""

    def __init__(self, shape, points, weights):
        points = np.asarray(points, float)
        if points.shape[1] == 4:  # weights last, as the module takes them
            points, weights = points[:, :3], points[:, 3]
        count = len(points)
        if weights is None or shape.kind == "linear":
            weights = np.ones(count)
        weights = np.asarray(weights, float)
        degree = 1 if shape.kind == "linear" else shape.degree
        if shape.closed:
            # Periodic: the first `degree` points follow the last, knots
            # run one apart across the whole extended vector.
            wrap = np.r_[np.arange(count), np.arange(degree) % count]
            points, weights = points[wrap], weights[wrap]
            knots = np.arange(-degree, count + degree + 1, dtype=float)
        elif shape.kind == "linear":
            knots = np.r_[0.0, np.arange(count, dtype=float), count - 1.0]
        else:
            inner = shape.knots
            if inner is None:  # clamped and uniform
                inner = np.clip(np.arange(count + degree - 1) - degree + 1, 0, count - degree)
            inner = np.asarray(inner, float)
            # The outermost two knots do not shape the curve on its domain.
            knots = np.r_[inner[0], inner, inner[-1]]
        self.degree = degree
        self.knots = knots
        # Homogeneous control points: (w x, w y, w z, w).
        self.control = np.c_[points * weights[:, None], weights]
        self.start = knots[degree]
        self.end = knots[len(self.control)]
        spans = np.arange(degree, len(self.control))
        self.nonempty = spans[knots[spans] < knots[spans + 1]]
        self.breaks = np.unique(knots[degree:len(self.control) + 1])
        self.spans = max(1, len(self.nonempty))

    def _span(self, u, right):
        """The knot span of each u: the one starting at u (right) or ending
        at it (left), among the domain's non-empty spans."""
        k = self.nonempty
        if right:
            index = np.searchsorted(self.knots[k], u, side="right") - 1
        else:
            index = np.searchsorted(self.knots[k + 1], u, side="left")
        return k[np.clip(index, 0, len(k) - 1)]

    def positions(self, u):
        """The curve's points at u."""
        u = np.asarray(u, float)
        value, _ = self._de_boor(u, self._span(u, right=True))
        return value[:, :3] / value[:, 3:]

    def tangents(self, u, right=True):
        """Unit tangents at u, on the span after u (right) or before it."""
        u = np.asarray(u, float)
        span = self._span(u, right)
        value, slope = self._de_boor(u, span)
        w, dw = value[:, 3:], slope[:, 3:]
        direction = slope[:, :3] * w - value[:, :3] * dw
        length = np.linalg.norm(direction, axis=1)
        return direction / np.where(length > 0, length, 1.0)[:, None]

    def _de_boor(self, u, span):
        """The homogeneous point and its derivative at u, each on its span."""
        p, t, c = self.degree, self.knots, self.control
        offsets = np.arange(p + 1)
        d = c[span[:, None] - p + offsets]                    # (m, p + 1, 4)
        # The derivative's control points, degree p - 1.
        left, right = t[span[:, None] - p + offsets[1:]], t[span[:, None] + offsets[1:]]
        q = p * (d[:, 1:] - d[:, :-1]) / (right - left)[:, :, None]
        value = _reduce(d, t, span, u, p)
        slope = _reduce(q, t[1:-1], span - 1, u, p - 1) if p > 1 else q[:, 0]
        return value, slope

    def turns(self, u):
        """The turn in degrees between each pair of neighbouring parameters:
        the curve's direction is followed span by span, so a corner's jump
        is left out."""
        u = np.asarray(u, float)
        total = np.zeros(len(u) - 1)
        # Each interval is cut at the knots inside it; each piece lies on one span.
        cuts = [u[:-1].copy()]
        for knot in self.breaks[1:-1]:
            inside = (u[:-1] < knot) & (knot < u[1:])
            cuts.append(np.where(inside, knot, np.nan))
        cuts.append(u[1:])
        pieces = np.sort(np.stack(cuts), axis=0)  # nan last
        for a, b in zip(pieces[:-1], pieces[1:]):
            use = ~np.isnan(a) & ~np.isnan(b)
            if not use.any():
                continue
            ta = self.tangents(a[use], right=True)
            tb = self.tangents(b[use], right=False)
            cosine = np.clip(np.einsum("ij,ij->i", ta, tb), -1.0, 1.0)
            total[use] += np.degrees(np.arccos(cosine))
        return total

    def largest_turn(self, step):
        """The largest turn between neighbouring frames at this step."""
        n = frame_count(step)
        u = self.start + (self.end - self.start) * np.arange(n) / (n - 1)
        u[-1] = self.end
        return float(self.turns(u).max(initial=0.0))


def _reduce(d, t, span, u, p):
    """De Boor's triangle: the point of degree p at u from the control
    points d (m x (p + 1) x k) of each u's span."""
    d = d.copy()
    for r in range(1, p + 1):
        for j in range(p, r - 1, -1):
            lo = t[span - p + j]
            hi = t[span + 1 + j - r]
            alpha = ((u - lo) / (hi - lo))[:, None]
            d[:, j] = (1.0 - alpha) * d[:, j - 1] + alpha * d[:, j]
    return d[:, p]
