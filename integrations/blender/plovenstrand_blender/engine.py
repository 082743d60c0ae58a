"""Blender drives time, the module evaluates the effect: the frame loop
shared by the bake, the exported scene and the live preview.

A bake is a generator of steps (one per evaluated frame), so that the
operator can run it at once when a script calls it, or a frame per timer
tick with Blender's progress and Esc when the interface does. Closing the
generator part way (Esc) leaves every previous cache and action as it was.
"""

import json
import os
import re

import bpy
import numpy as np

from . import caches, geometry, masks, objects, overlay, sampling, stack

# Blender's own frame bounds (MAXFRAME).
MAX_FRAME = 1048574


class Setup:
    """The meshes (or, for whole objects, the objects), the reference
    curve and its spline, the frames and the effect's values."""

    def __init__(self, meshes, curve_object, frame_start, frame_end, clamp_frame, values, spline=0,
                 sets=None, moved_objects=(), selection=()):
        if not meshes and not moved_objects:
            raise geometry.GeometryError("choose a mesh: the effect takes the active mesh or the selected ones")
        for mesh in meshes:
            if mesh.type != "MESH":
                raise geometry.GeometryError('"%s" is not a mesh' % mesh.name)
        if curve_object is None or curve_object.type != "CURVE":
            raise geometry.GeometryError("choose a curve object as the reference curve")
        for name, frame in (("first frame", frame_start), ("last frame", frame_end), ("clamp frame", clamp_frame)):
            if abs(frame) > MAX_FRAME:
                raise geometry.GeometryError("the %s (%d) is beyond Blender's frames (-%d to %d)"
                                             % (name, frame, MAX_FRAME, MAX_FRAME))
        if frame_end < frame_start:
            raise geometry.GeometryError("the last frame (%d) comes before the first (%d)" % (frame_end, frame_start))
        if clamp_frame > frame_end:
            raise geometry.GeometryError(
                "the clamp frame (%d) comes after the last frame (%d): the effect would move nothing; choose a "
                "clamp frame before or within the frames" % (clamp_frame, frame_end))
        self.meshes = list(meshes)
        self.curve = curve_object
        self.spline = spline
        self.frame_start = frame_start
        self.frame_end = frame_end
        self.clamp_frame = clamp_frame
        self.values = dict(values)
        self.sets = sets or masks.Sets()
        self.moved_objects = list(moved_objects)
        self.selection = list(selection)

    @property
    def whole_objects(self):
        return bool(self.moved_objects)

    @property
    def first_frame(self):
        """The first frame evaluated: the clamp frame when it comes first,
        so that the effect clamps on that frame's pose."""
        return min(self.frame_start, self.clamp_frame)

    def frames(self):
        """The frames evaluated: the clamp frame, then the range. The
        effect's result at a frame depends on its rest pose and that frame's
        pose only, so the frames between are not needed."""
        if self.clamp_frame < self.frame_start:
            return [self.clamp_frame] + list(range(self.frame_start, self.frame_end + 1))
        return range(self.frame_start, self.frame_end + 1)

    def clamp_keys(self):
        """The Clamp curve's keys: off until the clamp frame, then on."""
        if self.clamp_frame > self.first_frame:
            return [(self.first_frame, 0), (self.clamp_frame, 1)]
        return [(self.clamp_frame, 1)]


class MeshPose:
    """One mesh at one frame: its local points, matrix_world and its points
    in host space."""

    def __init__(self, local, matrix_world, points):
        self.local = local
        self.matrix_world = matrix_world
        self.points = points


class Pose:
    """The curve's control points and each mesh at one frame."""

    def __init__(self, frame, curve_points, meshes):
        self.frame = frame
        self.curve_points = curve_points
        self.meshes = meshes  # MeshPose per mesh of the setup


class First:
    """What is read once, at the first frame: the curve's shape (its step
    chosen from its poses) and weights, each mesh's polygons and sets, the
    moved objects' placements."""

    def __init__(self, shape, weights, polygons, mesh_sets, placements, curve_sampling):
        self.shape = shape
        self.sampling = curve_sampling
        self.weights = weights
        self.polygons = polygons
        self.mesh_sets = mesh_sets
        self.placements = placements


# True while a bake or an export sets frames: Live stays out of the way.
setting_frames = False


