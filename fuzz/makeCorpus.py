#!/usr/bin/env python3
"""Makes the fuzz targets' seed corpora (fuzz/corpus/TARGET/) and the saved
scenes the record targets start from (fuzz/scenes/*_saved.json), from real
runs of the built program:

    fuzz/makeCorpus.py [PROGRAM]     (default build/release/bin/plovenstrand)

Record seeds are the records of saved scenes, each in the machine's byte
order and, where every field of the record is known, rewritten in the other
byte order with its flag set (the header of each input: docs/fuzzing.md)."""
import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, "fuzz")
PROGRAM = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/bin/plovenstrand")


# fuzz_run's options byte (docs/fuzzing.md): scenes run with --weights, a CSV
# --report and --skin, saved scenes with a JSON report instead.
RUN_SCENE = 0x0B
RUN_SAVED = 0x0F


def run_saved(scene, saved):
    env = dict(os.environ, SI_NO_ENVELOP_OPTIM="1", ASAN_OPTIONS="detect_leaks=0")
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([PROGRAM, "run", scene, "--out", out, "--save", saved, "--no-progress"],
                       check=True, env=env, stdout=subprocess.DEVNULL)


def icon_records(saved):
    scene = json.load(open(saved))
    icon = scene["effect"]["icon"]
    for model in scene["models"]:
        if model["name"] == icon:
            return {r["tag"]: base64.b64decode(r["base64"]) for r in model.get("userData", [])}
    return {}


def swap_words(data):
    """Reverses every 32-bit word (a record made only of 32-bit fields)."""
    out = bytearray(data)
    for at in range(0, len(data) - len(data) % 4, 4):
        out[at:at + 4] = data[at:at + 4][::-1]
    return bytes(out)


def swap_clamp_state(data):
    # 140 bytes: int32, two 16-bit fields, 32 floats, int32.
    if len(data) != 140:
        return None
    out = bytearray(data[0:4][::-1] + data[4:6][::-1] + data[6:8][::-1])
    for at in range(8, 140, 4):
        out += data[at:at + 4][::-1]
    return bytes(out)


