"""Blender drives time, the module evaluates the effect: the frame loop
shared by the bake, the exported scene and the live preview."""

import contextlib
import json
import os

import bpy
import numpy as np

from . import geometry

# The Mesh Cache modifier that plays a bake.
MODIFIER_NAME = "Plovenstrand"


class Setup:
    """One mesh, its reference curve, the frames and the effect's values."""

    def __init__(self, mesh_object, curve_object, frame_start, frame_end, clamp_frame, values):
        if mesh_object is None or mesh_object.type != "MESH":
            raise geometry.GeometryError("the active object is not a mesh")
        if curve_object is None or curve_object.type != "CURVE":
            raise geometry.GeometryError("choose a curve object as the reference curve")
        if frame_end < frame_start:
            raise geometry.GeometryError("the last frame (%d) comes before the first (%d)" % (frame_end, frame_start))
        self.mesh = mesh_object
        self.curve = curve_object
        self.frame_start = frame_start
        self.frame_end = frame_end
        self.clamp_frame = clamp_frame
        self.values = dict(values)

    @property
    def first_frame(self):
        """The first frame evaluated: the clamp frame when it comes first,
        so that the effect clamps on that frame's pose."""
        return min(self.frame_start, self.clamp_frame)

    def clamp_keys(self):
        """The Clamp curve's keys: off until the clamp frame, then on."""
        if self.clamp_frame > self.first_frame:
            return [(self.first_frame, 0), (self.clamp_frame, 1)]
        return [(self.clamp_frame, 1)]


class Pose:
    """The curve's control points and the mesh's vertices at one frame."""

    def __init__(self, frame, curve_points, mesh_points, matrix_world):
        self.frame = frame
        self.curve_points = curve_points
        self.mesh_points = mesh_points
        self.matrix_world = matrix_world


@contextlib.contextmanager
def own_cache_off(mesh_object):
    """The mesh evaluated without the bake's own Mesh Cache modifier."""
    modifier = mesh_object.modifiers.get(MODIFIER_NAME)
    shown = modifier.show_viewport if modifier else None
    if modifier:
        modifier.show_viewport = False
    try:
        yield
    finally:
        if modifier:
            modifier.show_viewport = shown


# True while a bake or an export sets frames: Live stays out of the way.
sampling = False


def poses(context, setup, frames):
    """Sets each frame in turn and reads the evaluated curve and mesh.
    Yields (shape, polygons, weights) first, then one Pose per frame. The
    scene's frame is restored."""
    global sampling
    scene = context.scene
    current = scene.frame_current, scene.frame_subframe
    with own_cache_off(setup.mesh):
        sampling = True
        try:
            shape = polygons = None
            local = matrix_world = mesh_points = None
            for frame in frames:
                scene.frame_set(frame)
                depsgraph = context.evaluated_depsgraph_get()
                curve_shape, curve_points, weights = geometry.curve_points(setup.curve, depsgraph)
                previous_local, previous_matrix = local, matrix_world
                local, matrix_world, faces = geometry.mesh_local(setup.mesh, depsgraph, polygons is None)
                # A mesh that stands still keeps the same points (the same
                # array): only its first frame's are turned to host space.
                if (mesh_points is None or not np.array_equal(matrix_world, previous_matrix)
                        or not np.array_equal(local, previous_local)):
                    mesh_points = geometry.to_host(matrix_world, local)
                if shape is None:
                    shape, polygons, vertex_count = curve_shape, faces, len(mesh_points)
                    yield shape, polygons, weights
                elif curve_shape.count != shape.count or curve_shape.kind != shape.kind:
                    raise geometry.GeometryError("the curve's points change in number or kind at frame %d" % frame)
                elif len(mesh_points) != vertex_count:
                    raise geometry.GeometryError(
                        "the mesh's vertices change in number at frame %d (%d, %d before): its modifiers "
                        "change its topology" % (frame, len(mesh_points), vertex_count))
                yield Pose(frame, curve_points, mesh_points, matrix_world)
        finally:
            sampling = False
            scene.frame_set(current[0], subframe=current[1])


def effect_scene(plovenstrand, setup, shape, polygons, weights, pose, clamp=None):
    """A live scene holding the mesh and the curve at ``pose``, with the
    effect created on the curve (the Clamp curve's keys: ``clamp``, else the
    bake's)."""
    scene = plovenstrand.Scene(fps=_fps(bpy.context.scene))
    scene.add_mesh(setup.mesh.name, pose.mesh_points, polygons.indices, polygon_sizes=polygons.sizes)
    points = pose.curve_points
    if shape.kind == "nurbs":
        points = np.c_[points, weights]
    scene.add_curve(setup.curve.name, points, kind=shape.kind, degree=shape.degree, knots=shape.knots,
                    closed=shape.closed, step=shape.step)
    scene.create_effect(setup.curve.name, values=setup.values,
                        clamp=clamp or setup.clamp_keys())
    return scene


def _fps(scene):
    return scene.render.fps / scene.render.fps_base


