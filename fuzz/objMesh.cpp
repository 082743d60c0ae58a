// OBJ meshes as scene files refer to them: the file is read into the mesh of
// a scene file's model and the host scene is built from it. Every outcome is
// a message with the file's name or a mesh whose polygons index its vertices,
// all finite.
//
// Input: the text of the OBJ file.
#include "fuzzHost.h"
#include "sceneBuilder.h"

#include <cstdint>

namespace {

using namespace saahost;

const char kSceneText[] = R"({"format": "plovenstrand-scene", "version": 1, "frames": [1, 1],
  "models": [{"name": "mesh", "type": "mesh", "obj": "mesh.obj"}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (fuzzhost::quietEnvironment(), true);
    (void)ready;
    fuzzhost::writeFile(fuzzhost::scratchFolder() / "mesh.obj", data, size);
    io::SceneFile file;
    try {
        file = io::parseSceneText(kSceneText, (fuzzhost::scratchFolder() / "scene.json").string());
    } catch (const io::SceneFileError &) {
        return 0;  // the mesh was refused with its message
    }
    for (const io::ModelDesc &model : file.scene.models) {
        const io::MeshDesc &mesh = model.mesh;
        size_t corners = 0;
        for (int32_t n : mesh.polygonSizes) {
            if (n < 3) fuzzhost::finding("a polygon of fewer than 3 vertices");
            corners += size_t(n);
        }
        if (corners != mesh.polygonVertices.size()) fuzzhost::finding("polygon sizes and vertices disagree");
        for (int32_t v : mesh.polygonVertices)
            if (v < 0 || size_t(v) >= mesh.vertices.size()) fuzzhost::finding("a polygon index outside the vertices");
    }
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    try {
        io::buildScene(file, scene);
        scene.setCurrentFrame(1);
        fuzzhost::expectFiniteScene(scene);
    } catch (const io::SceneFileError &) {
    }
    host.reset();
    return 0;
}