def read_pose(setup, depsgraph, frame, previous=None):
    """The setup's curve and meshes as Blender evaluated them. A mesh that
    stands still keeps the points of the pose before (the same array): its
    points are turned to host space once."""
    shape, curve_points, weights = geometry.curve_points(setup.curve, depsgraph, setup.spline)
    meshes = []
    for index, mesh in enumerate(setup.meshes):
        local, matrix_world = geometry.mesh_local(mesh, depsgraph)
        before = previous.meshes[index] if previous else None
        if (before is not None and np.array_equal(matrix_world, before.matrix_world)
                and np.array_equal(local, before.local)):
            points = before.points
        else:
            points = geometry.to_host(matrix_world, local)
        meshes.append(MeshPose(local, matrix_world, points))
    return shape, weights, Pose(frame, curve_points, meshes)


# At most this many of the frames' poses choose the curve's sampling (evenly
# spread over them, the clamp frame always among them).
SAMPLING_POSES = 200


def sampling_frames(setup, frames):
    """The frames whose poses choose the curve's sampling: these frames (at
    most SAMPLING_POSES of them, evenly spread) and the clamp frame."""
    frames = list(frames)
    if len(frames) > SAMPLING_POSES:
        frames = [frames[round(i * (len(frames) - 1) / (SAMPLING_POSES - 1))] for i in range(SAMPLING_POSES)]
    if setup.clamp_frame not in frames:
        frames.append(setup.clamp_frame)
    return frames


def sample_curve(context, setup, frames):
    """Chooses the curve's sampling from its poses at ``frames`` (from
    sampling_frames), a step per frame: yields after each, and returns the
    Sampling, which the overlay then draws for the meshes. The scene's
    frame is restored."""
    global setting_frames
    scene = context.scene
    current = scene.frame_current, scene.frame_subframe
    was_setting, setting_frames = setting_frames, True
    try:
        clamp = None
        others = []
        for frame in frames:
            scene.frame_set(frame)
            shape, points, weights = geometry.curve_points(setup.curve, context.evaluated_depsgraph_get(),
                                                           setup.spline)
            if frame == setup.clamp_frame:
                clamp = shape, points, weights
            else:
                others.append(points)
            yield
    finally:
        setting_frames = was_setting
        scene.frame_set(current[0], subframe=current[1])
    shape, points, weights = clamp
    chosen = sampling.choose_step(shape, points, weights, poses=[p for p in others if len(p) == len(points)])
    shape.step = chosen.step
    for mesh in setup.meshes:
        overlay.remember_clamp_pose(mesh.name, shape, points, weights)
    return chosen


def sampling_steps(context, setup, frames, total, done=0):
    """sample_curve as steps of a longer work of ``total`` steps: yields
    (steps done, total) after each frame, returns the Sampling."""
    chooser = sample_curve(context, setup, frames)
    try:
        while True:
            try:
                next(chooser)
            except StopIteration as chosen:
                return chosen.value
            done += 1
            yield done, total
    finally:
        chooser.close()


def choose_sampling(context, setup, frames):
    """The curve's sampling from its poses at these frames, at once."""
    frames = sampling_frames(setup, frames)
    steps = sampling_steps(context, setup, frames, len(frames))
    while True:
        try:
            next(steps)
        except StopIteration as chosen:
            return chosen.value


def poses(context, setup, frames, sample=None, chosen=None):
    """Sets each frame in turn and reads the evaluated curve and meshes
    (each as the modifiers above its cache make it). Yields a First, then
    one Pose per frame. The curve's sampling is ``chosen``, or chosen from
    its poses at the frames ``sample`` (by default, these frames) first.
    The scene's frame and the modifiers are restored."""
    global setting_frames
    scene = context.scene
    current = scene.frame_current, scene.frame_subframe
    setting_frames = True
    try:
        with stack.above_cache(setup.meshes):
            curve_sampling = chosen or choose_sampling(context, setup, frames if sample is None else sample)
            pose = None
            for frame in frames:
                scene.frame_set(frame)
                depsgraph = context.evaluated_depsgraph_get()
                shape, weights, pose = read_pose(setup, depsgraph, frame, pose)
                if frame == frames[0]:
                    shape.step = curve_sampling.step
                    first = First(shape, weights,
                                  [geometry.mesh_polygons(mesh, depsgraph) for mesh in setup.meshes],
                                  [setup.sets.of(mesh) for mesh in setup.meshes],
                                  [objects.placement(obj) for obj in setup.moved_objects], curve_sampling)
                    counts = [len(m.points) for m in pose.meshes]
                    yield first
                elif shape.count != first.shape.count or shape.kind != first.shape.kind:
                    raise geometry.GeometryError(
                        'the curve "%s" changes its number or kind of points at frame %d' % (setup.curve.name, frame))
                for mesh, count, mesh_pose in zip(setup.meshes, counts, pose.meshes):
                    if len(mesh_pose.points) != count:
                        raise geometry.GeometryError(
                            '"%s" has %d vertices at frame %d, %d at frame %d: a modifier above the Mesh Cache '
                            'changes its topology' % (mesh.name, len(mesh_pose.points), frame, count, frames[0]))
                yield pose
    finally:
        setting_frames = False
        scene.frame_set(current[0], subframe=current[1])


