"""Finding the Python module plovenstrand and reading the effect's
description from it.

The module is built with the project (build/release/python). Blender finds
it through the add-on's preference "Module folder", or through PYTHONPATH
when Blender was started with it.
"""

import os
import sys

_module = None
_folder = None


class ModuleMissing(Exception):
    """The module plovenstrand cannot be imported; the text says what to do."""


def load(folder=""):
    """The module plovenstrand, imported from ``folder`` (the preference)
    when it is given, else from Blender's sys.path (PYTHONPATH)."""
    global _module, _folder
    folder = os.path.abspath(os.path.expanduser(folder)) if folder else ""
    if _module is not None:
        if folder and _folder != folder and not _module.__file__.startswith(folder + os.sep):
            raise ModuleMissing(
                "the module plovenstrand was imported from "
                + os.path.dirname(os.path.dirname(_module.__file__))
                + "; restart Blender to use the one in " + folder)
        return _module
    if folder and folder not in sys.path:
        sys.path.insert(0, folder)
    try:
        import plovenstrand
    except ImportError as error:
        where = ("in " + folder) if folder else "on PYTHONPATH"
        raise ModuleMissing(
            "cannot import the module plovenstrand " + where + " (" + str(error)
            + "); set the add-on's Module folder to the build's python "
            "folder (build/release/python)") from error
    _module, _folder = plovenstrand, folder
    return _module


class Value:
    """One custom value of the effect, as the panel shows it."""

    def __init__(self, entry):
        self.name = entry["name"]
        self.type = entry["type"]
        self.default = entry.get("default")
        self.group = entry.get("group") or ""
        self.label = entry.get("label") or self.name
        self.section = entry.get("section") or ""
        self.unit = entry.get("unit") or ""
        self.hint = entry.get("hint") or ""

    @property
    def text(self):
        """The label with its unit: "Start damping (%)"."""
        return self.label + (" (" + self.unit + ")" if self.unit else "")


def values_of(description):
    """The description's custom values, in its order."""
    return [Value(entry) for entry in description.get("values", [])]


def sections_of(values):
    """(section, [value or radio group name]) in order of first appearance:
    a radio group is listed once, where its first member is."""
    sections = {}
    seen_groups = set()
    for value in values:
        items = sections.setdefault(value.section, [])
        if value.group:
            if value.group not in seen_groups:
                seen_groups.add(value.group)
                items.append(value.group)
        else:
            items.append(value.name)
    return list(sections.items())


def groups_of(values):
    """Radio groups by name: their members in order."""
    groups = {}
    for value in values:
        if value.group:
            groups.setdefault(value.group, []).append(value)
    return groups
