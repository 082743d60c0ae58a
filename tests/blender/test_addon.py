"""The Blender add-on plovenstrand_blender in headless Blender, against the
module and `plovenstrand run`: what the Mesh Cache plays after a bake is
what `plovenstrand run` gives on the exported scene."""

import os
import pathlib
import struct
import subprocess

import bpy
import numpy as np
import pytest

from conftest import SOURCE

LENGTH, RADIUS = 4.0, 0.3


def tube(name="tube", rings=17, sides=8):
    """A closed-sided tube along Z from 0 to LENGTH, placed off the origin
    and turned, so that object transforms count."""
    angles = 2 * np.pi * np.arange(sides) / sides
    vertices = [(RADIUS * np.cos(a), RADIUS * np.sin(a), LENGTH * r / (rings - 1))
                for r in range(rings) for a in angles]
    faces = [(r * sides + s, r * sides + (s + 1) % sides, (r + 1) * sides + (s + 1) % sides, (r + 1) * sides + s)
             for r in range(rings - 1) for s in range(sides)]
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(vertices, [], faces)
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    obj.location = (1, 2, 0.5)
    obj.rotation_euler = (0.2, 0, 0.3)
    bpy.context.view_layer.objects.active = obj
    return obj


def spine(mesh, kind):
    """A curve along the tube's axis whose upper points swing away in X
    from frame 1 to 12 (keyed control points); kind BEZIER or NURBS (which
    also turns from frame 4 on)."""
    data = bpy.data.curves.new("spine", "CURVE")
    data.dimensions = "3D"
    data.resolution_u = 6
    rest = [(0, 0, z) for z in np.linspace(0, LENGTH, 4)]
    if kind == "BEZIER":
        spline = data.splines.new("BEZIER")
        spline.bezier_points.add(len(rest) - 1)
        points = spline.bezier_points
        for point, co in zip(points, rest):
            point.co = co
            point.handle_left_type = point.handle_right_type = "AUTO"
    else:
        spline = data.splines.new("NURBS")
        spline.points.add(len(rest) - 1)
        points = spline.points
        spline.order_u = 3
        spline.use_endpoint_u = True
        for point, co in zip(points, rest):
            point.co = (*co, 1)
    obj = bpy.data.objects.new("spine", data)
    bpy.context.scene.collection.objects.link(obj)
    obj.location, obj.rotation_euler = mesh.location, mesh.rotation_euler
    for point, co in zip(points, rest):
        point.keyframe_insert("co", frame=1)
        swung = (0.6 * co[2] ** 2 / LENGTH, 0, co[2])
        point.co = swung if kind == "BEZIER" else (*swung, 1)
        point.keyframe_insert("co", frame=12)
    if kind == "NURBS":
        # The object turns as well: its transform counts at every frame.
        obj.keyframe_insert("rotation_euler", frame=4)
        obj.rotation_euler.y += 0.4
        obj.keyframe_insert("rotation_euler", frame=12)
    return obj


def played(mesh, frames):
    """What the mesh shows at each frame (its Mesh Cache playing), world
    positions in the host's axes (Y up)."""
    from plovenstrand_blender import geometry
    shown = {}
    for frame in frames:
        bpy.context.scene.frame_set(frame)
        points, _ = geometry.mesh_vertices(mesh, bpy.context.evaluated_depsgraph_get())
        shown[frame] = points
    return shown


def give_effect(mesh, curve, clamp_frame=1, **values):
    mesh.plovenstrand.curve = curve
    mesh.plovenstrand.clamp_frame = clamp_frame
    for name, value in {"selVolumeSize": 1.5, "StDamp": 40.0, **values}.items():
        setattr(mesh.plovenstrand_values, name, value)


def rest_of(mesh):
    co = np.empty(3 * len(mesh.data.vertices))
    mesh.data.vertices.foreach_get("co", co)
    return co


def program_cache(path, mesh):
    """Runs `plovenstrand run --pc2` on a scene file and reads the mesh's
    point cache back: {frame: positions}. The exported mesh has no
    transform, so its own space is the world, in the host's axes."""
    program = os.environ.get("PLOVENSTRAND_PROGRAM", str(SOURCE / "build" / "release" / "bin" / "plovenstrand"))
    out = path.parent / "run"
    subprocess.run([program, "run", "--no-progress", str(path), "--out", str(out), "--pc2"], check=True,
                   capture_output=True)
    data = (out / ("%s_%s.pc2" % (path.stem, mesh.name))).read_bytes()
    assert data[:12] == b"POINTCACHE2\0"
    _, points, start, _, samples = struct.unpack("<iiffi", data[12:32])
    positions = np.frombuffer(data, "<f4", offset=32).reshape(samples, points, 3)
    return {int(start) + i: positions[i] for i in range(samples)}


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

    def box(self):
        return self

    def row(self, **options):
        return self


def test_the_panel_shows_each_value_with_the_descriptions_label(plovenstrand, scene):
    from plovenstrand_blender import module, ui
    values = module.values_of(plovenstrand.description())
    tube()
    drawn = []
    panel = type("Panel", (), {"layout": Layout(drawn)})()
    ui.PLOVENSTRAND_PT_panel.draw(panel, bpy.context)
    shown = [name for kind, name in drawn if kind == "prop"]
    groups = sorted({v.group for v in values if v.group})
    assert sorted(shown) == sorted(["curve", "clamp_frame", "plovenstrand_show_volume"]
                                   + [v.name for v in values if not v.group] + groups)
    assert [name for kind, name in drawn if kind == "operator"] == [
        "plovenstrand.bake", "plovenstrand.live", "plovenstrand.export_scene"]

    properties = bpy.types.Object.bl_rna.properties["plovenstrand_values"].fixed_type.properties
    for value in values:
        if value.group:
            item = properties[value.group].enum_items[value.name]
            assert (item.name, item.description) == (value.label, value.hint)
        else:
            assert (properties[value.name].name, properties[value.name].description) == (value.text, value.hint)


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
