"""plovenstrand.run against `plovenstrand run` on the same scenes."""

import json
import re
import subprocess
import sys

import numpy as np
import pytest

import plovenstrand
from conftest import SCENES, read_obj


def test_vertices_and_messages_are_those_of_the_command_line(cli, tmp_path):
    scene = SCENES / "bend.json"
    done = cli(scene, "--out", tmp_path, "--obj")
    assert done.returncode == 0, done.stderr

    result = plovenstrand.run(scene)

    assert result.frames == [1, 2, 3, 4, 5]
    for frame in result.frames:
        written = read_obj(tmp_path / f"bend_{frame:04d}.obj")
        assert set(written) == set(result.models)
        for model, vertices in written.items():
            got = result.vertices(model, frame)
            assert got.dtype == np.float32 and got.shape == (len(vertices), 3)
            np.testing.assert_array_equal(got, np.array(vertices, np.float32))
    # The rod moved: the comparison above is not between two rest shapes.
    assert not np.array_equal(result.vertices("rod", 1), result.vertices("rod", 5))
    status = [f"{level}: {text}" for level, text in result.messages]
    printed = [line for line in done.stdout.splitlines()
               if line.split(":")[0] in ("info", "warning", "error")]
    assert status == printed


def test_gathering_rows_are_the_report_of_the_command_line(cli, tmp_path):
    scene = SCENES / "objects.json"
    report = tmp_path / "report.json"
    assert cli(scene, "--report", report).returncode == 0

    result = plovenstrand.run(scene)

    written = json.loads(report.read_text())
    assert written["gathered"] and len(written["gathered"]) == len(result.gathered)
    for row, gathered in zip(written["gathered"], result.gathered):
        assert row["model"] == gathered["model"]
        assert row.get("vertex") == gathered["vertex"]
        assert row.get("frame") == gathered["frame"]
        assert row["ratio"] == pytest.approx(gathered["ratio"], rel=1e-6)
        assert row["weight"] == pytest.approx(gathered["weight"], rel=1e-6)
        assert row["rest"] == pytest.approx(list(gathered["rest"]))
    assert [(m["model"], m["considered"], m["gathered"], m.get("notTaken")) for m in written["models"]] == [
        (m["model"], m["considered"], m["gathered"], m["not_taken"]) for m in result.considered]


@pytest.mark.parametrize("scene, options, arguments", [
    ("syntax_error.json", {}, []),
    ("missing_curve.json", {}, []),
    ("unknown_value.json", {}, []),
    ("value_wrong_type.json", {}, []),
    ("event_after_delete.json", {}, []),
    ("missing_plugin.json", {}, []),
    ("bend.json", {"values": {"Pwer": 50}}, ["--values", '{"Pwer": 50}']),
    ("bend.json", {"values": {"Power": [1]}}, ["--values", '{"Power": [1]}']),
    ("nowhere.json", {}, []),
    ("/dev/zero", {}, []),
    ("bend.json", {"frames": (5, 1)}, ["--frames", "5:1"]),
    ("bend.json", {"out_dir": "out", "render": True, "render_size": (8, 600)},
     ["--out", "out", "--render", "--render-size", "8x600"]),
    ("bend.json", {"obj": True}, ["--obj"]),
    ("bend.json", {"weights": True}, ["--weights"]),
    ("bend.json", {"fail": ["SAA_modelGetType"]}, ["--fail", "SAA_modelGetType"]),
    ("bend.json", {"threads": 0}, ["--threads", "0"]),
    ("bend.json", {"threads": 257}, ["--threads", "257"]),
])
def test_bad_input_raises_what_the_command_line_prints(cli, scene, options, arguments):
    done = cli(SCENES / scene, *arguments)
    assert done.returncode != 0

    with pytest.raises(plovenstrand.Error) as raised:
        plovenstrand.run(SCENES / scene, **options)

    error = raised.value
    assert error.exit_code == done.returncode
    assert str(error) in done.stderr
    placed = re.match(r"(.*):(\d+):(\d+): error: (.*)$", done.stderr.splitlines()[0])
    if placed:
        assert (error.file, error.line, error.column, error.message) == (
            placed[1], int(placed[2]), int(placed[3]), placed[4])
    else:
        assert error.line is None and error.column is None


