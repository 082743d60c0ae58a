// The curve volume's records on the icon: its reference data and its rest
// frames, written at the beginning of a scene save and read back when the
// effect is restored with its scene.
#include "volume/SelSlinky.h"

#include "frame/byteOrder.h"
#include "frame/messages.h"

#include <climits>
#include <cstring>

namespace plovenstrand {

static const char kModule[] = "slinkyRecords";

namespace {

// HVNRefModelData as written: version 4 and later hold the reference vectors.
struct RefModelRecord {
    int32_t version;
    int32_t frameCount;
    float referenceTangent[4];
    float referenceNormal[4];
};
static_assert(sizeof(RefModelRecord) == 40, "HVNRefModelData is a stored record");

constexpr int32_t kRecordVersion = 4;
// The older form holds only the version and the frame count.
constexpr int32_t kShortRecordSize = 8;
constexpr int32_t kFrameSize = static_cast<int32_t>(sizeof(SaaMatrix));
constexpr float kEps = 1.1920928955078125e-07f;

// A version-3 frame, stored in the reference curve's coordinates, taken to
// world coordinates by the curve's global matrix at clamp.
void frameToWorld(SaaMatrix frame, const SaaMatrix global) {
    const Vec3f oldNormal{frame[0][0], frame[0][1], frame[0][2]};
    const Vec3f oldTangent{frame[1][0], frame[1][1], frame[1][2]};
    const float x = frame[3][0], y = frame[3][1], z = frame[3][2];
    for (int c = 0; c < 3; ++c) frame[3][c] = x * global[0][c] + y * global[1][c] + z * global[2][c] + global[3][c];

    const Vec3f tangent = mapDirection(oldTangent, global);
    Vec3f normal = mapDirection(oldNormal, global);
    Vec3f unitNormal;
    if (length(normal) < kEps) {
        normal = {tangent.y, -tangent.x, 0.0f};
        unitNormal = normalised(normal, {1.0f, 0.0f, 0.0f});
    } else {
        unitNormal = normalisedUnchecked(normal);
    }
    const Vec3f unitTangent = normalised(tangent, {0.0f, 1.0f, 0.0f});
    const Vec3f binormal = normalisedUnchecked(cross(normal, tangent));
    const Vec3f rows[3] = {unitNormal, unitTangent, binormal};
    for (int r = 0; r < 3; ++r) {
        frame[r][0] = rows[r].x;
        frame[r][1] = rows[r].y;
        frame[r][2] = rows[r].z;
    }
}

}  // namespace

SaaStatus SelSlinky::saveUserData() {
    if (selFrames_ == nullptr || frameCount_ < 1) return INTERNAL_ERROR();
    RefModelRecord record;
    record.version = kRecordVersion;
    record.frameCount = frameCount_;
    std::memcpy(record.referenceTangent, referenceTangent_, sizeof record.referenceTangent);
    std::memcpy(record.referenceNormal, referenceNormal_, sizeof record.referenceNormal);
    SaaStatus status =
        SAA_elementSetUserData(&scene_, &iconElement_, kTagRefModelData, sizeof record, 0, &record);
    if (status != 0) return SDK_ERROR("SAA_elementSetUserData", status);
    status = SAA_elementSetUserData(&scene_, &iconElement_, kTagSelFrames, frameCount_ * kFrameSize, 0, selFrames_);
    if (status != 0) return SDK_ERROR("SAA_elementSetUserData", status);
    return 0;
}

SaaStatus SelSlinky::loadUserData(const SaaMatrix clampInverse) {
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &iconElement_, kTagRefModelData, &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    if (size != kShortRecordSize && size != static_cast<int32_t>(sizeof(RefModelRecord))) return INTERNAL_ERROR();

    RefModelRecord record{};
    SaaBoolean swapped = 0;
    status = SAA_elementGetUserData(&scene_, &iconElement_, kTagRefModelData, size, &swapped, &record);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserData", status);
    if (swapped) {
        swapBytes4(&record.version);
        swapBytes4(&record.frameCount);
        if (size != kShortRecordSize) {
            swapFloats4(record.referenceTangent);
            swapFloats4(record.referenceNormal);
        }
    }
    // A count that no rest-frame record can match is a damaged record.
    if (record.frameCount < 1 || record.frameCount > INT32_MAX / kFrameSize) return INTERNAL_ERROR();
    if (size != kShortRecordSize) {
        std::memcpy(referenceTangent_, record.referenceTangent, sizeof referenceTangent_);
        std::memcpy(referenceNormal_, record.referenceNormal, sizeof referenceNormal_);
        referenceTangent_[3] = 1.0f;
    }
    if (record.frameCount != frameCount_)
        infoMessage("%s using %d coordinate frames.", elementName(iconElement_, 0), record.frameCount);

    status = replaceFrameArrays(record.frameCount);
    if (status != 0) return status;

    int32_t framesSize = 0;
    status = SAA_elementGetUserDataSize(&scene_, &iconElement_, kTagSelFrames, &framesSize);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    if (framesSize != frameCount_ * kFrameSize) return INTERNAL_ERROR();
    status = SAA_elementGetUserData(&scene_, &iconElement_, kTagSelFrames, framesSize, &swapped, selFrames_);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserData", status);
    if (swapped)
        for (int32_t k = 0; k < frameCount_; ++k) swapFloats16(selFrames_[k]);

    if (static_cast<uint32_t>(record.version) < static_cast<uint32_t>(kRecordVersion)) {
        SaaMatrix global;
        status = SAA_matrixInvert(clampInverse, global);
        if (status != 0) return SDK_ERROR("SAA_matrixInvert", status);
        for (int32_t k = 0; k < frameCount_; ++k) frameToWorld(selFrames_[k], global);
    }
    rebuildPointIndex();
    return 0;
}

void SelSlinky::destroyUserData() {
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &iconElement_, kTagRefModelData, &size);
    if (status != 0) {
        SDK_ERROR("SAA_elementGetUserDataSize", status);
        return;
    }
    if (size == 0) return;
    status = SAA_elementDestroyUserData(&scene_, &iconElement_, kTagRefModelData);
    if (status != 0) SDK_ERROR("SAA_elementDestroyUserData", status);
    status = SAA_elementDestroyUserData(&scene_, &iconElement_, kTagSelFrames);
    if (status != 0) SDK_ERROR("SAA_elementDestroyUserData", status);
}

}  // namespace plovenstrand
