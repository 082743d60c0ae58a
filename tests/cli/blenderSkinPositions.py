# Run by Blender: imports a glTF file with Blender's own importer, plays its
# animation and writes the world positions of one mesh at each frame, in
# glTF's axes (Y up), as JSON: [[x, y, z, x, y, z, ...], ...], one list per
# frame.
#
#   blender --background --factory-startup --python-exit-code 1 --python blenderSkinPositions.py -- \
#       FILE.glb OBJECT FPS FRAMES OUT.json
import json
import sys

import bpy
import numpy

# Debian 12's Blender 3.4 glTF importer still uses numpy.bool, which its
# numpy (1.24) no longer has.
if not hasattr(numpy, "bool"):
    numpy.bool = bool

args = sys.argv[sys.argv.index("--") + 1:]
path, name, fps, count, out = args[0], args[1], int(args[2]), int(args[3]), args[4]

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.render.fps = fps
bpy.ops.import_scene.gltf(filepath=path)

mesh = next(o for o in bpy.data.objects if o.type == "MESH" and o.name.startswith(name))
# The first key of the imported actions is the file's time 0.
first = min((k.co.x for a in bpy.data.actions for c in a.fcurves for k in c.keyframe_points), default=scene.frame_start)

frames = []
for i in range(count):
    scene.frame_set(int(round(first)) + i)
    depsgraph = bpy.context.evaluated_depsgraph_get()
    evaluated = mesh.evaluated_get(depsgraph)
    data = evaluated.to_mesh()
    positions = []
    for v in data.vertices:
        w = evaluated.matrix_world @ v.co
        # Blender's Z up back to glTF's Y up.
        positions += [w.x, w.z, -w.y]
    evaluated.to_mesh_clear()
    frames.append(positions)

with open(out, "w") as f:
    json.dump(frames, f)
