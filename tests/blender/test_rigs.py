"""The add-on on the rigs artists build: curves moved by hooks and armatures,
a Subdivision Surface below the cache, several meshes and splines, vertex
groups and the Edit Mode selection, whole objects, long ranges and files
that cannot be written."""

import os
import resource
import signal

import bpy
import numpy as np
import pytest

from rigs import (LENGTH, armature_curve, cache_file, give_effect, hooked_curve, keyed_copy, played, read_pc2,
                  spine, straight_curve, tube)

FRAMES = range(1, 13)


def baked_cache(mesh):
    start, samples = read_pc2(cache_file(mesh))
    return samples


@pytest.mark.parametrize("rig", [hooked_curve, armature_curve])
def test_a_curve_moved_by_its_modifiers_bakes_as_the_same_motion_keyed(plovenstrand, scene, rig):
    mesh = tube()
    moved = rig(mesh)
    give_effect(mesh, moved)
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    by_modifiers = baked_cache(mesh).copy()
    # The bake follows the curve: the tip moves.
    assert np.abs(by_modifiers[-1] - by_modifiers[0]).max() > 0.1 * LENGTH

    # Side by side with Blender's own Curve modifier on a copy of the tube:
    # the tip goes the same way, about as far.
    follower = mesh.copy()
    follower.data = mesh.data.copy()
    follower.modifiers.clear()
    bpy.context.scene.collection.objects.link(follower)
    curve_modifier = follower.modifiers.new("Curve", "CURVE")
    curve_modifier.object, curve_modifier.deform_axis = moved, "POS_Z"
    tips = []
    for frame in (1, 12):
        bpy.context.scene.frame_set(frame)
        evaluated = follower.evaluated_get(bpy.context.evaluated_depsgraph_get()).data
        tips.append(np.array([v.co for v in evaluated.vertices])[-8:].mean(axis=0))
    theirs, ours = tips[1] - tips[0], (by_modifiers[-1] - by_modifiers[0])[-8:].mean(axis=0)
    assert np.dot(theirs, ours) > 0.8 * np.linalg.norm(theirs) * np.linalg.norm(ours)
    assert 0.5 < np.linalg.norm(ours) / np.linalg.norm(theirs) < 2.0

    keyed = keyed_copy(moved, FRAMES)
    assert bpy.ops.plovenstrand.bake(curve=keyed.name) == {"FINISHED"}
    np.testing.assert_allclose(baked_cache(mesh), by_modifiers, rtol=0, atol=1e-5 * LENGTH)


def test_a_curve_whose_modifiers_move_no_control_points_is_refused(plovenstrand, scene):
    mesh = tube()
    curve = armature_curve(mesh)
    give_effect(mesh, curve)
    curve.modifiers["Armature"].use_apply_on_spline = False
    with pytest.raises(RuntimeError, match='the Armature modifier "Armature" of the curve "spine" bends the curve '
                                           'as drawn, not its points: turn on its "Apply on Spline"'):
        bpy.ops.plovenstrand.bake()
    curve.modifiers["Armature"].use_apply_on_spline = True
    curve.modifiers.new("Nodes", "NODES")
    with pytest.raises(RuntimeError, match='the curve "spine" has the Nodes modifier "Nodes"'):
        bpy.ops.plovenstrand.bake()
    assert not mesh.modifiers


def render(path):
    bpy.context.scene.render.filepath = str(path)
    bpy.ops.render.render(write_still=True)
    image = bpy.data.images.load(str(path))
    pixels = np.array(image.pixels[:]).reshape(image.size[1], image.size[0], 4)
    bpy.data.images.remove(image)
    return pixels


