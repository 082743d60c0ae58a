// Reading one mesh of a glTF 2.0 file (.gltf with its buffers, or .glb) into
// a scene file's mesh: the triangles of every primitive of the mesh, in one
// vertex list, with the transformation of the node that shows the mesh
// applied to the vertices.
#pragma once

#include "fileError.h"
#include "sceneDescription.h"

#include <string>

namespace saahost::io {

// The file holds meshes, but not one that the name asked for picks out (no
// mesh of that name, or several meshes and no name).
class UnknownGltfMesh : public FileError {
public:
    using FileError::FileError;
};

// Reads the mesh named `meshName` (empty: the file's only mesh). Vertices
// keep to the scene files' bound (kMaxMagnitude) once transformed. Throws
// FileError when the file cannot be read or its mesh cannot be used, and
// UnknownGltfMesh when it has no such mesh; `mesh` is then left as it was.
void readGltfMesh(const std::string &path, const std::string &meshName, MeshDesc &mesh);

}  // namespace saahost::io