def bake(context, plovenstrand, setup):
    """Evaluates the effect over the frames; gives the mesh's positions in
    its own space (Blender axes), float32, one n x 3 array per frame from
    frame_start to frame_end, and the scene's status bar."""
    frames = range(setup.first_frame, setup.frame_end + 1)
    sampled = poses(context, setup, frames)
    shape, polygons, weights = next(sampled)
    live = None
    previous_mesh = None
    out = []
    for pose in sampled:
        if live is None:
            live = effect_scene(plovenstrand, setup, shape, polygons, weights, pose)
        else:
            live.set_points(setup.curve.name, pose.curve_points)
            if pose.mesh_points is not previous_mesh and not np.array_equal(pose.mesh_points, previous_mesh):
                live.set_points(setup.mesh.name, pose.mesh_points)
        previous_mesh = pose.mesh_points
        live.set_frame(pose.frame)
        if pose.frame >= setup.frame_start:
            out.append(live.vertices(setup.mesh.name, to=geometry.from_host_matrix(pose.matrix_world)))
    return out, live.messages


def write_pc2(path, frame_start, samples):
    """A PC2 point cache, as `plovenstrand run --pc2` writes it: the header,
    then x, y, z as little-endian 32-bit floats per point per sample."""
    count = len(samples[0]) if samples else 0
    header = np.zeros(1, dtype=[("magic", "S12"), ("version", "<i4"), ("points", "<i4"),
                                ("start", "<f4"), ("rate", "<f4"), ("samples", "<i4")])
    header[0] = (b"POINTCACHE2\0", 1, count, float(frame_start), 1.0, len(samples))
    partial = path + ".part"
    with open(partial, "wb") as file:
        header.tofile(file)
        for sample in samples:  # one at a time: no copy of them all
            np.asarray(sample, "<f4").tofile(file)
    os.replace(partial, path)


def cache_path(mesh_object):
    """Where the bake of a mesh goes: beside the saved .blend file, or in
    Blender's temporary folder for a file not saved yet."""
    name = bpy.path.clean_name(mesh_object.name) + ".pc2"
    if bpy.data.filepath:
        folder = os.path.dirname(bpy.data.filepath)
        stem = os.path.splitext(os.path.basename(bpy.data.filepath))[0]
        return os.path.join(folder, bpy.path.clean_name(stem) + "_plovenstrand_" + name)
    return os.path.join(bpy.app.tempdir, "plovenstrand_" + name)


def play_cache(mesh_object, path, frame_start):
    """The bake's Mesh Cache modifier, made once and pointed at the cache."""
    modifier = mesh_object.modifiers.get(MODIFIER_NAME)
    if modifier is None or modifier.type != "MESH_CACHE":
        if modifier is not None:
            mesh_object.modifiers.remove(modifier)
        modifier = mesh_object.modifiers.new(MODIFIER_NAME, "MESH_CACHE")
    modifier.cache_format = "PC2"
    modifier.filepath = bpy.path.relpath(path) if bpy.data.filepath else path
    modifier.deform_mode = "OVERWRITE"
    modifier.interpolation = "LINEAR"
    modifier.time_mode = "FRAME"
    modifier.play_mode = "SCENE"
    modifier.frame_start = frame_start
    modifier.frame_scale = 1.0
    modifier.forward_axis = "POS_Y"
    modifier.up_axis = "POS_Z"
    modifier.factor = 1.0
    modifier.show_viewport = True
    modifier.show_render = True
    return modifier


def scene_document(setup, shape, polygons, weights, sampled):
    """The scene file of the setup: the mesh and the curve at the first
    frame, each vertex that moves keyed at every frame, the values and the
    Clamp curve. ``sampled`` is the list of poses, first frame first."""
    first = sampled[0]
    curve_model = shape.model(setup.curve.name, first.curve_points)
    if shape.kind == "nurbs":
        curve_model["vertices"] = np.c_[first.curve_points, weights].tolist()
    models = [
        {"name": setup.mesh.name, "type": "mesh", "vertices": first.mesh_points.tolist(),
         "polygons": polygons.lists()},
        curve_model,
    ]
    animation = []
    for model, key in ((setup.curve.name, "curve_points"), (setup.mesh.name, "mesh_points")):
        stack = np.stack([getattr(pose, key) for pose in sampled])
        moving = np.flatnonzero((stack != stack[0]).any(axis=(0, 2)))
        for vertex in moving:
            animation.append({"model": model, "vertex": int(vertex), "channel": "position",
                              "keys": [[pose.frame, row.tolist()]
                                       for pose, row in zip(sampled, stack[:, vertex])]})
    return {
        "_about": "Exported by the Blender add-on plovenstrand_blender from "
                  + (bpy.data.filepath or "an unsaved file"),
        "format": "plovenstrand-scene",
        "version": 1,
        "frames": [setup.first_frame, setup.frame_end],
        "fps": _fps(bpy.context.scene),
        "models": models,
        "animation": animation,
        "effect": {"curve": setup.curve.name, "values": setup.values,
                   "clamp": {"keys": [list(k) for k in setup.clamp_keys()]}},
    }


def export_scene(context, setup, path):
    """Writes the setup as a scene file that `plovenstrand run` evaluates
    to the bake's positions."""
    sampled = poses(context, setup, range(setup.first_frame, setup.frame_end + 1))
    shape, polygons, weights = next(sampled)
    document = scene_document(setup, shape, polygons, weights, list(sampled))
    partial = path + ".part"
    with open(partial, "w", encoding="utf-8") as file:
        json.dump(document, file, separators=(",", ":"))
    os.replace(partial, path)