def test_the_cache_sits_above_a_subdivision_and_the_render_plays_it(plovenstrand, scene, tmp_path):
    mesh = tube()
    subdivision = mesh.modifiers.new("Subdivision", "SUBSURF")
    subdivision.levels, subdivision.render_levels = 1, 2
    give_effect(mesh, spine(mesh, "BEZIER"))
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}

    assert [m.name for m in mesh.modifiers] == ["Plovenstrand", "Subdivision"]
    assert baked_cache(mesh).shape[1] == len(mesh.data.vertices)
    # The viewport shows the subdivided, deformed tube.
    scene.frame_set(12)
    evaluated = mesh.evaluated_get(bpy.context.evaluated_depsgraph_get()).data
    assert len(evaluated.vertices) > len(mesh.data.vertices)

    camera = bpy.data.objects.new("camera", bpy.data.cameras.new("camera"))
    scene.collection.objects.link(camera)
    camera.location, camera.rotation_euler = (14, -6, 3), (1.45, 0, 1.18)
    scene.camera = camera
    scene.render.engine = "BLENDER_WORKBENCH"
    scene.render.resolution_x = scene.render.resolution_y = 96
    scene.frame_set(1)
    rest = render(tmp_path / "rest.png")
    scene.frame_set(12)
    bent = render(tmp_path / "bent.png")
    assert np.abs(bent - rest).max() > 0.2
    # The render is the cache's shape, subdivided: the same as a copy of the
    # mesh whose own vertices are the cache's at that frame.
    shape = mesh.copy()
    shape.data = mesh.data.copy()
    shape.modifiers.remove(shape.modifiers["Plovenstrand"])
    shape.data.vertices.foreach_set("co", baked_cache(mesh)[11].ravel())
    scene.collection.objects.link(shape)
    mesh.hide_render = True
    assert np.abs(render(tmp_path / "shape.png") - bent).max() < 0.02


def test_a_cache_the_user_moved_keeps_its_place_and_one_below_the_topology_is_refused(plovenstrand, scene):
    mesh = tube()
    mesh.modifiers.new("Wave", "WAVE").show_viewport = False
    give_effect(mesh, spine(mesh, "BEZIER"))
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    assert [m.name for m in mesh.modifiers] == ["Wave", "Plovenstrand"]
    with bpy.context.temp_override(object=mesh):
        bpy.ops.object.modifier_move_to_index(modifier="Plovenstrand", index=0)
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    assert [m.name for m in mesh.modifiers] == ["Plovenstrand", "Wave"]

    mesh.modifiers.new("Solidify", "SOLIDIFY")
    with bpy.context.temp_override(object=mesh):
        bpy.ops.object.modifier_move_to_index(modifier="Solidify", index=0)
    with pytest.raises(RuntimeError, match='is below "Solidify", which changes the mesh'):
        bpy.ops.plovenstrand.bake()


def test_a_modifier_the_add_on_did_not_make_is_never_touched(plovenstrand, scene):
    mesh = tube()
    wave = mesh.modifiers.new("Plovenstrand", "WAVE")
    give_effect(mesh, spine(mesh, "BEZIER"))
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    assert [(m.name, m.type) for m in mesh.modifiers] == [("Plovenstrand", "WAVE"),
                                                          ("Plovenstrand.001", "MESH_CACHE")]
    assert mesh.modifiers[0] == wave


def test_meshes_whose_names_a_file_cannot_tell_apart_get_caches_of_their_own(plovenstrand, scene, tmp_path):
    meshes = [tube(name) for name in ("part a", "part.a", "part_a")]
    for index, mesh in enumerate(meshes):
        mesh.location.x += 3 * index
    curve = straight_curve(meshes[0])
    # A file the add-on did not write stands where the first cache would go.
    bpy.ops.wm.save_as_mainfile(filepath=str(tmp_path / "shot.blend"))
    foreign = tmp_path / "someone's.pc2"
    foreign.write_bytes(b"not ours")
    for mesh in meshes:
        mesh.select_set(True)
    bpy.context.view_layer.objects.active = meshes[0]
    give_effect(meshes[0], curve)
    meshes[0].plovenstrand.meshes = "SELECTED"
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    files = {cache_file(mesh) for mesh in meshes}
    assert len(files) == 3 and all(f.parent == tmp_path for f in files)
    assert all(len(m.modifiers) == 1 for m in meshes)
    assert foreign.read_bytes() == b"not ours"

    # The names taken: a file of those names that the add-on did not write
    # for that mesh is left alone, and another name chosen.
    first = cache_file(meshes[0])
    meshes[0].plovenstrand.cache_owner = "someone else"
    before = first.read_bytes()
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    assert first.read_bytes() == before and cache_file(meshes[0]) != first


