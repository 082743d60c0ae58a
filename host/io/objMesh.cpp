#include "objMesh.h"

#include <tiny_obj_loader.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace saahost::io {

bool readObjMesh(const std::string &path, MeshDesc &mesh, std::string &error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = std::filesystem::exists(path, ec) ? "not a file" : "no such file";
        return false;
    }
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    config.vertex_color = false;
    tinyobj::ObjReader reader;
    if (!reader.ParseFromFile(path, config)) {
        error = reader.Error().empty() ? "not an OBJ file" : reader.Error();
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        return false;
    }
    const tinyobj::attrib_t &attrib = reader.GetAttrib();
    std::size_t count = attrib.vertices.size() / 3;
    if (count == 0) {
        error = "the file has no vertices";
        return false;
    }
    if (count > std::size_t(INT32_MAX)) {
        error = "the file has too many vertices";
        return false;
    }
    mesh.vertices.clear();
    mesh.vertices.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        mesh.vertices.push_back({attrib.vertices[3 * i], attrib.vertices[3 * i + 1], attrib.vertices[3 * i + 2], 1.0});
    mesh.polygonSizes.clear();
    mesh.polygonVertices.clear();
    for (const tinyobj::shape_t &shape : reader.GetShapes()) {
        std::size_t next = 0;
        for (unsigned int size : shape.mesh.num_face_vertices) {
            if (next + size > shape.mesh.indices.size()) break;
            bool usable = size >= 3;
            for (std::size_t k = 0; k < size && usable; ++k) {
                int index = shape.mesh.indices[next + k].vertex_index;
                usable = index >= 0 && std::size_t(index) < count;
            }
            if (!usable) {
                error = "a face refers to a vertex that does not exist, or has fewer than 3 vertices";
                return false;
            }
            mesh.polygonSizes.push_back(int32_t(size));
            for (std::size_t k = 0; k < size; ++k) mesh.polygonVertices.push_back(shape.mesh.indices[next + k].vertex_index);
            next += size;
        }
    }
    return true;
}

bool writeObj(const std::string &path, const std::vector<ObjObject> &objects, std::string &error) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    FILE *f = file.get();
    std::fprintf(f, "# written by plovenstrand\n");
    std::size_t base = 1;  // OBJ indices are 1-based and global to the file
    for (const ObjObject &o : objects) {
        std::fprintf(f, "o %s\n", o.name.c_str());
        for (const geom::Point4 &p : o.vertices) std::fprintf(f, "v %.9g %.9g %.9g\n", p.x, p.y, p.z);
        if (o.polygonSizes.empty()) {
            if (o.vertices.size() >= 2) {
                std::fprintf(f, "l");
                for (std::size_t i = 0; i < o.vertices.size(); ++i) std::fprintf(f, " %zu", base + i);
                std::fprintf(f, "\n");
            }
        } else {
            std::size_t next = 0;
            for (int32_t size : o.polygonSizes) {
                std::fprintf(f, "f");
                for (int32_t k = 0; k < size; ++k)
                    std::fprintf(f, " %zu", base + std::size_t(o.polygonVertices[next + std::size_t(k)]));
                std::fprintf(f, "\n");
                next += std::size_t(size);
            }
        }
        base += o.vertices.size();
    }
    if (std::ferror(f) || std::fflush(f) != 0) {
        error = "write failed";
        return false;
    }
    return true;
}

}  // namespace saahost::io
