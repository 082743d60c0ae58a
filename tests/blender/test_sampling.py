"""The reference curve's sampling: the frames the effect takes along the
curve turn by at most half a degree from one to the next, measured on
Blender's own evaluation of the curve."""

import json
import math

import bpy
import numpy as np
import pytest

from conftest import SOURCE

# Blender's evaluated points per Bezier segment, or per control point of a
# NURBS curve, from which the frames' directions are measured: dense enough
# that the direction's curvature between them is negligible, far enough
# apart that their single precision is.
DENSE = 128


def make_curve(kind, rest, weights=None, order=4, endpoint=True, vector=()):
    data = bpy.data.curves.new(kind.lower(), "CURVE")
    data.dimensions = "3D"
    spline = data.splines.new(kind)
    if kind == "BEZIER":
        spline.bezier_points.add(len(rest) - 1)
        for index, (point, co) in enumerate(zip(spline.bezier_points, rest)):
            point.co = co
            kind_of_handle = "VECTOR" if index in vector else "AUTO"
            point.handle_left_type = point.handle_right_type = kind_of_handle
    else:
        spline.points.add(len(rest) - 1)
        for point, co, w in zip(spline.points, rest, weights or [1.0] * len(rest)):
            point.co = (*co, w)
        if kind == "NURBS":
            spline.order_u = order
            spline.use_endpoint_u = endpoint
    obj = bpy.data.objects.new(kind.lower(), data)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def read(curve):
    from plovenstrand_blender import geometry, sampling
    shape, points, weights = geometry.curve_points(curve, bpy.context.evaluated_depsgraph_get())
    return shape, points, weights, sampling.choose_step(shape, points, weights)


def frame_tangents(curve, frames):
    """The curve's directions where the effect's frames lie, from Blender's
    own evaluation of the curve (world space): its dense points, evenly
    along the parameter, give directions by central differences, which are
    interpolated at the frames, evenly along the parameter too."""
    spline = curve.data.splines[0]
    spline.resolution_u = DENSE
    evaluated = curve.evaluated_get(bpy.context.evaluated_depsgraph_get())
    mesh = evaluated.to_mesh()
    dense = np.empty(3 * len(mesh.vertices))
    mesh.vertices.foreach_get("co", dense)
    evaluated.to_mesh_clear()
    dense = dense.reshape(-1, 3)
    # A NURBS curve's points run evenly over its domain, a Bezier curve's
    # evenly over each segment.
    if spline.type == "BEZIER":
        assert len(dense) == DENSE * (len(spline.bezier_points) - 1) + 1
    else:
        assert len(dense) == DENSE * (len(spline.points) - 1)
    matrix = np.array(curve.matrix_world)
    dense = dense @ matrix[:3, :3].T + matrix[:3, 3]
    directions = np.gradient(dense, axis=0, edge_order=2)
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    where = np.linspace(0, len(dense) - 1, frames)
    tangents = np.stack([np.interp(where, np.arange(len(dense)), directions[:, a]) for a in range(3)], axis=1)
    return tangents / np.linalg.norm(tangents, axis=1)[:, None]


def neighbour_turns(tangents):
    """The angle in degrees between each frame's direction and the next's."""
    return np.degrees(np.arccos(np.clip(np.einsum("ij,ij->i", tangents[:-1], tangents[1:]), -1, 1)))


S_BEND = [(0, 0, 0), (0, 0, 1.5), (1.2, 0.3, 2.2), (1.5, -0.8, 3.6), (0.2, -0.5, 4.4)]
CASES = {
    "bezier, automatic handles, scaled unevenly": dict(kind="BEZIER", rest=S_BEND, scale=(1, 2.5, 0.7)),
    "bezier, a corner (vector handles)": dict(kind="BEZIER", rest=S_BEND, vector=[2], corners=[2]),
    "nurbs, endpoint knots, partial weights": dict(kind="NURBS", rest=S_BEND, weights=[1, 0.25, 3, 0.5, 1]),
    "nurbs, uniform knots, order 3": dict(kind="NURBS", rest=S_BEND + [(-1, 0, 5)], order=3, endpoint=False),
}


@pytest.mark.parametrize("case", CASES)
def test_neighbouring_frames_turn_half_a_degree_at_most(plovenstrand, scene, case):
    given = dict(CASES[case])
    scale, corners = given.pop("scale", (1, 1, 1)), given.pop("corners", ())
    curve = make_curve(**given)
    curve.scale = scale
    curve.rotation_euler = (0.4, -0.2, 1.0)
    bpy.context.view_layer.update()
    shape, _, _, chosen = read(curve)
    assert chosen.frames == chosen.step ** 2 + 1 and not chosen.capped

    def turns(step):
        frames = step ** 2 + 1
        measured = neighbour_turns(frame_tangents(curve, frames))
        # A corner turns by its angle whatever the step: the frames either
        # side of it (within Blender's dense points) are left out.
        spans = len(curve.data.splines[0].bezier_points) - 1 if given["kind"] == "BEZIER" else 1
        u = np.linspace(0, spans, frames)
        near = np.zeros(len(measured), bool)
        for corner in corners:
            near |= (u[:-1] <= corner + 2 / DENSE) & (corner - 2 / DENSE <= u[1:])
        return measured[~near]

    measured = turns(chosen.step)
    assert measured.max() <= 0.5 * 1.02, "step %d: %.3f degrees" % (chosen.step, measured.max())
    assert measured.max() == pytest.approx(chosen.largest_turn, rel=0.05)
    # No more frames than needed: one step less would turn by more than
    # half a degree, and the turn grows as the square of the step.
    assert measured.max() > 0.5 * ((chosen.step - 1) / chosen.step) ** 2 * 0.97