def test_a_failing_effect_raises_with_the_frames_it_evaluated(cli):
    fault = "SAA_modelGetVertices:2:13"
    done = cli(SCENES / "bend.json", "--fail", fault)
    assert done.returncode == 6

    with pytest.raises(plovenstrand.Error) as raised:
        plovenstrand.run(SCENES / "bend.json", fail=[fault])

    error = raised.value
    assert error.exit_code == 6
    assert str(error).splitlines() == [
        line for line in done.stdout.splitlines()
        if line.startswith("error: ") or line == "summary: the effect reported errors"]
    assert "summary: the effect reported errors" in str(error)
    assert error.result.frames == [1, 2, 3, 4, 5]
    assert ("error", str(error).splitlines()[0][len("error: "):]) in error.result.messages


def test_frames_and_options_reach_the_run(cli, tmp_path):
    scene = SCENES / "bend.json"
    result = plovenstrand.run(scene, frames=(2, 4), values={"selVolumeSize": 0.01},
                              out_dir=tmp_path, obj=True)

    assert result.frames == [2, 3, 4]
    assert sorted(p.name for p in tmp_path.glob("*.obj")) == [
        "bend_0002.obj", "bend_0003.obj", "bend_0004.obj"]
    with pytest.raises(KeyError):
        result.vertices("rod", 1)
    with pytest.raises(KeyError):
        result.vertices("nothing", 2)
    # A volume too thin to hold the rod: nothing follows the curve.
    np.testing.assert_array_equal(result.vertices("rod", 4), result.vertices("rod", 2))
    assert not result.gathered
    assert [m for m in result.considered if m["model"] == "rod"][0]["gathered"] == 0


def test_unknown_option_is_refused():
    with pytest.raises(TypeError, match="objj"):
        plovenstrand.run(SCENES / "bend.json", objj=True)


# Ctrl-C during a long run: KeyboardInterrupt comes between frames, not when
# the run ends, and the module runs again after it. In a child interpreter,
# so that the signal reaches no other test; its memory is bounded, and the
# range would take hours to run through.
INTERRUPTED_RUN = """
import os, resource, signal, threading, time
import plovenstrand
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    plovenstrand.run({scene!r}, frames=(1, 10**9))
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
print(plovenstrand.run({scene!r}).frames)
"""


def test_ctrl_c_ends_a_run_between_frames():
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_RUN.format(scene=str(SCENES / "bend.json"))],
        capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted", "[1, 2, 3, 4, 5]"]


@pytest.mark.parametrize("options, error, text", [
    ({"values": {"Power": float("nan")}}, ValueError, "values['Power'] must be a finite number, not nan"),
    ({"values": {"Power": float("-inf")}}, ValueError, "values['Power'] must be a finite number, not -inf"),
    ({"values": {"Power": 10**400}}, ValueError, "values['Power'] is too large"),
    ({"values": [("Power", 50)]}, TypeError, "values must be a dict"),
    ({"fail": "SAA_modelGetType:1:95"}, TypeError, "fail must be a list of rules"),
    ({"threads": 2.0}, TypeError, "threads must be a whole number"),
    ({"threads": -1}, plovenstrand.Error, "--threads: Value -1 not in range 1 to 256"),
])
def test_wrong_arguments_are_named_with_what_is_wrong(options, error, text):
    with pytest.raises(error) as raised:
        plovenstrand.run(SCENES / "bend.json", **options)
    assert str(raised.value).startswith(text)


def test_numbers_of_numpy_are_values_as_any_other():
    result = plovenstrand.run(SCENES / "bend.json", values={"selVolumeSize": np.float32(0.01)})
    assert not result.gathered
