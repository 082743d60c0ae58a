"""Live: the effect shown while the user scrubs, on a copy of each mesh.

Each copy is a separate object with its own mesh data, placed where its mesh
is; a frame-change handler feeds the module this frame's curve and meshes and
writes the effect's positions into the copies. The user's meshes are never
written: they are drawn as wireframes meanwhile, their bake's Mesh Cache and
the modifiers below it are off in the viewport (so that they are read as the
modifiers above the cache make them), and all is as before once Live is off.

Live ends by itself, cleanly, when one of its meshes or its curve is
deleted, and says so in the panel.

The module holds one scene at a time, so one Live runs at a time; a bake
takes the module's scene, and the next frame change builds the live one
again.
"""

import json

import bpy
from bpy.app.handlers import persistent

from . import engine, geometry, stack

COPY_SUFFIX = " (plovenstrand live)"
# Custom properties: on a copy, its mesh's name; on a mesh, how it was drawn
# before and which of its modifiers Live turned off.
COPY_MARK = "plovenstrand_live_copy"
DISPLAY_MARK = "plovenstrand_display_type"
MODIFIERS_MARK = "plovenstrand_live_modifiers_off"


class LiveState:
    def __init__(self, setup, plovenstrand):
        self.setup = setup
        self.names = [mesh.name for mesh in setup.meshes]
        # Each object Live needs, with how the panel names it once deleted.
        self.needed = [(setup.curve, 'the reference curve "%s"' % setup.curve.name)]
        self.needed += [(mesh, '"%s"' % mesh.name) for mesh in setup.meshes]
        self.plovenstrand = plovenstrand
        self.scene = None
        self.clamped = False
        self.first = None
        self.rest = None       # the pose at the clamp frame
        self.previous = None   # the pose last given to the scene
        self.copies = []
        self.error = ""


_state = None
# Why the last Live ended by itself, and on which meshes: the panel says so.
_ended = ("", [])


def is_on():
    return _state is not None


def is_live(obj):
    return _state is not None and obj.name in _state.names


def ended():
    """Why the last Live ended by itself ("" when it did not)."""
    return _ended[0]


def message_for(obj):
    """What the panel shows under the buttons for this mesh: Live's error,
    or why Live ended."""
    if _state is not None and obj.name in _state.names:
        return _state.error
    text, names = _ended
    return text if obj.name in names else ""


def start(context, setup, plovenstrand):
    """Makes the copies, reads the rest pose at the clamp frame and shows the
    current frame."""
    global _state, _ended
    stop()
    _ended = ("", [])
    state = LiveState(setup, plovenstrand)
    # The curve's sampling covers its poses over the scene's frames.
    scene = context.scene
    sampled = engine.poses(context, setup, [setup.clamp_frame],
                           sample=range(scene.frame_start, scene.frame_end + 1))
    state.first = next(sampled)
    state.rest = next(sampled)
    sampled.close()
    setup.meshes[0].plovenstrand.sampling_note = state.first.sampling.message()
    _state = state
    for mesh in setup.meshes:
        # Read without the bake and what comes after it while Live is on.
        switched = [m.name for m in list(mesh.modifiers)[stack.cache_position(mesh):] if m.show_viewport]
        for name in switched:
            mesh.modifiers[name].show_viewport = False
        mesh[MODIFIERS_MARK] = json.dumps(switched)
        mesh[DISPLAY_MARK] = mesh.display_type
        evaluated = mesh.evaluated_get(context.evaluated_depsgraph_get())
        copy = bpy.data.objects.new(mesh.name + COPY_SUFFIX, bpy.data.meshes.new_from_object(evaluated))
        copy.hide_select = True
        # Marks that let a file saved while Live was on be cleaned when opened.
        copy[COPY_MARK] = mesh.name
        for collection in mesh.users_collection:
            collection.objects.link(copy)
        mesh.display_type = "WIRE"
        state.copies.append(copy)
    for handlers, handler in _handlers():
        if handler not in handlers:
            handlers.append(handler)
    update(context.scene, context.evaluated_depsgraph_get())


def _handlers():
    return ((bpy.app.handlers.frame_change_post, _on_frame), (bpy.app.handlers.depsgraph_update_post, _on_change))


def _restore(mesh):
    """The mesh drawn and evaluated as before Live."""
    if DISPLAY_MARK in mesh:
        mesh.display_type = mesh[DISPLAY_MARK]
        del mesh[DISPLAY_MARK]
    if MODIFIERS_MARK in mesh:
        for name in json.loads(mesh[MODIFIERS_MARK]):
            modifier = mesh.modifiers.get(name)
            if modifier is not None:
                modifier.show_viewport = True
        del mesh[MODIFIERS_MARK]