def seed(target, data):
    folder = os.path.join(FUZZ, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def two(flags, first, second):
    return bytes([flags]) + struct.pack("<H", len(first)) + first + second


def record_seeds(saved):
    records = icon_records(saved)
    if "HVNVexholtData" in records:
        state = records["HVNVexholtData"]
        seed("fuzz_clamp_state", b"\0" + state)
        swapped = swap_clamp_state(state)
        if swapped:
            seed("fuzz_clamp_state", b"\1" + swapped)
    if "HVNRefModelData" in records:
        ref, frames = records["HVNRefModelData"], records["HVNSelFrames"]
        seed("fuzz_volume_records", two(0, ref, frames))
        seed("fuzz_volume_records", two(3, swap_words(ref), swap_words(frames)))
    if "00000001HVNSelElemVData" in records:
        # The vertex records mix 16-bit, 32-bit and 64-bit fields: native only.
        vdata, vertices = records["00000001HVNSelElemVData"], records["00000001HVNSelVertices"]
        if len(vdata) + len(vertices) < 16384:
            seed("fuzz_vertices_records", two(0, vdata, vertices))
    objects = sorted(tag for tag in records if tag.endswith("HVNSelElemOData"))
    if objects:
        odata = records[objects[0]]
        seed("fuzz_objects_records", b"\0" + odata)
        seed("fuzz_objects_records", b"\1" + swap_words(odata))


def main():
    scenes = os.path.join(FUZZ, "scenes")
    tests = os.path.join(ROOT, "tests/cli/scenes")
    examples = os.path.join(ROOT, "examples")
    # The saved scenes the record targets start from.
    for name in ("bend", "objects"):
        run_saved(os.path.join(scenes, name + ".json"), os.path.join(scenes, name + "_saved.json"))
    for target in ("fuzz_clamp_state", "fuzz_volume_records", "fuzz_vertices_records", "fuzz_objects_records",
                   "fuzz_settings_file", "fuzz_scene_file", "fuzz_obj_mesh", "fuzz_run"):
        shutil.rmtree(os.path.join(FUZZ, "corpus", target), ignore_errors=True)

    with tempfile.TemporaryDirectory() as work:
        saved_scenes = [os.path.join(scenes, n + "_saved.json") for n in ("bend", "objects")]
        for example in ("rope", "tentacle"):
            saved = os.path.join(work, example + "_saved.json")
            run_saved(os.path.join(examples, example + ".json"), saved)
            saved_scenes.append(saved)
        for saved in saved_scenes:
            record_seeds(saved)
        # Whole scenes: the test scenes, the small examples and small saved scenes.
        for name in sorted(os.listdir(tests)) + ["rope.json"]:
            path = os.path.join(tests if name != "rope.json" else examples, name)
            data = open(path, "rb").read()
            seed("fuzz_scene_file", data)
            seed("fuzz_run", bytes([RUN_SCENE]) + data)
        for saved in saved_scenes:
            data = open(saved, "rb").read()
            if len(data) < 65536:
                seed("fuzz_scene_file", data)
                seed("fuzz_run", bytes([RUN_SAVED]) + data)
    mesh_scene = (b'{"format": "plovenstrand-scene", "version": 1, "frames": [1, 3], "models": ['
                  b'{"name": "m", "type": "mesh", "obj": "mesh.obj"},'
                  b'{"name": "spine", "type": "spline", "splineType": "linear", "vertices": [[0,0,0],[1,0,0]]}],'
                  b'"effect": {"curve": "spine", "clamp": {"keys": [[1, 1]]}}}')
    seed("fuzz_scene_file", mesh_scene)
    seed("fuzz_run", bytes([RUN_SCENE]) + mesh_scene)

    # Settings files as the dialog writes them, in each block version read.
    for text in ("SelVolume 3\n2\n1\n0\n3\n0\n0000001D\n7.500000\n1\nDampingSpl 1\n0.500000\n0.250000\n6\n1\n0\n"
                 "Effect 2\n0\n0\n1\n",
                 "SelVolume 3\n1\n1\n0\n1\n0\n0000001C\n5.000000\n1\nDampingSpl 1\n1.000000\n0.000000\n2\n0\n0\n"
                 "Effect 2\n1\n1\n0\n",
                 "SelVolume 2\n1\n0\n1\n2\n1\n0000001C\n3.000000\nDampingSpl 1\n0.750000\n0.100000\n1\n0\n1\n"
                 "Effect 1\n0\n1\n",
                 "SelVolume 1\n1\n1\n0\n1\n0\n0000001C\nRadius 1\n2.500000\nDampingSpl 1\n1.000000\n0.000000\n5\n1\n1\n"
                 "Effect 2\n0\n0\n0\n"):
        seed("fuzz_settings_file", text.encode())

    # OBJ meshes: a quad, a cube with normals and texture coordinates in two
    # objects, and the first rings of the example tentacle.
    seed("fuzz_obj_mesh", b"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n")
    seed("fuzz_obj_mesh", b"o a\nv -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nvn 0 0 -1\nvt 0 0\n"
                          b"f 1/1/1 2/1/1 3/1/1\nf -4 -2 -1\no b\nv 0 0 1\nv 1 0 1\nv 0 1 1\nf 5 6 7\n")
    with open(os.path.join(examples, "tentacle.obj"), "rb") as f:
        lines = f.read().split(b"\n")
    vertices = [l for l in lines if l.startswith(b"v ")][:48]
    faces = [l for l in lines if l.startswith(b"f ") and all(0 < int(i.split(b"/")[0]) <= 48 for i in l.split()[1:])]
    seed("fuzz_obj_mesh", b"\n".join(vertices + faces) + b"\n")


if __name__ == "__main__":
    main()
