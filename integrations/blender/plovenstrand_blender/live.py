"""Live: the effect shown while the user scrubs, on a copy of the mesh.

The copy is a separate object with its own mesh data, placed where the mesh
is; a frame-change handler feeds the module this frame's curve and mesh and
writes the effect's positions into the copy. The user's mesh is never
written: it is drawn as a wireframe meanwhile and looks as before once Live
is off.

The module holds one scene at a time, so one mesh is live at a time; a bake
takes the module's scene, and the next frame change builds the live one
again.
"""

import bpy
import numpy as np
from bpy.app.handlers import persistent

from . import engine, geometry

COPY_SUFFIX = " (plovenstrand live)"
# Custom properties: on the copy, its mesh's name; on the mesh, how it was
# drawn before.
COPY_MARK = "plovenstrand_live_copy"
DISPLAY_MARK = "plovenstrand_display_type"


class LiveState:
    def __init__(self, setup, plovenstrand):
        self.setup = setup
        self.plovenstrand = plovenstrand
        self.scene = None
        self.clamped = False
        self.rest = None       # the pose at the clamp frame
        self.shape = None
        self.polygons = None
        self.weights = None
        self.copy = None
        # The mesh as last read (its own points and matrix) and the host
        # points last given to the module: a mesh that stands still is
        # neither turned to host space nor given again.
        self.mesh_local = None
        self.mesh_host = None
        self.mesh_given = None
        self.display_type = setup.mesh.display_type
        cache = setup.mesh.modifiers.get(engine.MODIFIER_NAME)
        self.cache_shown = cache.show_viewport if cache else None
        self.error = ""


_state = None


def active_mesh_name():
    return _state.setup.mesh.name if _state else ""


def start(context, setup, plovenstrand):
    """Makes the copy, reads the rest pose at the clamp frame and shows the
    current frame."""
    global _state
    stop()
    state = LiveState(setup, plovenstrand)
    sampled = engine.poses(context, setup, [setup.clamp_frame])
    state.shape, state.polygons, state.weights = next(sampled)
    state.rest = next(sampled)
    sampled.close()
    # The mesh is read without its bake while Live is on.
    if state.cache_shown is not None:
        setup.mesh.modifiers[engine.MODIFIER_NAME].show_viewport = False
    evaluated = setup.mesh.evaluated_get(context.evaluated_depsgraph_get())
    mesh_copy = bpy.data.meshes.new_from_object(evaluated)
    state.copy = bpy.data.objects.new(setup.mesh.name + COPY_SUFFIX, mesh_copy)
    state.copy.hide_select = True
    # Marks that let a file saved while Live was on be cleaned when opened.
    state.copy[COPY_MARK] = setup.mesh.name
    setup.mesh[DISPLAY_MARK] = state.display_type
    for collection in setup.mesh.users_collection:
        collection.objects.link(state.copy)
    setup.mesh.display_type = "WIRE"
    _state = state
    if _on_frame not in bpy.app.handlers.frame_change_post:
        bpy.app.handlers.frame_change_post.append(_on_frame)
    update(context.scene, context.evaluated_depsgraph_get())


def stop():
    """Removes the copy and the handler; the mesh is drawn as before."""
    global _state
    if _on_frame in bpy.app.handlers.frame_change_post:
        bpy.app.handlers.frame_change_post.remove(_on_frame)
    state, _state = _state, None
    if state is None:
        return
    try:
        state.setup.mesh.display_type = state.display_type
        state.setup.mesh.pop(DISPLAY_MARK, None)
        cache = state.setup.mesh.modifiers.get(engine.MODIFIER_NAME)
        if cache is not None and state.cache_shown is not None:
            cache.show_viewport = state.cache_shown
    except ReferenceError:
        pass  # the mesh was deleted meanwhile
    try:
        data = state.copy.data
        bpy.data.objects.remove(state.copy)
        bpy.data.meshes.remove(data)
    except ReferenceError:
        pass


