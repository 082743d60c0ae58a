"""Blender's own sets of vertices as the effect's: a mesh's vertex groups are
its clusters, and its tagged vertices are those selected in Edit Mode (or
the members of a chosen vertex group).

"Cluster vertices" deforms the vertices of each mesh's current cluster: the
chosen vertex group, or, with none chosen, the vertices of any of its
groups. A vertex belongs to a group when its weight there is above 0.
"""

import numpy as np

from .geometry import GeometryError

# The cluster that stands for every vertex group of a mesh.
ALL_GROUPS = "all vertex groups"


def group_members(mesh_object, names=None):
    """{group name: member indices (int32)} of the mesh's vertex groups,
    or of those named."""
    groups = mesh_object.vertex_groups
    wanted = {g.index: g.name for g in groups if names is None or g.name in names}
    members = {name: [] for name in wanted.values()}
    if wanted:
        for vertex in mesh_object.data.vertices:
            for element in vertex.groups:
                name = wanted.get(element.group)
                if name is not None and element.weight > 0:
                    members[name].append(vertex.index)
    return {name: np.array(indices, np.int32) for name, indices in members.items()}


def edit_selection(mesh_object):
    """The vertices selected in Edit Mode (as last synced from it)."""
    if mesh_object.mode == "EDIT":
        mesh_object.update_from_editmode()
    selected = np.empty(len(mesh_object.data.vertices), bool)
    mesh_object.data.vertices.foreach_get("select", selected)
    return np.flatnonzero(selected).astype(np.int32)


class Sets:
    """Which Blender sets stand for the effect's clusters and tags."""

    def __init__(self, clusters=False, cluster_group="", tagged=False, tagged_group=""):
        self.clusters = clusters
        self.cluster_group = cluster_group
        self.tagged = tagged
        self.tagged_group = tagged_group

    def of(self, mesh_object):
        """The module's keyword arguments for this mesh: ``tagged``,
        ``clusters`` and ``current_cluster``."""
        given = {}
        if self.clusters:
            if self.cluster_group:
                if self.cluster_group not in mesh_object.vertex_groups:
                    raise GeometryError('"%s" has no vertex group "%s"' % (mesh_object.name, self.cluster_group))
                given["clusters"] = group_members(mesh_object, {self.cluster_group})
                given["current_cluster"] = self.cluster_group
            else:
                groups = group_members(mesh_object)
                if groups:
                    union = np.unique(np.concatenate(list(groups.values())))
                    given["clusters"] = {ALL_GROUPS: union}
                    given["current_cluster"] = ALL_GROUPS
        if self.tagged:
            if self.tagged_group:
                if self.tagged_group not in mesh_object.vertex_groups:
                    raise GeometryError('"%s" has no vertex group "%s"' % (mesh_object.name, self.tagged_group))
                given["tagged"] = group_members(mesh_object, {self.tagged_group})[self.tagged_group]
            else:
                given["tagged"] = edit_selection(mesh_object)
        return given


def scene_keys(given):
    """The same sets as a scene file's model keys."""
    keys = {}
    if "tagged" in given:
        keys["tagged"] = [int(i) for i in given["tagged"]]
    if "clusters" in given:
        keys["clusters"] = [{"name": name, "vertices": [int(i) for i in members]}
                            for name, members in given["clusters"].items()]
        keys["currentCluster"] = given["current_cluster"]
    return keys
