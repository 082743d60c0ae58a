"""Renders docs/blender-bake.png: the bundled tentacle baked by the add-on,
shown at frame 16 beside its rest pose, rendered headless.

    blender --background --factory-startup --python integrations/blender/docs_picture.py [-- BUILD]

from the repository's top folder, after a release build (BUILD defaults to
build/release). Workbench needs an OpenGL context; without one (a machine
with no display) the picture is rendered by Cycles on the CPU.
"""

import os
import sys

import bpy
from mathutils import Vector

sys.path.insert(0, os.path.join(os.getcwd(), "bench", "blender"))
import tentacle_bake  # noqa: E402 (the bench builds the tentacle)

OUT = os.path.join(os.getcwd(), "docs", "blender-bake.png")


def look_at(obj, target):
    obj.rotation_euler = (Vector(target) - obj.location).to_track_quat("-Z", "Y").to_euler()


def main():
    tentacle_bake.enable_addon()
    obj = tentacle_bake.tentacle()
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    # The rest pose beside it, the reference curve drawn as a thin tube.
    rest = bpy.data.objects.new("rest", obj.data)
    bpy.context.scene.collection.objects.link(rest)
    rest.location.x = -14
    obj.plovenstrand.curve.data.bevel_depth = 0.15
    obj.color = (0.95, 0.55, 0.25, 1)
    rest.color = (0.6, 0.6, 0.6, 1)
    obj.plovenstrand.curve.color = (0.15, 0.3, 0.8, 1)

    scene = bpy.context.scene
    scene.display.shading.color_type = "OBJECT"
    scene.world = bpy.data.worlds.new("world")
    scene.world.color = (0.22, 0.22, 0.24)
    scene.frame_set(16)
    camera = bpy.data.objects.new("camera", bpy.data.cameras.new("camera"))
    scene.collection.objects.link(camera)
    camera.location = (-3, -62, 16)
    look_at(camera, (-3, 0, 7))
    scene.camera = camera
    sun = bpy.data.objects.new("sun", bpy.data.lights.new("sun", "SUN"))
    sun.rotation_euler = (0.6, 0.2, 0.8)
    scene.collection.objects.link(sun)
    scene.render.resolution_x, scene.render.resolution_y = 600, 360
    scene.render.filepath = OUT
    try:
        scene.render.engine = "BLENDER_WORKBENCH"
        bpy.ops.render.render(write_still=True)
    except RuntimeError as error:
        print("Workbench failed (%s); rendering with Cycles on the CPU" % error)
        scene.render.engine = "CYCLES"
        scene.cycles.device = "CPU"
        scene.cycles.samples = 16
        bpy.ops.render.render(write_still=True)


main()