def baked(mesh_object):
    """After a bake of the live mesh: its new Mesh Cache stays off while
    Live reads the mesh, and shows when Live stops."""
    if _state is None or _state.setup.mesh != mesh_object:
        return
    _state.cache_shown = True
    mesh_object.modifiers[engine.MODIFIER_NAME].show_viewport = False


def _pose_now(depsgraph):
    state = _state
    setup = state.setup
    _, curve_points, _ = geometry.curve_points(setup.curve, depsgraph)
    local, matrix_world, _ = geometry.mesh_local(setup.mesh, depsgraph)
    previous = state.mesh_local
    if (previous is None or not np.array_equal(matrix_world, previous[1])
            or not np.array_equal(local, previous[0])):
        state.mesh_local = local, matrix_world
        state.mesh_host = geometry.to_host(matrix_world, local)
    return engine.Pose(depsgraph.scene.frame_current, curve_points, state.mesh_host, matrix_world)


def update(scene, depsgraph):
    """Shows the effect at the scene's frame on the copy."""
    state = _state
    setup = state.setup
    frame = scene.frame_current
    pose = _pose_now(depsgraph)
    try:
        if state.scene is None:
            state.scene = _live_scene(state)
            state.clamped = False
        _evaluate(state, pose, frame)
    except RuntimeError:
        # A bake or another scene took the module's host: build ours again.
        state.scene = _live_scene(state)
        state.clamped = False
        _evaluate(state, pose, frame)
    local = state.scene.vertices(setup.mesh.name, to=geometry.from_host_matrix(pose.matrix_world))
    state.copy.matrix_world = setup.mesh.matrix_world
    state.copy.data.vertices.foreach_set("co", local.ravel())
    state.copy.data.update()


def _live_scene(state):
    # Unclamped before the clamp frame, clamped from it on, whatever the
    # bake's range.
    clamp = state.setup.clamp_frame
    state.mesh_given = state.rest.mesh_points
    return engine.effect_scene(state.plovenstrand, state.setup, state.shape, state.polygons,
                               state.weights, state.rest, clamp=[(clamp - 1, 0), (clamp, 1)])


def _evaluate(state, pose, frame):
    setup, live = state.setup, state.scene
    if frame >= setup.clamp_frame and not state.clamped:
        # Clamped on the rest pose, whichever frame the user jumped from.
        live.set_points(setup.curve.name, state.rest.curve_points)
        _give_mesh(state, state.rest.mesh_points)
        live.set_frame(setup.clamp_frame)
    state.clamped = frame >= setup.clamp_frame
    live.set_points(setup.curve.name, pose.curve_points)
    _give_mesh(state, pose.mesh_points)
    live.set_frame(frame)


def _give_mesh(state, points):
    if points is not state.mesh_given and not np.array_equal(points, state.mesh_given):
        state.scene.set_points(state.setup.mesh.name, points)
    state.mesh_given = points


@persistent
def _on_frame(scene, depsgraph=None):
    if _state is None or engine.sampling:
        return
    try:
        update(scene, depsgraph or bpy.context.evaluated_depsgraph_get())
        _state.error = ""
    except Exception as error:  # shown in the panel; a handler must not raise
        _state.error = str(error)


@persistent
def _before_load(_path=None):
    stop()


@persistent
def _after_load(_path=None):
    """A file saved while Live was on: its copies go, its meshes are drawn
    as before."""
    for obj in list(bpy.data.objects):
        if COPY_MARK in obj:
            data = obj.data
            bpy.data.objects.remove(obj)
            if data is not None and data.users == 0:
                bpy.data.meshes.remove(data)
        elif DISPLAY_MARK in obj:
            obj.display_type = obj[DISPLAY_MARK]
            del obj[DISPLAY_MARK]


def register():
    bpy.app.handlers.load_pre.append(_before_load)
    bpy.app.handlers.load_post.append(_after_load)


def unregister():
    stop()
    for handlers, handler in ((bpy.app.handlers.load_pre, _before_load), (bpy.app.handlers.load_post, _after_load)):
        if handler in handlers:
            handlers.remove(handler)
