// A scene saved while whole objects are clamped, and loaded again: the
// objects' 80-byte records travel on the icon for the save only, and the
// restored effect rebuilds result indexes 2 and 3 from them and goes on
// moving the objects.
#include "objectScene.h"

#include "sceneBuilder.h"
#include "sceneWriter.h"

#include <map>

namespace plovenstrand::testing {
namespace {

// Two cubes half the radius away from the curve's two ends, so that each
// one's weight is 0.5 (the default falloff is 1/2 halfway out); the curve
// turns a quarter about Z over frames 1 to 3 and clamps at frame 1.
const char *kScene = R"({
  "format": "plovenstrand-scene", "version": 1, "frames": [1, 3],
  "models": [
    {"name": "a", "type": "mesh", "translation": [0, 0.5, 0],
     "vertices": [[0,0,0],[0.1,0,0],[0,0.1,0]], "polygons": [[0,1,2]]},
    {"name": "b", "type": "mesh", "translation": [4, 0, 0.5],
     "vertices": [[0,0,0],[0.1,0,0],[0,0.1,0]], "polygons": [[0,1,2]]},
    {"name": "spine", "type": "spline", "splineType": "linear",
     "vertices": [[0,0,0],[1,0,0],[2,0,0],[3,0,0],[4,0,0]]}
  ],
  "animation": [
    {"model": "spine", "channel": "rotation.z", "interpolation": "linear", "keys": [[1, 0], [2, 45], [3, 90]]}
  ],
  "effect": {"curve": "spine", "values": {"targetObject": true, "selVolumeSize": 2},
             "clamp": {"keys": [[1, 1]]}}
})";

class ObjectSave : public ObjectScene {
protected:
    // Builds a scene from a scene file's text, in place of the current one,
    // and starts its effect (made new, or restored when the file was saved
    // with one). The trace of it is not looked at.
    saahost::io::SceneFile load(const std::string &text) {
        saahost::io::SceneFile file = saahost::io::parseSceneText(text, "objects.json");
        stderrOf([&] {
            scene_ = &saahost::Host::instance().newScene();
            const saahost::io::BuiltScene built = saahost::io::buildScene(file, *scene_);
            EXPECT_EQ(saahost::io::createEffect(file, built, *scene_, *type_, &context_), 0);
        });
        icon_ = effect().icon;
        curve_ = named("spine");
        return file;
    }
    std::vector<std::string> objectRecords(ElementId element) {
        std::vector<std::string> tags;
        for (const auto &record : scene_->find(element)->userData)
            if (record.first.find("HVNSelElemOData") != std::string::npos) tags.push_back(record.first);
        return tags;
    }
};

TEST_F(ObjectSave, AClampedObjectSelectionSurvivesSaveAndReload) {
    fullTrace();
    const saahost::io::SceneFile source = load(kScene);
    stderrOf([&] {
        scene_->setCurrentFrame(1);
        scene_->setCurrentFrame(2);
    });
    ASSERT_EQ(effect().results[1], (std::vector<ElementId>{icon_, named("C_a"), named("C_b")}));

    std::string saved;
    const std::vector<std::string> lines =
        stderrOf([&] { EXPECT_EQ(scene_->saveEffects([&] { saved = saahost::io::sceneFileText(*scene_, source); }), 0); });
    std::vector<std::string> saving;
    for (const std::string &line : lines)
        if (line.find(": Saving ") != std::string::npos) saving.push_back(line);
    EXPECT_EQ(saving, (std::vector<std::string>{"EFFECT plovenstrand: Saving a object data",
                                                "EFFECT plovenstrand: Saving b object data"}));
    // The records exist for the save only.
    EXPECT_TRUE(objectRecords(icon_).empty());

    // One 80-byte record per object, tagged with its result index.
    const saahost::io::SceneFile file = saahost::io::parseSceneText(saved, "saved.json");
    std::map<std::string, size_t> sizes;
    for (const saahost::io::ModelDesc &m : file.scene.models)
        for (const saahost::io::UserDataDesc &record : m.userData)
            if (record.tag.find("HVNSelElemOData") != std::string::npos) sizes[m.name + " " + record.tag] = record.bytes.size();
    EXPECT_EQ(sizes, (std::map<std::string, size_t>{{"plovenstrand 00000002HVNSelElemOData", 80},
                                                    {"plovenstrand 00000003HVNSelElemOData", 80}}));

    // Loaded again: slots 2 and 3 come back from the records, which are then
    // removed, and the nulls' parent and the objects are watched again.
    load(saved);
    const ElementId a = named("a"), b = named("b"), parent = named("C_plovenstrand");
    EXPECT_EQ(effect().results[1], (std::vector<ElementId>{icon_, named("C_a"), named("C_b")}));
    EXPECT_TRUE(objectRecords(icon_).empty());
    EXPECT_EQ(model(a).callbacks.size(), 1u);
    EXPECT_EQ(model(b).callbacks.size(), 1u);
    EXPECT_EQ(model(parent).callbacks.size(), 1u);
    for (ElementId null : {named("C_a"), named("C_b"), parent}) {
        EXPECT_FALSE(model(null).nodeVisible) << model(null).name();
        EXPECT_FALSE(model(null).selectable) << model(null).name();
    }

    // At frame 3 the quarter turn takes a's point (0, 0.5, 0) to (-0.5, 0, 0)
    // and b's (4, 0, 0.5) to (0, 4, 0.5); each goes half way.
    const std::vector<std::string> moved = stderrOf([&] { scene_->setCurrentFrame(3); });
    EXPECT_EQ(std::count_if(moved.begin(), moved.end(),
                            [](const std::string &line) { return line.find(": Move ") != std::string::npos; }),
              2);
    expectVec(global(a).translation, {-0.25, 0.25, 0}, "a");
    expectVec(global(b).translation, {2, 2, 0.5}, "b");
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());

    // Unclamping the restored selection takes the nulls' branch with it.
    stderrOf([&] { clampAt(4, 0); });
    EXPECT_EQ(named("C_plovenstrand"), saahost::kNoElement);
    EXPECT_EQ(effect().results[1], std::vector<ElementId>{icon_});
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

// A saved whole-object scene whose result lists were emptied by hand: the
// restored effect refuses them with the internal error instead of reading
// past them, and clamps nothing.
TEST_F(ObjectSave, EmptiedResultListsAreRefused) {
    const saahost::io::SceneFile source = load(kScene);
    stderrOf([&] { scene_->setCurrentFrame(1); });
    std::string saved;
    ASSERT_EQ(scene_->saveEffects([&] { saved = saahost::io::sceneFileText(*scene_, source); }), 0);

    saahost::io::SceneFile file = saahost::io::parseSceneText(saved, "saved.json");
    ASSERT_TRUE(file.scene.effect.has_value());
    file.scene.effect->results = {{}, {}, {}};
    saahost::Host::instance().clearStatusLog();
    SaaStatus status = 0;
    stderrOf([&] {
        scene_ = &saahost::Host::instance().newScene();
        const saahost::io::BuiltScene built = saahost::io::buildScene(file, *scene_);
        status = saahost::io::createEffect(file, built, *scene_, *type_, &context_);
    });
    EXPECT_NE(status, 0);
    const std::vector<std::string> errors = messages(SAA_STATUSBAR_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind("Halvane effect internal error (SelVolume line ", 0), 0u) << errors.front();
    for (const char *object : {"a", "b"}) EXPECT_TRUE(model(named(object)).callbacks.empty()) << object;
}

}  // namespace
}  // namespace plovenstrand::testing
