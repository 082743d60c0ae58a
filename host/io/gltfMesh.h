// Reading one mesh of a glTF 2.0 file (.gltf with its buffers, or .glb) into
// a scene file's mesh: the triangles of every primitive of the mesh, in one
// vertex list, with the transformation of the node that shows the mesh
// applied to the vertices.
#pragma once

#include "sceneDescription.h"

#include <string>

namespace saahost::io {

enum class GltfMeshResult {
    Read,
    BadFile,     // the file cannot be read, or its mesh cannot be used: the message says why
    UnknownMesh  // no mesh of the name asked for, or several meshes and no name
};

// Reads the mesh named `meshName` (empty: the file's only mesh). Vertices
// keep to the scene files' bound (kMaxMagnitude) once transformed.
GltfMeshResult readGltfMesh(const std::string &path, const std::string &meshName, MeshDesc &mesh, std::string &error);

}  // namespace saahost::io
