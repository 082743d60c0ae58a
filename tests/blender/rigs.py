"""Rigs the Blender tests build, and how they read what Blender shows."""

import os
import pathlib
import struct
import subprocess

import bpy
import numpy as np

from conftest import SOURCE

LENGTH, RADIUS = 4.0, 0.3


def tube(name="tube", rings=17, sides=8):
    """A closed-sided tube along Z from 0 to LENGTH, placed off the origin
    and turned, so that object transforms count."""
    angles = 2 * np.pi * np.arange(sides) / sides
    vertices = [(RADIUS * np.cos(a), RADIUS * np.sin(a), LENGTH * r / (rings - 1))
                for r in range(rings) for a in angles]
    faces = [(r * sides + s, r * sides + (s + 1) % sides, (r + 1) * sides + (s + 1) % sides, (r + 1) * sides + s)
             for r in range(rings - 1) for s in range(sides)]
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(vertices, [], faces)
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    obj.location = (1, 2, 0.5)
    obj.rotation_euler = (0.2, 0, 0.3)
    bpy.context.view_layer.objects.active = obj
    return obj


def spine(mesh, kind):
    """A curve along the tube's axis whose upper points swing away in X
    from frame 1 to 12 (keyed control points); kind BEZIER or NURBS (which
    also turns from frame 4 on)."""
    data = bpy.data.curves.new("spine", "CURVE")
    data.dimensions = "3D"
    data.resolution_u = 6
    rest = [(0, 0, z) for z in np.linspace(0, LENGTH, 4)]
    if kind == "BEZIER":
        spline = data.splines.new("BEZIER")
        spline.bezier_points.add(len(rest) - 1)
        points = spline.bezier_points
        for point, co in zip(points, rest):
            point.co = co
            point.handle_left_type = point.handle_right_type = "AUTO"
    else:
        spline = data.splines.new("NURBS")
        spline.points.add(len(rest) - 1)
        points = spline.points
        spline.order_u = 3
        spline.use_endpoint_u = True
        for point, co in zip(points, rest):
            point.co = (*co, 1)
    obj = bpy.data.objects.new("spine", data)
    bpy.context.scene.collection.objects.link(obj)
    obj.location, obj.rotation_euler = mesh.location, mesh.rotation_euler
    for point, co in zip(points, rest):
        point.keyframe_insert("co", frame=1)
        swung = (0.6 * co[2] ** 2 / LENGTH, 0, co[2])
        point.co = swung if kind == "BEZIER" else (*swung, 1)
        point.keyframe_insert("co", frame=12)
    if kind == "NURBS":
        # The object turns as well: its transform counts at every frame.
        obj.keyframe_insert("rotation_euler", frame=4)
        obj.rotation_euler.y += 0.4
        obj.keyframe_insert("rotation_euler", frame=12)
    return obj


def played(mesh, frames):
    """What the mesh shows at each frame (its Mesh Cache playing), world
    positions in the host's axes (Y up)."""
    from plovenstrand_blender import geometry
    shown = {}
    for frame in frames:
        bpy.context.scene.frame_set(frame)
        points = geometry.mesh_vertices(mesh, bpy.context.evaluated_depsgraph_get())
        shown[frame] = points
    return shown


def give_effect(mesh, curve, clamp_frame=1, **values):
    mesh.plovenstrand.curve = curve
    mesh.plovenstrand.clamp_frame = clamp_frame
    for name, value in {"selVolumeSize": 1.5, "StDamp": 40.0, **values}.items():
        setattr(mesh.plovenstrand_values, name, value)


def rest_of(mesh):
    co = np.empty(3 * len(mesh.data.vertices))
    mesh.data.vertices.foreach_get("co", co)
    return co


def program_cache(path, mesh):
    """Runs `plovenstrand run --pc2` on a scene file and reads the mesh's
    point cache back: {frame: positions}. The exported mesh has no
    transform, so its own space is the world, in the host's axes."""
    program = os.environ.get("PLOVENSTRAND_PROGRAM", str(SOURCE / "build" / "release" / "bin" / "plovenstrand"))
    out = path.parent / "run"
    subprocess.run([program, "run", "--no-progress", str(path), "--out", str(out), "--pc2"], check=True,
                   capture_output=True)
    data = (out / ("%s_%s.pc2" % (path.stem, mesh.name))).read_bytes()
    assert data[:12] == b"POINTCACHE2\0"
    _, points, start, _, samples = struct.unpack("<iiffi", data[12:32])
    positions = np.frombuffer(data, "<f4", offset=32).reshape(samples, points, 3)
    return {int(start) + i: positions[i] for i in range(samples)}


