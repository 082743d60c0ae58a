"""The effect's volume drawn in the 3D view, as Blender's own overlays.

For the active mesh whose panel names a reference curve: the tube of
radius selVolumeSize / 2 around the curve (rings and a few lines along it),
and inside it the full-weight core at StDamp percent of the radius, in the
colours of Blender's weight display (red for weight 1, blue for 0). The
curve is drawn at its clamp pose when a bake or Live has read it (see
remember_clamp_pose), else at the current frame, dimmer. The toggle "Show
volume" lives on the window manager, as the viewport's overlay toggles do.
"""

import bpy
import numpy as np

from . import geometry, sampling

# Rings along the curve, points around each ring, lines along the tube.
RINGS = 48
SIDES = 32
LINES = 8
# Colours (RGBA) of the full-weight core and of the border, and how much
# dimmer the current frame's curve is than the clamp pose.
CORE_COLOUR = (1.0, 0.15, 0.05, 0.9)
BORDER_COLOUR = (0.1, 0.35, 1.0, 0.7)
CURRENT_DIMMING = 0.45

# Clamp poses read by a bake or Live, by mesh name: (shape, host points,
# weights).
_clamp_poses = {}
_handle = None


def remember_clamp_pose(mesh_name, shape, host_points, weights=None):
    """Keeps the reference curve at the clamp frame, as geometry.curve_points
    read it, for the mesh's overlay."""
    _clamp_poses[mesh_name] = (shape, np.array(host_points, float),
                               None if weights is None else np.array(weights, float))
    _redraw()


def forget_clamp_pose(mesh_name):
    _clamp_poses.pop(mesh_name, None)
    _redraw()


def curve_frames(shape, host_points, weights=None, count=RINGS):
    """``count`` frames evenly along the curve's parameter, in Blender's
    world space: origins (count x 3) and unit tangents, normals and
    binormals (each count x 3). The normals turn as little as they can
    from one frame to the next."""
    origins, tangents = sampling.evaluate(shape, host_points, weights, count)
    # Host axes back to Blender's.
    turn = geometry.FROM_HOST[:3, :3]
    origins, tangents = origins @ turn.T, tangents @ turn.T
    normals = np.empty_like(tangents)
    normals[0] = _perpendicular(tangents[0])
    for i in range(1, count):
        # The previous normal, made square to this tangent.
        n = normals[i - 1] - np.dot(normals[i - 1], tangents[i]) * tangents[i]
        length = np.linalg.norm(n)
        normals[i] = n / length if length > 1e-9 else _perpendicular(tangents[i])
    binormals = np.cross(tangents, normals)
    return origins, tangents, normals, binormals


def _perpendicular(direction):
    axis = np.eye(3)[np.argmin(np.abs(direction))]
    n = np.cross(direction, axis)
    return n / np.linalg.norm(n)


def tube_lines(shape, host_points, weights, volume_size, start_damping, rings=RINGS, sides=SIDES, lines=LINES):
    """The volume as line segments in Blender's world space: a list of
    (segment ends (2k x 3), weight), the border's (weight 0) and the
    core's (weight 1; none when StDamp is 0). Each has rings around the
    curve and ``lines`` lines along it."""
    origins, _, normals, binormals = curve_frames(shape, host_points, weights, rings)
    radius = 0.5 * volume_size
    core = radius * min(max(start_damping, 0.0), 100.0) / 100.0
    parts = []
    for r, weight in ((radius, 0.0), (core, 1.0)):
        if r <= 0:
            continue
        parts.append((_tube_segments(origins, normals, binormals, r, sides, lines), weight))
    return parts


