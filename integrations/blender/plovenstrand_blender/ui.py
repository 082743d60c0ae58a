"""The add-on's preferences, the settings on each mesh object, the operators
plovenstrand.bake, plovenstrand.export_scene and plovenstrand.live, and the
panel in the 3D view's sidebar."""

import json

import bpy
from bpy.props import BoolProperty, FloatProperty, IntProperty, PointerProperty, StringProperty, EnumProperty
from bpy_extras.io_utils import ExportHelper

from . import engine, geometry, live, module, overlay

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
    clamp_frame: IntProperty(name="Clamp frame", default=1,
                             description="The frame at which the effect takes the curve's rest pose and "
                                         "gathers what lies inside its volume")


# The effect's values: a property group built from the effect's description
# when the module is found (see refresh_values).
_values_class = None
_values = []


def _value_property(value):
    options = {"name": value.text, "description": value.hint}
    if value.type == "state":
        return BoolProperty(default=bool(value.default), **options)
    if value.type == "float":
        return FloatProperty(default=float(value.default or 0), **options)
    return StringProperty(default=str(value.default or ""), **options)


def _group_property(members):
    items = [(m.name, m.label, m.hint) for m in members]
    chosen = next((m.name for m in members if m.default), members[0].name)
    return EnumProperty(name=members[0].section or members[0].group, items=items, default=chosen)


def refresh_values():
    """(Re)builds the values' property group from the effect's description;
    with no module, the group is empty and the panel says why."""
    global _values_class, _values
    try:
        _values = module.values_of(load_module().description())
    except module.ModuleMissing:
        _values = []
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


class _SetupProperties:
    """What the operators take; each one not given comes from the panel (or
    the scene's frame range)."""
    curve: StringProperty(name="Curve", description="The reference curve's object (not given: the panel's)")
    frame_start: IntProperty(name="First frame", description="Not given: the scene's first frame")
    frame_end: IntProperty(name="Last frame", description="Not given: the scene's last frame")
    clamp_frame: IntProperty(name="Clamp frame", description="Not given: the panel's")
    values: StringProperty(name="Values", description="The effect's values as a JSON object (not given: the panel's)")

    def setup(self, context):
        mesh = context.active_object
        if mesh is None or mesh.type != "MESH":
            raise geometry.GeometryError("the active object is not a mesh")
        settings = mesh.plovenstrand
        given = self.properties.is_property_set
        curve = bpy.data.objects.get(self.curve) if self.curve else settings.curve
        if self.curve and curve is None:
            raise geometry.GeometryError('no object is named "%s"' % self.curve)
        scene = context.scene
        try:
            values = json.loads(self.values) if self.values else panel_values(mesh)
        except ValueError as error:
            raise geometry.GeometryError("values: not JSON (%s)" % error) from error
        if not isinstance(values, dict):
            raise geometry.GeometryError("values: a JSON object of the effect's values by name")
        return engine.Setup(
            mesh, curve,
            self.frame_start if given("frame_start") else scene.frame_start,
            self.frame_end if given("frame_end") else scene.frame_end,
            self.clamp_frame if given("clamp_frame") else settings.clamp_frame,
            values)


def _mesh_active(context):
    return context.active_object is not None and context.active_object.type == "MESH"


class PLOVENSTRAND_OT_bake(_SetupProperties, bpy.types.Operator):
    """Bake the effect on the active mesh into a point cache that a Mesh Cache modifier plays"""
    bl_idname = "plovenstrand.bake"
    bl_label = "Bake"
    bl_options = {"REGISTER", "UNDO"}

    @classmethod
    def poll(cls, context):
        return _mesh_active(context)

    def execute(self, context):
        try:
            plovenstrand = load_module()
            setup = self.setup(context)
            samples, messages = engine.bake(context, plovenstrand, setup)
        except (module.ModuleMissing, geometry.GeometryError) as error:
            self.report({"ERROR"}, str(error))
            return {"CANCELLED"}
        except Exception as error:  # the module's errors: plovenstrand.Error and others
            self.report({"ERROR"}, "plovenstrand: " + str(error))
            return {"CANCELLED"}
        _report_messages(self, messages)
        path = engine.cache_path(setup.mesh)
        engine.write_pc2(path, setup.frame_start, samples)
        engine.play_cache(setup.mesh, path, setup.frame_start)
        live.baked(setup.mesh)
        self.report({"INFO"}, "baked %d frames into %s" % (len(samples), path))
        return {"FINISHED"}


def _report_messages(operator, messages):
    for level, text in messages:
        if level != "info":
            operator.report({"ERROR" if level == "error" else "WARNING"}, "plovenstrand: " + text)


class PLOVENSTRAND_OT_export_scene(_SetupProperties, bpy.types.Operator, ExportHelper):
    bl_idname = "plovenstrand.export_scene"
    bl_description = ("Write the active mesh, its reference curve with its animation and the effect's "
                      "values as a scene file that plovenstrand run evaluates to the bake's positions")
    bl_label = "Export"
    filename_ext = ".json"
    filter_glob: StringProperty(default="*.json", options={"HIDDEN"})

    @classmethod
    def poll(cls, context):
        return _mesh_active(context)

    def execute(self, context):
        try:
            engine.export_scene(context, self.setup(context), self.filepath)
        except (geometry.GeometryError, OSError) as error:
            self.report({"ERROR"}, str(error))
            return {"CANCELLED"}
        self.report({"INFO"}, "wrote " + self.filepath)
        return {"FINISHED"}


class PLOVENSTRAND_OT_live(_SetupProperties, bpy.types.Operator):
    """Show the effect on a copy of the active mesh while the frame changes (again: stop)"""
    bl_idname = "plovenstrand.live"
    bl_label = "Live"

    @classmethod
    def poll(cls, context):
        return _mesh_active(context) or bool(live.active_mesh_name())

    def execute(self, context):
        if live.active_mesh_name():
            live.stop()
            return {"FINISHED"}
        try:
            live.start(context, self.setup(context), load_module())
        except (module.ModuleMissing, geometry.GeometryError) as error:
            live.stop()
            self.report({"ERROR"}, str(error))
            return {"CANCELLED"}
        except Exception as error:
            live.stop()
            self.report({"ERROR"}, "plovenstrand: " + str(error))
            return {"CANCELLED"}
        return {"FINISHED"}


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
        layout.prop(settings, "clamp_frame")
        if not _values:
            # Values come with the module: its folder is set in the add-on's
            # preferences, which build them as soon as it is found.
            try:
                load_module()
                layout.label(text="The effect's description has no values", icon="ERROR")
            except module.ModuleMissing as error:
                layout.label(text=str(error), icon="ERROR")
        values = obj.plovenstrand_values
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
        row = layout.row(align=True)
        row.operator(PLOVENSTRAND_OT_bake.bl_idname)
        is_live = live.active_mesh_name() == obj.name
        row.operator(PLOVENSTRAND_OT_live.bl_idname, depress=is_live)
        row.operator(PLOVENSTRAND_OT_export_scene.bl_idname)
        overlay.draw_panel(layout, context)
        if is_live and live._state.error:
            layout.label(text=live._state.error, icon="ERROR")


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
