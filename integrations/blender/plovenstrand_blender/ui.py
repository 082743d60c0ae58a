"""The add-on's preferences, the settings on each mesh object, the operators
plovenstrand.bake, plovenstrand.export_scene and plovenstrand.live, and the
panel in the 3D view's sidebar."""

import json
import time

import bpy
from bpy.props import BoolProperty, EnumProperty, FloatProperty, IntProperty, PointerProperty, StringProperty
from bpy_extras.io_utils import ExportHelper

from . import caches, engine, geometry, live, masks, module, objects, overlay, stack

ADDON = __package__


class PLOVENSTRAND_AP_preferences(bpy.types.AddonPreferences):
    bl_idname = ADDON

    module_folder: StringProperty(
        name="Module folder", subtype="DIR_PATH",
        description="The folder holding the Python module plovenstrand (the build's python folder, "
                    "build/release/python); empty: PYTHONPATH",
        update=lambda self, context: refresh_values())

    def draw(self, context):
        self.layout.prop(self, "module_folder")
        try:
            self.layout.label(text="Module: " + load_module().__file__, icon="CHECKMARK")
        except module.ModuleMissing as error:
            self.layout.label(text=str(error), icon="ERROR")


def load_module():
    preferences = bpy.context.preferences.addons.get(ADDON)
    folder = preferences.preferences.module_folder if preferences else ""
    return module.load(bpy.path.abspath(folder) if folder else "")


def _is_curve(self, obj):
    return obj.type == "CURVE"


class PLOVENSTRAND_PG_settings(bpy.types.PropertyGroup):
    curve: PointerProperty(name="Reference curve", type=bpy.types.Object, poll=_is_curve,
                           description="The curve whose volume gathers the mesh's vertices and bends them")
    spline: IntProperty(name="Spline", default=0, min=0,
                        description="Which of the curve's splines is the reference (0: the first)")
    clamp_frame: IntProperty(name="Clamp frame", default=1,
                             description="The frame at which the effect takes the curve's rest pose and "
                                         "gathers what lies inside its volume")
    meshes: EnumProperty(
        name="Meshes", default="ACTIVE",
        items=[("ACTIVE", "Active mesh", "The effect deforms the active mesh"),
               ("SELECTED", "Selected meshes", "The effect deforms every selected mesh; one bake writes a "
                                               "cache for each")],
        description="Which meshes the effect deforms")
    cluster_group: StringProperty(
        name="Vertex group", description="With Cluster vertices: the vertex group whose vertices the effect "
                                         "deforms; empty: the vertices of any of the mesh's vertex groups")
    tagged_group: StringProperty(
        name="Tagged group", description="With Tagged vertices only: the vertex group whose vertices are "
                                         "candidates; empty: the vertices selected in Edit Mode")
    write_weights: BoolProperty(
        name="Weights to vertex group", default=False,
        description="After a bake, write each gathered vertex's weight into the vertex group "
                    "\"Plovenstrand weights\" (Weight Paint mode shows them)")
    # What the last bake or Live chose as the curve's sampling.
    sampling_note: StringProperty(options={"HIDDEN"})
    # The add-on's own records: its Mesh Cache modifier and cache file.
    cache_modifier: StringProperty(options={"HIDDEN"})
    cache_file: StringProperty(options={"HIDDEN"}, subtype="FILE_PATH")
    cache_owner: StringProperty(options={"HIDDEN"})


# Values of the effect that mean nothing in Blender: the add-on names no
# icon, never changes the mesh itself, drives the Clamp curve from the
# clamp frame and gathers once per clamp; Blender has no user falloff curve.
HIDDEN_VALUES = {"iconName", "immediateFx", "lockClamping", "rememberSel", "dampingSplUser"}

# What a value does in Blender, where it differs from the effect's hint.
BLENDER_HINTS = {
    "targetScene": "Every object of the view layer is a candidate with Whole objects; with vertices, the meshes "
                   "chosen above",
    "targetSelected": "Only the selected objects are candidates",
    "visibleOnly": "With Whole objects and the whole scene: hidden objects are left alone",
    "targetVertices": "Deforms the vertices inside the volume",
    "targetCluster": "Deforms the vertices of a vertex group (the one chosen below, or any of the mesh's)",
    "targetObject": "Moves whole objects inside the volume: the bake keys their transforms in an action of "
                    "its own",
    "taggedOnly": "Only the vertices selected in Edit Mode (or those of the vertex group chosen below) are "
                  "candidates",
}

# The effect's values: a property group built from the effect's description
# when the module is found (see refresh_values).
_values_class = None
_values = []


def _hint(value):
    return BLENDER_HINTS.get(value.name, value.hint)


