"""Whole objects: the objects the effect moves, handed to it as nulls placed
where they stand, and their motion baked as keyframes on their transforms.

The keys go into an action of the add-on's own ("OBJECT Plovenstrand"),
assigned to the object; an action the object had before is kept (with a
fake user, so that saving the file keeps it) and named on the object, so
the user can assign it again or remove the bake's.
"""

import math

import bpy
import numpy as np
from mathutils import Matrix

from .geometry import FROM_HOST, TO_HOST

# Objects the effect moves with the whole-scene scope: anything placed in
# the scene but cameras, lights, speakers and light probes (and armatures,
# whose bones are the rig of what they deform).
MOVABLE_TYPES = {"MESH", "EMPTY", "CURVE", "SURFACE", "FONT", "META", "LATTICE", "GPENCIL", "VOLUME",
                 "POINTCLOUD", "CURVES"}
ACTION_SUFFIX = " Plovenstrand"
PREVIOUS_ACTION = "plovenstrand_previous_action"


def _rig_of(curve_object):
    """The curve and what moves it: its parents, its children (hooks) and
    the objects its modifiers follow. Moving them would move the curve."""
    rig = {curve_object}
    parent = curve_object.parent
    while parent is not None:
        rig.add(parent)
        parent = parent.parent
    rig.update(curve_object.children_recursive)
    for modifier in curve_object.modifiers:
        target = getattr(modifier, "object", None)
        if target is not None:
            rig.add(target)
    return rig


def candidates(context, curve_object, selected_only, visible_only):
    """The objects the effect may move: the selected ones, or every object
    of the view layer of a movable type (only the visible ones when asked);
    never the reference curve nor what moves it, nor Live's copies."""
    if selected_only:
        chosen = [obj for obj in context.view_layer.objects if obj.select_get()]
    else:
        chosen = [obj for obj in context.view_layer.objects if obj.type in MOVABLE_TYPES
                  and (obj.visible_get() or not visible_only)]
    rig = _rig_of(curve_object) if curve_object is not None else set()
    return [obj for obj in chosen if obj not in rig and "plovenstrand_live_copy" not in obj]


def placement(obj):
    """The object's world transform in the host's axes, as a null's
    translation, rotation (degrees, X then Y then Z) and scaling."""
    host = Matrix((TO_HOST @ np.array(obj.matrix_world) @ FROM_HOST).tolist())
    location, rotation, scale = host.decompose()
    euler = rotation.to_euler("XYZ")
    return {"translation": tuple(location), "rotation": tuple(math.degrees(a) for a in euler),
            "scaling": tuple(scale)}


def world_matrix(live, obj):
    """The object's world matrix (Blender axes) as the effect placed it."""
    return Matrix((FROM_HOST @ live.matrix(obj.name) @ TO_HOST).tolist())


class Keys:
    """The moved objects' transforms, frame by frame, written as keyframes
    once the bake is complete."""

    def __init__(self, moved):
        self.moved = list(moved)
        self.frames = []
        self.bases = {obj.name: [] for obj in self.moved}

    def add(self, frame, live):
        """The objects' transforms at this frame (the scene is set to it)."""
        if not self.moved:
            return
        self.frames.append(frame)
        worlds = {obj.name: world_matrix(live, obj) for obj in self.moved}
        for obj in self.moved:
            self.bases[obj.name].append(_basis(obj, worlds))

    def gathered(self, names):
        """Only the objects the effect gathered are keyed."""
        self.moved = [obj for obj in self.moved if obj.name in names]

    def write(self):
        for obj in self.moved:
            _key(obj, self.frames, self.bases[obj.name])



def _own_action(obj):
    """The add-on's action on the object, made (and assigned) when missing;
    the object's previous action is kept."""
    data = obj.animation_data or obj.animation_data_create()
    name = obj.name + ACTION_SUFFIX
    action = bpy.data.actions.get(name)
    if data.action is not None and data.action != action:
        data.action.use_fake_user = True
        obj[PREVIOUS_ACTION] = data.action.name
    if action is None:
        action = bpy.data.actions.new(name)
    data.action = action
    return action


def _channels(obj):
    if obj.rotation_mode == "QUATERNION":
        return ("location", 3), ("rotation_quaternion", 4), ("scale", 3)
    if obj.rotation_mode == "AXIS_ANGLE":
        return ("location", 3), ("rotation_axis_angle", 4), ("scale", 3)
    return ("location", 3), ("rotation_euler", 3), ("scale", 3)


def _basis(obj, worlds):
    """The object's own transform that puts it where the effect placed it:
    its parent's world matrix at this frame (as the effect placed it, when
    it moved the parent too) and the parent inverse taken out."""
    world = worlds[obj.name]
    if obj.parent is None:
        return world
    parent = worlds.get(obj.parent.name, obj.parent.matrix_world)
    return (parent @ obj.matrix_parent_inverse).inverted_safe() @ world


def _key(obj, frames, bases):
    action = _own_action(obj)
    for curve in list(action.fcurves):
        action.fcurves.remove(curve)
    values = {}
    euler = obj.rotation_euler.copy() if obj.rotation_mode not in ("QUATERNION", "AXIS_ANGLE") else None
    for basis in bases:
        location, rotation, scale = basis.decompose()
        if obj.rotation_mode == "QUATERNION":
            turn = tuple(rotation)
        elif obj.rotation_mode == "AXIS_ANGLE":
            axis, angle = rotation.to_axis_angle()
            turn = (angle, *axis)
        else:
            euler = rotation.to_euler(obj.rotation_mode, euler)  # continuous from the frame before
            turn = tuple(euler)
        for path, value in (("location", location), (_channels(obj)[1][0], turn), ("scale", scale)):
            values.setdefault(path, []).append(tuple(value))
    for path, size in _channels(obj):
        samples = np.array(values[path], float)
        for index in range(size):
            curve = action.fcurves.new(path, index=index, action_group="Object Transforms")
            curve.keyframe_points.add(len(frames))
            curve.keyframe_points.foreach_set("co", np.c_[frames, samples[:, index]].ravel())
            curve.update()