def effect_scene(plovenstrand, setup, first, pose, clamp=None):
    """A live scene holding the meshes (or the moved objects) and the curve
    at ``pose``, with the effect created on the curve (the Clamp curve's
    keys: ``clamp``, else the bake's)."""
    # The effect's advice about this variable is for its original host; the
    # command line sets it too.
    os.environ.setdefault("SI_NO_ENVELOP_OPTIM", "1")
    scene = plovenstrand.Scene(fps=_fps(bpy.context.scene))
    for mesh, polygons, sets, mesh_pose in zip(setup.meshes, first.polygons, first.mesh_sets, pose.meshes):
        geometry.check_points(mesh.name, mesh_pose.points)
        scene.add_mesh(mesh.name, mesh_pose.points, polygons.indices, polygon_sizes=polygons.sizes, **sets)
    for obj, placement in zip(setup.moved_objects, first.placements):
        scene.add_null(obj.name, **placement)
    points = pose.curve_points
    if first.shape.kind == "nurbs":
        points = np.c_[points, first.weights]
    scene.add_curve(setup.curve.name, points, kind=first.shape.kind, degree=first.shape.degree,
                    knots=first.shape.knots, closed=first.shape.closed, step=first.shape.step)
    scene.create_effect(setup.curve.name, values=setup.values, clamp=clamp or setup.clamp_keys(),
                        selection=setup.selection)
    return scene


def update_scene(live, setup, pose, previous=None):
    """Gives the live scene this pose's curve and the meshes that moved."""
    live.set_points(setup.curve.name, pose.curve_points)
    for index, (mesh, mesh_pose) in enumerate(zip(setup.meshes, pose.meshes)):
        if previous is not None and previous.meshes[index].points is mesh_pose.points:
            continue
        geometry.check_points(mesh.name, mesh_pose.points)
        live.set_points(mesh.name, mesh_pose.points)


def _fps(scene):
    return scene.render.fps / scene.render.fps_base


class BakeOutcome:
    """What a bake did: its reports, (level, text), in order."""

    def __init__(self):
        self.reports = []
        self.frames = 0
        self.weights = {}  # mesh object: each vertex's weight (0: not gathered)
        self.sampling = None  # the curve's sampling