def _value_property(value):
    options = {"name": value.text, "description": _hint(value)}
    if value.type == "state":
        return BoolProperty(default=bool(value.default), **options)
    if value.type == "float":
        return FloatProperty(default=float(value.default or 0), **options)
    return StringProperty(default=str(value.default or ""), **options)


def _group_property(members):
    items = [(m.name, m.label, _hint(m)) for m in members]
    chosen = next((m.name for m in members if m.default), members[0].name)
    return EnumProperty(name=members[0].section or members[0].group, items=items, default=chosen)


def refresh_values():
    """(Re)builds the values' property group from the effect's description;
    with no module, the group is empty and the panel says why."""
    global _values_class, _values
    try:
        described = module.values_of(load_module().description())
    except module.ModuleMissing:
        described = []
    _values = [value for value in described if value.name not in HIDDEN_VALUES]
    annotations = {}
    for value in _values:
        if not value.group:
            annotations[value.name] = _value_property(value)
    for group, members in module.groups_of(_values).items():
        annotations[group] = _group_property(members)
    if _values_class is not None:
        del bpy.types.Object.plovenstrand_values
        bpy.utils.unregister_class(_values_class)
    _values_class = type("PLOVENSTRAND_PG_values", (bpy.types.PropertyGroup,), {"__annotations__": annotations})
    bpy.utils.register_class(_values_class)
    bpy.types.Object.plovenstrand_values = PointerProperty(type=_values_class)


def panel_values(obj):
    """The values set in the panel, by the effect's names."""
    given = obj.plovenstrand_values
    values = {}
    for value in _values:
        if value.group:
            values[value.name] = getattr(given, value.group) == value.name
        else:
            values[value.name] = getattr(given, value.name)
    return values


def taken_meshes(context, obj):
    """The meshes the panel's object deforms: itself, or every selected
    mesh (itself first)."""
    if obj.plovenstrand.meshes == "ACTIVE":
        return [obj]
    selected = [o for o in context.selected_objects if o.type == "MESH" and o != obj and live.COPY_MARK not in o]
    return [obj] + sorted(selected, key=lambda o: o.name)


class _SetupProperties:
    """What the operators take; each one not given comes from the panel (or
    the scene's frame range)."""
    curve: StringProperty(name="Curve", description="The reference curve's object (not given: the panel's)")
    spline: IntProperty(name="Spline", min=0, description="The curve's spline (not given: the panel's)")
    frame_start: IntProperty(name="First frame", description="Not given: the scene's first frame")
    frame_end: IntProperty(name="Last frame", description="Not given: the scene's last frame")
    clamp_frame: IntProperty(name="Clamp frame", description="Not given: the panel's")
    values: StringProperty(name="Values", description="The effect's values as a JSON object (not given: the panel's)")

    def setup(self, context):
        obj = context.active_object
        if obj is None or obj.type != "MESH":
            raise geometry.GeometryError("the active object is not a mesh")
        settings = obj.plovenstrand
        given = self.properties.is_property_set
        curve = bpy.data.objects.get(self.curve) if self.curve else settings.curve
        if self.curve and curve is None:
            raise geometry.GeometryError('no object is named "%s"' % self.curve)
        scene = context.scene
        try:
            values = json.loads(self.values) if self.values else panel_values(obj)
        except ValueError as error:
            raise geometry.GeometryError("values: not JSON (%s)" % error) from error
        if not isinstance(values, dict):
            raise geometry.GeometryError("values: a JSON object of the effect's values by name")
        selected_only = values.get("targetSelected") is True
        if values.get("targetObject") is True:
            meshes = []
            moved = objects.candidates(context, curve, selected_only, values.get("visibleOnly", True) is not False)
            if not moved and not selected_only:
                raise geometry.GeometryError("Whole objects: the view layer has no object to move but the curve")
            selection = [o.name for o in moved] if selected_only else []
        else:
            meshes = taken_meshes(context, obj)
            moved = []
            selection = [m.name for m in meshes if m.select_get()] if selected_only else []
        if selected_only and not selection:
            raise geometry.GeometryError(
                "Selected elements: nothing is selected; select the %s to deform, or choose Whole scene"
                % ("objects" if moved else "meshes"))
        sets = masks.Sets(clusters=values.get("targetCluster") is True, cluster_group=settings.cluster_group,
                          tagged=values.get("taggedOnly") is True, tagged_group=settings.tagged_group)
        return engine.Setup(
            meshes, curve,
            self.frame_start if given("frame_start") else scene.frame_start,
            self.frame_end if given("frame_end") else scene.frame_end,
            self.clamp_frame if given("clamp_frame") else settings.clamp_frame,
            values, spline=self.spline if given("spline") else settings.spline, sets=sets,
            moved_objects=moved, selection=selection)


