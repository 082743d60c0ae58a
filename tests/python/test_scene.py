"""plovenstrand.Scene: a live scene built from arrays, against the host."""

import ctypes
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import plovenstrand
from conftest import SCENES

# A square rod five units tall and a reference curve along its axis.
ROD = np.array([[0.2, 0, 0.2], [0.2, 0, -0.2], [-0.2, 0, -0.2], [-0.2, 0, 0.2],
                [0.2, 5, 0.2], [0.2, 5, -0.2], [-0.2, 5, -0.2], [-0.2, 5, 0.2]])
ROD_POLYGONS = [[0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]
# Points along the rod's axis, and each point's Bezier handles (in, out).
AXIS = np.array([[0, 0, 0], [0, 1.5, 0], [0, 3.5, 0], [0, 5, 0]], float)
HANDLES = np.repeat(AXIS, 2, axis=0) + np.tile([[0, -0.5, 0], [0, 0.5, 0]], (4, 1))

CURVES = {
    "nurbs": {},
    "bezier": {"handles": HANDLES},
    "linear": {},
}


def rod_scene(kind="linear", clamp=((1, 1),), **curve):
    """The rod and a curve along it; the effect's weight is full out to the
    volume's border, so that the clamped rod follows the curve rigidly."""
    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS)
    scene.add_curve("spine", AXIS, kind=kind, **curve)
    scene.create_effect("spine", values={"selVolumeSize": 2, "StDamp": 100}, clamp=clamp)
    scene.set_frame(1)
    return scene


@pytest.mark.parametrize("clamp", [[[1, 1]], [[1, 0], [3, 1]]], ids=["clamped-first", "clamped-later"])
def test_replaced_points_give_what_the_scene_file_animation_gives(tmp_path, clamp):
    # The same spine's end moved by a vertex animation in a file, and by
    # replacing the live curve's points frame after frame. Clamped at a later
    # frame, the rest pose is the curve's at that frame in both.
    file = tmp_path / "moved.json"
    file.write_text(json.dumps({
        "format": "plovenstrand-scene", "version": 1, "frames": [1, 5],
        "models": [
            {"name": "rod", "type": "mesh", "vertices": ROD.tolist(), "polygons": ROD_POLYGONS},
            {"name": "spine", "type": "spline", "splineType": "linear", "vertices": [[0, 0, 0], [0, 5, 0]]}],
        "animation": [{"model": "spine", "vertex": 1, "channel": "position",
                       "keys": [[1, [0, 5, 0]], [5, [2, 5, 0]]]}],
        "effect": {"curve": "spine", "values": {"selVolumeSize": 2}, "clamp": {"keys": clamp}}}))
    expected = plovenstrand.run(file)

    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS)
    scene.add_curve("spine", [[0, 0, 0], [0, 5, 0]], kind="linear")
    scene.create_effect("spine", values={"selVolumeSize": 2}, clamp=clamp)
    for frame in range(1, 6):
        scene.set_points("spine", [[0, 0, 0], [0.5 * (frame - 1), 5, 0]])
        scene.set_frame(frame)
        np.testing.assert_allclose(scene.vertices("rod"), expected.vertices("rod", frame), atol=1e-6)
    assert not np.allclose(scene.vertices("rod"), ROD)


@pytest.mark.parametrize("kind", CURVES)
def test_each_curve_kind_carries_the_rod_until_unclamped(kind):
    scene = rod_scene(kind, **CURVES[kind])
    np.testing.assert_allclose(scene.vertices("rod"), ROD, atol=1e-6)

    # The whole curve one unit along x: the clamped rod goes with it.
    shift = np.array([1, 0, 0])
    handles = CURVES[kind].get("handles")
    scene.set_points("spine", AXIS + shift, handles=None if handles is None else handles + shift)
    scene.set_frame(2)
    np.testing.assert_allclose(scene.vertices("rod"), ROD + shift, atol=1e-4)
    np.testing.assert_allclose(scene.vertices("spine")[:len(AXIS)], AXIS + shift, atol=1e-6)

    scene.unclamp()
    np.testing.assert_allclose(scene.vertices("rod"), ROD, atol=1e-6)
    # Clamped again where the curve is now, the rod stays where it is.
    scene.clamp()
    np.testing.assert_allclose(scene.vertices("rod"), ROD, atol=1e-6)