def test_one_bake_deforms_every_selected_mesh_along_the_chosen_spline(plovenstrand, scene, tmp_path):
    left, right = tube("left"), tube("right")
    right.location.x += 0.5  # both inside the volume
    curve = spine(left, "BEZIER")
    # The chosen spline is the second; the first lies far away.
    far = curve.data.splines.new("POLY")
    far.points.add(1)
    far.points[0].co, far.points[1].co = (60, 0, 0, 1), (60, 0, 4, 1)
    curve.data.splines.remove(curve.data.splines[0])
    moving = curve.data.splines.new("BEZIER")
    moving.bezier_points.add(3)
    for point, z in zip(moving.bezier_points, np.linspace(0, LENGTH, 4)):
        point.co = (0, 0, z)
        point.handle_left_type = point.handle_right_type = "AUTO"
        point.keyframe_insert("co", frame=1)
        point.co = (0.6 * z ** 2 / LENGTH, 0, z)
        point.keyframe_insert("co", frame=12)
    left.select_set(True)
    right.select_set(True)
    bpy.context.view_layer.objects.active = left
    give_effect(left, curve)
    left.plovenstrand.meshes = "SELECTED"
    left.plovenstrand.spline = 1
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    path = tmp_path / "two.json"
    bpy.ops.plovenstrand.export_scene(filepath=str(path))
    result = plovenstrand.run(path)
    for mesh in (left, right):
        shown = played(mesh, [12])[12]
        np.testing.assert_allclose(shown, result.vertices(mesh.name, 12), rtol=0, atol=1e-4 * LENGTH)
        assert np.abs(shown - played(mesh, [1])[1]).max() > 0.1 * LENGTH

    left.plovenstrand.spline = 2
    with pytest.raises(RuntimeError, match='has 2 splines: choose a spline from 0 to 1'):
        bpy.ops.plovenstrand.bake()


def moved_vertices(mesh):
    samples = baked_cache(mesh)
    return set(np.flatnonzero(np.abs(samples[-1] - samples[0]).max(axis=1) > 1e-4).tolist())


def test_vertex_groups_and_the_edit_mode_selection_choose_the_vertices(plovenstrand, scene):
    mesh = tube()
    count = len(mesh.data.vertices)
    upper = [i for i in range(count) if mesh.data.vertices[i].co.z > LENGTH / 2]
    middle = [i for i in range(count) if LENGTH / 4 < mesh.data.vertices[i].co.z < 3 * LENGTH / 4]
    mesh.vertex_groups.new(name="upper").add(upper, 1.0, "REPLACE")
    mesh.vertex_groups.new(name="middle").add(middle, 0.5, "REPLACE")
    give_effect(mesh, spine(mesh, "BEZIER"))
    every = (assert_baked(mesh), moved_vertices(mesh))[1]
    assert set(upper) < every

    mesh.plovenstrand_values.targetKind = "targetCluster"
    mesh.plovenstrand.cluster_group = "upper"
    assert_baked(mesh)
    assert moved_vertices(mesh) == set(upper)
    mesh.plovenstrand.cluster_group = ""  # any group
    assert_baked(mesh)
    assert moved_vertices(mesh) == set(upper) | set(middle)

    mesh.plovenstrand_values.targetKind = "targetVertices"
    mesh.plovenstrand_values.taggedOnly = True
    mesh.data.vertices.foreach_set("select", [i in middle for i in range(count)])
    assert_baked(mesh)
    assert moved_vertices(mesh) == set(middle) & every
    mesh.plovenstrand.tagged_group = "upper"
    assert_baked(mesh)
    assert moved_vertices(mesh) == set(upper)


def assert_baked(mesh, **arguments):
    bpy.context.view_layer.objects.active = mesh
    assert bpy.ops.plovenstrand.bake(**arguments) == {"FINISHED"}


