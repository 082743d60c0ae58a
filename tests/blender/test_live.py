"""Live on a mesh that moves: the object's transform and its own points
(a shape key) animated, Live shows what the bake plays at every frame,
whatever order the frames come in."""

import bpy
import numpy as np

from test_addon import LENGTH, give_effect, played, spine, tube


def test_live_follows_a_mesh_that_moves_and_one_that_stops(plovenstrand, scene):
    from plovenstrand_blender import geometry
    mesh = tube()
    give_effect(mesh, spine(mesh, "BEZIER"), clamp_frame=2)
    # The object moves from frame 1 to 6, then stands still; its shape key
    # swells it from frame 8 to 10.
    mesh.keyframe_insert("location", frame=1)
    mesh.location.x += 0.3
    mesh.keyframe_insert("location", frame=6)
    mesh.shape_key_add(name="Basis")
    swell = mesh.shape_key_add(name="swell")
    co = np.empty(3 * len(mesh.data.vertices))
    swell.data.foreach_get("co", co)
    co = co.reshape(-1, 3)
    co[:, :2] *= 1.2
    swell.data.foreach_set("co", co.ravel())
    for frame, value in ((1, 0.0), (8, 0.0), (10, 1.0)):
        swell.value = value
        swell.keyframe_insert("value", frame=frame)
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    frames = [12, 7, 3, 9, 10, 1, 5, 6, 7, 11]
    baked = played(mesh, sorted(set(frames)))
    assert np.abs(baked[10] - baked[7]).max() > 0.01 * LENGTH

    assert bpy.ops.plovenstrand.live() == {"FINISHED"}
    copy = bpy.data.objects[mesh.name + " (plovenstrand live)"]
    try:
        for frame in frames:
            scene.frame_set(frame)
            co = np.empty(3 * len(copy.data.vertices))
            copy.data.vertices.foreach_get("co", co)
            shown = geometry.to_host(copy.matrix_world, co.reshape(-1, 3))
            np.testing.assert_allclose(shown, baked[frame], rtol=0, atol=1e-4 * LENGTH, err_msg="frame %d" % frame)
    finally:
        bpy.ops.plovenstrand.live()
