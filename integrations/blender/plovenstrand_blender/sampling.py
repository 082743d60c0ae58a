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
# Poses evaluated together.
_POSES_AT_ONCE = 16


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
    points = np.asarray(points, float)
    if points.shape[1] == 4:  # weights last, as the module takes them
        points, weights = points[:, :3], points[:, 3]
    stack = np.stack([points] + [np.asarray(pose, float)[:, :3] for pose in poses])
    # A few poses at a time: the arrays grow with poses x frames.
    curves = [_Curve(shape, stack[i:i + _POSES_AT_ONCE], weights) for i in range(0, len(stack), _POSES_AT_ONCE)]
    curve = curves[0]
    least = max(MIN_STEP, math.ceil(math.sqrt(MIN_FRAMES_PER_SPAN * curve.spans)))
    if not len(curve.nonempty):
        return Sampling(least, frame_count(least), 0.0)

    def worst(step):
        return max(c.largest_turn(step) for c in curves)

    # The steepest turning per unit of parameter sets a first guess, which
    # the frames themselves then check.
    probes = np.linspace(curve.start, curve.end, _PROBES_PER_SPAN * curve.spans + 1)
    rate = max(c.turns(probes).max(initial=0.0) for c in curves) / (probes[1] - probes[0])
    intervals = rate * (curve.end - curve.start) / MAX_TURN
    step = min(MAX_STEP, max(least, math.ceil(math.sqrt(intervals))))
    largest = worst(step)
    while largest > MAX_TURN and step < MAX_STEP:
        step += 1
        largest = worst(step)
    # The guess can overshoot where the turning is steep but short.
    while step > least:
        smaller = worst(step - 1)
        if smaller > MAX_TURN:
            break
        step, largest = step - 1, smaller
    return Sampling(step, frame_count(step), largest)


def largest_turn(shape, points, weights, step):
    """The largest turn in degrees between neighbouring frames of one pose
    at a given step: a quick check of a new pose against the step chosen
    (Live: a pose that needs more frames than the step gives)."""
    points = np.asarray(points, float)
    if points.shape[1] == 4:
        points, weights = points[:, :3], points[:, 3]
    return _Curve(shape, points[None], weights).largest_turn(step)


def evaluate(shape, points, weights, count):
    """``count`` points evenly along the curve's parameter, as the effect
    places its frames, and the unit tangents there (host space)."""
    points = np.asarray(points, float)
    if points.shape[1] == 4:
        points, weights = points[:, :3], points[:, 3]
    curve = _Curve(shape, points[None], weights)
    u = np.linspace(curve.start, curve.end, count)
    return curve.positions(u)[0], curve.tangents(u)[0]


class _Curve:
    """Poses of a curve as the host evaluates it: a (rational) B-spline on
    its full knot vector (a polyline is one of degree 1), its control
    points in a stack (poses x n x 3) sharing the weights (n)."""

    def __init__(self, shape, stack, weights):
        count = stack.shape[1]
        if weights is None or shape.kind == "linear":
            weights = np.ones(count)
        weights = np.asarray(weights, float)
        degree = 1 if shape.kind == "linear" else shape.degree
        if shape.closed:
            # Periodic: the first `degree` points follow the last, knots
            # run one apart across the whole extended vector.
            wrap = np.r_[np.arange(count), np.arange(degree) % count]
            stack, weights = stack[:, wrap], weights[wrap]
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
        w = np.broadcast_to(weights[None, :, None], stack.shape[:2] + (1,))
        self.control = np.concatenate([stack * w, w], axis=2)
        n = self.control.shape[1]
        self.start = knots[degree]
        self.end = knots[n]
        spans = np.arange(degree, n)
        self.nonempty = spans[knots[spans] < knots[spans + 1]]
        self.breaks = np.unique(knots[degree:n + 1])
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
        """The curve's points at u (poses x len(u) x 3)."""
        u = np.asarray(u, float)
        value, _ = self._de_boor(u, self._span(u, right=True))
        return value[..., :3] / value[..., 3:]

    def tangents(self, u, right=True):
        """Unit tangents at u (poses x len(u) x 3), on the span after u
        (right) or before it."""
        u = np.asarray(u, float)
        value, slope = self._de_boor(u, self._span(u, right))
        direction = slope[..., :3] * value[..., 3:] - value[..., :3] * slope[..., 3:]
        length = np.linalg.norm(direction, axis=-1, keepdims=True)
        return direction / np.where(length > 0, length, 1.0)

    def _de_boor(self, u, span):
        """The homogeneous points and their derivatives at u, each on its
        span (poses x len(u) x 4 each)."""
        basis, slopes = _basis(self.knots, self.degree, span, u)
        d = self.control[:, span[:, None] - self.degree + np.arange(self.degree + 1)]  # (poses, m, p + 1, 4)
        return np.einsum("mr,pmrk->pmk", basis, d), np.einsum("mr,pmrk->pmk", slopes, d)

    def turns(self, u):
        """The turn in degrees between each pair of neighbouring parameters
        (poses x len(u) - 1): the curve's direction is followed span by
        span, so a corner's jump is left out."""
        u = np.asarray(u, float)
        total = np.zeros((self.control.shape[0], len(u) - 1))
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
            cosine = np.clip(np.einsum("pij,pij->pi", ta, tb), -1.0, 1.0)
            total[:, use] += np.degrees(np.arccos(cosine))
        return total

    def largest_turn(self, step):
        """The largest turn between neighbouring frames at this step, over
        the poses."""
        n = frame_count(step)
        u = self.start + (self.end - self.start) * np.arange(n) / (n - 1)
        u[-1] = self.end
        return float(self.turns(u).max(initial=0.0))


def _basis(t, p, span, u):
    """The p + 1 B-spline basis functions of degree p not zero on each u's
    span, and their derivatives (each len(u) x (p + 1)): the recurrence of
    Cox and de Boor, the derivatives from the functions of degree p - 1."""
    m = len(u)
    n = np.zeros((m, p + 1))
    n[:, 0] = 1.0
    left = np.empty((m, p + 1))
    right = np.empty((m, p + 1))
    lower = n[:, :1].copy()
    for j in range(1, p + 1):
        left[:, j] = u - t[span + 1 - j]
        right[:, j] = t[span + j] - u
        saved = np.zeros(m)
        for r in range(j):
            temp = n[:, r] / (right[:, r + 1] + left[:, j - r])
            n[:, r] = saved + right[:, r + 1] * temp
            saved = left[:, j - r] * temp
        n[:, j] = saved
        if j == p - 1:
            lower = n[:, :p].copy()
    if p == 1:
        lower = np.ones((m, 1))
    # d/du N(i, p) = p (N(i, p-1) / (t[i+p] - t[i]) - N(i+1, p-1) / (t[i+p+1] - t[i+1])),
    # i = span - p + r; N(i, p-1) is lower[r - 1].
    slopes = np.zeros((m, p + 1))
    for r in range(p + 1):
        i = span - p + r
        if r >= 1:
            slopes[:, r] += p * lower[:, r - 1] / (t[i + p] - t[i])
        if r <= p - 1:
            slopes[:, r] -= p * lower[:, r] / (t[i + p + 1] - t[i + 1])
    return n, slopes