def test_whole_objects_are_keyed_where_the_curve_carries_them(plovenstrand, scene, capfd):
    beads = []
    for index in range(4):
        bpy.ops.mesh.primitive_cube_add(size=0.2, location=(0, 0, index * 1.2))
        beads.append(bpy.context.active_object)
        beads[-1].name = "bead%d" % index
    bpy.ops.mesh.primitive_cube_add(size=0.2, location=(5, 0, 0))
    away = bpy.context.active_object
    away.name = "away"
    kept = bpy.data.actions.new("bead0 own")
    beads[0].animation_data_create().action = kept
    data = bpy.data.curves.new("rope", "CURVE")
    data.dimensions = "3D"
    spline = data.splines.new("POLY")
    spline.points.add(1)
    spline.points[0].co, spline.points[1].co = (0, 0, -0.5, 1), (0, 0, 4.5, 1)
    curve = bpy.data.objects.new("rope", data)
    scene.collection.objects.link(curve)
    curve.keyframe_insert("location", frame=1)
    curve.location = (0.5, 0.25, 1.0)
    curve.keyframe_insert("location", frame=12)
    bpy.context.view_layer.objects.active = beads[1]
    give_effect(beads[1], curve, selVolumeSize=1.0, StDamp=100.0)
    beads[1].plovenstrand_values.targetKind = "targetObject"
    capfd.readouterr()
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    reports = capfd.readouterr().out
    assert "gathered 4 of 5 objects" in reports
    assert "SAA_" not in reports and "SI_NO_ENVELOP_OPTIM" not in reports

    for bead in beads:
        scene.frame_set(12)
        at_12 = np.array(bead.matrix_world.translation)
        scene.frame_set(1)
        np.testing.assert_allclose(at_12 - np.array(bead.matrix_world.translation), (0.5, 0.25, 1.0), atol=1e-5)
        assert bead.animation_data.action.name == bead.name + " Plovenstrand"
    assert away.animation_data is None
    # The object's own action is kept, named on it.
    assert kept.use_fake_user and beads[0]["plovenstrand_previous_action"] == "bead0 own"

    # Only the selected objects, when asked.
    for obj in bpy.context.view_layer.objects:
        obj.select_set(obj in beads[:2])
    beads[1].plovenstrand_values.targetScope = "targetSelected"
    assert bpy.ops.plovenstrand.bake(frame_end=6) == {"FINISHED"}
    assert "gathered 2 of 2 objects" in capfd.readouterr().out


@pytest.mark.parametrize("values, said", [
    ('{"dampingSplUser": true}', "the User curve falloff has no curve in Blender"),
    ('{"selVolumeSize": 0.0001}', "the volume gathered no vertex: nothing moves"),
    ('{"Power": 0}', "Power is 0"),
])
def test_a_bake_that_moves_nothing_says_so(plovenstrand, scene, capfd, values, said):
    mesh = tube()
    give_effect(mesh, spine(mesh, "BEZIER"))
    capfd.readouterr()
    assert bpy.ops.plovenstrand.bake(values=values) == {"FINISHED"}
    out = capfd.readouterr().out
    assert said in out and "Warning" in out


def test_a_bake_reports_what_it_gathered_and_writes_the_weights_on_request(plovenstrand, scene, capfd, tmp_path):
    mesh = tube()
    give_effect(mesh, spine(mesh, "BEZIER"), StDamp=0.0)
    mesh.plovenstrand.write_weights = True
    capfd.readouterr()
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    out = capfd.readouterr().out
    count = len(mesh.data.vertices)
    assert "tube: gathered %d of %d vertices" % (count, count) in out
    group = mesh.vertex_groups["Plovenstrand weights"]
    weights = np.array([v.groups[0].weight for v in mesh.data.vertices])
    assert all(v.groups[0].group == group.index for v in mesh.data.vertices)

    path = tmp_path / "weights.json"
    bpy.ops.plovenstrand.export_scene(filepath=str(path))
    gathered = plovenstrand.run(path, report=str(tmp_path / "report.csv")).gathered
    expected = np.zeros(count)
    for row in gathered:
        expected[row["vertex"]] = row["weight"]
    np.testing.assert_allclose(weights, np.clip(expected, 0, 1), atol=1e-6)
    assert 0 < weights.min() < weights.max()


def test_the_clamp_frame_and_then_the_range_are_evaluated(plovenstrand, scene):
    from plovenstrand_blender import engine, ui
    mesh = tube()
    give_effect(mesh, spine(mesh, "BEZIER"))
    outcome = engine.BakeOutcome()
    operator_setup = engine.Setup([mesh], mesh.plovenstrand.curve, 20001, 20010, 1, ui.panel_values(mesh))
    steps = list(engine.bake_steps(bpy.context, plovenstrand, operator_setup, outcome))
    # The clamp frame and the range, read once for the curve's sampling and
    # once for the bake.
    assert steps[-1] == (22, 22) and outcome.frames == 10

    with pytest.raises(RuntimeError, match=r"the clamp frame \(13\) comes after the last frame \(12\)"):
        bpy.ops.plovenstrand.bake(clamp_frame=13)
    with pytest.raises(RuntimeError, match="beyond Blender's frames"):
        bpy.ops.plovenstrand.bake(frame_end=2 ** 31 - 2)


