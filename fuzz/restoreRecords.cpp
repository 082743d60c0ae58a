// The records a saved effect reads back when it is restored, end to end: the
// fuzzed bytes replace one record set of a real saved scene on the effect's
// icon, in either byte order, and the scene is loaded as the program loads it
// (the plug-in's Init runs as a restore), evaluated, saved, unclamped and
// closed. Every model stays finite both on the frame the records deform and
// after the unclamp. Which record set is fuzzed is chosen at build time (RECORD_SET).
//
// Input: byte 0 holds the byte-order flags (bit 0: the first record comes
// from a machine of the other byte order, bit 1: the second one); for a set of
// two records bytes 1 and 2 give the first record's length (little endian,
// cut to what is left), then come the first record and the second one. An
// empty record is no record at all.
#include "fuzzHost.h"
#include "sceneBuilder.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace saahost;

struct RecordSet {
    const char *savedScene;  // in fuzz/scenes
    std::vector<std::string> tags;
};

const RecordSet &recordSet() {
    // The result index of the first gathered model (vertices) or object, in
    // these saved scenes.
    static const RecordSet sets[] = {
        {"bend_saved.json", {"HVNVexholtData"}},
        {"bend_saved.json", {"HVNRefModelData", "HVNSelFrames"}},
        {"bend_saved.json", {"00000001HVNSelElemVData", "00000001HVNSelVertices"}},
        {"objects_saved.json", {"00000002HVNSelElemOData"}},
    };
    return sets[RECORD_SET];
}

bool littleEndianMachine() {
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The fuzzed records, split as the header above says.
std::vector<io::UserDataDesc> splitRecords(const uint8_t *data, size_t size) {
    const RecordSet &set = recordSet();
    std::vector<io::UserDataDesc> records(set.tags.size());
    if (size == 0) return records;
    const uint8_t flags = data[0];
    ++data, --size;
    std::vector<size_t> lengths;
    if (records.size() == 2) {
        size_t first = 0;
        if (size >= 2) {
            first = size_t(data[0]) | size_t(data[1]) << 8;
            data += 2, size -= 2;
        }
        first = std::min(first, size);
        lengths = {first, size - first};
    } else {
        lengths = {size};
    }
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].tag = set.tags[i];
        const bool other = (flags >> i) & 1;
        records[i].bigEndian = littleEndianMachine() == other;
        records[i].bytes.assign(data, data + lengths[i]);
        data += lengths[i];
    }
    return records;
}

const io::SceneFile &savedScene() {
    static const io::SceneFile file = [] {
        fuzzhost::quietEnvironment();
        return io::readSceneFile(std::string(FUZZ_SCENES) + "/" + recordSet().savedScene);
    }();
    return file;
}

void keyClamp(Scene &scene, CustomContext context, int32_t frame, float value) {
    FunctionCurve *curve = scene.findCurve(scene.findEffect(context)->findOperatorCurve("Clamp"));
    if (curve == nullptr) fuzzhost::finding("the effect has no Clamp curve");
    curve->setKey(frame, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    io::SceneFile file = savedScene();
    const std::string &iconName = file.scene.effect->icon;
    io::ModelDesc *icon = nullptr;
    for (io::ModelDesc &model : file.scene.models)
        if (model.name == iconName) icon = &model;
    if (icon == nullptr) fuzzhost::finding("the saved scene has no icon");
    for (const io::UserDataDesc &record : splitRecords(data, size)) {
        auto &records = icon->userData;
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&](const io::UserDataDesc &r) { return r.tag == record.tag; }),
                      records.end());
        if (!record.bytes.empty()) records.push_back(record);
    }

    const EffectType &type = fuzzhost::freshHost();
    Scene &scene = Host::instance().newScene();
    const io::BuiltScene built = io::buildScene(file, scene);
    CustomContext context = 0;
    const SaaStatus restored = io::createEffect(file, built, scene, type, &context);
    if (context != 0 && restored == statusSuccess) {
        // Played on one frame from where it was saved (one update on the
        // restored records: more frames only repeat it), saved again, then
        // unclamped on the next frame.
        int32_t frame = file.scene.lastFrame + 1;
        scene.setCurrentFrame(frame++);
        // The frame the restored records deformed, before the unclamp
        // rebuilds the vertices from their base.
        fuzzhost::expectFiniteScene(scene);
        scene.saveEffects([] {});
        static const std::set<std::string> markers = {"HVNEffectPtr", "HVNEffectClamped", "HVNEffectLocked"};
        const ElementId iconId = built.find(scene, iconName);
        if (Element *element = scene.find(iconId))
            for (const auto &[tag, record] : element->userData)
                if (markers.count(tag) == 0) fuzzhost::finding("the record " + tag + " stayed on the icon after a save");
        keyClamp(scene, context, frame, 0.0f);
        scene.setCurrentFrame(frame);
        fuzzhost::expectFiniteScene(scene);
    }
    // Closing the scene ends the effect: its callbacks run and Cleanup frees it.
    fuzzhost::closeHost();
    return 0;
}