def bake_steps(context, plovenstrand, setup, outcome):
    """The bake, one evaluated frame per step: yields (frames done, frames
    in all). Once every frame is evaluated, writes each mesh's cache and
    points its Mesh Cache modifier at it (or keys the moved objects), and
    fills ``outcome``. Closed before its end, it writes nothing."""
    frames = setup.frames()
    sampled_frames = sampling_frames(setup, frames)
    total = len(sampled_frames) + len(frames)
    curve_sampling = yield from sampling_steps(context, setup, sampled_frames, total)
    done = len(sampled_frames)
    sampled = poses(context, setup, frames, chosen=curve_sampling)
    writers = []
    keys = objects.Keys(setup.moved_objects)
    try:
        first = next(sampled)
        outcome.sampling = first.sampling
        paths = caches.cache_paths(setup.meshes)
        sample_count = setup.frame_end - setup.frame_start + 1
        live = previous = None
        for pose in sampled:
            if live is None:
                live = effect_scene(plovenstrand, setup, first, pose)
                writers = [caches.PointCacheWriter(path, setup.frame_start, len(mesh_pose.points), sample_count)
                           for path, mesh_pose in zip(paths, pose.meshes)]
            else:
                update_scene(live, setup, pose, previous)
            previous = pose
            live.set_frame(pose.frame)
            if pose.frame == max(setup.clamp_frame, frames[0]):
                gathering = live.gathering()
                outcome.reports += gathering_reports(gathering, setup)
                outcome.weights = gathered_weights(gathering, setup, pose)
                keys.gathered({name for name, model in gathering["models"].items() if model["gathered"]})
            if pose.frame >= setup.frame_start:
                for mesh, writer, mesh_pose in zip(setup.meshes, writers, pose.meshes):
                    writer.add(live.vertices(mesh.name, to=geometry.from_host_matrix(mesh_pose.matrix_world)))
                keys.add(pose.frame, live)
            done += 1
            yield done, total
        outcome.reports[:0] = user_messages(live.messages)
    except BaseException:
        for writer in writers:
            writer.discard()
        raise
    finally:
        sampled.close()
    for mesh, writer, path in zip(setup.meshes, writers, paths):
        writer.finish()
        stack.play_cache(mesh, path, setup.frame_start)
        caches.remember(mesh, path)
    keys.write()
    outcome.frames = sample_count
    where = ", ".join(paths) if paths else "keyframes of %d objects" % len(setup.moved_objects)
    outcome.reports.append(("INFO", "baked %d frames into %s" % (sample_count, where)))


def bake(context, plovenstrand, setup):
    """The whole bake at once (a script's call); gives its BakeOutcome."""
    outcome = BakeOutcome()
    for _ in bake_steps(context, plovenstrand, setup, outcome):
        pass
    return outcome


def gathering_reports(gathering, setup):
    """What the effect gathered, per mesh (or for the objects), and a
    warning wherever it gathered nothing or moves nothing."""
    reports = []
    models = gathering["models"]
    if setup.whole_objects:
        names = [obj.name for obj in setup.moved_objects]
        taken = [name for name in names if models.get(name, {}).get("gathered")]
        moving = [name for name in taken if np.any(models[name]["weights"] > 0)]
        reports.append(("INFO", "gathered %d of %d objects" % (len(taken), len(names))))
        if not taken:
            reports.append(("WARNING", "the volume gathered no object: nothing moves (%s)" % _why(models, names)))
        elif not moving:
            reports.append(("WARNING", "every gathered object has weight 0: nothing moves (%s)" % _zero_weight_why(setup)))
        return reports
    for mesh in setup.meshes:
        model = models.get(mesh.name)
        if model is None:
            continue
        weights = model["weights"]
        reports.append(("INFO", "%s: gathered %d of %d vertices" % (mesh.name, model["gathered"], model["considered"])))
        if model["gathered"] == 0:
            reports.append(("WARNING", "%s: the volume gathered no vertex: nothing moves (%s)"
                            % (mesh.name, model["not_taken"] or "outside the volume")))
        elif not np.any(weights > 0):
            reports.append(("WARNING", "%s: every gathered vertex has weight 0: nothing moves (%s)"
                            % (mesh.name, _zero_weight_why(setup))))
    return reports


def gathered_weights(gathering, setup, pose):
    """Each mesh's weights per vertex: the gathered vertices' weights, 0
    for the others."""
    weights = {}
    for mesh, mesh_pose in zip(setup.meshes, pose.meshes):
        model = gathering["models"].get(mesh.name)
        full = np.zeros(len(mesh_pose.points), np.float32)
        if model is not None:
            full[model["vertices"]] = model["weights"]
        weights[mesh] = full
    return weights


WEIGHTS_GROUP = "Plovenstrand weights"


def write_weights(mesh_object, weights):
    """The weights into the vertex group "Plovenstrand weights" (made when
    missing), every vertex with its weight, 0 included."""
    group = mesh_object.vertex_groups.get(WEIGHTS_GROUP) or mesh_object.vertex_groups.new(name=WEIGHTS_GROUP)
    clipped = np.clip(weights, 0.0, 1.0)
    # One call per distinct weight: many vertices share theirs (full weight,
    # 0 outside the volume).
    values, inverse = np.unique(clipped, return_inverse=True)
    order = np.argsort(inverse, kind="stable")
    ends = np.cumsum(np.bincount(inverse, minlength=len(values)))
    start = 0
    for value, end in zip(values.tolist(), ends.tolist()):
        group.add(order[start:end].tolist(), value, "REPLACE")
        start = end