def straight_curve(mesh, name="spine", splines=1):
    """A still Bezier curve along the tube's axis (``splines`` of them, the
    others off to the side), placed as the tube is."""
    data = bpy.data.curves.new(name, "CURVE")
    data.dimensions = "3D"
    data.resolution_u = 6
    for index in range(splines):
        spline = data.splines.new("BEZIER")
        spline.bezier_points.add(3)
        # The first spline lies far off the tube; the last along its axis.
        offset = 0.0 if index == splines - 1 else 50.0
        for point, z in zip(spline.bezier_points, np.linspace(0, LENGTH, 4)):
            point.co = (offset, 0, z)
            point.handle_left_type = point.handle_right_type = "AUTO"
    obj = bpy.data.objects.new(name, data)
    bpy.context.scene.collection.objects.link(obj)
    obj.location, obj.rotation_euler = mesh.location, mesh.rotation_euler
    return obj


def hooked_curve(mesh):
    """The straight curve with its upper two points hooked to an empty that
    swings away in X from frame 1 to 12."""
    curve = straight_curve(mesh)
    hook = bpy.data.objects.new("hook", None)
    bpy.context.scene.collection.objects.link(hook)
    hook.parent = curve
    modifier = curve.modifiers.new("Hook", "HOOK")
    modifier.object = hook
    # A Bezier point's vertices are its left handle, itself, its right handle.
    modifier.vertex_indices_set([6, 7, 8, 9, 10, 11])
    modifier.strength = 1.0
    hook.keyframe_insert("location", frame=1)
    hook.location = (1.2, 0.3, 0)
    hook.keyframe_insert("location", frame=12)
    return curve


def armature_curve(mesh):
    """The straight curve deformed by an armature (bone envelopes) whose
    upper bone bends from frame 1 to 12."""
    curve = straight_curve(mesh)
    data = bpy.data.armatures.new("rig")
    rig = bpy.data.objects.new("rig", data)
    bpy.context.scene.collection.objects.link(rig)
    rig.location, rig.rotation_euler = mesh.location, mesh.rotation_euler
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    lower = data.edit_bones.new("lower")
    lower.head, lower.tail = (0, 0, 0), (0, 0, LENGTH / 2)
    upper = data.edit_bones.new("upper")
    upper.head, upper.tail = (0, 0, LENGTH / 2), (0, 0, LENGTH)
    upper.parent, upper.use_connect = lower, True
    for bone in (lower, upper):
        bone.envelope_distance, bone.head_radius, bone.tail_radius = 0.5, 0.3, 0.3
    bpy.ops.object.mode_set(mode="OBJECT")
    bpy.context.view_layer.objects.active = mesh
    modifier = curve.modifiers.new("Armature", "ARMATURE")
    modifier.object = rig
    modifier.use_vertex_groups, modifier.use_bone_envelopes = False, True
    modifier.use_apply_on_spline = True  # the points bend, not the curve as drawn
    bone = rig.pose.bones["upper"]
    bone.rotation_mode = "XYZ"
    bone.keyframe_insert("rotation_euler", frame=1)
    bone.rotation_euler = (0.5, 0, 0)  # about the bone's X: it bends
    bone.keyframe_insert("rotation_euler", frame=12)
    return curve


def keyed_copy(curve, frames):
    """A curve without modifiers whose points and handles are keyed, at
    each frame, where Blender evaluates ``curve``'s (free handles)."""
    copy = straight_curve(bpy.data.objects[curve.name], name=curve.name + " keyed")
    copy.location, copy.rotation_euler = curve.location, curve.rotation_euler
    for frame in frames:
        bpy.context.scene.frame_set(frame)
        depsgraph = bpy.context.evaluated_depsgraph_get()
        evaluated = curve.evaluated_get(depsgraph)
        source = evaluated.to_curve(depsgraph, apply_modifiers=True).splines[0].bezier_points
        for point, given in zip(copy.data.splines[0].bezier_points, source):
            point.handle_left_type = point.handle_right_type = "FREE"
            for path in ("co", "handle_left", "handle_right"):
                setattr(point, path, getattr(given, path))
                point.keyframe_insert(path, frame=frame)
        evaluated.to_curve_clear()
    for fcurve in copy.data.animation_data.action.fcurves:
        for key in fcurve.keyframe_points:
            key.interpolation = "CONSTANT"
    return copy


def read_pc2(path):
    """A PC2 file: (start frame, samples x points x 3)."""
    data = pathlib.Path(path).read_bytes()
    assert data[:12] == b"POINTCACHE2\0"
    _, points, start, _, samples = struct.unpack("<iiffi", data[12:32])
    return start, np.frombuffer(data, "<f4", offset=32).reshape(samples, points, 3)


def cache_file(mesh):
    return pathlib.Path(bpy.path.abspath(mesh.modifiers[mesh.plovenstrand.cache_modifier].filepath))
