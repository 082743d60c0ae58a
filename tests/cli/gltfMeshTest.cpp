// Meshes that scene files take from glTF files: the triangles of the mesh
// named, placed by its node, and every refusal at the scene file's key that
// named the file, with what was wrong.
#include "inProcessRun.h"
#include "sceneReader.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace saahost::io {
namespace {

namespace fs = std::filesystem;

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
        {"stride within a vertex", [](tinygltf::Model &m) { m.bufferViews[0].byteStride = 4; }, mesh, gltf, 4,
         "the POSITION of primitive 0 of the mesh has a byteStride of 4, less than its 12-byte elements"},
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

// The message of the refusal of the glTF file at `path` (the file's only
// mesh, or `mesh`), which must be at the scene file's "gltf" or "mesh" key;
// empty when it is read.
std::string refusalOf(const std::string &path, const std::string &mesh = "") {
    try {
        parseMesh(" \"mesh\": \"" + (mesh.empty() ? "square" : mesh) + "\"", " \"gltf\": \"" + path + "\"");
        return {};
    } catch (const SceneFileError &e) {
        EXPECT_EQ(e.diagnostic.file, "t.json");
        EXPECT_EQ(e.diagnostic.position.line, mesh.empty() ? 4 : 3) << e.what();
        EXPECT_EQ(e.diagnostic.position.column, 10) << e.what();
        return e.diagnostic.message;
    }
}

// A fresh folder of the test's own.
fs::path freshFolder(const std::string &name) { return clitest::freshFolder("gltfmesh", name); }

// The square's document as JSON, changed by `change`, written to `path`.
void writeDocument(const fs::path &path, const std::function<void(nlohmann::json &)> &change) {
    const tinygltf::Model model = square();
    std::ostringstream text;
    tinygltf::TinyGLTF writer;
    ASSERT_TRUE(writer.WriteGltfSceneToStream(&model, text, false, false));
    nlohmann::json document = nlohmann::json::parse(text.str());
    change(document);
    std::ofstream(path) << document.dump();
}

// The bytes of the square's buffer, as a file beside a .gltf holds them.
void writeSquareBuffer(const fs::path &path) {
    const tinygltf::Model model = square();
    const std::vector<unsigned char> &bytes = model.buffers[0].data;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(GltfMesh, OffsetsLengthsAndCountsNear2To64AreRefused) {
    // Each would wrap a sum around to a small number unless every sum is bounded.
    const uint64_t near = 18446744073709551608u;
    const std::string positions = "the POSITION of primitive 0 of the mesh runs past the end of its buffer",
                      indices = "the indices of primitive 0 of the mesh run past the end of their buffer";
    const std::pair<std::function<void(nlohmann::json &)>, std::string> cases[] = {
        {[&](nlohmann::json &d) { d["bufferViews"][0]["byteOffset"] = near; }, positions},
        {[&](nlohmann::json &d) { d["accessors"][0]["byteOffset"] = near; }, positions},
        {[&](nlohmann::json &d) { d["accessors"][1]["byteOffset"] = near + 6; }, indices},
        {[&](nlohmann::json &d) { d["bufferViews"][0]["byteLength"] = near; }, positions},
        {[&](nlohmann::json &d) { d["accessors"][0]["count"] = near; }, positions},
        {[&](nlohmann::json &d) { d["accessors"][1]["count"] = near; }, indices},
    };
    const fs::path path = freshFolder("near_2_64") / "square.gltf";
    for (const auto &[change, message] : cases) {
        writeDocument(path, change);
        const std::string refusal = refusalOf(path.string());
        EXPECT_NE(refusal.find(message), std::string::npos) << refusal;
    }
}

TEST(GltfMesh, ExternalFilesComeFromTheFileFolderOnly) {
    const fs::path root = freshFolder("uris"), folder = root / "model";
    fs::create_directories(folder / "sub");
    fs::create_directories(folder / "folder.bin");
    writeSquareBuffer(root / "outside.bin");
    writeSquareBuffer(folder / "inner.bin");
    writeSquareBuffer(folder / "sub" / "inner.bin");
    fs::create_symlink(root / "outside.bin", folder / "link.bin");
    fs::create_symlink("missing.bin", folder / "sub" / "dangling.bin");
    ASSERT_EQ(mkfifo((folder / "pipe.bin").c_str(), 0600), 0);
    // A name the process's current folder has and the glTF file's folder has not.
    const std::string here = "gltfmesh_current_folder_only.bin";
    writeSquareBuffer(fs::current_path() / here);
    const std::string outside = (root / "outside.bin").string();
    const std::string leads = "leads outside the glTF file's folder (its files are read from its folder and below only)";
    const std::pair<std::string, std::string> refused[] = {
        {"../outside.bin", leads},
        {"%2E%2E/outside.bin", leads},
        {"sub/../../outside.bin", leads},
        {"sub/%2e%2e/../outside.bin", leads},
        {"sub/../inner.bin", leads},
        {outside, leads},
        {"link.bin", leads},
        {here, "names no file in the glTF file's folder"},
        {"sub/dangling.bin", "names no file in the glTF file's folder"},
        {"folder.bin", "is not a file"},
        {"pipe.bin", "is not a file"},
    };
    const fs::path gltf = folder / "square.gltf";
    for (const auto &refusal : refused) {
        const std::string &uri = refusal.first, &why = refusal.second;
        writeDocument(gltf, [&](nlohmann::json &d) { d["buffers"][0]["uri"] = uri; });
        const std::string message = refusalOf(gltf.string());
        EXPECT_NE(message.find("the uri \"" + uri + "\" of buffer 0 " + why), std::string::npos) << uri << ": " << message;
        // Nothing is said of the file outside: neither its place nor its size.
        if (uri != outside) {
            EXPECT_EQ(message.find(outside), std::string::npos) << message;
        }
        EXPECT_EQ(message.find("bytes"), std::string::npos) << message;
    }
    for (const std::string uri : {"inner.bin", "sub/inner.bin", "sub%2Finner.bin", "./sub/inner.bin"}) {
        writeDocument(gltf, [&](nlohmann::json &d) { d["buffers"][0]["uri"] = uri; });
        EXPECT_EQ(refusalOf(gltf.string()), "") << uri;
    }
    // A buffer's file of another length than the buffer is refused without its path.
    writeDocument(gltf, [&](nlohmann::json &d) { d["buffers"][0]["uri"] = "inner.bin", d["buffers"][0]["byteLength"] = 64; });
    EXPECT_NE(refusalOf(gltf.string()).find("the uri \"inner.bin\" of buffer 0 names a file of 60 bytes; the buffer's "
                                            "byteLength is 64"),
              std::string::npos);
    // An image beside the file is never needed: one outside it is not read, and the mesh still is.
    writeDocument(gltf, [&](nlohmann::json &d) {
        d["buffers"][0]["uri"] = "inner.bin";
        d["images"] = {{{"uri", "../outside.bin"}}, {{"uri", "pipe.bin"}}};
    });
    EXPECT_EQ(refusalOf(gltf.string()), "");
    fs::remove(fs::current_path() / here);
}

TEST(GltfMesh, AFolderOrAFifoIsNotAFile) {
    const fs::path folder = freshFolder("not_a_file");
    fs::create_directories(folder / "folder.gltf");
    ASSERT_EQ(mkfifo((folder / "pipe.glb").c_str(), 0600), 0);
    for (const char *name : {"folder.gltf", "pipe.glb"})
        EXPECT_NE(refusalOf((folder / name).string()).find("cannot read a mesh from the glTF file \"" + (folder / name).string() +
                                                           "\": not a file"),
                  std::string::npos)
            << name;
}

TEST(GltfMesh, DeepFilesAreWalkedOrRefusedWithoutExhaustingTheStack) {
    // A chain of 20,000 nodes, each 0.001 along x from its parent, shows the mesh at its end.
    tinygltf::Model chain = square();
    chain.nodes.assign(20000, tinygltf::Node());
    for (std::size_t i = 0; i < chain.nodes.size(); ++i) {
        chain.nodes[i].translation = {0.001, 0, 0};
        if (i + 1 < chain.nodes.size()) chain.nodes[i].children = {int(i + 1)};
    }
    chain.nodes.back().mesh = 0;
    const std::string path = writeGltf("chain", chain);
    SceneFile f = parseMesh(" \"mesh\": \"square\"", " \"gltf\": \"" + path + "\"");
    EXPECT_NEAR(f.scene.models.at(0).mesh.vertices.at(1).x, 21, 1e-6);
    // Two nodes that are each other's child end the walk; no node shows the mesh, which is taken as stored.
    tinygltf::Model cycle = square();
    cycle.nodes[0].mesh = -1;
    cycle.nodes[0].children = {1};
    cycle.nodes.emplace_back();
    cycle.nodes[1].children = {0};
    cycle.nodes[1].translation = {5, 0, 0};
    f = parseMesh(" \"mesh\": \"square\"", " \"gltf\": \"" + writeGltf("cycle", cycle) + "\"");
    EXPECT_EQ(f.scene.models.at(0).mesh.vertices.at(1).x, 1);
    // Values nested in a file's extras: 60 levels are read, 100,000 refused before the library parses them.
    const fs::path nested = freshFolder("nested") / "square.gltf";
    for (const std::size_t depth : {60, 100000}) {
        writeDocument(nested, [](nlohmann::json &) {});
        std::ifstream in(nested);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string extras = "\"extras\":" + std::string(depth, '[') + std::string(depth, ']') + ",";
        text.insert(text.find("\"asset\":{") + 9, extras);
        std::ofstream(nested) << text;
        const std::string message = refusalOf(nested.string());
        if (depth == 60) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find("values nested deeper than 64 levels (line 1, column "), std::string::npos) << message;
        }
    }
}

