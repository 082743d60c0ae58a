// The whole program in-process, as `plovenstrand run SCENE --out DIR --obj
// --save SAVED` runs it: a scene file or a saved scene is read, its effect
// created or restored through the real plug-in, a few frames evaluated and
// exported, and the scene saved. Every outcome is an exit code that
// docs/cli.md lists with a message, or a clean run whose result files hold
// only finite numbers: never an escaping exception, a sanitizer report or a
// hang.
//
// Input: the text of the scene file. Relative paths start from a scratch
// folder that holds mesh.obj, a small valid OBJ mesh.
#include "fuzzHost.h"
#include "runCommand.h"
#include "sceneReader.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace saahost;
namespace fs = std::filesystem;

// The frames evaluated at most, from the file's first one.
constexpr long long kFrames = 3;

void prepare() {
    static const bool done = [] {
        fuzzhost::quietEnvironment();
        const char mesh[] = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";
        fuzzhost::writeFile(fuzzhost::scratchFolder() / "mesh.obj", reinterpret_cast<const uint8_t *>(mesh),
                            std::strlen(mesh));
        return true;
    }();
    (void)done;
}

// Every float of the glTF file's float accessors is finite.
void expectFiniteGlb(const fs::path &path) {
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string error, warning;
    if (!loader.LoadBinaryFromFile(&model, &error, &warning, path.string()))
        fuzzhost::finding("the written glTF file does not load: " + error);
    for (const tinygltf::Accessor &accessor : model.accessors) {
        if (accessor.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || accessor.bufferView < 0) continue;
        const tinygltf::BufferView &view = model.bufferViews.at(size_t(accessor.bufferView));
        const std::vector<unsigned char> &buffer = model.buffers.at(size_t(view.buffer)).data;
        const size_t width = size_t(tinygltf::GetNumComponentsInType(uint32_t(accessor.type)));
        const size_t stride = view.byteStride != 0 ? view.byteStride : width * sizeof(float);
        for (size_t i = 0; i < accessor.count; ++i)
            for (size_t c = 0; c < width; ++c) {
                const size_t at = view.byteOffset + accessor.byteOffset + i * stride + c * sizeof(float);
                if (at + sizeof(float) > buffer.size()) fuzzhost::finding("a glTF accessor outside its buffer");
                float x;
                std::memcpy(&x, buffer.data() + at, sizeof x);
                if (!std::isfinite(x)) fuzzhost::finding("a number in the glTF file is not finite");
            }
    }
}

// No "nan" or "inf" among the numbers of an OBJ file.
void expectFiniteObj(const fs::path &path) {
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        if (word.find("nan") != std::string::npos || word.find("inf") != std::string::npos)
            fuzzhost::finding("a number in " + path.filename().string() + " is not finite: " + word);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    prepare();
    const fs::path folder = fuzzhost::scratchFolder();
    const fs::path scene = folder / "scene.json", out = folder / "out", saved = folder / "saved.json";
    fs::remove_all(out);
    fs::remove(saved);
    fuzzhost::writeFile(scene, data, size);

    cli::RunOptions options;
    options.scenePath = scene.string();
    options.outDir = out.string();
    options.obj = true;
    options.savePath = saved.string();
    options.pluginPath = FUZZ_PLUGIN;
    options.descriptionPath = FUZZ_DESCRIPTION;
    options.progress = false;
    // A few frames from the file's first one; a file that cannot be read is
    // run as it is, for its message.
    try {
        const io::SceneFile file = io::parseSceneText(std::string(reinterpret_cast<const char *>(data), size),
                                                      scene.string());
        const long long first = file.scene.firstFrame;
        options.frames = std::make_pair(int(first), int(std::min<long long>(file.scene.lastFrame, first + kFrames - 1)));
    } catch (const io::SceneFileError &) {
    }

    std::ostringstream messages, problems;
    int code = 0;
    try {
        code = cli::runScene(options, messages, problems);
    } catch (const std::exception &e) {
        fuzzhost::finding(std::string("an exception left the run: ") + e.what());
    }
    if (code < 0 || code > 7 || code == 1 || code == 2 || code == 4)
        fuzzhost::finding("exit code " + std::to_string(code) + ": " + problems.str());
    if (code != 0 && (problems.str() + messages.str()).find("error") == std::string::npos)
        fuzzhost::finding("exit code " + std::to_string(code) + " without an error message");
    if (code == 0) {
        std::error_code ec;
        for (const fs::directory_entry &entry : fs::directory_iterator(out, ec)) {
            if (entry.path().extension() == ".glb") expectFiniteGlb(entry.path());
            if (entry.path().extension() == ".obj") expectFiniteObj(entry.path());
        }
    }
    saahost::Host::instance().reset();
    return 0;
}
