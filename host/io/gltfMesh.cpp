#include "gltfMesh.h"

#include "sceneReader.h"

#include <tiny_gltf.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>

namespace saahost::io {

namespace {

// Images are never looked at: a textured file still gives its mesh.
bool skipImage(tinygltf::Image *, const int, std::string *, std::string *, int, int, const unsigned char *, int,
               void *) {
    return true;
}

// Column-vector 4x4 matrices, column by column as glTF stores them.
using Mat4 = std::array<double, 16>;

Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Mat4 multiply(const Mat4 &a, const Mat4 &b) {
    Mat4 out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) out[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return out;
}

Mat4 localMatrix(const tinygltf::Node &node) {
    if (node.matrix.size() == 16) {
        Mat4 m;
        for (int i = 0; i < 16; ++i) m[i] = node.matrix[std::size_t(i)];
        return m;
    }
    double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    if (node.translation.size() == 3)
        for (int i = 0; i < 3; ++i) t[i] = node.translation[std::size_t(i)];
    if (node.rotation.size() == 4)
        for (int i = 0; i < 4; ++i) q[i] = node.rotation[std::size_t(i)];
    if (node.scale.size() == 3)
        for (int i = 0; i < 3; ++i) s[i] = node.scale[std::size_t(i)];
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Mat4 m = identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) m[c * 4 + row] = r[row][c] * s[c];
    for (int row = 0; row < 3; ++row) m[12 + row] = t[row];
    return m;
}

// The world matrix of the first node, in a walk of the file's scenes (the
// default one first), that shows the mesh; false when no node does.
bool nodeMatrixOf(const tinygltf::Model &model, int mesh, Mat4 &out) {
    std::vector<bool> visited(model.nodes.size(), false);
    std::function<bool(int, const Mat4 &)> walk = [&](int n, const Mat4 &parent) {
        if (n < 0 || std::size_t(n) >= model.nodes.size() || visited[std::size_t(n)]) return false;
        visited[std::size_t(n)] = true;  // a node reached twice (a cycle) is not walked again
        const tinygltf::Node &node = model.nodes[std::size_t(n)];
        const Mat4 world = multiply(parent, localMatrix(node));
        if (node.mesh == mesh) {
            out = world;
            return true;
        }
        for (int child : node.children)
            if (walk(child, world)) return true;
        return false;
    };
    std::vector<int> scenes;
    if (model.defaultScene >= 0) scenes.push_back(model.defaultScene);
    for (int s = 0; s < int(model.scenes.size()); ++s) scenes.push_back(s);
    for (int s : scenes) {
        if (s < 0 || std::size_t(s) >= model.scenes.size()) continue;
        for (int root : model.scenes[std::size_t(s)].nodes)
            if (walk(root, identity())) return true;
    }
    return false;
}

// The bytes of element i of an accessor, or null when they lie outside its buffer.
const unsigned char *elementOf(const tinygltf::Model &model, const tinygltf::Accessor &a, std::size_t elementSize,
                               std::size_t i) {
    const tinygltf::BufferView &view = model.bufferViews[std::size_t(a.bufferView)];
    const tinygltf::Buffer &buffer = model.buffers[std::size_t(view.buffer)];
    const std::size_t stride = view.byteStride > 0 ? view.byteStride : elementSize;
    const std::size_t start = view.byteOffset + a.byteOffset + stride * i;
    if (start + elementSize > view.byteOffset + view.byteLength || start + elementSize > buffer.data.size())
        return nullptr;
    return buffer.data.data() + start;
}

std::string checkAccessor(const tinygltf::Model &model, int index, const std::string &what) {
    if (index < 0 || std::size_t(index) >= model.accessors.size()) return what + " names no accessor";
    const tinygltf::Accessor &a = model.accessors[std::size_t(index)];
    if (a.sparse.isSparse) return what + " is a sparse accessor, which is not read";
    if (a.bufferView < 0 || std::size_t(a.bufferView) >= model.bufferViews.size())
        return what + " has no buffer view";
    const tinygltf::BufferView &view = model.bufferViews[std::size_t(a.bufferView)];
    if (view.buffer < 0 || std::size_t(view.buffer) >= model.buffers.size()) return what + " has no buffer";
    return {};
}

}  // namespace

