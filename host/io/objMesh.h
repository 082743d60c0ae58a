// Wavefront OBJ meshes: reading the meshes that scene files refer to, and
// writing evaluated meshes frame by frame.
#pragma once

#include "jsonText.h"
#include "sceneDescription.h"

#include <string>
#include <vector>

namespace saahost::io {

// Reads the vertices and polygons of every object of an OBJ file into one
// mesh, keeping polygons as they are (no triangulation). False with a message
// when the file cannot be read or holds no usable mesh; `where` is then the
// line and column in the OBJ file at fault (line 0: the whole file).
// Vertices hold numbers within the scene files' bound (kMaxMagnitude); faces
// at least 3 vertices that exist.
bool readObjMesh(const std::string &path, MeshDesc &mesh, std::string &error, TextPosition &where);

// One object of an OBJ file being written.
struct ObjObject {
    std::string name;
    std::vector<geom::Point4> vertices;      // already in world space
    std::vector<int32_t> polygonSizes;       // empty: a line strip through the vertices
    std::vector<int32_t> polygonVertices;
};

// Writes the objects into one OBJ file. False with a message on failure.
bool writeObj(const std::string &path, const std::vector<ObjObject> &objects, std::string &error);

}  // namespace saahost::io