def test_mesh_vertices_replaced_between_frames_are_gathered():
    scene = rod_scene(clamp=())
    wider = ROD * [1.5, 1, 1.5]
    scene.set_points("rod", wider)
    scene.set_frame(2)
    np.testing.assert_array_equal(scene.vertices("rod"), wider.astype(np.float32))

    scene.clamp()
    scene.set_points("spine", AXIS + [1, 0, 0])
    scene.set_frame(3)
    np.testing.assert_allclose(scene.vertices("rod"), wider + [1, 0, 0], atol=1e-4)


def test_a_saved_scene_opens_clamped_and_goes_on_the_same(tmp_path):
    scene = rod_scene("nurbs")
    scene.set_points("spine", AXIS + [1, 0, 0])
    scene.set_frame(2)
    moved = scene.vertices("rod")
    scene.save(tmp_path / "saved.json")
    scene.set_points("spine", AXIS + [2, 0.5, 0])
    scene.set_frame(3)
    expected = scene.vertices("rod")

    opened = plovenstrand.Scene.open(tmp_path / "saved.json")

    assert opened.frame == 2
    np.testing.assert_array_equal(opened.vertices("rod"), moved)
    opened.set_points("spine", AXIS + [2, 0.5, 0])
    opened.set_frame(3)
    np.testing.assert_array_equal(opened.vertices("rod"), expected)
    # One host: the scene before was closed by the one opened.
    with pytest.raises(RuntimeError, match="closed"):
        scene.vertices("rod")


def test_a_file_that_is_not_a_regular_file_is_refused_at_once(tmp_path):
    fifo = tmp_path / "pipe.json"
    os.mkfifo(fifo)
    for path in (fifo, "/dev/zero"):
        with pytest.raises(plovenstrand.Error) as raised:
            plovenstrand.Scene.open(path)
        assert raised.value.exit_code == 3
        assert str(raised.value) == f"{path}: error: not a file"


def test_flat_polygons_and_a_matrix_give_what_lists_give():
    # Polygons as Blender keeps them (each one's size, then every index in
    # turn); the result taken into another space by the module.
    def moved(scene):
        scene.add_curve("spine", AXIS, kind="linear")
        scene.create_effect("spine", values={"selVolumeSize": 2, "StDamp": 100})
        scene.set_frame(1)
        scene.set_points("spine", AXIS + [[0, 0, 0], [0, 0, 0], [0.5, 0, 0], [1.5, 0, 0]])
        scene.set_frame(2)
        return scene

    lists = plovenstrand.Scene()
    lists.add_mesh("rod", ROD, ROD_POLYGONS)
    expected = moved(lists).vertices("rod")
    assert not np.allclose(expected, ROD)

    flat = plovenstrand.Scene()
    flat.add_mesh("rod", ROD, np.concatenate(ROD_POLYGONS), polygon_sizes=[4] * 4)
    moved(flat)
    np.testing.assert_array_equal(flat.vertices("rod"), expected)
    to = np.array([[0, -1, 0, 1], [1, 0, 0, 2], [0, 0, 2, 3], [0, 0, 0, 1]], float)
    world = expected.astype(float)
    np.testing.assert_allclose(flat.vertices("rod", to=to), world @ to[:3, :3].T + to[:3, 3], atol=1e-5)
    with pytest.raises(ValueError, match="affine"):
        flat.vertices("rod", to=np.ones((4, 4)))

    # A placed mesh: its own matrix and `to` make one.
    placed = plovenstrand.Scene()
    placed.add_mesh("rod", ROD, ROD_POLYGONS, translation=[1, 2, 3], rotation=[10, 30, 0], scaling=[2, 1, 1])
    world = moved(placed).vertices("rod").astype(float)
    np.testing.assert_allclose(placed.vertices("rod", to=to), world @ to[:3, :3].T + to[:3, 3], atol=1e-5)


def test_a_run_closes_the_live_scene():
    scene = rod_scene()
    plovenstrand.run(SCENES / "bend.json")
    with pytest.raises(RuntimeError, match="closed"):
        scene.set_frame(2)


