"""Fixtures of the Blender add-on's tests: the add-on enabled with the
build's module, and an empty scene for each test."""

import os
import pathlib
import sys

import addon_utils
import bpy
import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "integrations" / "blender"))

ADDON = "plovenstrand_blender"


@pytest.fixture(scope="session")
def plovenstrand():
    addon_utils.enable(ADDON, default_set=True)
    preferences = bpy.context.preferences.addons[ADDON].preferences
    preferences.module_folder = os.environ.get("PLOVENSTRAND_PYTHON", str(SOURCE / "build" / "release" / "python"))
    from plovenstrand_blender import ui
    return ui.load_module()


@pytest.fixture
def scene(plovenstrand, tmp_path):
    bpy.ops.wm.read_homefile(use_empty=True)
    assert not bpy.data.filepath
    scene = bpy.context.scene
    scene.frame_start, scene.frame_end = 1, 12
    scene.render.fps = 24
    return scene
