// The settings file, loaded through the effect's dialog as the user loads it
// (the selection volume's, the damping spline's and the effect's blocks),
// then applied, clamped, evaluated, saved and closed.
//
// Input: the text of the settings file.
#include "fuzzHost.h"
#include "sceneBuilder.h"

#include <cstdint>

namespace {

using namespace saahost;

// The dialog's items: apply, and the path to load a settings file from.
constexpr int32_t kItemApply = 1;
constexpr int32_t kItemLoadPath = 74;

const io::SceneFile &baseScene() {
    static const io::SceneFile file = [] {
        fuzzhost::quietEnvironment();
        return io::readSceneFile(std::string(FUZZ_SCENES) + "/bend.json");
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const io::SceneFile &file = baseScene();
    const std::filesystem::path settings = fuzzhost::scratchFolder() / "settings.txt";
    fuzzhost::writeFile(settings, data, size);

    const EffectType &type = fuzzhost::freshHost();
    Scene &scene = Host::instance().newScene();
    const io::BuiltScene built = io::buildScene(file, scene);
    CustomContext context = 0;
    if (io::createEffect(file, built, scene, type, &context) != statusSuccess || context == 0)
        fuzzhost::finding("the effect of the base scene was not created");

    if (scene.editEffect(context) == statusSuccess) {
        Setting path;
        path.type = ValueType::String;
        path.text = settings.string();
        if (scene.changeItem(context, kItemLoadPath, path) == statusSuccess) scene.pressItem(context, kItemApply);
    }
    // The base scene clamps at its first frame: clamp with what was loaded,
    // then one update.
    scene.setCurrentFrame(file.scene.firstFrame);
    scene.setCurrentFrame(file.scene.firstFrame + 1);
    scene.saveEffects([] {});
    fuzzhost::expectFiniteScene(scene);
    fuzzhost::closeHost();
    return 0;
}
