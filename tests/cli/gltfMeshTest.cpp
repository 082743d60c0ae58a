// Meshes that scene files take from glTF files: the triangles of the mesh
// named, placed by its node, and every refusal at the scene file's key that
// named the file, with what was wrong.
#include "sceneReader.h"

#include <tiny_gltf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

namespace saahost::io {
namespace {

const std::string kHeader = "{\"format\": \"plovenstrand-scene\", \"version\": 1,\n";

// A glTF model with one mesh "square": two triangles over 4 vertices.
tinygltf::Model square() {
    tinygltf::Model m;
    m.asset.version = "2.0";
    const float positions[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
    tinygltf::Buffer buffer;
    buffer.data.resize(sizeof positions + sizeof indices);
    std::memcpy(buffer.data.data(), positions, sizeof positions);
    std::memcpy(buffer.data.data() + sizeof positions, indices, sizeof indices);
    m.buffers.push_back(buffer);
    tinygltf::BufferView pv, iv;
    pv.buffer = 0, pv.byteOffset = 0, pv.byteLength = sizeof positions;
    iv.buffer = 0, iv.byteOffset = sizeof positions, iv.byteLength = sizeof indices;
    m.bufferViews = {pv, iv};
    tinygltf::Accessor pa, ia;
    pa.bufferView = 0, pa.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT, pa.type = TINYGLTF_TYPE_VEC3, pa.count = 4;
    pa.minValues = {0, 0, 0}, pa.maxValues = {1, 1, 0};
    ia.bufferView = 1, ia.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, ia.type = TINYGLTF_TYPE_SCALAR, ia.count = 6;
    m.accessors = {pa, ia};
    tinygltf::Primitive prim;
    prim.attributes["POSITION"] = 0;
    prim.indices = 1;
    prim.mode = TINYGLTF_MODE_TRIANGLES;
    tinygltf::Mesh mesh;
    mesh.name = "square";
    mesh.primitives.push_back(prim);
    m.meshes.push_back(mesh);
    tinygltf::Node node;
    node.mesh = 0;
    m.nodes.push_back(node);
    tinygltf::Scene scene;
    scene.nodes = {0};
    m.scenes.push_back(scene);
    m.defaultScene = 0;
    return m;
}

std::string writeGltf(const std::string &name, const tinygltf::Model &model, bool binary = false) {
    const std::string path = testing::TempDir() + "gltfmesh_" + name + (binary ? ".glb" : ".gltf");
    tinygltf::TinyGLTF writer;
    tinygltf::Model copy = model;
    EXPECT_TRUE(writer.WriteGltfSceneToFile(&copy, path, true, true, true, binary));
    return path;
}

// The mesh's keys on lines 3 and 4 of the file, each value at column 10.
SceneFile parseMesh(const std::string &line3, const std::string &line4) {
    return parseSceneText(kHeader + "\"models\": [{\"name\": \"m\", \"type\": \"mesh\",\n" + line3 + ",\n" + line4 + "}]\n}",
                          "t.json");
}

TEST(GltfMesh, TrianglesPlacedByTheirNode) {
    tinygltf::Model m = square();
    // The node sits under a parent turned a quarter about Z; it moves and scales.
    m.nodes[0].translation = {1, 2, 3};
    m.nodes[0].scale = {2, 2, 2};
    tinygltf::Node parent;
    parent.rotation = {0, 0, std::sqrt(0.5), std::sqrt(0.5)};
    parent.children = {0};
    m.nodes.push_back(parent);
    m.scenes[0].nodes = {1};
    // A second primitive: one more triangle over its own 3 vertices.
    m.meshes[0].primitives.push_back(m.meshes[0].primitives[0]);
    m.meshes[0].primitives[1].indices = -1;
    m.accessors[0].count = 4;
    tinygltf::Accessor three = m.accessors[0];
    three.count = 3;
    m.accessors.push_back(three);
    m.meshes[0].primitives[1].attributes["POSITION"] = 2;
    for (bool binary : {false, true}) {
        const std::string path = writeGltf("placed", m, binary);
        SceneFile f = parseMesh(" \"mesh\": \"square\"", " \"gltf\": \"" + path + "\"");
        const MeshDesc &mesh = f.scene.models.at(0).mesh;
        ASSERT_EQ(mesh.vertices.size(), 7u);
        EXPECT_EQ(mesh.polygonSizes, std::vector<int32_t>(3, 3));
        EXPECT_EQ(mesh.polygonVertices, (std::vector<int32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6}));
        // (1, 1, 0) scaled by 2 and moved: (3, 4, 3); turned about Z: (-4, 3, 3).
        EXPECT_NEAR(mesh.vertices[2].x, -4, 1e-6);
        EXPECT_NEAR(mesh.vertices[2].y, 3, 1e-6);
        EXPECT_NEAR(mesh.vertices[2].z, 3, 1e-6);
        EXPECT_NEAR(mesh.vertices[4].x, -2, 1e-6);  // the second primitive's first vertex: (1, 2, 3) turned
    }
}

struct GltfRefusal {
    const char *name;
    std::function<void(tinygltf::Model &)> damage;  // null: keep the square
    std::string line3, line4;                       // $ stands for the glTF file's path
    int line;
    const char *message;
};

TEST(GltfMesh, RefusalsNameTheKeyAndWhatWasWrong) {
    const std::string mesh = " \"mesh\": \"square\"", gltf = " \"gltf\": \"$\"";
    const GltfRefusal cases[] = {
        {"unknown mesh", nullptr, " \"mesh\": \"round\"", gltf, 3, "has no mesh named \"round\"; its meshes: \"square\""},
        {"two meshes, no name", [](tinygltf::Model &m) { m.meshes.push_back(m.meshes[0]); }, " \"_c\": 0", gltf, 4,
         "holds 2 meshes; name one with \"mesh\""},
        {"index beyond the vertices",
         [](tinygltf::Model &m) { m.buffers[0].data[48 + 4] = 7; }, mesh, gltf, 4,
         "names vertex 7, which does not exist (4 vertices)"},
        {"lines", [](tinygltf::Model &m) { m.meshes[0].primitives[0].mode = TINYGLTF_MODE_LINE; }, mesh, gltf, 4,
         "draws mode 1; only triangles (mode 4) are read"},
        {"not whole triangles", [](tinygltf::Model &m) { m.accessors[1].count = 4; }, mesh, gltf, 4,
         "4 corners, not a whole number of triangles"},
        {"beyond the bound", [](tinygltf::Model &m) { m.nodes[0].scale = {1e7, 1, 1}; }, mesh, gltf, 4,
         "not a number within the bound of coordinates"},
        {"positions as bytes",
         [](tinygltf::Model &m) { m.accessors[0].componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE; }, mesh, gltf, 4,
         "is not 3 floats per vertex"},
        {"positions past the buffer", [](tinygltf::Model &m) { m.accessors[0].count = 40; }, mesh, gltf, 4,
         "runs past the end of its buffer"},
        {"no mesh", [](tinygltf::Model &m) { m.meshes.clear(), m.nodes[0].mesh = -1, m.nodes[0].name = "empty"; }, " \"_c\": 0", gltf, 4,
         "the file holds no mesh"},
        {"missing file", nullptr, mesh, " \"gltf\": \"$.absent\"", 4, "cannot read a mesh from the glTF file"},
        {"mesh without gltf", nullptr, mesh, " \"vertices\": [[0,0,0]]", 3, "\"mesh\" names a mesh of the glTF file"},
        {"gltf and vertices", nullptr, " \"vertices\": [[0,0,0]]", gltf, 4, "only one of them"},
    };
    for (const GltfRefusal &c : cases) {
        tinygltf::Model m = square();
        if (c.damage) c.damage(m);
        const std::string path = writeGltf("refusal", m);
        auto place = [&](std::string text) {
            const std::size_t at = text.find('$');
            return at == std::string::npos ? text : text.replace(at, 1, path);
        };
        try {
            parseMesh(place(c.line3), place(c.line4));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const SceneFileError &e) {
            EXPECT_EQ(e.diagnostic.file, "t.json") << c.name;
            EXPECT_EQ(e.diagnostic.position.line, c.line) << c.name << ": " << e.what();
            EXPECT_EQ(e.diagnostic.position.column, 10) << c.name << ": " << e.what();
            EXPECT_NE(e.diagnostic.message.find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // Text that is not glTF at all.
    const std::string garbage = testing::TempDir() + "gltfmesh_garbage.gltf";
    std::ofstream(garbage) << "solid cube\nfacet normal 0 0 1\n";
    EXPECT_THROW(parseMesh(" \"_c\": 0", " \"gltf\": \"" + garbage + "\""), SceneFileError);
}

}  // namespace
}  // namespace saahost::io
