// The scene-file reader: the text is read and checked, and the host scene it
// describes is built (models, hierarchy, animation, constraints, selection),
// without the effect. Every outcome is a SceneFileError with its position or
// a scene the host can evaluate to finite values.
//
// Input: the text of a scene file. Relative paths in it start from a scratch
// folder that holds mesh.obj, a small valid OBJ mesh.
#include "fuzzHost.h"
#include "sceneBuilder.h"

#include <cstdint>
#include <cstring>

namespace {

using namespace saahost;

const std::filesystem::path &scenePath() {
    static const std::filesystem::path path = [] {
        fuzzhost::quietEnvironment();
        const char mesh[] = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";
        fuzzhost::writeFile(fuzzhost::scratchFolder() / "mesh.obj", reinterpret_cast<const uint8_t *>(mesh),
                            std::strlen(mesh));
        return fuzzhost::scratchFolder() / "scene.json";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    io::SceneFile file;
    try {
        file = io::parseSceneText(std::string(reinterpret_cast<const char *>(data), size), scenePath().string());
    } catch (const io::SceneFileError &) {
        return 0;
    }
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    try {
        io::buildScene(file, scene);
    } catch (const io::SceneFileError &) {
        host.reset();
        return 0;
    }
    scene.setCurrentFrame(file.scene.firstFrame);
    fuzzhost::expectFiniteScene(scene);
    host.reset();
    return 0;
}
