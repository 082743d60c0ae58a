"""The volume drawn in the 3D view: its geometry around Blender's own
evaluation of the curve, the clamp pose it is drawn at, and its draw
handler with the add-on and the "Show volume" toggle. Background Blender
draws nothing: what is drawn is checked, not the pixels."""

import addon_utils
import bpy
import numpy as np
import pytest

from conftest import ADDON
from test_sampling import S_BEND, make_curve


def blender_curve(curve):
    """Blender's own dense evaluation of the curve, world space."""
    curve.data.splines[0].resolution_u = 256
    evaluated = curve.evaluated_get(bpy.context.evaluated_depsgraph_get())
    mesh = evaluated.to_mesh()
    dense = np.empty(3 * len(mesh.vertices))
    mesh.vertices.foreach_get("co", dense)
    evaluated.to_mesh_clear()
    matrix = np.array(curve.matrix_world)
    return dense.reshape(-1, 3) @ matrix[:3, :3].T + matrix[:3, 3]


def mesh_with_effect(curve, volume_size=2.0, start_damping=40.0):
    mesh = bpy.data.meshes.new("blob")
    mesh.from_pydata([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [], [(0, 1, 2)])
    obj = bpy.data.objects.new("blob", mesh)
    bpy.context.scene.collection.objects.link(obj)
    bpy.context.view_layer.objects.active = obj
    obj.plovenstrand.curve = curve
    obj.plovenstrand_values.selVolumeSize = volume_size
    obj.plovenstrand_values.StDamp = start_damping
    return obj


def rings(segments, sides, rings_count):
    """The ring points of one part of the volume: (rings, sides, 3)."""
    return segments[:2 * rings_count * sides:2].reshape(rings_count, sides, 3)


@pytest.mark.parametrize("kind", ["BEZIER", "NURBS"])
@pytest.mark.parametrize("start_damping, core", [(0.0, None), (40.0, 0.4), (100.0, 1.0), (150.0, 1.0)])
def test_the_tube_and_its_core_surround_blenders_curve(plovenstrand, scene, kind, start_damping, core):
    from plovenstrand_blender import geometry, overlay
    curve = make_curve(kind, S_BEND, weights=[1, 0.5, 2, 1, 1] if kind == "NURBS" else None)
    curve.location, curve.rotation_euler = (1, -2, 0.5), (0.3, 0.1, 0.9)
    bpy.context.view_layer.update()
    shape, points, weights = geometry.curve_points(curve, bpy.context.evaluated_depsgraph_get())
    parts = overlay.tube_lines(shape, points, weights, volume_size=3.0, start_damping=start_damping)
    assert [weight for _, weight in parts] == ([0.0] if core is None else [0.0, 1.0])
    dense = blender_curve(curve)
    for (segments, weight), fraction in zip(parts, (1.0, core)):
        around = rings(segments, overlay.SIDES, overlay.RINGS)
        centres = around.mean(axis=1)
        # Each ring's centre lies on Blender's curve, the first and last at its ends.
        distances = np.linalg.norm(centres[:, None] - dense[None], axis=2)
        assert distances.min(axis=1).max() < 0.01
        nearest = distances.argmin(axis=1)
        np.testing.assert_allclose(centres[[0, -1]], dense[[0, -1]], atol=1e-5)
        # At the radius, square to the curve's direction there.
        np.testing.assert_allclose(np.linalg.norm(around - centres[:, None], axis=2), 1.5 * fraction, rtol=1e-5)
        direction = dense[np.minimum(nearest + 1, len(dense) - 1)] - dense[np.maximum(nearest - 1, 0)]
        direction /= np.linalg.norm(direction, axis=1)[:, None]
        across = (around - centres[:, None]) / (1.5 * fraction)
        assert np.abs(np.einsum("rsk,rk->rs", across, direction)).max() < 0.01
        # The lines along the tube join neighbouring rings.
        along = segments[2 * overlay.RINGS * overlay.SIDES:].reshape(-1, 2, 3)
        assert len(along) == (overlay.RINGS - 1) * overlay.LINES
        assert np.linalg.norm(along[:, 1] - along[:, 0], axis=1).max() < 0.5


def test_drawn_at_the_clamp_pose_once_known_else_dimmer_at_this_frame(plovenstrand, scene):
    from plovenstrand_blender import geometry, overlay
    curve = make_curve("BEZIER", S_BEND)
    mesh = mesh_with_effect(curve)
    context = bpy.context
    current = overlay.volume_of(context)
    assert [colour[3] for _, colour in current] == pytest.approx(
        [overlay.BORDER_COLOUR[3] * overlay.CURRENT_DIMMING, overlay.CORE_COLOUR[3] * overlay.CURRENT_DIMMING])

    # The clamp pose a bake or Live read; the curve has moved since.
    shape, points, weights = geometry.curve_points(curve, context.evaluated_depsgraph_get())
    overlay.remember_clamp_pose(mesh.name, shape, points)
    curve.location.x += 5
    bpy.context.view_layer.update()
    clamped = overlay.volume_of(context)
    np.testing.assert_allclose(clamped[0][0], current[0][0], atol=1e-5)
    assert [colour for _, colour in clamped] == [overlay.BORDER_COLOUR, overlay.CORE_COLOUR]
    overlay.forget_clamp_pose(mesh.name)
    moved = overlay.volume_of(context)
    np.testing.assert_allclose(moved[0][0][:, 0] - current[0][0][:, 0], 5, atol=1e-5)

    # Nothing without a curve, or with the toggle off.
    context.window_manager.plovenstrand_show_volume = False
    assert overlay.volume_of(context) is None
    context.window_manager.plovenstrand_show_volume = True
    mesh.plovenstrand.curve = None
    assert overlay.volume_of(context) is None


def test_the_handler_comes_and_goes_with_the_add_on_and_the_toggle(plovenstrand, scene):
    from plovenstrand_blender import overlay
    from test_addon import Layout
    drawn = []
    overlay.draw_panel(Layout(drawn), bpy.context)
    assert drawn == [("prop", "plovenstrand_show_volume")]
    show = bpy.types.WindowManager.bl_rna.properties["plovenstrand_show_volume"]
    assert (show.name, show.default) == ("Show volume", True)

    wm = bpy.context.window_manager
    assert overlay.is_registered()
    wm.plovenstrand_show_volume = False
    assert not overlay.is_registered()
    wm.plovenstrand_show_volume = True
    assert overlay.is_registered()

    folder = bpy.context.preferences.addons[ADDON].preferences.module_folder
    addon_utils.disable(ADDON, default_set=True)
    try:
        assert not overlay.is_registered()
        assert "plovenstrand_show_volume" not in bpy.types.WindowManager.bl_rna.properties
    finally:
        addon_utils.enable(ADDON, default_set=True)
        bpy.context.preferences.addons[ADDON].preferences.module_folder = folder
    assert overlay.is_registered()