GltfMeshResult readGltfMesh(const std::string &path, const std::string &meshName, MeshDesc &mesh, std::string &error) {
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(skipImage, nullptr);
    tinygltf::Model model;
    std::string warnings;
    const bool binary = path.size() >= 4 && (path.compare(path.size() - 4, 4, ".glb") == 0 ||
                                             path.compare(path.size() - 4, 4, ".GLB") == 0);
    bool loaded = binary ? loader.LoadBinaryFromFile(&model, &error, &warnings, path)
                         : loader.LoadASCIIFromFile(&model, &error, &warnings, path);
    if (!loaded) {
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
        if (error.empty()) error = "not a glTF file";
        return GltfMeshResult::BadFile;
    }

    // The mesh: by name, or the only one.
    int meshIndex = -1;
    std::string names;
    for (std::size_t i = 0; i < model.meshes.size(); ++i) {
        names += (i ? ", " : "") + (model.meshes[i].name.empty() ? "#" + std::to_string(i) : "\"" + model.meshes[i].name + "\"");
        if (!meshName.empty() && model.meshes[i].name == meshName && meshIndex < 0) meshIndex = int(i);
    }
    if (model.meshes.empty()) {
        error = "the file holds no mesh";
        return GltfMeshResult::BadFile;
    }
    if (meshName.empty()) {
        if (model.meshes.size() > 1) {
            error = "the file holds " + std::to_string(model.meshes.size()) + " meshes; name one with \"mesh\": " + names;
            return GltfMeshResult::UnknownMesh;
        }
        meshIndex = 0;
    } else if (meshIndex < 0) {
        error = "the file has no mesh named \"" + meshName + "\"; its meshes: " + names;
        return GltfMeshResult::UnknownMesh;
    }
    Mat4 world = identity();
    nodeMatrixOf(model, meshIndex, world);

    MeshDesc out;
    const tinygltf::Mesh &m = model.meshes[std::size_t(meshIndex)];
    for (std::size_t p = 0; p < m.primitives.size(); ++p) {
        const tinygltf::Primitive &prim = m.primitives[p];
        const std::string where = "primitive " + std::to_string(p) + " of the mesh";
        if (prim.mode != -1 && prim.mode != TINYGLTF_MODE_TRIANGLES) {
            error = where + " draws mode " + std::to_string(prim.mode) + "; only triangles (mode 4) are read";
            return GltfMeshResult::BadFile;
        }
        auto position = prim.attributes.find("POSITION");
        if (position == prim.attributes.end()) {
            error = where + " has no POSITION";
            return GltfMeshResult::BadFile;
        }
        error = checkAccessor(model, position->second, "the POSITION of " + where);
        if (!error.empty()) return GltfMeshResult::BadFile;
        const tinygltf::Accessor &pa = model.accessors[std::size_t(position->second)];
        if (pa.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || pa.type != TINYGLTF_TYPE_VEC3) {
            error = "the POSITION of " + where + " is not 3 floats per vertex";
            return GltfMeshResult::BadFile;
        }
        const std::size_t first = out.vertices.size();
        if (first + pa.count > std::size_t(INT32_MAX)) {
            error = "the mesh has more vertices than a model can hold";
            return GltfMeshResult::BadFile;
        }
        for (std::size_t i = 0; i < pa.count; ++i) {
            const unsigned char *bytes = elementOf(model, pa, 12, i);
            if (bytes == nullptr) {
                error = "the POSITION of " + where + " runs past the end of its buffer";
                return GltfMeshResult::BadFile;
            }
            float v[3];
            std::memcpy(v, bytes, sizeof v);
            geom::Point4 point{0, 0, 0, 1};
            double *xyz[3] = {&point.x, &point.y, &point.z};
            for (int r = 0; r < 3; ++r) {
                *xyz[r] = world[std::size_t(r)] * v[0] + world[std::size_t(4 + r)] * v[1] +
                          world[std::size_t(8 + r)] * v[2] + world[std::size_t(12 + r)];
                if (!(std::fabs(*xyz[r]) <= kMaxMagnitude)) {
                    error = "vertex " + std::to_string(i) + " of " + where +
                            " is not a number within the bound of coordinates (10^6) once placed by its node";
                    return GltfMeshResult::BadFile;
                }
            }
            out.vertices.push_back(point);
        }
        // Triangles: the indices, or the vertices in order.
        std::vector<uint32_t> corners;
        if (prim.indices >= 0) {
            error = checkAccessor(model, prim.indices, "the indices of " + where);
            if (!error.empty()) return GltfMeshResult::BadFile;
            const tinygltf::Accessor &ia = model.accessors[std::size_t(prim.indices)];
            const std::size_t size = ia.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE    ? 1
                                     : ia.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? 2
                                     : ia.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT   ? 4
                                                                                                  : 0;
            if (size == 0 || ia.type != TINYGLTF_TYPE_SCALAR) {
                error = "the indices of " + where + " are not unsigned whole numbers";
                return GltfMeshResult::BadFile;
            }
            for (std::size_t i = 0; i < ia.count; ++i) {
                const unsigned char *bytes = elementOf(model, ia, size, i);
                if (bytes == nullptr) {
                    error = "the indices of " + where + " run past the end of their buffer";
                    return GltfMeshResult::BadFile;
                }
                uint32_t index = 0;
                if (size == 1) index = bytes[0];
                else if (size == 2) {
                    uint16_t s;
                    std::memcpy(&s, bytes, 2);
                    index = s;
                } else std::memcpy(&index, bytes, 4);
                if (index >= pa.count) {
                    error = "index " + std::to_string(i) + " of " + where + " names vertex " + std::to_string(index) +
                            ", which does not exist (" + std::to_string(pa.count) + " vertices)";
                    return GltfMeshResult::BadFile;
                }
                corners.push_back(index);
            }
        } else {
            for (std::size_t i = 0; i < pa.count; ++i) corners.push_back(uint32_t(i));
        }
        if (corners.size() % 3 != 0) {
            error = where + " has " + std::to_string(corners.size()) + " corners, not a whole number of triangles";
            return GltfMeshResult::BadFile;
        }
        for (std::size_t i = 0; i < corners.size(); ++i) {
            if (i % 3 == 0) out.polygonSizes.push_back(3);
            out.polygonVertices.push_back(int32_t(first + corners[i]));
        }
    }
    if (out.vertices.empty()) {
        error = "the mesh has no vertices";
        return GltfMeshResult::BadFile;
    }
    mesh = std::move(out);
    error.clear();
    return GltfMeshResult::Read;
}

}  // namespace saahost::io