def _remove_copy(copy):
    try:
        data = copy.data
        bpy.data.objects.remove(copy)
        if data is not None and data.users == 0:
            bpy.data.meshes.remove(data)
    except ReferenceError:
        pass  # removed already


def stop():
    """Removes the copies and the handlers; the meshes are drawn as before."""
    global _state
    for handlers, handler in _handlers():
        if handler in handlers:
            handlers.remove(handler)
    state, _state = _state, None
    if state is None:
        return
    for name in state.names:
        mesh = bpy.data.objects.get(name)
        if mesh is not None:
            _restore(mesh)
    for copy in state.copies:
        _remove_copy(copy)


def baked(mesh_object):
    """After a bake of a live mesh: its Mesh Cache stays off while Live
    reads the mesh, and shows when Live stops."""
    if _state is None or mesh_object.name not in _state.names:
        return
    modifier = stack.own_cache(mesh_object)
    if modifier is not None and modifier.show_viewport:
        modifier.show_viewport = False
        switched = json.loads(mesh_object.get(MODIFIERS_MARK, "[]"))
        mesh_object[MODIFIERS_MARK] = json.dumps(switched + [modifier.name])


def _gone(state):
    """What Live's objects lost: the name of a deleted mesh or curve, or
    None while all are there."""
    for obj, label in state.needed:
        try:
            if bpy.data.objects.get(obj.name) != obj:
                return label
        except ReferenceError:
            return label
    return None


def _end_if_gone():
    """Ends Live when its mesh or curve was deleted; True when it did."""
    global _ended
    state = _state
    lost = _gone(state)
    if lost is None:
        return False
    names = state.names
    stop()
    _ended = ("Live ended: %s was deleted" % lost, names)
    return True


def update(scene, depsgraph):
    """Shows the effect at the scene's frame on the copies."""
    state = _state
    setup = state.setup
    frame = scene.frame_current
    _, _, pose = engine.read_pose(setup, depsgraph, frame, state.previous)
    for name, mesh_pose, rest in zip(state.names, pose.meshes, state.rest.meshes):
        if len(mesh_pose.points) != len(rest.points):
            raise geometry.GeometryError(
                '"%s" now has %d vertices, %d when Live started: press Live twice to start again'
                % (name, len(mesh_pose.points), len(rest.points)))
    try:
        if state.scene is None:
            state.scene = _live_scene(state)
            state.clamped = False
        _evaluate(state, pose, frame)
    except RuntimeError:
        # A bake or another scene took the module's host: build ours again.
        state.scene = _live_scene(state)
        state.clamped = False
        state.previous = None
        _evaluate(state, pose, frame)
    for mesh, copy, mesh_pose in zip(setup.meshes, state.copies, pose.meshes):
        local = state.scene.vertices(mesh.name, to=geometry.from_host_matrix(mesh_pose.matrix_world))
        copy.matrix_world = mesh.matrix_world
        copy.data.vertices.foreach_set("co", local.ravel())
        copy.data.update()


def _live_scene(state):
    # Unclamped before the clamp frame, clamped from it on, whatever the
    # bake's range.
    clamp = state.setup.clamp_frame
    return engine.effect_scene(state.plovenstrand, state.setup, state.first, state.rest,
                               clamp=[(clamp - 1, 0), (clamp, 1)])


def _evaluate(state, pose, frame):
    setup, live = state.setup, state.scene
    if frame >= setup.clamp_frame and not state.clamped:
        # Clamped on the rest pose, whichever frame the user jumped from.
        engine.update_scene(live, setup, state.rest)
        live.set_frame(setup.clamp_frame)
        state.previous = state.rest
    state.clamped = frame >= setup.clamp_frame
    engine.update_scene(live, setup, pose, state.previous)
    state.previous = pose
    live.set_frame(frame)


@persistent
def _on_frame(scene, depsgraph=None):
    if _state is None or engine.setting_frames or _end_if_gone():
        return
    try:
        update(scene, depsgraph or bpy.context.evaluated_depsgraph_get())
        _state.error = ""
    except Exception as error:  # shown in the panel; a handler must not raise
        _state.error = str(error)


@persistent
def _on_change(scene, depsgraph=None):
    if _state is not None and not engine.setting_frames:
        _end_if_gone()


@persistent
def _before_load(_path=None):
    stop()


@persistent
def _after_load(_path=None):
    """A file saved while Live was on: its copies go, its meshes are drawn
    and evaluated as before."""
    for obj in list(bpy.data.objects):
        if COPY_MARK in obj:
            _remove_copy(obj)
        else:
            _restore(obj)


def register():
    bpy.app.handlers.load_pre.append(_before_load)
    bpy.app.handlers.load_post.append(_after_load)


def unregister():
    stop()
    for handlers, handler in ((bpy.app.handlers.load_pre, _before_load), (bpy.app.handlers.load_post, _after_load)):
        if handler in handlers:
            handlers.remove(handler)