def _mesh_active(context):
    return context.active_object is not None and context.active_object.type == "MESH"


# What the add-on reports as the user's mistake (its own words), rather
# than as the module's.
_USER_ERRORS = (module.ModuleMissing, geometry.GeometryError, stack.StackError, caches.WriteError)


class _Steps:
    """An operator that works frame by frame: a script's call (execute) runs
    every step at once; the interface's (invoke) runs them from a timer as
    a modal operator, with Blender's progress and "frame N of M" in the
    status bar, the interface answering meanwhile, and Esc cancelling."""

    def steps(self, context):
        """The generator of (done, total) steps; raises what it refuses."""
        raise NotImplementedError

    def finished(self, context):
        """Reports once every step has run; gives the operator's result."""
        return {"FINISHED"}

    def _refused(self, error):
        if isinstance(error, _USER_ERRORS):
            self.report({"ERROR"}, str(error))
        else:  # the module's errors: plovenstrand.Error and others
            self.report({"ERROR"}, "plovenstrand: " + engine.in_user_words(str(error)))
        return {"CANCELLED"}

    def execute(self, context):
        if getattr(self, "_interactive", False):
            return self._start_modal(context)
        try:
            for _ in self.steps(context):
                pass
        except Exception as error:
            return self._refused(error)
        return self.finished(context)

    def invoke(self, context, event):
        if bpy.app.background or context.window is None:  # no interface to show progress in
            return self.execute(context)
        self._interactive = True
        return self._start_modal(context)

    def _start_modal(self, context):
        try:
            self._steps = self.steps(context)
        except Exception as error:
            return self._refused(error)
        manager = context.window_manager
        self._timer = manager.event_timer_add(0.01, window=context.window)
        self._progress = None
        manager.modal_handler_add(self)
        return {"RUNNING_MODAL"}

    def _end(self, context):
        manager = context.window_manager
        manager.event_timer_remove(self._timer)
        if self._progress is not None:
            manager.progress_end()
        context.workspace.status_text_set(None)

    def modal(self, context, event):
        if event.type == "ESC" and event.value == "PRESS":
            self._steps.close()  # writes nothing: the previous results stay
            self._end(context)
            self.report({"WARNING"}, "%s cancelled: nothing was written" % self.bl_label)
            return {"CANCELLED"}
        if event.type != "TIMER":
            return {"PASS_THROUGH"}
        until = time.monotonic() + 0.1
        try:
            while time.monotonic() < until:
                done, total = next(self._steps)
                if self._progress is None:
                    context.window_manager.progress_begin(0, total)
                    self._progress = total
                context.window_manager.progress_update(done)
                context.workspace.status_text_set("Plovenstrand: %s frame %d of %d" % (self.bl_label, done, total))
        except StopIteration:
            self._end(context)
            return self.finished(context)
        except Exception as error:
            self._end(context)
            return self._refused(error)
        return {"RUNNING_MODAL"}


class PLOVENSTRAND_OT_bake(_SetupProperties, _Steps, bpy.types.Operator):
    """Bake the effect into a point cache per mesh that Mesh Cache modifiers play (or, for whole objects, \
keyframes on their transforms)"""
    bl_idname = "plovenstrand.bake"
    bl_label = "Bake"
    bl_options = {"REGISTER", "UNDO"}

    @classmethod
    def poll(cls, context):
        return _mesh_active(context)

    def steps(self, context):
        plovenstrand = load_module()
        self._setup = self.setup(context)
        self._outcome = engine.BakeOutcome()
        return engine.bake_steps(context, plovenstrand, self._setup, self._outcome)

    def finished(self, context):
        setup, outcome = self._setup, self._outcome
        for mesh in setup.meshes:
            live.baked(mesh)
        if context.active_object is not None:
            context.active_object.plovenstrand.sampling_note = outcome.sampling.message()
        if context.active_object is not None and context.active_object.plovenstrand.write_weights:
            for mesh, weights in outcome.weights.items():
                engine.write_weights(mesh, weights)
        for level, text in outcome.reports:
            self.report({level}, text)
        return {"FINISHED"}


class PLOVENSTRAND_OT_export_scene(_SetupProperties, _Steps, bpy.types.Operator, ExportHelper):
    bl_idname = "plovenstrand.export_scene"
    bl_description = ("Write the meshes, the reference curve with its animation and the effect's values as a "
                      "scene file that plovenstrand run evaluates to the bake's positions")
    bl_label = "Export"
    filename_ext = ".json"
    filter_glob: StringProperty(default="*.json", options={"HIDDEN"})

    @classmethod
    def poll(cls, context):
        return _mesh_active(context)

    def invoke(self, context, event):
        # The file browser first; its OK calls execute, which then runs modal.
        self._interactive = not bpy.app.background and context.window is not None
        return ExportHelper.invoke(self, context, event)

    def steps(self, context):
        return engine.export_steps(context, self.setup(context), self.filepath)

    def finished(self, context):
        self.report({"INFO"}, "wrote " + self.filepath)
        return {"FINISHED"}