def _tube_segments(origins, normals, binormals, radius, sides, lines):
    angles = 2 * np.pi * np.arange(sides) / sides
    # (rings, sides, 3): the points around each ring.
    around = (origins[:, None] + radius * (np.cos(angles)[None, :, None] * normals[:, None]
                                           + np.sin(angles)[None, :, None] * binormals[:, None]))
    ring_ends = np.stack([around, np.roll(around, -1, axis=1)], axis=2).reshape(-1, 3)
    chosen = around[:, ::max(1, sides // lines)]
    along_ends = np.stack([chosen[:-1], chosen[1:]], axis=2).reshape(-1, 3)
    return np.concatenate([ring_ends, along_ends]).astype(np.float32)


def falloff_colour(weight, alpha_scale=1.0):
    """The colour of a weight (0 to 1), between BORDER_COLOUR and
    CORE_COLOUR."""
    colour = (1 - weight) * np.array(BORDER_COLOUR) + weight * np.array(CORE_COLOUR)
    colour[3] *= alpha_scale
    return tuple(colour)


def volume_of(context):
    """What to draw for the context's active object: (list of (segments,
    colour)) or None."""
    obj = context.active_object
    if obj is None or obj.type != "MESH" or not getattr(context.window_manager, "plovenstrand_show_volume", False):
        return None
    settings = getattr(obj, "plovenstrand", None)
    curve = settings.curve if settings else None
    if curve is None:
        return None
    values = getattr(obj, "plovenstrand_values", None)
    volume_size = getattr(values, "selVolumeSize", 5.0)
    start_damping = getattr(values, "StDamp", 0.0)
    if not volume_size > 0:
        volume_size = 5.0  # as the effect takes it
    remembered = _clamp_poses.get(obj.name)
    if remembered is not None:
        shape, points, weights = remembered
        dimming = 1.0
    else:
        try:
            shape, points, weights = geometry.curve_points(curve, context.evaluated_depsgraph_get(),
                                                           settings.spline)
        except geometry.GeometryError:
            return None
        dimming = CURRENT_DIMMING
    return [(segments, falloff_colour(weight, dimming))
            for segments, weight in tube_lines(shape, points, weights, volume_size, start_damping)]


def _draw():
    import gpu
    from gpu_extras.batch import batch_for_shader
    try:
        parts = volume_of(bpy.context)
    except Exception:  # never let a drawing error reach the viewport
        return
    if not parts:
        return
    shader = gpu.shader.from_builtin("UNIFORM_COLOR")
    gpu.state.blend_set("ALPHA")
    gpu.state.depth_test_set("LESS_EQUAL")
    gpu.state.line_width_set(1.0)
    for segments, colour in parts:
        batch = batch_for_shader(shader, "LINES", {"pos": segments})
        shader.bind()
        shader.uniform_float("color", colour)
        batch.draw(shader)
    gpu.state.depth_test_set("NONE")
    gpu.state.blend_set("NONE")


def _redraw():
    for window in getattr(bpy.context.window_manager, "windows", ()):
        for area in window.screen.areas:
            if area.type == "VIEW_3D":
                area.tag_redraw()


def draw_panel(layout, context):
    """The toggle's row, for the add-on's panel."""
    row = layout.row()
    row.prop(context.window_manager, "plovenstrand_show_volume")


def is_registered():
    return _handle is not None


def _show(shown):
    """Adds the draw handler, or removes it: nothing is drawn, and nothing
    runs, while the volume is hidden."""
    global _handle
    if shown and _handle is None:
        _handle = bpy.types.SpaceView3D.draw_handler_add(_draw, (), "WINDOW", "POST_VIEW")
    elif not shown and _handle is not None:
        bpy.types.SpaceView3D.draw_handler_remove(_handle, "WINDOW")
        _handle = None
    _redraw()


def register():
    bpy.types.WindowManager.plovenstrand_show_volume = bpy.props.BoolProperty(
        name="Show volume", default=True,
        description="Draw the effect's volume around the reference curve in the 3D view: the border "
                    "(blue) and the full-weight core (red), at the clamp pose once baked or live",
        update=lambda self, context: _show(self.plovenstrand_show_volume))
    _show(True)


def unregister():
    _show(False)
    del bpy.types.WindowManager.plovenstrand_show_volume
    _clamp_poses.clear()
