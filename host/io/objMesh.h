// Wavefront OBJ meshes: reading the meshes that scene files refer to, and
// writing evaluated meshes frame by frame.
#pragma once

#include "fileError.h"
#include "jsonText.h"
#include "sceneDescription.h"

#include <string>
#include <vector>

namespace saahost::io {

// Reads the vertices and polygons of every object of an OBJ file into one
// mesh, keeping polygons as they are (no triangulation). Throws FileError,
// with the line and column at fault where there is one, when the file cannot
// be read or holds no usable mesh; `mesh` is then left as it was.
// Vertices hold numbers within the scene files' bound (kMaxMagnitude); faces
// at least 3 vertices that exist.
void readObjMesh(const std::string &path, MeshDesc &mesh);

// One object of an OBJ file being written.
struct ObjObject {
    std::string name;
    std::vector<geom::Point4> vertices;      // already in world space
    std::vector<int32_t> polygonSizes;       // empty: a line strip through the vertices
    std::vector<int32_t> polygonVertices;
};

// Writes the objects into one OBJ file. Throws FileError on failure (a vertex
// that is not finite is refused before the file is begun).
void writeObj(const std::string &path, const std::vector<ObjObject> &objects);

}  // namespace saahost::io
