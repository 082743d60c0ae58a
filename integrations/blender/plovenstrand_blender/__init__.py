"""plovenstrand_blender: the plovenstrand curve-volume effect in Blender.

A panel on mesh objects (3D view sidebar, tab Plovenstrand) with the
reference curve, the effect's values and the clamp frame; Bake writes a PC2
point cache that a Mesh Cache modifier plays, Live shows the effect while
the frame changes, Export writes a scene file for `plovenstrand run`.
See docs/blender.md.
"""

bl_info = {
    "name": "Plovenstrand",
    "author": "The plovenstrand developers",
    "version": (1, 0, 0),
    "blender": (3, 4, 0),
    "location": "3D View > Sidebar > Plovenstrand",
    "description": "Bend a mesh with a curve's volume: bake, live preview and scene export",
    "category": "Animation",
}

from . import overlay, ui  # noqa: E402 (bl_info comes first, as Blender reads it)


def register():
    ui.register()
    overlay.register()


def unregister():
    overlay.unregister()
    ui.unregister()
