"""Runs the Blender add-on's tests (test_*.py here, pytest) in one headless
Blender, or says why they are skipped (exit 77) where Blender is missing.

    python3 tests/blender/run.py [PYTEST ARGS]

CTest runs it as `blender_addon` with PLOVENSTRAND_PYTHON set to the build's
python folder, which the tests give the add-on as its Module folder, and
PLOVENSTRAND_PROGRAM to the program.
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import bpy  # noqa: F401 (inside Blender)
except ImportError:
    bpy = None

if bpy is None:
    blender = shutil.which("blender")
    if blender is None:
        print("skipped: Blender is not installed (scripts/install-deps.sh installs Debian's blender)")
        sys.exit(77)
    command = [blender, "--background", "--factory-startup", "--python-exit-code", "1",
               "--python", __file__, "--"] + sys.argv[1:]
    sys.exit(subprocess.run(command, check=False).returncode)

import pytest  # noqa: E402 (Debian's pytest, for Blender's system Python)

arguments = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
code = pytest.main(["-q", "-p", "no:cacheprovider", "--rootdir", HERE, HERE] + arguments)
sys.exit(int(code))
