#include "effectRecords.h"

#include "falloff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace saahost::effect {

namespace {

// ---- The effect's tags and layouts -------------------------------------------

constexpr const char *kClampedTag = "HVNEffectClamped";
constexpr const char *kVolumeTag = "HVNRefModelData";
constexpr const char *kFramesTag = "HVNSelFrames";
constexpr const char *kVertexHeaderTag = "HVNSelElemVData";  // after the result index
constexpr const char *kVerticesTag = "HVNSelVertices";
constexpr const char *kObjectTag = "HVNSelElemOData";

// The volume: version and frame count, then (in the 40-byte form) two
// vectors. From version 4 its frames are in world space; before, in the
// reference curve's.
constexpr std::size_t kVolumeSize = 40, kOldVolumeSize = 8;
constexpr int32_t kWorldFramesVersion = 4;
constexpr std::size_t kFrameSize = 64;  // 16 floats, row by row

// A gathered model: a header (version 3: version, world to model space,
// count, vertex count; versions 1 and 2: version, scaling, rotation and
// translation of the model, count, vertex count) and one point per vertex
// (vertex index, reserved, rest x y z w as doubles, ratio, frame; version 2
// adds 8 unread bytes, version 1 stores no frame).
constexpr std::size_t kVertexHeaderSize = 76, kOldVertexHeaderSize = 60;
constexpr std::size_t kPointSize = 48, kOldPointSize = 56;

// A gathered object, told apart by size: where each field is, -1 when the
// size does not store it.
struct ObjectLayout {
    std::size_t size;
    std::size_t scaling, rotation, translation;  // 4 floats each
    std::size_t position;                        // 4 floats or 4 doubles
    bool positionIsDouble;
    std::size_t ratio;
    long frame;
};
constexpr ObjectLayout kObjectLayouts[] = {
    {76, 4, 20, 36, 52, false, 68, -1},
    {80, 4, 20, 36, 52, false, 68, 72},
    {96, 36, 52, 68, 0, true, 84, 88},
    {104, 4, 20, 36, 56, true, 88, 92},
};

// ---- Reading a record in either byte order -----------------------------------

class RecordBytes {
public:
    explicit RecordBytes(const UserDataRecord &record) : record_(record) {}

    std::size_t size() const { return record_.bytes.size(); }

    // A field of the record; one written by a machine of the other byte order
    // is reversed first, as the effect does.
    template <class T>
    T at(std::size_t offset) const {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, record_.bytes.data() + offset, sizeof(T));
        if (record_.otherByteOrder) std::reverse(bytes, bytes + sizeof(T));
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    geom::Matrix matrixAt(std::size_t offset) const {
        geom::Matrix m;
        for (std::size_t i = 0; i < 16; ++i) m[i / 4][i % 4] = at<float>(offset + 4 * i);
        return m;
    }

    geom::Vec3 floatsAt(std::size_t offset) const {
        return {at<float>(offset), at<float>(offset + 4), at<float>(offset + 8)};
    }

