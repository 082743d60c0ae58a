"""The bake's point caches: where each goes, and writing one whole or not at
all.

A cache is named after its mesh and a short digest of the mesh's exact name,
so that meshes whose names differ only in characters a file name cannot
keep ("part a", "part.a", "part_a") never share a file. The object records
the file it was baked into and reuses it; a file the add-on did not write
for this object is never overwritten: the next free name is taken instead.

A cache is written to a temporary file beside it, created exclusively, and
renamed over the previous cache once complete; a failure or a cancelled bake
removes the temporary file and leaves the previous cache as it was.
"""

import hashlib
import os
import tempfile

import bpy
import numpy as np


class WriteError(Exception):
    """A file that cannot be written: the file and the system's reason."""


def _folder_and_stem():
    """Beside the saved .blend file, or in Blender's temporary folder for a
    file not saved yet."""
    if bpy.data.filepath:
        folder = os.path.dirname(bpy.data.filepath)
        stem = os.path.splitext(os.path.basename(bpy.data.filepath))[0]
        return folder, bpy.path.clean_name(stem) + "_plovenstrand_"
    return bpy.app.tempdir, "plovenstrand_"


def _digest(name):
    return hashlib.sha1(name.encode("utf-8")).hexdigest()[:8]


def recorded_path(mesh_object):
    """The cache this object was baked into, when it was baked as this
    object (a duplicate or a renamed object gets a file of its own)."""
    settings = mesh_object.plovenstrand
    if settings.cache_file and settings.cache_owner == mesh_object.name:
        return bpy.path.abspath(settings.cache_file)
    return ""


def cache_paths(mesh_objects):
    """A cache path for each mesh: the one it was baked into before, or a
    new name that no existing file and no other of these meshes has."""
    folder, prefix = _folder_and_stem()
    taken = set()
    paths = []
    for mesh_object in mesh_objects:
        path = recorded_path(mesh_object)
        if os.path.dirname(path) != os.path.normpath(folder) or path in taken:
            base = prefix + bpy.path.clean_name(mesh_object.name)[:80] + "_" + _digest(mesh_object.name)
            path = os.path.join(folder, base + ".pc2")
            number = 1
            while os.path.lexists(path) or path in taken:
                number += 1
                path = os.path.join(folder, "%s-%d.pc2" % (base, number))
        taken.add(path)
        paths.append(path)
    return paths


def remember(mesh_object, path):
    """Records the cache as this object's own."""
    settings = mesh_object.plovenstrand
    settings.cache_file = bpy.path.relpath(path) if bpy.data.filepath else path
    settings.cache_owner = mesh_object.name


def _reason(error):
    return error.strerror or str(error)


class WholeFile:
    """A file written beside ``path`` under an exclusive temporary name and
    renamed over it by ``finish``; any failure, or ``discard``, removes the
    temporary file and leaves the previous file as it was."""

    def __init__(self, path):
        self.path = path
        self._file = None
        folder, name = os.path.split(os.path.abspath(path))
        try:
            handle, self._partial = tempfile.mkstemp(prefix="." + name + ".", suffix=".part", dir=folder)
        except OSError as error:
            raise WriteError("cannot write %s: %s" % (path, _reason(error))) from error
        self._file = os.fdopen(handle, "wb")

    def write(self, data):
        try:
            self._file.write(data)
        except OSError as error:
            self.discard()
            raise WriteError("cannot write %s: %s" % (self.path, _reason(error))) from error

    def finish(self):
        """The file renamed into place."""
        try:
            self._file.close()
            self._file = None
            os.replace(self._partial, self.path)
        except OSError as error:
            self.discard()
            raise WriteError("cannot write %s: %s" % (self.path, _reason(error))) from error

    def discard(self):
        if self._file is not None:
            try:
                self._file.close()
            except OSError:
                pass
            self._file = None
        try:
            os.unlink(self._partial)
        except OSError:
            pass


def write_whole(path, data):
    """Writes ``data`` (bytes) as a WholeFile."""
    whole = WholeFile(path)
    whole.write(data)
    whole.finish()


class PointCacheWriter(WholeFile):
    """A PC2 point cache, as `plovenstrand run --pc2` writes it: the header,
    then x, y, z as little-endian 32-bit floats per point per sample, one
    sample at a time as the frames come."""

    def __init__(self, path, frame_start, point_count, sample_count):
        super().__init__(path)
        header = np.zeros(1, dtype=[("magic", "S12"), ("version", "<i4"), ("points", "<i4"),
                                    ("start", "<f4"), ("rate", "<f4"), ("samples", "<i4")])
        header[0] = (b"POINTCACHE2\0", 1, point_count, float(frame_start), 1.0, sample_count)
        self.write(header.data)

    def add(self, sample):
        # One sample at a time: no copy of them all.
        self.write(np.ascontiguousarray(sample, "<f4").data)