@pytest.mark.parametrize("build, error, text", [
    (lambda s: s.add_mesh("box", ROD, [[0, 1, 9]]), plovenstrand.Error, "9"),
    (lambda s: s.add_mesh("box", ROD, [0, 1, 9], polygon_sizes=[3]), plovenstrand.Error, "9"),
    (lambda s: s.add_mesh("box", ROD, [0, 1], polygon_sizes=[2]), plovenstrand.Error, "at least 3"),
    (lambda s: s.add_mesh("far", ROD * 1e7, ROD_POLYGONS), plovenstrand.Error, "1000000"),
    (lambda s: s.add_mesh("box", ROD, [0, 1, 2], polygon_sizes=[4]), ValueError, "add up"),
    (lambda s: s.add_curve("loop", AXIS, kind="nurbs", knots=[0, 1]), plovenstrand.Error, "knots"),
    (lambda s: s.create_effect("nope"), plovenstrand.Error, "nope"),
    (lambda s: s.create_effect("spine", values={"Pwer": 1}), plovenstrand.Error, "did you mean"),
    (lambda s: s.create_effect("spine", values={"Power": 1e7}), plovenstrand.Error, "1000000"),
    (lambda s: s.add_mesh("flat", ROD[:, :2], ROD_POLYGONS), ValueError, "shape"),
    (lambda s: s.add_mesh("bad", ROD * np.nan, ROD_POLYGONS), ValueError, "finite"),
    (lambda s: s.add_curve("c", AXIS, kind="cubic"), ValueError, "kind"),
    (lambda s: s.add_curve("c", AXIS, kind="linear", handles=HANDLES), plovenstrand.Error, "handles"),
])
def test_wrong_models_and_values_are_refused(build, error, text):
    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS)
    scene.add_curve("spine", AXIS, kind="linear")
    with pytest.raises(error, match=text) as raised:
        build(scene)
        scene.set_frame(1)
    if error is plovenstrand.Error:
        # The scene is described as a file would describe it: what is wrong
        # has a place in that description.
        assert raised.value.exit_code == 3
        assert raised.value.line is not None


@pytest.mark.parametrize("placement, error, text", [
    ({"translation": [float("nan"), 0, 0]}, ValueError, "translation[0] must be a finite number, not nan"),
    ({"rotation": [0, float("inf"), 0]}, ValueError, "rotation[1] must be a finite number, not inf"),
    ({"scaling": [10**400, 1, 1]}, ValueError, "scaling[0] is too large"),
    ({"scaling": [1, 1]}, ValueError, "scaling must be 3 numbers, not 2"),
    ({"translation": [0, "1", 0]}, TypeError, "translation[1] must be a number, not str"),
])
def test_wrong_placements_are_named_with_what_is_wrong(placement, error, text):
    scene = plovenstrand.Scene()
    with pytest.raises(error) as raised:
        scene.add_mesh("rod", ROD, ROD_POLYGONS, **placement)
    assert str(raised.value).startswith(text)


def test_an_effect_value_that_is_not_finite_is_named():
    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS)
    scene.add_curve("spine", AXIS, kind="linear")
    with pytest.raises(ValueError, match=r"values\['StDamp'\] must be a finite number, not nan"):
        scene.create_effect("spine", values={"StDamp": float("nan")})
    scene.create_effect("spine", values={"StDamp": 100})
    scene.set_frame(1)


def test_an_effect_not_created_says_the_effects_own_reason(cli, tmp_path):
    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS)
    scene.add_curve("spine", AXIS, kind="linear")
    with pytest.raises(plovenstrand.Error) as raised:
        scene.create_effect("rod")  # a mesh: the effect declines
    assert raised.value.exit_code == 5
    done = cli(SCENES / "curve_is_mesh.json")
    assert done.returncode == 5
    assert str(raised.value).splitlines() == done.stdout.splitlines() + [
        done.stderr.strip()[len("error: "):]]


def test_an_effect_refused_can_be_created_again():
    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS)
    scene.add_curve("spine", AXIS, kind="linear")
    with pytest.raises(plovenstrand.Error, match="Pwer"):
        scene.create_effect("spine", values={"Pwer": 1})
    scene.create_effect("spine", values={"Power": 50})
    scene.set_frame(1)
    assert ("info", "8 vertice(s) from 1 model(s) clamped.") in scene.messages


@pytest.mark.parametrize("change, text", [
    (lambda s: s.set_points("rod", ROD[:4]), "has 8 points, given 4"),
    (lambda s: s.set_points("spine", np.vstack([AXIS[:3] + 1, [[0, 5e7, 0]]])), "1000000"),
    (lambda s: s.set_points("spine", AXIS + 1, handles=HANDLES), "Bezier"),
    (lambda s: s.set_points("nothing", AXIS), "no model"),
    (lambda s: s.add_mesh("late", ROD, ROD_POLYGONS), "before"),
])
def test_wrong_changes_of_a_built_scene_are_refused(change, text):
    scene = rod_scene()
    before = scene.vertices("rod")
    with pytest.raises((ValueError, KeyError), match=text):
        change(scene)
    scene.set_frame(2)
    np.testing.assert_array_equal(scene.vertices("rod"), before)