def test_a_straight_or_polygonal_curve_keeps_a_frame_or_two_per_span(plovenstrand, scene):
    from plovenstrand_blender import sampling
    straight = make_curve("NURBS", [(0, 0, z) for z in range(4)])
    zigzag = make_curve("POLY", [(x % 2, 0, x) for x in range(40)])
    assert read(straight)[3] == (sampling.MIN_STEP, sampling.MIN_STEP ** 2 + 1, pytest.approx(0, abs=1e-3))
    step, frames, largest = read(zigzag)[3]
    # 39 spans: 79 frames at least; the corners do not count as turns.
    assert (step, frames, largest) == (9, 82, pytest.approx(0, abs=1e-3))


def test_a_curve_too_tight_for_the_largest_step_says_so(plovenstrand, scene):
    from plovenstrand_blender import sampling
    turns = np.linspace(0, 12 * 2 * math.pi, 120)
    coil = make_curve("NURBS", list(zip(np.cos(turns), np.sin(turns), 0.02 * turns)))
    chosen = read(coil)[3]
    assert chosen.step == sampling.MAX_STEP and chosen.capped
    assert "turns too tightly" in chosen.message() and "%d" % sampling.MAX_STEP in chosen.message()


def host_to_blender(points):
    points = np.asarray(points, float)
    return np.c_[points[:, 0], -points[:, 2], points[:, 1]]


def bundled_tentacle():
    """The bundled tentacle (400 rings of 64 vertices, then its two tips)
    and its spine, keyed as examples/tentacle.json keys them, at Blender's
    default resolution."""
    scene_file = json.loads((SOURCE / "examples" / "tentacle.json").read_text())
    vertices, faces = [], []
    for line in (SOURCE / "examples" / "tentacle.obj").read_text().splitlines():
        if line.startswith("v "):
            vertices.append([float(v) for v in line.split()[1:4]])
        elif line.startswith("f "):
            faces.append([int(v.split("/")[0]) - 1 for v in line.split()[1:]])
    mesh = bpy.data.meshes.new("tentacle")
    mesh.from_pydata(host_to_blender(vertices).tolist(), [], faces)
    obj = bpy.data.objects.new("tentacle", mesh)
    bpy.context.scene.collection.objects.link(obj)
    spine = next(m for m in scene_file["models"] if m["name"] == "spine")
    curve = make_curve("NURBS", host_to_blender(spine["vertices"]).tolist())
    points = curve.data.splines[0].points
    assert curve.data.splines[0].resolution_u == 12
    for entry in scene_file["animation"]:
        for frame, value in entry["keys"]:
            points[entry["vertex"]].co = (*host_to_blender([value])[0], 1)
            points[entry["vertex"]].keyframe_insert("co", frame=frame)
    return obj, curve


def test_the_chosen_step_leaves_no_serrations_on_the_bent_tentacle(plovenstrand, scene):
    """Start Damping 0 on the bundled tentacle: the frames show as ridges
    round the tube where the spine bends, unless they turn little enough
    from one to the next at every pose, the clamp pose (straight) and the
    bent ones alike."""
    from plovenstrand_blender import engine, sampling
    mesh, curve = bundled_tentacle()
    setup = engine.Setup([mesh], curve, 1, 32, 1, {"selVolumeSize": 3.6, "StDamp": 0.0})
    sampled = engine.poses(bpy.context, setup, [1, 16, 32])
    first = next(sampled)
    rest, *bent = list(sampled)
    shape, weights = first.shape, first.weights
    chosen = sampling.choose_step(shape, rest.curve_points, weights,
                                  poses=[pose.curve_points for pose in bent])
    # What a bake of these frames chooses.
    assert first.sampling == chosen

    def roughness(step):
        """The largest second difference of the positions along the tube,
        over the bent frames."""
        shape.step = step
        live = engine.effect_scene(plovenstrand, setup, first, rest)
        live.set_frame(1)
        largest = 0.0
        for pose in bent:
            live.set_points(curve.name, pose.curve_points)
            live.set_frame(pose.frame)
            rings = live.vertices(mesh.name)[:400 * 64].reshape(400, 64, 3).astype(float)
            second = np.linalg.norm(rings[2:] - 2 * rings[1:-1] + rings[:-2], axis=2)
            largest = max(largest, second.max())
        return largest

    smooth = roughness(sampling.MAX_STEP)
    # The serrations at Blender's default resolution: ten times the bend's own and more.
    assert roughness(12) > 10 * smooth
    assert roughness(chosen.step) < 1.2 * smooth, chosen
    # The straight clamp pose alone would not do.
    assert sampling.choose_step(shape, rest.curve_points, weights).step < chosen.step


def test_every_pose_counts_however_many(plovenstrand, scene):
    from plovenstrand_blender import sampling
    shape, straight, weights, _ = read(make_curve("NURBS", [(0, 0, z) for z in range(len(S_BEND))]))
    _, bent, _, alone = read(make_curve("NURBS", S_BEND))
    # The bent pose last, after more poses than are evaluated together.
    many = sampling.choose_step(shape, straight, weights, poses=[straight] * 40 + [bent])
    assert many == alone and alone.step > sampling.MIN_STEP
    # A pose checked against a step: the bent one needs the step chosen.
    assert sampling.largest_turn(shape, bent, weights, alone.step) == alone.largest_turn
    assert sampling.largest_turn(shape, bent, weights, alone.step - 1) > sampling.MAX_TURN
    assert sampling.largest_turn(shape, straight, weights, sampling.MIN_STEP) == pytest.approx(0, abs=1e-3)
