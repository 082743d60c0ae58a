"""Blender's evaluated geometry as the effect's host sees it.

Everything reaches the host in world space and in the host's axes (Y up):
a Blender point (x, y, z) is (x, z, -y) there. Coordinates are rounded to
single precision, as a scene file's keys keep them, so that a bake and
`plovenstrand run` on the exported scene start from the same numbers.

A Bezier spline reaches the host as the same curve written as a cubic NURBS
curve: its points and handles are the control vertices (point, right handle,
next point's left handle, next point, ...) and every knot is tripled. The
curve and its parameter are Blender's; the handles Blender computes each
frame (automatic handles turn as the points move) are then vertices like
any other, which a scene file can key.
"""

import numpy as np

# Blender (Z up) to the host (Y up), for column vectors.
TO_HOST = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, -1, 0, 0], [0, 0, 0, 1]], float)
FROM_HOST = TO_HOST.T


class GeometryError(Exception):
    """Geometry the effect cannot take, with what to change."""


def single(points):
    """Rounded to single precision (float32 arrays: the module takes them
    as they are, and their values print exactly in a scene file)."""
    return np.asarray(points, np.float32)


def to_host(matrix_world, points):
    """Local points (n x 3) placed by the object's matrix, in host axes."""
    m = TO_HOST @ np.array(matrix_world, float)
    return single(points @ m[:3, :3].T + m[:3, 3])


def from_host_matrix(matrix_world):
    """The matrix that takes host world points back to the object's own
    space (Blender axes), for column vectors."""
    return np.linalg.inv(TO_HOST @ np.array(matrix_world, float))


class Polygons:
    """A mesh's polygons as Blender keeps them: each polygon's vertex count
    (``sizes``) and their vertex indices one after another (``indices``),
    int32 arrays."""

    def __init__(self, sizes, indices):
        self.sizes = sizes
        self.indices = indices

    def lists(self):
        """The polygons as lists of vertex indices, as a scene file has them."""
        flat, ends = self.indices.tolist(), np.cumsum(self.sizes).tolist()
        return [flat[end - size:end] for end, size in zip(ends, self.sizes.tolist())]


class CurveShape:
    """What a reference curve is, besides its points: read at the first
    frame, the same at every frame."""

    def __init__(self, kind, degree, knots, closed, step, count):
        self.kind = kind        # "nurbs" or "linear"
        self.degree = degree
        self.knots = knots      # None: the host's default (clamped, uniform)
        self.closed = closed
        self.step = step
        self.count = count

    def model(self, name, points):
        """The curve as a scene file's model, at these points."""
        if self.kind == "linear":
            model = {"name": name, "type": "spline", "splineType": "linear"}
        else:
            model = {"name": name, "type": "nurbs-curve", "degree": self.degree}
            if self.knots is not None:
                model["knots"] = self.knots
        model.update({"closed": self.closed, "step": self.step, "vertices": points.tolist()})
        return model


# Modifier types whose result Blender hands back as control points
# (Object.to_curve applies them to the points and handles) when they apply
# on the spline (a Hook always does); any other modifier on a curve makes a
# shape that has no control points to read.
CURVE_DEFORM_TYPES = {
    "ARMATURE", "CAST", "CURVE", "HOOK", "LATTICE", "MESH_DEFORM", "SHRINKWRAP", "SIMPLE_DEFORM",
    "SMOOTH", "SURFACE_DEFORM", "WARP", "WAVE", "LAPLACIANDEFORM", "CORRECTIVE_SMOOTH",
}


def curve_points(curve_object, depsgraph, spline_index=0):
    """The evaluated curve's shape and control points (host space, n x 3;
    NURBS weights, n): the spline ``spline_index`` as Blender evaluates it
    at this frame, its Hook, Armature, Lattice and other deform modifiers
    applied to its points and handles."""
    if curve_object.type != "CURVE":
        raise GeometryError('"%s" is not a curve object' % curve_object.name)
    for modifier in curve_object.modifiers:
        if not modifier.show_viewport:
            continue
        kind = modifier.type.replace("_", " ").title()
        if modifier.type in CURVE_DEFORM_TYPES and modifier.type != "HOOK" and not modifier.use_apply_on_spline:
            raise GeometryError(
                'the %s modifier "%s" of the curve "%s" bends the curve as drawn, not its points: turn on its '
                '"Apply on Spline" (in the modifier\'s header) so that the effect follows it'
                % (kind, modifier.name, curve_object.name))
        if modifier.type not in CURVE_DEFORM_TYPES:
            raise GeometryError(
                'the curve "%s" has the %s modifier "%s", whose result is not a curve\'s control points: '
                'the effect cannot read it; apply or disable it, or move the curve with deform modifiers '
                '(Hook, Armature, Lattice, ...)' % (curve_object.name, kind, modifier.name))
    evaluated = curve_object.evaluated_get(depsgraph)
    try:
        data = evaluated.to_curve(depsgraph, apply_modifiers=True)
    except RuntimeError as error:
        raise GeometryError('cannot read the curve "%s" as Blender evaluates it: %s' % (curve_object.name, error))
    try:
        return _spline_points(curve_object.name, data, spline_index, evaluated.matrix_world)
    finally:
        evaluated.to_curve_clear()


