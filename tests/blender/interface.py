"""The bake as the interface runs it: Blender with a window (under Xvfb),
the operator invoked as a button invokes it, Esc pressed part way.

    xvfb-run -a blender --factory-startup --enable-event-simulate --python tests/blender/interface.py

CTest runs it as `blender_interface` (skipped, exit 77, where Blender or
xvfb-run is missing). Checks that the bake runs modal (the interface goes
on while frames are evaluated), that Esc cancels it and leaves the previous
cache and the scene's frame as they were, and that a bake left to run
writes its cache. Exits 0 when all holds, 1 otherwise.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

try:
    import bpy
except ImportError:
    bpy = None

HERE = pathlib.Path(__file__).resolve().parent

if bpy is None:
    blender, xvfb = shutil.which("blender"), shutil.which("xvfb-run")
    if blender is None or xvfb is None:
        print("skipped: needs Blender and xvfb-run (scripts/install-deps.sh installs Debian's blender and xvfb)")
        sys.exit(77)
    command = [xvfb, "-a", "-s", "-screen 0 1024x768x24", blender, "--factory-startup", "--enable-event-simulate",
               "--python", __file__]
    sys.exit(subprocess.run(command, check=False, timeout=300).returncode)

sys.path.insert(0, str(HERE))
import addon_utils  # noqa: E402
import rigs  # noqa: E402

SOURCE = HERE.parents[1]
sys.path.insert(0, str(SOURCE / "integrations" / "blender"))
addon_utils.enable("plovenstrand_blender", default_set=True)
bpy.context.preferences.addons["plovenstrand_blender"].preferences.module_folder = os.environ.get(
    "PLOVENSTRAND_PYTHON", str(SOURCE / "build" / "release" / "python"))

folder = pathlib.Path(tempfile.mkdtemp(prefix="plovenstrand-interface-"))


def invoke_bake():
    window = bpy.context.window_manager.windows[0]
    with bpy.context.temp_override(window=window, area=window.screen.areas[0]):
        return bpy.ops.plovenstrand.bake("INVOKE_DEFAULT")


def cache():
    mesh = bpy.data.objects["tube"]
    return pathlib.Path(bpy.path.abspath(mesh.modifiers[mesh.plovenstrand.cache_modifier].filepath))


def scenario():
    """Yields the seconds to wait before going on."""
    scene = bpy.context.scene
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj)
    scene.frame_start, scene.frame_end = 1, 600
    mesh = rigs.tube(rings=160, sides=64)
    rigs.give_effect(mesh, rigs.spine(mesh, "BEZIER"))
    bpy.ops.wm.save_as_mainfile(filepath=str(folder / "shot.blend"))
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}  # a script's call: at once
    before = cache().read_bytes()
    mesh.plovenstrand_values.Power = 40.0
    scene.frame_set(7)

    assert invoke_bake() == {"RUNNING_MODAL"}
    # Two frames of the bake seen from outside it: the interface answered
    # between the bake's steps, and the bake went on between them.
    seen = set()
    started = time.monotonic()
    while len(seen - {7}) < 2:
        assert time.monotonic() - started < 60, "the bake did not go on in the background: frames seen %s" % seen
        assert cache().read_bytes() == before, "the bake ended before it was seen working"
        yield 0.05
        seen.add(scene.frame_current)
    bpy.context.window_manager.windows[0].event_simulate(type="ESC", value="PRESS")
    yield 0.3
    assert cache().read_bytes() == before, "Esc changed the cache"
    assert scene.frame_current == 7, "Esc left the scene at frame %d" % scene.frame_current
    assert sorted(p.name for p in folder.iterdir()) == sorted(["shot.blend", cache().name])

    assert invoke_bake() == {"RUNNING_MODAL"}
    started = time.monotonic()
    while cache().read_bytes() == before:
        assert time.monotonic() - started < 120, "the bake did not finish"
        yield 0.2
    assert scene.frame_current == 7
    assert not [p for p in folder.iterdir() if p.name.endswith(".part")]


steps = scenario()


def tick():
    try:
        return next(steps)
    except StopIteration:
        print("interface: the modal bake ran, Esc cancelled it, and the next bake wrote its cache")
        code = 0
    except Exception:
        traceback.print_exc()
        code = 1
    shutil.rmtree(folder, ignore_errors=True)
    sys.stdout.flush()
    os._exit(code)


bpy.app.timers.register(tick, first_interval=1.0)