TEST(GltfMesh, TextsOfTheFileAreQuotedSafely) {
    // Mesh names with a line break and a terminal's escape sequences, and more names than a message lists.
    tinygltf::Model many = square();
    many.meshes[0].name = "arm\n\x1b[2J\xc2\x9b" "1m";
    for (int i = 1; i < 20000; ++i) {
        many.meshes.push_back(many.meshes[0]);
        many.meshes.back().name = "mesh " + std::to_string(i);
    }
    const std::string wanted = "leg\\r";  // JSON text: a carriage return
    const std::string names = refusalOf(writeGltf("names", many), wanted);
    EXPECT_NE(names.find("no mesh named \"leg\\r\"; its meshes: \"arm\\n\\x1b[2J\\u009b1m\", \"mesh 1\", \"mesh 2\", "
                           "\"mesh 3\", \"mesh 4\" and 19995 more"),
              std::string::npos)
        << names;
    // A data uri the library cannot decode: the message quotes its start only.
    const fs::path path = freshFolder("data_uri") / "square.gltf";
    writeDocument(path, [](nlohmann::json &d) {
        d["buffers"][0]["uri"] = "data:application/octet-stream;base64," + std::string(100000, 'A');
    });
    const std::string message = refusalOf(path.string());
    EXPECT_NE(message.find("data:application/octet-stream;base64,AAAA"), std::string::npos) << message;
    EXPECT_LT(message.size(), 400u) << message;
    for (const std::string &text : {names, message})
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            << text;
}

}  // namespace
}  // namespace saahost::io
