"""What a frame change with Live, and a bake, cost in Blender, against
Blender's own Curve modifier and `plovenstrand run --pc2`.

Run by Blender, from the repository's top folder, after a release build:

    blender --background --factory-startup --python bench/blender/live_bench.py [-- [--profile] BUILD [SIZE ...]]

BUILD defaults to build/release, the sizes (vertex counts) to 100000 and
1000000. For each size one rig is built in the script: a tube of that many
vertices (a rolled, subdivided grid) along Z and a Bezier curve along its
axis whose upper points swing away from frame 1 to FRAMES. In the same
Blender session it times:

- a frame change (`scene.frame_set` and the view layer's update, which
  evaluates what the new frame changed) with the effect's Live on the
  mesh, and with Blender's Curve modifier on a copy of the mesh, each
  alone in the scene's evaluation (the other hidden), over the same
  frames; and the same frames with neither, for reference: the mean over
  the frames, the best of ROUNDS rounds taken in turn;
- the add-on's bake of frames 1 to FRAMES against `plovenstrand run --pc2`
  on the scene the add-on exports (a child process, wall clock).

Prints the times and the ratios, from this one run; the targets are Live
at most 0.5x the Curve modifier and the bake at most 1.2x the run. With
--profile, also where Live's frame change goes, part by part.
"""

import os
import subprocess
import sys
import tempfile
import time

import addon_utils
import bpy
import numpy as np

ROOT = os.path.abspath(os.getcwd())
arguments = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
PROFILE = "--profile" in arguments
arguments = [argument for argument in arguments if argument != "--profile"]
BUILD = os.path.abspath(arguments[0] if arguments else os.path.join(ROOT, "build", "release"))
SIZES = [int(size) for size in arguments[1:]] or [100_000, 1_000_000]
sys.path.insert(0, os.path.join(ROOT, "integrations", "blender"))

FRAMES = 8
LENGTH, RADIUS = 10.0, 0.5
# The frames each frame change goes through: forwards, then back and forth.
SCRUB = [2, 3, 4, 5, 6, 7, 8, 5, 2, 7, 3, 8]
# Live and the Curve modifier are timed in turn this many times, each
# keeping its best: the machine's other work slows one round, not the other.
ROUNDS = 3


def tube(name, vertices):
    """A tube of about ``vertices`` vertices along Z, from 0 to LENGTH:
    rings of quads, as a grid rolled round. Built from arrays (from_pydata
    takes minutes at a million vertices)."""
    sides = int(round(np.sqrt(vertices / 4)))
    rings = vertices // sides
    angles = 2 * np.pi * np.arange(sides) / sides
    z = np.repeat(np.linspace(0, LENGTH, rings), sides)
    co = np.c_[RADIUS * np.tile(np.cos(angles), rings), RADIUS * np.tile(np.sin(angles), rings), z]
    ring, side = np.meshgrid(np.arange(rings - 1), np.arange(sides), indexing="ij")
    ring, side = ring.ravel(), side.ravel()
    after = (side + 1) % sides
    quads = np.stack([ring * sides + side, ring * sides + after, (ring + 1) * sides + after,
                      (ring + 1) * sides + side], axis=1)
    mesh = bpy.data.meshes.new(name)
    mesh.vertices.add(len(co))
    mesh.vertices.foreach_set("co", co.astype(np.float32).ravel())
    mesh.loops.add(quads.size)
    mesh.loops.foreach_set("vertex_index", quads.astype(np.int32).ravel())
    mesh.polygons.add(len(quads))
    mesh.polygons.foreach_set("loop_start", np.arange(0, quads.size, 4, dtype=np.int32))
    mesh.polygons.foreach_set("loop_total", np.full(len(quads), 4, np.int32))
    mesh.update(calc_edges=True)
    mesh.validate()
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def spine():
    """A Bezier curve along the tube's axis, a little beyond both ends; its
    upper points swing away in X and Y from frame 1 to FRAMES."""
    data = bpy.data.curves.new("spine", "CURVE")
    data.dimensions = "3D"
    spline = data.splines.new("BEZIER")
    rest = [(0.0, 0.0, z) for z in np.linspace(-0.5, LENGTH + 0.5, 5)]
    spline.bezier_points.add(len(rest) - 1)
    for point, co in zip(spline.bezier_points, rest):
        point.co = co
        point.handle_left_type = point.handle_right_type = "AUTO"
        point.keyframe_insert("co", frame=1)
        bend = co[2] / LENGTH
        point.co = (2.5 * bend ** 2, 1.0 * bend ** 3, co[2] - 0.8 * bend ** 2)
        point.keyframe_insert("co", frame=FRAMES)
    obj = bpy.data.objects.new("spine", data)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def enable_addon():
    bpy.ops.wm.read_homefile(use_empty=True)
    addon_utils.enable("plovenstrand_blender", default_set=True)
    preferences = bpy.context.preferences.addons["plovenstrand_blender"].preferences
    preferences.module_folder = os.path.join(BUILD, "python")
    scene = bpy.context.scene
    scene.frame_start, scene.frame_end = 1, FRAMES