def test_threads_take_turns_at_the_host():
    scene = rod_scene()
    failures = []

    def evaluate(offset):
        try:
            for frame in range(2, 40):
                scene.set_frame(frame + offset)
                assert scene.vertices("rod").shape == (8, 3)
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    threads = [threading.Thread(target=evaluate, args=(n,)) for n in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures


def test_the_description_names_the_values_the_effect_takes():
    # What an add-on builds its panel from: every value, at its default, is
    # one the effect accepts by that name and type.
    values = plovenstrand.description()["values"]
    assert {"selVolumeSize", "StDamp", "Power", "targetVertices"} <= {v["name"] for v in values}
    typed = {"state": bool, "float": float, "string": str}
    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS)
    scene.add_curve("spine", AXIS)
    scene.create_effect("spine", values={v["name"]: typed[v["type"]](v["default"]) for v in values
                                         if not v.get("group") or v["default"]})
    scene.set_frame(1)


@pytest.mark.parametrize("sets, moved", [
    ({}, set(range(8))),
    ({"tagged": [4, 5]}, {4, 5}),
    ({"clusters": {"top": [4, 5, 6, 7], "base": [0, 1]}, "current_cluster": "top"}, {4, 5, 6, 7}),
], ids=["all", "tagged", "cluster"])
def test_tagged_vertices_and_clusters_choose_what_moves(sets, moved):
    values = {"selVolumeSize": 2, "StDamp": 100, "taggedOnly": "tagged" in sets,
              "targetCluster": "clusters" in sets}
    # Kept as arrays (a rod the reader takes as it is) and described in
    # full (a polygon of two vertices makes it go through the reader): the
    # same sets either way.
    for polygons in (ROD_POLYGONS, ROD_POLYGONS + [[0, 1]]):
        scene = plovenstrand.Scene()
        scene.add_mesh("rod", ROD, polygons, **sets)
        scene.add_curve("spine", AXIS, kind="linear")
        if polygons is not ROD_POLYGONS:
            with pytest.raises(plovenstrand.Error, match="3 vertices"):
                scene.create_effect("spine", values=values)
            continue
        scene.create_effect("spine", values=values)
        scene.set_frame(1)
        scene.set_points("spine", AXIS + [1, 0, 0])
        scene.set_frame(2)
        shifted = np.flatnonzero(np.abs(scene.vertices("rod") - ROD).max(axis=1) > 1e-6)
        assert set(shifted.tolist()) == moved
        gathering = scene.gathering()
        assert gathering["clamped"] and not gathering["objects"]
        rod = gathering["models"]["rod"]
        assert sorted(rod["vertices"].tolist()) == sorted(moved) and rod["gathered"] == len(moved)
        np.testing.assert_allclose(rod["weights"], 1.0)


def test_a_set_beyond_the_mesh_is_refused_with_its_place():
    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS, tagged=[8])
    scene.add_curve("spine", AXIS, kind="linear")
    with pytest.raises(plovenstrand.Error) as error:
        scene.create_effect("spine")
    assert error.value.line is not None and "from 0 to 7" in error.value.message


def test_nulls_are_moved_whole_and_the_selection_chooses_them():
    def carried(selection, scope):
        scene = plovenstrand.Scene()
        for index in range(3):
            scene.add_null("n%d" % index, translation=(0, 1 + index, 0), rotation=(0, 30 * index, 0))
        scene.add_curve("spine", AXIS, kind="linear")
        scene.create_effect("spine", values={"selVolumeSize": 2, "StDamp": 100, "targetObject": True, scope: True},
                            selection=selection)
        scene.set_frame(1)
        before = {name: scene.matrix(name) for name in ("n0", "n1", "n2")}
        scene.set_points("spine", AXIS + [1, 0, 0])
        scene.set_frame(2)
        return {name: scene.matrix(name)[:3, 3] - before[name][:3, 3] for name in before}, scene, before

    moved, scene, before = carried((), "targetScene")
    for shift in moved.values():
        np.testing.assert_allclose(shift, [1, 0, 0], atol=1e-9)
    # The matrix is the null's placement, for column vectors.
    turned = before["n1"]
    np.testing.assert_allclose(turned[:3, 3], [0, 2, 0], atol=1e-12)
    np.testing.assert_allclose(turned[:3, :3] @ [1, 0, 0], [np.cos(np.pi / 6), 0, -np.sin(np.pi / 6)], atol=1e-9)
    assert scene.gathering()["objects"]

    moved, _, _ = carried(["n2"], "targetSelected")
    np.testing.assert_allclose(moved["n2"], [1, 0, 0], atol=1e-9)
    np.testing.assert_allclose(moved["n0"], 0, atol=1e-12)


