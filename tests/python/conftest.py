"""Fixtures of the Python module's tests: the built program, to compare the
module's results with, and the scenes of the command line's tests."""

import os
import pathlib
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ.get(
    "PLOVENSTRAND_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
SCENES = SOURCE / "tests" / "cli" / "scenes"


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("PLOVENSTRAND_PROGRAM")
    if not path:
        pytest.fail("PLOVENSTRAND_PROGRAM is not set (run the tests with ctest)")
    return path


@pytest.fixture
def cli(program):
    """Runs `plovenstrand run ARGS...` and gives its completed process."""
    def run(*args):
        return subprocess.run([program, "run", "--no-progress", *map(str, args)],
                              capture_output=True, text=True, check=False)
    return run


def read_obj(path):
    """The vertices of an OBJ file's objects, by object name."""
    objects, name = {}, None
    for line in pathlib.Path(path).read_text().splitlines():
        if line.startswith("o "):
            name = line[2:]
            objects[name] = []
        elif line.startswith("v "):
            objects[name].append([float(v) for v in line.split()[1:4]])
    return objects