def _spline_points(name, data, spline_index, matrix_world):
    if data is None or len(data.splines) == 0:
        raise GeometryError('the curve "%s" has no spline' % name)
    if not 0 <= spline_index < len(data.splines):
        raise GeometryError('the curve "%s" has %d spline%s: choose a spline from 0 to %d' % (
            name, len(data.splines), "" if len(data.splines) == 1 else "s", len(data.splines) - 1))
    spline = data.splines[spline_index]
    step = max(1, min(1000, spline.resolution_u))
    if spline.type == "BEZIER":
        points = _bezier_vertices(spline)
        segments = (len(points) - 1) // 3
        if segments < 1:
            raise GeometryError('the Bezier curve "%s" needs two points at least' % name)
        knots = [float(k) for k in range(segments + 1) for _ in range(3)]
        shape = CurveShape("nurbs", 3, knots, False, step, len(points))
        weights = np.ones(len(points))
    else:
        count = len(spline.points)
        co = np.empty(4 * count)
        spline.points.foreach_get("co", co)
        co = co.reshape(-1, 4)
        points, weights = co[:, :3], co[:, 3]
        if spline.type == "POLY":
            if count < 2:
                raise GeometryError('the poly curve "%s" needs two points at least' % name)
            shape = CurveShape("linear", 1, None, spline.use_cyclic_u, step, count)
        else:
            degree = min(spline.order_u, count) - 1
            if degree < 1:
                raise GeometryError('the NURBS curve "%s" needs two points at least' % name)
            if spline.use_bezier_u and not spline.use_cyclic_u:
                raise GeometryError('the NURBS curve "%s" has Bezier knots, which the effect does not take: '
                                    'choose Endpoint or none' % name)
            knots = None
            if not spline.use_cyclic_u and not spline.use_endpoint_u:
                # Blender's uniform knots 0, 1, 2, ...: the scene file's
                # vector leaves out the outermost two.
                knots = [float(k) for k in range(1, count + degree)]
            shape = CurveShape("nurbs", degree, knots, spline.use_cyclic_u, step, count)
    return shape, to_host(matrix_world, points), single(weights)


def _bezier_vertices(spline):
    count = len(spline.bezier_points)
    co, left, right = (np.empty(3 * count) for _ in range(3))
    spline.bezier_points.foreach_get("co", co)
    spline.bezier_points.foreach_get("handle_left", left)
    spline.bezier_points.foreach_get("handle_right", right)
    co, left, right = co.reshape(-1, 3), left.reshape(-1, 3), right.reshape(-1, 3)
    order = list(range(count)) + ([0] if spline.use_cyclic_u and count > 1 else [])
    vertices = [co[order[0]]]
    for a, b in zip(order, order[1:]):
        vertices += [right[a], left[b], co[b]]
    return np.array(vertices).reshape(-1, 3)


def mesh_local(mesh_object, depsgraph):
    """The evaluated mesh's vertices in its own space (n x 3, float32) and
    its matrix_world."""
    evaluated = mesh_object.evaluated_get(depsgraph)
    mesh = evaluated.data  # the mesh its modifiers made
    # float32 arrays: Blender copies its own type without a conversion per
    # element.
    co = np.empty(3 * len(mesh.vertices), np.float32)
    mesh.vertices.foreach_get("co", co)
    return co.reshape(-1, 3), np.array(evaluated.matrix_world, float)


def mesh_polygons(mesh_object, depsgraph):
    """The evaluated mesh's Polygons."""
    mesh = mesh_object.evaluated_get(depsgraph).data
    loops = np.empty(len(mesh.loops), np.int32)
    mesh.loops.foreach_get("vertex_index", loops)
    totals = np.empty(len(mesh.polygons), np.int32)
    mesh.polygons.foreach_get("loop_total", totals)
    return Polygons(totals, loops)


def mesh_vertices(mesh_object, depsgraph):
    """The evaluated mesh's vertices (host space, n x 3)."""
    co, matrix_world = mesh_local(mesh_object, depsgraph)
    return to_host(matrix_world, co)


# The bound of the host's coordinates.
MAX_COORDINATE = 1e6


def check_points(name, points):
    """Refuses, in Blender's words, points the effect's host does not take."""
    if len(points) and np.abs(points).max() > MAX_COORDINATE:
        raise GeometryError('"%s" has points more than 1,000,000 units from the world origin, which the effect '
                            'does not take: move it nearer the origin' % name)
