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


# fuzz_gltf_mesh's options byte (docs/fuzzing.md).
GLTF_BINARY = 1
GLTF_NAMED = 2

# The square the glTF seeds share, as fuzz/gltfMesh.cpp writes it to mesh.bin:
# 4 float vertices, then 6 unsigned-short indices.
SQUARE = struct.pack("<12f", 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0) + struct.pack("<6H", 0, 1, 2, 0, 2, 3)


def square_gltf(uri=None, name="mesh", stride=None, nodes=None):
    """A glTF document of the square: its buffer at `uri` (None: the glb's
    own chunk), its mesh named `name`, placed by `nodes` (default: one node)."""
    buffer = {"byteLength": len(SQUARE)}
    if uri is not None:
        buffer["uri"] = uri
    positions = {"buffer": 0, "byteOffset": 0, "byteLength": 48}
    if stride:
        positions["byteStride"] = stride
    return {
        "asset": {"version": "2.0"},
        "buffers": [buffer],
        "bufferViews": [positions, {"buffer": 0, "byteOffset": 48, "byteLength": 12}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 4,
                       "min": [0, 0, 0], "max": [1, 1, 0]},
                      {"bufferView": 1, "componentType": 5123, "type": "SCALAR", "count": 6}],
        "meshes": [{"name": name, "primitives": [{"attributes": {"POSITION": 0}, "indices": 1, "mode": 4}]}],
        "nodes": nodes or [{"mesh": 0}],
        "scenes": [{"nodes": [0]}],
        "scene": 0,
    }


def glb(document, binary=SQUARE):
    text = json.dumps(document, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    chunks = struct.pack("<I4s", len(text), b"JSON") + text
    if binary is not None:
        binary += b"\0" * (-len(binary) % 4)
        chunks += struct.pack("<I4s", len(binary), b"BIN\0") + binary
    return struct.pack("<4sII", b"glTF", 2, 12 + len(chunks)) + chunks


def gltf_seeds():
    """glTF files: text with the buffer inline, beside it, one folder down;
    glb with its own chunk and with a file beside it; two named meshes; a
    hierarchy of nodes with every kind of transformation and a strided,
    unindexed primitive."""
    shutil.rmtree(os.path.join(FUZZ, "corpus", "fuzz_gltf_mesh"), ignore_errors=True)
    inline = "data:application/octet-stream;base64," + base64.b64encode(SQUARE).decode()
    for uri in (inline, "mesh.bin", "sub/mesh.bin"):
        seed("fuzz_gltf_mesh", bytes([0]) + json.dumps(square_gltf(uri), indent=1).encode())
    seed("fuzz_gltf_mesh", bytes([GLTF_BINARY]) + glb(square_gltf()))
    seed("fuzz_gltf_mesh", bytes([GLTF_BINARY | GLTF_NAMED]) + glb(square_gltf("mesh.bin"), None))
    two_meshes = square_gltf(inline)
    two_meshes["meshes"].append(dict(two_meshes["meshes"][0], name="other"))
    two_meshes["meshes"].reverse()
    seed("fuzz_gltf_mesh", bytes([GLTF_NAMED]) + json.dumps(two_meshes).encode())
    # Positions 16 bytes apart (4 vertices), drawn as triangles in order:
    # the square's 48 bytes read as 3 vertices.
    placed = square_gltf(inline, stride=16, nodes=[
        {"children": [1], "translation": [1, 2, 3], "rotation": [0, 0, 0.7071068, 0.7071068], "scale": [2, 2, 2]},
        {"children": [2], "matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1]},
        {"mesh": 0}])
    placed["accessors"][0]["count"] = 3
    del placed["meshes"][0]["primitives"][0]["indices"]
    seed("fuzz_gltf_mesh", bytes([0]) + json.dumps(placed).encode())

    # Hostile files, each refused: offsets near 2^64, a stride within a
    # vertex, uris out of the folder (plain, percent-encoded, through the
    # link), to the FIFO and the folder, names a terminal would obey, a chain
    # of 500 nodes and nesting beyond 64 levels.
    def hostile(change, options=0):
        document = square_gltf(inline)
        change(document)
        seed("fuzz_gltf_mesh", bytes([options]) + json.dumps(document, separators=(",", ":")).encode())
    hostile(lambda d: d["accessors"][0].update(byteOffset=18446744073709551608))
    hostile(lambda d: d["bufferViews"][0].update(byteOffset=18446744073709551608))
    hostile(lambda d: d["bufferViews"][0].update(byteStride=4))
    for uri in ("../outside.bin", "%2E%2E/outside.bin", "outside.bin", "pipe.bin", "folder.bin"):
        hostile(lambda d: d["buffers"][0].update(uri=uri))
    hostile(lambda d: d["meshes"].extend(dict(d["meshes"][0], name="arm\n\x1b[2J%d" % i) for i in range(20)))
    hostile(lambda d: d.update(nodes=[{"children": [i + 1]} for i in range(499)] + [{"mesh": 0}]))
    seed("fuzz_gltf_mesh", bytes([0]) + json.dumps(square_gltf(inline)).replace(
        '"asset": {', '"asset": {"extras": ' + "[" * 100 + "]" * 100 + ", ", 1).encode())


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
    gltf_seeds()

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
