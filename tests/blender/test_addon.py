"""The Blender add-on plovenstrand_blender in headless Blender, against the
module and `plovenstrand run`: what the Mesh Cache plays after a bake is
what `plovenstrand run` gives on the exported scene."""

import pathlib

import bpy
import numpy as np
import pytest

from rigs import LENGTH, give_effect, played, program_cache, rest_of, spine, tube


def assert_plays_the_run(plovenstrand, mesh, path, frames):
    bpy.ops.plovenstrand.export_scene(filepath=str(path))
    result = plovenstrand.run(path)
    shown = played(mesh, frames)
    for frame in frames:
        np.testing.assert_allclose(shown[frame], result.vertices(mesh.name, frame), rtol=0, atol=1e-4 * LENGTH,
                                   err_msg="frame %d" % frame)
    return shown


@pytest.mark.parametrize("kind", ["BEZIER", "NURBS"])
def test_the_cache_plays_what_run_gives_on_the_exported_scene(plovenstrand, scene, tmp_path, kind):
    mesh = tube()
    rest = rest_of(mesh)
    give_effect(mesh, spine(mesh, kind), clamp_frame=2)
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}

    # An unsaved file: the cache is in Blender's temporary folder.
    modifier = mesh.modifiers["Plovenstrand"]
    assert modifier.type == "MESH_CACHE"
    assert pathlib.Path(modifier.filepath).parent == pathlib.Path(bpy.app.tempdir)
    shown = assert_plays_the_run(plovenstrand, mesh, tmp_path / "scene.json", [1, 2, 5, 9, 12])
    # The program itself, and its own point cache, give the same.
    cache = program_cache(tmp_path / "scene.json", mesh)
    for frame in (2, 9, 12):
        np.testing.assert_allclose(shown[frame], cache[frame], rtol=0, atol=1e-4 * LENGTH, err_msg="frame %d" % frame)
    # The tip followed the curve, and the user's mesh is as it was.
    assert np.abs(shown[12] - shown[1]).max() > 0.2 * LENGTH
    np.testing.assert_array_equal(rest_of(mesh), rest)


def test_baking_again_replaces_the_cache_in_a_saved_file(plovenstrand, scene, tmp_path):
    mesh = tube()
    give_effect(mesh, spine(mesh, "BEZIER"))
    bpy.ops.wm.save_as_mainfile(filepath=str(tmp_path / "shot.blend"))
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    first = played(mesh, [12])[12]
    cache = pathlib.Path(bpy.path.abspath(mesh.modifiers["Plovenstrand"].filepath))
    assert cache.parent == tmp_path and mesh.modifiers["Plovenstrand"].filepath.startswith("//")

    mesh.plovenstrand_values.Power = 50.0
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    assert [m.name for m in mesh.modifiers] == ["Plovenstrand"]
    assert pathlib.Path(bpy.path.abspath(mesh.modifiers["Plovenstrand"].filepath)) == cache
    shown = assert_plays_the_run(plovenstrand, mesh, tmp_path / "half.json", [1, 6, 12])
    assert np.abs(shown[12] - first).max() > 0.05 * LENGTH


def test_values_given_to_the_operator_and_a_range_within_the_scene(plovenstrand, scene, tmp_path):
    mesh = tube()
    curve = spine(mesh, "NURBS")
    give_effect(mesh, curve)
    values = '{"selVolumeSize": 2.5, "StDamp": 80, "dampingSpl4": true}'
    assert bpy.ops.plovenstrand.bake(curve=curve.name, frame_start=4, frame_end=10, values=values) == {"FINISHED"}
    path = tmp_path / "range.json"
    bpy.ops.plovenstrand.export_scene(filepath=str(path), curve=curve.name, frame_start=4, frame_end=10,
                                      values=values)
    result = plovenstrand.run(path)
    assert result.frames[0] == 1 and result.frames[-1] == 10  # evaluated from the clamp frame
    shown = played(mesh, [4, 7, 10])
    for frame in (4, 7, 10):
        np.testing.assert_allclose(shown[frame], result.vertices(mesh.name, frame), rtol=0, atol=1e-4 * LENGTH)


def test_live_shows_the_bake_on_a_copy(plovenstrand, scene, tmp_path):
    from plovenstrand_blender import geometry
    mesh = tube()
    rest = rest_of(mesh)
    give_effect(mesh, spine(mesh, "BEZIER"), clamp_frame=3)
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    baked = played(mesh, [12, 2, 7, 9])
    assert bpy.ops.plovenstrand.live() == {"FINISHED"}
    copy = bpy.data.objects[mesh.name + " (plovenstrand live)"]

    def check(frame):
        scene.frame_set(frame)
        co = np.empty(3 * len(copy.data.vertices))
        copy.data.vertices.foreach_get("co", co)
        shown = geometry.to_host(copy.matrix_world, co.reshape(-1, 3))
        np.testing.assert_allclose(shown, baked[frame], rtol=0, atol=1e-4 * LENGTH, err_msg="frame %d" % frame)

    # Scrubbing backwards past the clamp frame and forwards again.
    for frame in (12, 2, 7):
        check(frame)
    assert mesh.display_type == "WIRE"
    np.testing.assert_array_equal(rest_of(mesh), rest)
    # A bake meanwhile takes the module's scene; Live builds its own again.
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    check(9)
    assert bpy.ops.plovenstrand.live() == {"FINISHED"}
    assert "tube (plovenstrand live)" not in bpy.data.objects
    assert mesh.display_type == "TEXTURED" and mesh.modifiers["Plovenstrand"].show_viewport

    # A file saved while Live was on opens without the copy.
    assert bpy.ops.plovenstrand.live() == {"FINISHED"}
    bpy.ops.wm.save_as_mainfile(filepath=str(tmp_path / "live.blend"))
    bpy.ops.wm.open_mainfile(filepath=str(tmp_path / "live.blend"))
    assert [o.name for o in bpy.data.objects] == ["spine", "tube"]
    assert bpy.data.objects["tube"].display_type == "TEXTURED"


