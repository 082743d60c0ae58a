// The curve volume's records on the icon: its reference data and its rest
// frames, written at the beginning of a scene save and read back when the
// effect is restored with its scene.
#include "volume/SelSlinky.h"

#include "frame/byteOrder.h"
#include "frame/messages.h"

#include <climits>
#include <cmath>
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

bool finiteValues(const float *values, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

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
        unitNormal = normalised(normal, {1.0f, 0.0f, 0.0f});
    }
    const Vec3f unitTangent = normalised(tangent, {0.0f, 1.0f, 0.0f});
    // A matrix that flattens the frame leaves no binormal to take from the
    // stored axes: build it from the unit axes, or across the tangent.
    Vec3f binormal = normalised(cross(normal, tangent), normalised(cross(unitNormal, unitTangent), {0.0f, 0.0f, 0.0f}));
    if (binormal.x == 0.0f && binormal.y == 0.0f && binormal.z == 0.0f) {
        unitNormal = anyPerpendicular(unitTangent);
        binormal = normalised(cross(unitNormal, unitTangent), {0.0f, 0.0f, 1.0f});
    }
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
    // A count that no rest-frame record can match, or reference vectors that
    // are not finite, make a damaged record.
    if (record.frameCount < 1 || record.frameCount > INT32_MAX / kFrameSize) return INTERNAL_ERROR();
    if (size != kShortRecordSize && !(finiteValues(record.referenceTangent, 4) && finiteValues(record.referenceNormal, 4)))
        return INTERNAL_ERROR();

    // The frames record must hold exactly the count before anything is
    // allocated for it: a damaged count is not trusted with the memory.
    int32_t framesSize = 0;
    status = SAA_elementGetUserDataSize(&scene_, &iconElement_, kTagSelFrames, &framesSize);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    if (static_cast<int64_t>(framesSize) != static_cast<int64_t>(record.frameCount) * kFrameSize)
        return INTERNAL_ERROR();

    if (record.frameCount != frameCount_)
        infoMessage("%s using %d coordinate frames.", elementName(iconElement_, 0), record.frameCount);

    status = replaceFrameArrays(record.frameCount);
    if (status != 0) return status;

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
    // A stored frame that is not finite (or becomes so in world coordinates)
    // is a damaged record; none of it stays in the rest frames.
    for (int32_t k = 0; k < frameCount_; ++k) {
        if (finiteValues(&selFrames_[k][0][0], 16)) continue;
        for (int32_t j = 0; j < frameCount_; ++j) setIdentity(selFrames_[j]);
        rebuildPointIndex();
        return INTERNAL_ERROR();
    }
    // The reference vectors are taken only with frames that could be used.
    if (size != kShortRecordSize) {
        std::memcpy(referenceTangent_, record.referenceTangent, sizeof referenceTangent_);
        std::memcpy(referenceNormal_, record.referenceNormal, sizeof referenceNormal_);
        referenceTangent_[3] = 1.0f;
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
    // A save that could not write the frames left none to remove; when that
    // cannot be asked, the removal is tried all the same.
    status = SAA_elementGetUserDataSize(&scene_, &iconElement_, kTagSelFrames, &size);
    if (status != 0) SDK_ERROR("SAA_elementGetUserDataSize", status);
    if (status == 0 && size == 0) return;
    status = SAA_elementDestroyUserData(&scene_, &iconElement_, kTagSelFrames);
    if (status != 0) SDK_ERROR("SAA_elementDestroyUserData", status);
}

}  // namespace plovenstrand
