// glTF meshes as scene files refer to them: the file is read into the mesh of
// a scene file's model. Every outcome is a message with the scene file's
// position, or a mesh of triangles that index its vertices, all within the
// bound of coordinates; never a crash, a sanitizer report or a hang. The
// file's external uris may name only files of its own folder and below:
// a vertex read from the file outside it is a finding.
//
// Input: one byte of options (bit 0: the file is a glb, else a .gltf; bit 1:
// the scene file names the mesh "mesh"; the other bits are ignored), then the
// file. It lies in a scratch folder beside these files:
//   mesh.bin        60 bytes: the square of the seeds, 4 float vertices and
//                   6 unsigned-short indices
//   sub/mesh.bin    the same, one folder down
//   pipe.bin        a FIFO
//   folder.bin/     a folder
//   outside.bin     a link to ../outside.bin
// and, one folder up, outside.bin: 60 bytes, 4 vertices at (4242.5, 4242.5,
// 4242.5), then 6 zero indices.
#include "fuzzHost.h"
#include "sceneReader.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace saahost;
namespace fs = std::filesystem;

constexpr uint8_t kBinary = 1, kNamed = 2;
constexpr float kOutside = 4242.5f;

// The folder of the glTF file, with its neighbours made once.
const fs::path &gltfFolder() {
    static const fs::path folder = [] {
        fuzzhost::quietEnvironment();
        const fs::path root = fuzzhost::scratchFolder(), made = root / "gltf";
        fs::create_directories(made / "sub");
        fs::create_directories(made / "folder.bin");
        uint8_t square[60] = {}, outside[60] = {};
        const float positions[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
        const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
        std::memcpy(square, positions, sizeof positions);
        std::memcpy(square + sizeof positions, indices, sizeof indices);
        for (int i = 0; i < 12; ++i) std::memcpy(outside + 4 * i, &kOutside, 4);
        fuzzhost::writeFile(made / "mesh.bin", square, sizeof square);
        fuzzhost::writeFile(made / "sub" / "mesh.bin", square, sizeof square);
        fuzzhost::writeFile(root / "outside.bin", outside, sizeof outside);
        std::error_code ignored;
        fs::create_symlink("../outside.bin", made / "outside.bin", ignored);
        if (!fs::exists(made / "pipe.bin") && mkfifo((made / "pipe.bin").c_str(), 0600) != 0)
            fuzzhost::finding("cannot make the FIFO");
        return made;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const fs::path path = gltfFolder() / ((options & kBinary) ? "mesh.glb" : "mesh.gltf");
    fuzzhost::writeFile(path, data + 1, size - 1);
    const std::string scene = R"({"format": "plovenstrand-scene", "version": 1, "frames": [1, 1],
      "models": [{"name": "m", "type": "mesh", "gltf": ")" + path.string() + "\"" +
                              ((options & kNamed) ? R"(, "mesh": "mesh")" : "") + "}]}";
    io::SceneFile file;
    try {
        file = io::parseSceneText(scene, (fuzzhost::scratchFolder() / "scene.json").string());
    } catch (const io::SceneFileError &e) {
        if (e.diagnostic.position.line == 0) fuzzhost::finding("a refusal without its place: " + e.diagnostic.message);
        const std::string &message = e.diagnostic.message;
        for (size_t i = 0; i < message.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(message[i]), next = i + 1 < message.size() ? message[i + 1] : 0;
            if (c < 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next < 0xA0))
                fuzzhost::finding("a control character in a message: " + message);
        }
        return 0;
    }
    const io::MeshDesc &mesh = file.scene.models.at(0).mesh;
    if (mesh.vertices.empty()) fuzzhost::finding("a mesh without vertices");
    if (mesh.polygonVertices.size() != 3 * mesh.polygonSizes.size()) fuzzhost::finding("polygons that are not triangles");
    for (int32_t n : mesh.polygonSizes)
        if (n != 3) fuzzhost::finding("polygons that are not triangles");
    for (int32_t v : mesh.polygonVertices)
        if (v < 0 || size_t(v) >= mesh.vertices.size()) fuzzhost::finding("a triangle index outside the vertices");
    for (const geom::Point4 &v : mesh.vertices) {
        for (double x : {v.x, v.y, v.z})
            if (!(std::fabs(x) <= io::kMaxMagnitude)) fuzzhost::finding("a vertex beyond the bound of coordinates");
        if (v.x == kOutside && v.y == kOutside && v.z == kOutside)
            fuzzhost::finding("a vertex read from a file outside the glTF file's folder");
    }
    return 0;
}