def frame_changes():
    """Seconds per frame change over SCRUB, the frame's evaluation included."""
    scene, layer = bpy.context.scene, bpy.context.view_layer
    scene.frame_set(1)
    layer.update()
    start = time.perf_counter()
    for frame in SCRUB:
        scene.frame_set(frame)
        layer.update()
    return (time.perf_counter() - start) / len(SCRUB)


def profile_live(mesh):
    """Live's frame change part by part, its handler's steps called one by
    one over SCRUB: milliseconds per frame."""
    from plovenstrand_blender import engine, geometry, live
    scene, layer = bpy.context.scene, bpy.context.view_layer
    assert bpy.ops.plovenstrand.live() == {"FINISHED"}
    bpy.app.handlers.frame_change_post.remove(live._on_frame)
    state = live._state
    parts = {}

    def timed(name, call, *given, **options):
        start = time.perf_counter()
        result = call(*given, **options)
        parts[name] = parts.get(name, 0.0) + time.perf_counter() - start
        return result

    for frame in SCRUB:
        timed("the frame set, without Live", scene.frame_set, frame)
        depsgraph = bpy.context.evaluated_depsgraph_get()
        _, _, pose = timed("the evaluated curve and mesh read", engine.read_pose, state.setup, depsgraph, frame,
                           state.previous)
        timed("the effect's evaluation", live._evaluate, state, pose, frame)
        local = timed("the positions taken into the mesh's space", state.scene.vertices, mesh.name,
                      to=geometry.from_host_matrix(pose.meshes[0].matrix_world))
        copy = state.copies[0]
        timed("the positions written into the copy", copy.data.vertices.foreach_set, "co", local.ravel())
        copy.data.update()
        timed("Blender's evaluation of the changed copy", layer.update)
    bpy.app.handlers.frame_change_post.append(live._on_frame)
    assert bpy.ops.plovenstrand.live() == {"FINISHED"}
    for name, seconds in parts.items():
        print("    %-42s %8.1f ms" % (name, 1000 * seconds / len(SCRUB)))


def shown(obj, visible):
    obj.hide_viewport = not visible


def measure(size):
    enable_addon()
    mesh = tube("tube", size)
    curve = spine()
    mesh.plovenstrand.curve = curve
    mesh.plovenstrand.clamp_frame = 1
    mesh.plovenstrand_values.selVolumeSize = 4 * RADIUS
    mesh.plovenstrand_values.StDamp = 50.0
    bpy.context.view_layer.objects.active = mesh

    # Blender's Curve modifier on a copy of the mesh, deforming along Z.
    copy = bpy.data.objects.new("tube (curve modifier)", mesh.data.copy())
    bpy.context.scene.collection.objects.link(copy)
    modifier = copy.modifiers.new("Curve", "CURVE")
    modifier.object, modifier.deform_axis = curve, "POS_Z"

    nothing, live, curve_modifier = [], [], []
    for _ in range(ROUNDS):
        shown(copy, False)
        nothing.append(frame_changes())
        # Live alone: the mesh drawn as a wireframe, its live copy deformed.
        assert bpy.ops.plovenstrand.live() == {"FINISHED"}
        live.append(frame_changes())
        assert bpy.ops.plovenstrand.live() == {"FINISHED"}
        # The Curve modifier alone: the user's mesh hidden.
        shown(copy, True)
        shown(mesh, False)
        curve_modifier.append(frame_changes())
        shown(mesh, True)
        shown(copy, False)
    nothing, live, curve_modifier = min(nothing), min(live), min(curve_modifier)

    start = time.perf_counter()
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    bake = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as folder:
        scene = os.path.join(folder, "rig.json")
        assert bpy.ops.plovenstrand.export_scene(filepath=scene) == {"FINISHED"}
        start = time.perf_counter()
        subprocess.run([os.path.join(BUILD, "bin", "plovenstrand"), "run", "--no-progress", scene,
                        "--out", os.path.join(folder, "out"), "--pc2"], check=True, capture_output=True)
        run = time.perf_counter() - start

    print("%d vertices, frames 1 to %d:" % (len(mesh.data.vertices), FRAMES))
    print("  frame change, nothing deformed: %8.1f ms" % (1000 * nothing))
    print("  frame change, Live:             %8.1f ms" % (1000 * live))
    print("  frame change, Curve modifier:   %8.1f ms" % (1000 * curve_modifier))
    print("  Live / Curve modifier:          %8.2fx (target 0.5x at most)" % (live / curve_modifier))
    print("  bake in Blender:                %8.2f s" % bake)
    print("  plovenstrand run --pc2:         %8.2f s" % run)
    print("  bake / run:                     %8.2fx (target 1.2x at most)" % (bake / run))
    if PROFILE:
        print("  Live's frame change, part by part:")
        profile_live(mesh)
    sys.stdout.flush()


def main():
    for size in SIZES:
        measure(size)


if __name__ == "__main__":
    main()