def test_a_cancelled_bake_leaves_the_previous_cache(plovenstrand, scene, tmp_path):
    from plovenstrand_blender import engine, ui
    mesh = tube()
    give_effect(mesh, spine(mesh, "BEZIER"))
    bpy.ops.wm.save_as_mainfile(filepath=str(tmp_path / "shot.blend"))
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    before = cache_file(mesh).read_bytes()
    mesh.plovenstrand_values.Power = 30.0
    setup = engine.Setup([mesh], mesh.plovenstrand.curve, 1, 12, 1, ui.panel_values(mesh))
    steps = engine.bake_steps(bpy.context, plovenstrand, setup, engine.BakeOutcome())
    for _ in range(5):
        next(steps)
    steps.close()  # what Esc does
    assert cache_file(mesh).read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["shot.blend", cache_file(mesh).name]
    assert scene.frame_current == 1 and mesh.modifiers["Plovenstrand"].show_viewport


def test_a_cache_that_cannot_be_written_is_reported_and_leaves_nothing(plovenstrand, scene, tmp_path, capfd):
    mesh = tube()
    give_effect(mesh, spine(mesh, "BEZIER"))
    bpy.ops.wm.save_as_mainfile(filepath=str(tmp_path / "shot.blend"))
    assert bpy.ops.plovenstrand.bake() == {"FINISHED"}
    cache = cache_file(mesh)
    before = cache.read_bytes()

    # A full disk: files may grow to 1 kB only.
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, limits[1]))
    try:
        with pytest.raises(RuntimeError, match="cannot write .*%s: File too large" % cache.name):
            bpy.ops.plovenstrand.bake()
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)
    assert cache.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["shot.blend", cache.name])
    assert "Traceback" not in capfd.readouterr().err

    # A folder that went away.
    os.rename(tmp_path, str(tmp_path) + "-moved")
    try:
        with pytest.raises(RuntimeError, match="cannot write .*: No such file or directory"):
            bpy.ops.plovenstrand.bake()
    finally:
        os.rename(str(tmp_path) + "-moved", tmp_path)


def test_live_ends_cleanly_when_its_mesh_is_deleted_and_names_the_object_in_errors(plovenstrand, scene):
    from plovenstrand_blender import live
    mesh = tube()
    give_effect(mesh, spine(mesh, "BEZIER"))
    assert bpy.ops.plovenstrand.live() == {"FINISHED"}
    copy = bpy.data.objects["tube (plovenstrand live)"]

    # The mesh changes its vertex count: the panel says which, and what to do.
    bpy.ops.object.mode_set(mode="EDIT")
    bpy.ops.mesh.select_all(action="SELECT")
    bpy.ops.mesh.subdivide()
    bpy.ops.object.mode_set(mode="OBJECT")
    scene.frame_set(5)
    assert live.message_for(mesh).startswith('"tube" now has')
    assert "press Live twice" in live.message_for(mesh)

    bpy.data.objects.remove(mesh)
    scene.frame_set(6)
    assert not live.is_on()
    assert "tube (plovenstrand live)" not in bpy.data.objects
    assert live.ended() == 'Live ended: "tube" was deleted'
    with pytest.raises(ReferenceError):
        copy.name


@pytest.mark.parametrize("values, said", [
    ('{"targetSelected": true}', "Selected elements: nothing is selected; select the meshes to deform"),
    ('{"dampingSpl2": false}', "damping"),
    ("", '"tube" has points more than 1,000,000 units from the world origin'),
])
def test_refusals_are_in_blenders_words(plovenstrand, scene, values, said):
    mesh = tube()
    if not values:
        mesh.location.x = 2e6
    give_effect(mesh, spine(mesh, "BEZIER"))
    mesh.select_set(False)
    with pytest.raises(RuntimeError) as error:
        bpy.ops.plovenstrand.bake(values=values)
    text = str(error.value)
    assert said in text
    assert "SAA_" not in text and "status" not in text
    assert not mesh.modifiers
