/*
 * Decodes the binary records found by tag in an icon's user data into rest frames and gathered
 * vertices. The volume record comes first, since its count fixes how long the frames record must
 * be; then each result from index 1 is looked up by a tag built from its index. A record's size is
 * checked before its fields are read, and the first mismatch ends the reading with a message. The
 * output is filled along the way, so it is complete only when the returned text is empty.
 */
#include "effectRecords.h"

#include "scene/Effect.h"

#include <cstdio>
#include <cstring>

namespace saahost::io {

namespace {

// Record sizes and offsets, as the effect writes them.
constexpr std::size_t kVolumeDataSize = 40;      // version, frame count, two vectors
constexpr int32_t kVolumeDataVersion = 4;        // frames in world space
constexpr std::size_t kFrameSize = 64;           // 16 floats
// 4 bytes of version, 64 of matrix, then two 4-byte counts at 68 and 72.
constexpr std::size_t kVertexHeaderSize = 76;    // version, rest inverse, count, vertex count
constexpr int32_t kVertexHeaderVersion = 3;
constexpr std::size_t kGatheredPointSize = 48;   // index, reserved, 4 doubles, ratio, frame

// Copies the bytes because a record offset need not be aligned for T. Nothing is bounded here: the
// caller must have checked the record's size.
template <class T>
T readAt(const std::vector<uint8_t> &bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

geom::Matrix matrixAt(const std::vector<uint8_t> &bytes, std::size_t offset) {
    geom::Matrix m;
    // Floats are stored row by row: number 6, at offset + 24, lands in m[1][2].
    for (std::size_t i = 0; i < 16; ++i) m[i / 4][i % 4] = readAt<float>(bytes, offset + 4 * i);
    return m;
}

const UserDataRecord *find(const std::map<std::string, UserDataRecord> &records, const std::string &tag) {
    auto it = records.find(tag);
    // A record with no bytes counts as absent.
    return it == records.end() || it->second.bytes.empty() ? nullptr : &it->second;
}

// Puts the index before the base name as eight upper-case hex digits: 26 gives "0000001A" and then
// the name.
std::string elementTag(int32_t index, const char *base) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X", unsigned(index));
    return prefix + std::string(base);
}

}  // namespace

std::string readClampRecords(const std::map<std::string, UserDataRecord> &icon, const EffectInstance &effect,
                             ClampRecords &out) {
    out = ClampRecords{};
    const UserDataRecord *volume = find(icon, "HVNRefModelData");
    const UserDataRecord *frames = find(icon, "HVNSelFrames");
    if (volume == nullptr || frames == nullptr) return "the effect wrote no record of its volume";
    // Records of this session are in this machine's byte order; older
    // versions keep their frames in the curve's space, not in world space.
    if (volume->otherByteOrder || frames->otherByteOrder || volume->bytes.size() != kVolumeDataSize ||
        readAt<int32_t>(volume->bytes, 0) != kVolumeDataVersion)
        return "the effect's volume record is not of the version this program reads";
    const int32_t frameCount = readAt<int32_t>(volume->bytes, 4);
    // The sign is tested first, as a negative count would become a huge size_t; 2 frames need
    // exactly 128 bytes.
    if (frameCount < 1 || frames->bytes.size() != std::size_t(frameCount) * kFrameSize)
        return "the effect's record of its frames does not match its frame count";
    for (int32_t k = 0; k < frameCount; ++k) out.restFrames.push_back(matrixAt(frames->bytes, std::size_t(k) * kFrameSize));

    for (int32_t index = 1; index < effect.resultCount(); ++index) {
        const UserDataRecord *header = find(icon, elementTag(index, "HVNSelElemVData"));
        if (header == nullptr) continue;  // an object, or a result that gathered nothing
        const UserDataRecord *points = find(icon, elementTag(index, "HVNSelVertices"));
        if (points == nullptr || header->otherByteOrder || points->otherByteOrder ||
            header->bytes.size() != kVertexHeaderSize || readAt<int32_t>(header->bytes, 0) != kVertexHeaderVersion)
            return "the effect's record of a model's vertices is not of the version this program reads";
        const int32_t count = readAt<int32_t>(header->bytes, 68);
        GatheredModel model;
        model.vertexCount = readAt<int32_t>(header->bytes, 72);
        if (count < 0 || points->bytes.size() != std::size_t(count) * kGatheredPointSize)
            return "the effect's record of a model's vertices does not match its count";
        // The header stores the inverse of the model's global matrix, so inverting it gives back
        // model space to world.
        if (!geom::invert(matrixAt(header->bytes, 4), model.gatheredGlobal))
            return "the effect's record of a model's space cannot be inverted";
        for (int32_t i = 0; i < count; ++i) {
            const std::size_t at = std::size_t(i) * kGatheredPointSize;
            GatheredVertex v;
            v.vertex = readAt<int32_t>(points->bytes, at);
            // The rest point is the first three of the four doubles; the fourth, at 32, and the
            // ratio, at 40, are skipped.
            v.rest = {readAt<double>(points->bytes, at + 8), readAt<double>(points->bytes, at + 16),
                      readAt<double>(points->bytes, at + 24)};
            v.frame = readAt<int32_t>(points->bytes, at + 44);
            model.vertices.push_back(v);
        }
        ElementId id = effect.resultAt(index);
        // Models are keyed by identity, so a second result with the same id would replace the
        // vertices of the first.
        if (out.models.count(id) != 0) return "a model is gathered twice";
        out.models[id] = std::move(model);
    }
    return {};
}

}  // namespace saahost::io