def test_what_cannot_be_baked_is_reported(plovenstrand, scene):
    mesh = tube()

    def refused(**given):
        with pytest.raises(RuntimeError) as error:
            bpy.ops.plovenstrand.bake(**given)
        return str(error.value)

    assert "reference curve" in refused()
    give_effect(mesh, spine(mesh, "BEZIER"))
    assert 'did you mean "selVolumeSize"' in refused(values='{"selVolumSize": 1}')
    assert "not JSON" in refused(values="{")
    nurbs = spine(mesh, "NURBS")
    nurbs.data.splines[0].use_bezier_u = True
    assert "Bezier knots" in refused(curve=nurbs.name)
    assert not mesh.modifiers


class Layout:
    """Records what a panel draws."""

    def __init__(self, drawn):
        self.drawn = drawn

    def prop(self, data, name, **options):
        self.drawn.append(("prop", name))

    def label(self, text="", **options):
        self.drawn.append(("label", text))

    def operator(self, name, **options):
        self.drawn.append(("operator", name))

    def prop_search(self, data, name, *search, **options):
        self.drawn.append(("prop", name))

    def box(self):
        return self

    def row(self, **options):
        return self


def test_the_panel_shows_what_acts_in_blender_with_blenders_words(plovenstrand, scene):
    from plovenstrand_blender import module, ui
    values = [v for v in module.values_of(plovenstrand.description()) if v.name not in ui.HIDDEN_VALUES]
    tube()

    def drawn_props():
        drawn = []
        panel = type("Panel", (), {"layout": Layout(drawn)})()
        ui.PLOVENSTRAND_PT_panel.draw(panel, bpy.context)
        return drawn, [name for kind, name in drawn if kind == "prop"]

    drawn, shown = drawn_props()
    groups = sorted({v.group for v in values if v.group})
    assert sorted(shown) == sorted(["curve", "clamp_frame", "meshes", "write_weights", "plovenstrand_show_volume"]
                                   + [v.name for v in values if not v.group] + groups)
    # Options that do nothing in Blender are not offered.
    assert not {"iconName", "immediateFx", "lockClamping", "rememberSel"} & set(shown)
    assert [name for kind, name in drawn if kind == "operator"] == [
        "plovenstrand.bake", "plovenstrand.live", "plovenstrand.export_scene"]

    properties = bpy.types.Object.bl_rna.properties["plovenstrand_values"].fixed_type.properties
    assert "dampingSplUser" not in properties["damping"].enum_items
    for value in values:
        hint = ui.BLENDER_HINTS.get(value.name, value.hint)
        if value.group:
            item = properties[value.group].enum_items[value.name]
            assert (item.name, item.description) == (value.label, hint)
        else:
            assert (properties[value.name].name, properties[value.name].description) == (value.text, hint)
    assert "vertex group" in properties["targetKind"].enum_items["targetCluster"].description
    assert "edit mode" in properties["taggedOnly"].description.lower()

    # The vertex groups standing for clusters and tags show with their options.
    obj = bpy.context.active_object
    obj.plovenstrand_values.targetKind = "targetCluster"
    obj.plovenstrand_values.taggedOnly = True
    _, shown = drawn_props()
    assert {"cluster_group", "tagged_group"} <= set(shown)


def test_labels_sections_and_units_fall_back_to_the_values_name():
    from plovenstrand_blender import module
    values = module.values_of({"values": [
        {"name": "selVolumeSize", "type": "float", "default": 5, "label": "Volume size", "unit": "m",
         "section": "Volume", "hint": "The diameter of the volume."},
        {"name": "Power", "type": "float", "default": 100},
        {"name": "dampingSpl1", "type": "state", "default": 0, "group": "damping", "section": "Falloff"},
        {"name": "dampingSpl2", "type": "state", "default": 1, "group": "damping", "section": "Falloff"},
    ]})
    assert [(v.text, v.section, v.hint) for v in values] == [
        ("Volume size (m)", "Volume", "The diameter of the volume."), ("Power", "", ""),
        ("dampingSpl1", "Falloff", ""), ("dampingSpl2", "Falloff", "")]
    assert module.sections_of(values) == [("Volume", ["selVolumeSize"]), ("", ["Power"]), ("Falloff", ["damping"])]
