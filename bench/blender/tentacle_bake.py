"""What a bake in Blender costs against `plovenstrand run` on the same scene.

Run by Blender, from the repository's top folder, after a release build:

    blender --background --factory-startup --python bench/blender/tentacle_bake.py [-- BUILD [FOLDER]]

BUILD defaults to build/release. The bundled tentacle (examples/tentacle.obj,
25,602 vertices) and its spine (examples/tentacle.json: a cubic NURBS curve
of 8 points, step 12, keyed at frames 1, 16, 32 and 48), or those that
`plovenstrand generate-tentacle` wrote into FOLDER (a larger one), are built
in Blender; the add-on bakes frames 1 to 48 (Blender sets each frame, the
module evaluates it, the PC2 is written and a Mesh Cache modifier made),
then exports the scene, and `plovenstrand run` evaluates that file in a
child process. Prints both times (wall clock and CPU) and their ratio, from
this one run.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import addon_utils
import bpy
import numpy as np

ROOT = os.path.abspath(os.getcwd())
arguments = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
BUILD = os.path.abspath(arguments[0] if arguments else os.path.join(ROOT, "build", "release"))
TENTACLE = os.path.abspath(arguments[1] if len(arguments) > 1 else os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "integrations", "blender"))


def host_to_blender(points):
    points = np.asarray(points, float)
    return np.c_[points[:, 0], -points[:, 2], points[:, 1]]


def read_obj(path):
    vertices, faces = [], []
    with open(path) as file:
        for line in file:
            if line.startswith("v "):
                vertices.append([float(v) for v in line.split()[1:4]])
            elif line.startswith("f "):
                faces.append([int(v.split("/")[0]) - 1 for v in line.split()[1:]])
    return vertices, faces


def tentacle():
    with open(os.path.join(TENTACLE, "tentacle.json")) as file:
        scene_file = json.load(file)
    vertices, faces = read_obj(os.path.join(TENTACLE, "tentacle.obj"))
    mesh = bpy.data.meshes.new("tentacle")
    mesh.from_pydata(host_to_blender(vertices).tolist(), [], faces)
    obj = bpy.data.objects.new("tentacle", mesh)
    bpy.context.scene.collection.objects.link(obj)

    spine = next(m for m in scene_file["models"] if m["name"] == "spine")
    data = bpy.data.curves.new("spine", "CURVE")
    data.dimensions = "3D"
    spline = data.splines.new("NURBS")
    spline.points.add(len(spine["vertices"]) - 1)
    spline.order_u = spine["degree"] + 1
    spline.use_endpoint_u = True
    spline.resolution_u = spine["step"]
    for point, co in zip(spline.points, host_to_blender(spine["vertices"])):
        point.co = (*co, 1)
    for entry in scene_file["animation"]:
        point = spline.points[entry["vertex"]]
        for frame, value in entry["keys"]:
            point.co = (*host_to_blender([value])[0], 1)
            point.keyframe_insert("co", frame=frame)
    curve = bpy.data.objects.new("spine", data)
    bpy.context.scene.collection.objects.link(curve)

    obj.plovenstrand.curve = curve
    obj.plovenstrand.clamp_frame = 1
    for name, value in scene_file["effect"]["values"].items():
        setattr(obj.plovenstrand_values, name, value)
    bpy.context.view_layer.objects.active = obj
    return obj


def enable_addon():
    """An empty scene of frames 1 to 48, the add-on enabled with the build's module."""
    bpy.ops.wm.read_homefile(use_empty=True)
    addon_utils.enable("plovenstrand_blender", default_set=True)
    preferences = bpy.context.preferences.addons["plovenstrand_blender"].preferences
    preferences.module_folder = os.path.join(BUILD, "python")
    bpy.context.scene.frame_start, bpy.context.scene.frame_end = 1, 48


def main():
    enable_addon()
    obj = tentacle()

    wall, cpu = time.perf_counter(), time.process_time()
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    bake_wall, bake_cpu = time.perf_counter() - wall, time.process_time() - cpu

    with tempfile.TemporaryDirectory() as folder:
        scene = os.path.join(folder, "tentacle.json")
        assert bpy.ops.plovenstrand.export_scene(filepath=scene) == {"FINISHED"}
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall = time.perf_counter()
        subprocess.run([os.path.join(BUILD, "bin", "plovenstrand"), "run", "--no-progress", scene],
                       check=True, capture_output=True)
        run_wall = time.perf_counter() - wall
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        run_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    print("tentacle: %d vertices x 48 frames" % len(obj.data.vertices))
    print("bake in Blender:      %.3f s wall, %.3f s CPU" % (bake_wall, bake_cpu))
    print("plovenstrand run:     %.3f s wall, %.3f s CPU" % (run_wall, run_cpu))
    print("bake / run:           %.2fx wall, %.2fx CPU" % (bake_wall / run_wall, bake_cpu / run_cpu))


if __name__ == "__main__":
    main()