# A daemon thread still evaluating frames when the main thread returns: the
# interpreter ends it at exit, and the process ends normally.
DAEMON_AT_EXIT = """
import threading, time
import numpy as np
import plovenstrand
n = 120
grid = np.array([[x, y, 0.0] for y in np.linspace(0, 5, n) for x in np.linspace(-0.2, 0.2, n)])
quads = [[j * n + i, j * n + i + 1, (j + 1) * n + i + 1, (j + 1) * n + i]
         for j in range(n - 1) for i in range(n - 1)]
scene = plovenstrand.Scene()
scene.add_mesh("sheet", grid, quads)
scene.add_curve("spine", [[0, 0, 0], [0, 5, 0]], kind="linear")
scene.create_effect("spine", values={"selVolumeSize": 2})
scene.set_frame(1)

def evaluate():
    frame = 2
    while True:
        scene.set_points("spine", [[0, 0, 0], [0.01 * frame, 5, 0]])
        scene.set_frame(frame)
        frame += 1

threading.Thread(target=evaluate, daemon=True).start()
time.sleep(WAIT)
"""


@pytest.mark.parametrize("wait", [0.1, 0.2, 0.3])
def test_a_daemon_thread_inside_set_frame_at_exit_does_not_abort(wait):
    done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT.replace("WAIT", str(wait))],
                          capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    assert "terminate" not in done.stderr


def test_paths_are_taken_as_str_bytes_or_path_like_and_a_nul_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    scene = rod_scene()
    for path in ("as_str.json", b"as_bytes.json", tmp_path / "as_path.json",
                 os.fsencode(tmp_path) + b"/not_utf8_\xff.json"):
        scene.save(path)
    assert sorted(os.listdir(os.fsencode(tmp_path))) == [
        b"as_bytes.json", b"as_path.json", b"as_str.json", b"not_utf8_\xff.json"]
    assert plovenstrand.Scene.open(b"as_bytes.json").frame == 1
    with pytest.raises(plovenstrand.Error) as raised:
        plovenstrand.Scene.open(b"missing_\xff.json")
    assert os.fsencode(raised.value.file) == b"missing_\xff.json"

    calls = [
        lambda: scene.save("cut.json\0elsewhere"),
        lambda: plovenstrand.Scene.open(b"as_str.json\0"),
        lambda: plovenstrand.run(SCENES / "bend.json", out_dir="out\0put"),
        lambda: plovenstrand.run(str(SCENES / "bend.json") + "\0.txt"),
        lambda: plovenstrand.run(SCENES / "bend.json", save="s\0.json"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="holds a NUL character"):
            call()
    assert sorted(os.listdir(tmp_path)) == ["as_bytes.json", "as_path.json", "as_str.json",
                                            os.fsdecode(b"not_utf8_\xff.json")]


@pytest.mark.parametrize("values, text", [
    ({"dampingSpl1": True, "dampingSpl3": True},
     'the radio group "damping" has more than one member on: "dampingSpl1" and "dampingSpl3"'),
    ({"dampingSpl2": False}, 'the radio group "damping" has no member on'),
])
def test_a_radio_group_keeps_one_member_on(values, text):
    scene = plovenstrand.Scene()
    scene.add_mesh("rod", ROD, ROD_POLYGONS)
    scene.add_curve("spine", AXIS, kind="linear")
    with pytest.raises(plovenstrand.Error, match=text) as raised:
        scene.create_effect("spine", values=values)
    assert raised.value.exit_code == 3
    with pytest.raises(plovenstrand.Error, match=text) as raised:
        plovenstrand.run(SCENES / "bend.json", values=values)
    assert raised.value.exit_code == 3


def test_the_effect_is_offered_the_hosts_threads():
    """The effect starts no thread unless the host asks: a scene asks for the
    host's own count, as the command line does."""
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    libc.unsetenv(b"HVN_PLOVENSTRAND_THREADS")
    rod_scene()
    offered = libc.getenv(b"HVN_PLOVENSTRAND_THREADS")
    assert offered is not None
    assert 1 <= int(offered) <= 256
