"""The bake's Mesh Cache in the mesh's modifier stack.

The cache overwrites the positions the modifiers above it made, so the bake
reads the mesh as those modifiers make it (an Armature, shape keys, other
deforms) and the modifiers below it (Subdivision Surface, Solidify, Bevel,
...) run after it on the baked positions, in the viewport and the render
alike. A new cache goes just above the first modifier that changes the
mesh's topology; one the user moved stays where it is.

The add-on knows its own cache by the name it recorded on the object
(``object.plovenstrand.cache_modifier``), and never changes or removes a
modifier it did not add.
"""

import contextlib

import bpy

CACHE_NAME = "Plovenstrand"

# Modifier types that leave a mesh's vertices as they are in number and
# order: a cache below them still matches the mesh.
KEEPS_TOPOLOGY = {
    "ARMATURE", "CAST", "CURVE", "DISPLACE", "HOOK", "LAPLACIANDEFORM", "LATTICE", "MESH_DEFORM",
    "SHRINKWRAP", "SIMPLE_DEFORM", "SMOOTH", "CORRECTIVE_SMOOTH", "LAPLACIANSMOOTH", "SURFACE_DEFORM",
    "WARP", "WAVE", "MESH_CACHE", "UV_PROJECT", "UV_WARP", "VERTEX_WEIGHT_EDIT", "VERTEX_WEIGHT_MIX",
    "VERTEX_WEIGHT_PROXIMITY", "NORMAL_EDIT", "WEIGHTED_NORMAL", "DATA_TRANSFER",
}


class StackError(Exception):
    """A stack the cache cannot play in, with what to change."""


def own_cache(mesh_object):
    """The Mesh Cache modifier the add-on made on this object, or None."""
    name = mesh_object.plovenstrand.cache_modifier
    modifier = mesh_object.modifiers.get(name) if name else None
    if modifier is not None and modifier.type == "MESH_CACHE":
        return modifier
    return None


def _index(mesh_object, modifier):
    return list(mesh_object.modifiers).index(modifier)


def first_topology_change(mesh_object):
    """The index of the first modifier that changes the mesh's vertices (in
    the viewport or the render), or the stack's length when none does."""
    for index, modifier in enumerate(mesh_object.modifiers):
        if (modifier.show_viewport or modifier.show_render) and modifier.type not in KEEPS_TOPOLOGY:
            return index
    return len(mesh_object.modifiers)


def cache_position(mesh_object):
    """Where the cache is (its index) or would go: just above the first
    modifier that changes the topology."""
    modifier = own_cache(mesh_object)
    if modifier is not None:
        position = _index(mesh_object, modifier)
        above = first_topology_change(mesh_object)
        if above < position:
            changer = mesh_object.modifiers[above]
            raise StackError(
                'the Mesh Cache "%s" of "%s" is below "%s", which changes the mesh\'s vertices: the cache would '
                'not match the mesh it plays on (in the render above all); move the cache above it'
                % (modifier.name, mesh_object.name, changer.name))
        return position
    return first_topology_change(mesh_object)


@contextlib.contextmanager
def above_cache(mesh_objects):
    """The meshes evaluated as the modifiers above their caches make them:
    the cache and every modifier below it are off in the viewport meanwhile,
    then as they were."""
    switched = []
    try:
        for mesh_object in mesh_objects:
            position = cache_position(mesh_object)
            for modifier in list(mesh_object.modifiers)[position:]:
                if modifier.show_viewport:
                    modifier.show_viewport = False
                    switched.append(modifier)
        yield
    finally:
        for modifier in switched:
            try:
                modifier.show_viewport = True
            except ReferenceError:
                pass  # its object was deleted meanwhile


def play_cache(mesh_object, path, frame_start):
    """The add-on's Mesh Cache modifier pointed at the cache: the one made
    before, where the user keeps it, or a new one above the first modifier
    that changes the topology."""
    modifier = own_cache(mesh_object)
    if modifier is None:
        position = first_topology_change(mesh_object)
        modifier = mesh_object.modifiers.new(CACHE_NAME, "MESH_CACHE")
        mesh_object.plovenstrand.cache_modifier = modifier.name
        if position < _index(mesh_object, modifier):
            with bpy.context.temp_override(object=mesh_object):
                bpy.ops.object.modifier_move_to_index(modifier=modifier.name, index=position)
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