class PLOVENSTRAND_OT_live(_SetupProperties, bpy.types.Operator):
    """Show the effect on a copy of each mesh while the frame changes (again: stop)"""
    bl_idname = "plovenstrand.live"
    bl_label = "Live"

    @classmethod
    def poll(cls, context):
        return _mesh_active(context) or live.is_on()

    def execute(self, context):
        if live.is_on():
            live.stop()
            return {"FINISHED"}
        try:
            setup = self.setup(context)
            if setup.whole_objects:
                raise geometry.GeometryError("Live shows deformed vertices: bake to see whole objects move")
            live.start(context, setup, load_module())
        except _USER_ERRORS as error:
            live.stop()
            self.report({"ERROR"}, str(error))
            return {"CANCELLED"}
        except Exception as error:
            live.stop()
            self.report({"ERROR"}, "plovenstrand: " + engine.in_user_words(str(error)))
            return {"CANCELLED"}
        return {"FINISHED"}


def _curve_spline_count(curve):
    return len(curve.data.splines) if curve is not None and curve.type == "CURVE" else 0


class PLOVENSTRAND_PT_panel(bpy.types.Panel):
    bl_label = "Plovenstrand"
    bl_space_type = "VIEW_3D"
    bl_region_type = "UI"
    bl_category = "Plovenstrand"

    @classmethod
    def poll(cls, context):
        return _mesh_active(context)

    def draw(self, context):
        layout = self.layout
        obj = context.active_object
        settings = obj.plovenstrand
        layout.prop(settings, "curve")
        splines = _curve_spline_count(settings.curve)
        if splines > 1:
            layout.prop(settings, "spline", text="Spline (0 to %d)" % (splines - 1))
        layout.prop(settings, "clamp_frame")
        if settings.sampling_note:
            layout.label(text="Curve sampling: " + settings.sampling_note)
        if not _values:
            # Values come with the module: its folder is set in the add-on's
            # preferences, which build them as soon as it is found.
            try:
                load_module()
                layout.label(text="The effect's description has no values", icon="ERROR")
            except module.ModuleMissing as error:
                layout.label(text=str(error), icon="ERROR")
            return
        values = obj.plovenstrand_values
        whole_objects = getattr(values, "targetKind", "") == "targetObject"
        if not whole_objects:
            layout.prop(settings, "meshes", expand=True)
            layout.label(text="Deforms: " + ", ".join(m.name for m in taken_meshes(context, obj)))
        groups = module.groups_of(_values)
        for section, names in module.sections_of(_values):
            box = layout.box()
            if section:
                box.label(text=section)
            for name in names:
                if name in groups:
                    box.row().prop(values, name, expand=True)
                else:
                    box.prop(values, name)
            if section == "Affect":
                if getattr(values, "targetKind", "") == "targetCluster":
                    box.prop_search(settings, "cluster_group", obj, "vertex_groups")
                if getattr(values, "taggedOnly", False) and not whole_objects:
                    box.prop_search(settings, "tagged_group", obj, "vertex_groups")
        layout.prop(settings, "write_weights")
        row = layout.row(align=True)
        row.operator(PLOVENSTRAND_OT_bake.bl_idname)
        row.operator(PLOVENSTRAND_OT_live.bl_idname, depress=live.is_live(obj))
        row.operator(PLOVENSTRAND_OT_export_scene.bl_idname)
        overlay.draw_panel(layout, context)
        message = live.message_for(obj)
        if message:
            layout.label(text=message, icon="ERROR")


classes = (
    PLOVENSTRAND_AP_preferences,
    PLOVENSTRAND_PG_settings,
    PLOVENSTRAND_OT_bake,
    PLOVENSTRAND_OT_export_scene,
    PLOVENSTRAND_OT_live,
    PLOVENSTRAND_PT_panel,
)


def register():
    for cls in classes:
        bpy.utils.register_class(cls)
    bpy.types.Object.plovenstrand = PointerProperty(type=PLOVENSTRAND_PG_settings)
    refresh_values()
    live.register()


def unregister():
    global _values_class
    live.unregister()
    if _values_class is not None:
        del bpy.types.Object.plovenstrand_values
        bpy.utils.unregister_class(_values_class)
        _values_class = None
    del bpy.types.Object.plovenstrand
    for cls in reversed(classes):
        bpy.utils.unregister_class(cls)