def _why(models, names):
    reasons = sorted({models[name]["not_taken"] for name in names if name in models and models[name]["not_taken"]})
    return "; ".join(reasons) or "outside the volume"


def _zero_weight_why(setup):
    if setup.values.get("dampingSplUser"):
        return "the User curve falloff has no curve in Blender and gives weight 0: choose another falloff"
    if setup.values.get("Power") == 0:
        return "Power is 0"
    return "the falloff gives 0 where they lie: make the Diameter larger or raise Start Damping"


def in_user_words(text):
    """A message of the effect or the module without the host's function
    names and status numbers (printed whole on the console when changed)."""
    if "SAA_" in text:
        print("plovenstrand:", text)
        return ("the effect could not complete a step of its evaluation (the console has the details); "
                "its results may be incomplete")
    plain = re.sub(r"\s*\((?:status|error) \d+\)", "", text)
    if plain != text:
        print("plovenstrand:", text)
    return plain


def user_messages(messages):
    """The effect's status-bar messages as Blender reports, each at its
    level, repeats counted once; a message about the host's own functions
    is said in a Blender user's words (and printed whole on the console)."""
    levels = {"info": "INFO", "warning": "WARNING", "error": "ERROR"}
    counted = {}
    for level, text in messages:
        text = in_user_words(text)
        key = (levels.get(level, "INFO"), text)
        counted[key] = counted.get(key, 0) + 1
    return [(level, "plovenstrand: " + text + (" (%d times)" % count if count > 1 else ""))
            for (level, text), count in counted.items()]


def scene_document(setup, first, sampled):
    """The scene file of the setup: the meshes and the curve at the first
    frame, each vertex that moves keyed at every frame, the values and the
    Clamp curve. ``sampled`` is the list of poses, first frame first."""
    start = sampled[0]
    curve_model = first.shape.model(setup.curve.name, start.curve_points)
    if first.shape.kind == "nurbs":
        curve_model["vertices"] = np.c_[start.curve_points, first.weights].tolist()
    models = []
    for mesh, polygons, sets, mesh_pose in zip(setup.meshes, first.polygons, first.mesh_sets, start.meshes):
        model = {"name": mesh.name, "type": "mesh", "vertices": mesh_pose.points.tolist(),
                 "polygons": polygons.lists()}
        model.update(masks.scene_keys(sets))
        models.append(model)
    for obj, placement in zip(setup.moved_objects, first.placements):
        models.append({"name": obj.name, "type": "null",
                       **{key: value for key, value in placement.items() if value is not None}})
    models.append(curve_model)
    animation = []
    tracks = [(setup.curve.name, [pose.curve_points for pose in sampled])]
    tracks += [(mesh.name, [pose.meshes[index].points for pose in sampled]) for index, mesh in enumerate(setup.meshes)]
    for model, positions in tracks:
        stack_ = np.stack(positions)
        moving = np.flatnonzero((stack_ != stack_[0]).any(axis=(0, 2)))
        for vertex in moving:
            animation.append({"model": model, "vertex": int(vertex), "channel": "position",
                              "keys": [[pose.frame, row.tolist()] for pose, row in zip(sampled, stack_[:, vertex])]})
    document = {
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
    if setup.selection:
        document["selection"] = setup.selection
    return document


def export_steps(context, setup, path):
    """Writes the setup as a scene file that `plovenstrand run` evaluates
    to the bake's positions, one sampled frame per step (yields (frames
    done, frames in all)); the clamp frame and the range are sampled, and
    the keys between them interpolated, which changes no result. Closed
    before its end, it writes nothing."""
    frames = setup.frames()
    sampled_frames = sampling_frames(setup, frames)
    total = len(sampled_frames) + len(frames)
    curve_sampling = yield from sampling_steps(context, setup, sampled_frames, total)
    sampled = poses(context, setup, frames, chosen=curve_sampling)
    try:
        first = next(sampled)
        collected = []
        for pose in sampled:
            collected.append(pose)
            yield len(sampled_frames) + len(collected), total
    finally:
        sampled.close()
    document = scene_document(setup, first, collected)
    caches.write_whole(path, json.dumps(document, separators=(",", ":")).encode("utf-8"))


def export_scene(context, setup, path):
    """The whole export at once (a script's call)."""
    for _ in export_steps(context, setup, path):
        pass