    geom::Vec3 doublesAt(std::size_t offset) const {
        return {at<double>(offset), at<double>(offset + 8), at<double>(offset + 16)};
    }

private:
    const UserDataRecord &record_;
};

// A record of size 0 is no record, as the effect reads it.
const UserDataRecord *recordOf(const IconRecords &icon, const std::string &tag) {
    auto it = icon.find(tag);
    return it == icon.end() || it->second.bytes.empty() ? nullptr : &it->second;
}

std::string elementTag(int32_t resultIndex, const char *base) {
    char prefix[9];
    std::snprintf(prefix, sizeof prefix, "%08X", unsigned(resultIndex));
    return prefix + std::string(base);
}

bool finite(const geom::Vec3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool finite(const geom::Matrix &m) {
    for (const auto &row : m)
        for (float v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

// What the effect takes as a distance ratio: a fraction of the volume's radius.
bool soundRatio(float ratio) { return ratio >= 0.0f && ratio <= 1.0f; }

bool stateValue(const EffectInstance &effect, const char *name, bool fallback) {
    for (const CustomValue &v : effect.values)
        if (v.name == name && v.setting.type == ValueType::State) return v.setting.state != 0;
    return fallback;
}

// The object a constraint null of the effect leads.
ElementId objectLedBy(Scene &scene, ElementId null) {
    for (const Relation &r : scene.relations())
        if (std::find(r.active.begin(), r.active.end(), null) != r.active.end() && !r.passive.empty())
            return r.passive.front();
    return kNoElement;
}

// The volume's frame count (-1 when its record does not say) and, for
// records of this version, its rest frames.
int32_t readVolume(const IconRecords &icon, std::vector<geom::Matrix> &restFrames) {
    const UserDataRecord *volume = recordOf(icon, kVolumeTag);
    if (volume == nullptr) return -1;
    const RecordBytes v(*volume);
    if (v.size() != kVolumeSize && v.size() != kOldVolumeSize) return -1;
    const int32_t frameCount = v.at<int32_t>(4);
    const UserDataRecord *frames = recordOf(icon, kFramesTag);
    if (frameCount > 0 && v.at<int32_t>(0) >= kWorldFramesVersion && frames != nullptr &&
        frames->bytes.size() == std::size_t(frameCount) * kFrameSize) {
        const RecordBytes f(*frames);
        for (int32_t k = 0; k < frameCount; ++k) restFrames.push_back(f.matrixAt(std::size_t(k) * kFrameSize));
    }
    return frameCount;
}

// One gathered model's records, or why the effect would refuse them (empty
// when it has none: nothing of the model was kept).
std::string readVertexRecords(const IconRecords &icon, int32_t index, ModelRecords &model) {
    const UserDataRecord *headerRecord = recordOf(icon, elementTag(index, kVertexHeaderTag));
    if (headerRecord == nullptr) return {};
    const RecordBytes header(*headerRecord);
    const std::string noRecords = "no readable vertex records for " + model.name;
    int32_t version = 0, count = 0;
    if (header.size() == kVertexHeaderSize) {
        version = header.at<int32_t>(0);
        model.restInverse = header.matrixAt(4);
        count = header.at<int32_t>(68);
        model.vertexCount = header.at<int32_t>(72);
    } else if (header.size() == kOldVertexHeaderSize) {
        version = header.at<int32_t>(0);
        geom::Matrix gathered = geom::compose(header.floatsAt(4), header.floatsAt(20), header.floatsAt(36));
        if (!geom::invert(gathered, model.restInverse)) return noRecords;
        count = header.at<int32_t>(52);
        model.vertexCount = header.at<int32_t>(56);
    } else {
        return noRecords;
    }
    if (version < 1 || version > 3) return noRecords;
    const std::size_t pointSize = version == 2 ? kOldPointSize : kPointSize;
    const UserDataRecord *pointsRecord = recordOf(icon, elementTag(index, kVerticesTag));
    const std::size_t pointsBytes = pointsRecord == nullptr ? 0 : pointsRecord->bytes.size();
    // Each point is a different vertex of the model.
    if (count < 0 || model.vertexCount < 0 || count > model.vertexCount ||
        pointsBytes != std::size_t(count) * pointSize)
        return "the vertex records of " + model.name + " disagree on their count";
    const std::string damaged = "the vertex records of " + model.name + " are damaged";
    if (!finite(model.restInverse)) return damaged;
    if (count == 0) return {};
    const RecordBytes points(*pointsRecord);
    model.vertices.resize(std::size_t(count));
    for (std::size_t k = 0; k < std::size_t(count); ++k) {
        const std::size_t at = k * pointSize;
        VertexRecord &v = model.vertices[k];
        v.vertex = points.at<int32_t>(at);
        v.rest = points.doublesAt(at + 8);
        v.ratio = points.at<float>(at + 40);
        v.frame = version == 1 ? kNoFrame : points.at<int32_t>(at + 44);
        // A rest point that is not finite (its fourth value too) or a ratio
        // outside 0..1: the effect refuses the whole record.
        if (!finite(v.rest) || !std::isfinite(points.at<double>(at + 32)) || !soundRatio(v.ratio)) {
            model.vertices.clear();
            return damaged;
        }
    }
    return {};
}

std::string readObjectRecord(const IconRecords &icon, int32_t index, ObjectRecord &object) {
    const UserDataRecord *record = recordOf(icon, elementTag(index, kObjectTag));
    const ObjectLayout *layout = nullptr;
    for (const ObjectLayout &candidate : kObjectLayouts)
        if (record != nullptr && candidate.size == record->bytes.size()) layout = &candidate;
    if (layout == nullptr) return "no readable object record for " + object.name;
    const RecordBytes bytes(*record);
    object.rest = layout->positionIsDouble ? bytes.doublesAt(layout->position) : bytes.floatsAt(layout->position);
    object.ratio = bytes.at<float>(layout->ratio);
    object.frame = layout->frame < 0 ? kNoFrame : bytes.at<int32_t>(std::size_t(layout->frame));
    if (!finite(bytes.floatsAt(layout->scaling)) || !finite(bytes.floatsAt(layout->rotation)) ||
        !finite(bytes.floatsAt(layout->translation)) || !finite(object.rest) || !soundRatio(object.ratio))
        return "the object record of " + object.name + " is damaged";
    return {};
}

}  // namespace

void readEffectRecords(Scene &scene, const EffectInstance &effect, const IconRecords &icon, EffectRecords &out) {
    out = EffectRecords{};
    out.wholeObjects = stateValue(effect, "targetObject", false);
    out.clamped = clampedMarker(icon);
    if (!out.clamped) return;
    const int32_t frameCount = readVolume(icon, out.restFrames);
    // A stored frame that is none of the volume's is followed by no frame.
    auto frameOf = [frameCount](int32_t frame) {
        return frame < 0 || (frameCount >= 0 && frame >= frameCount) ? kNoFrame : frame;
    };
    const FalloffOptions falloff = falloffOptionsOf(effect);

    // Result indexes: list 0 after its placeholder, then list 1.
    const auto &vertexModels = effect.results[0];
    const auto &nulls = effect.results[1];
    for (std::size_t k = 1; k < vertexModels.size(); ++k) {
        if (vertexModels[k] == effect.icon) continue;
        ModelRecords model;
        model.model = vertexModels[k];
        const Model *m = scene.findModel(model.model);
        model.name = m != nullptr ? m->name() : "result " + std::to_string(k);
        const std::string problem = readVertexRecords(icon, int32_t(k), model);
        if (!problem.empty()) {
            out.refused.push_back(model.model);
            out.problems.push_back(problem);
            continue;
        }
        if (model.vertices.empty()) continue;
        for (VertexRecord &v : model.vertices) {
            v.frame = frameOf(v.frame);
            v.weight = falloffWeight(falloff, v.ratio);
        }
        out.models.push_back(std::move(model));
    }
    for (std::size_t k = 1; k < nulls.size(); ++k) {
        if (nulls[k] == effect.icon) continue;
        ObjectRecord object;
        object.object = objectLedBy(scene, nulls[k]);
        const Model *m = scene.findModel(object.object);
        if (m == nullptr) continue;  // its object is gone: nothing moves
        object.name = m->name();
        const std::string problem = readObjectRecord(icon, int32_t(vertexModels.size() + k), object);
        if (!problem.empty()) {
            out.refused.push_back(object.object);
            out.problems.push_back(problem);
            continue;
        }
        object.frame = frameOf(object.frame);
        object.weight = falloffWeight(falloff, object.ratio);
        out.objects.push_back(std::move(object));
    }
}

bool clampedMarker(const IconRecords &icon) {
    auto it = icon.find(kClampedTag);
    return it != icon.end() && !it->second.bytes.empty();
}

SaaStatus readEffectRecords(Scene &scene, CustomContext context, EffectRecords &out,
                            const std::function<void()> &during) {
    out = EffectRecords{};
    const EffectInstance *effect = scene.findEffect(context);
    if (effect == nullptr) {
        if (during) during();
        return statusSuccess;
    }
    const ElementId iconId = effect->icon;
    return scene.saveEffects([&] {
        // The save's first call may have changed the effect: look again.
        const EffectInstance *e = scene.findEffect(context);
        const Element *icon = e != nullptr ? scene.find(iconId) : nullptr;
        if (icon != nullptr) readEffectRecords(scene, *e, icon->userData, out);
        if (during) during();
    });
}

}  // namespace saahost::effect
