"""A PC2 that `plovenstrand run --pc2` writes holds the scene's coordinates
(Y up): Blender plays it on the OBJ it imports with its default axes with a
Mesh Cache modifier whose forward axis is +Z and up axis -Y (the import's
own -Z and +Y turn it the wrong way), as docs/blender.md says."""

import os
import struct
import subprocess

import bpy
import numpy as np

from conftest import SOURCE


def test_a_runs_point_cache_plays_on_blenders_import_of_the_mesh(plovenstrand, scene, tmp_path):
    program = os.environ.get("PLOVENSTRAND_PROGRAM", str(SOURCE / "build" / "release" / "bin" / "plovenstrand"))
    subprocess.run([program, "run", "--no-progress", str(SOURCE / "examples" / "tentacle.json"), "--frames", "1:16",
                    "--out", str(tmp_path), "--pc2"], check=True, capture_output=True)
    cache = tmp_path / "tentacle_tentacle.pc2"
    data = cache.read_bytes()
    _, points, start, _, samples = struct.unpack("<iiffi", data[12:32])
    positions = np.frombuffer(data, "<f4", offset=32).reshape(samples, points, 3)

    bpy.ops.wm.obj_import(filepath=str(SOURCE / "examples" / "tentacle.obj"))
    mesh = bpy.context.selected_objects[0]
    assert len(mesh.data.vertices) == points
    modifier = mesh.modifiers.new("cache", "MESH_CACHE")
    modifier.cache_format, modifier.filepath = "PC2", str(cache)
    modifier.forward_axis, modifier.up_axis = "POS_Z", "NEG_Y"
    modifier.frame_start = start
    for frame in (1, 9, 16):
        scene.frame_set(frame)
        evaluated = mesh.evaluated_get(bpy.context.evaluated_depsgraph_get()).data
        shown = np.empty(3 * len(evaluated.vertices))
        evaluated.vertices.foreach_get("co", shown)
        # Blender's (x, y, z) is the scene's (x, -z, y).
        expected = positions[frame - int(start)]
        np.testing.assert_allclose(shown.reshape(-1, 3), np.c_[expected[:, 0], -expected[:, 2], expected[:, 1]],
                                   atol=1e-5)
    assert np.abs(positions[15] - positions[0]).max() > 1.0
