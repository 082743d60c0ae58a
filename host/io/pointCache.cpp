/*
 * Turns one mesh's recorded positions into a PC2 point cache and moves such caches to and from
 * disk. A caller asks whyNoPointCache first, since pointCacheOf takes the track as it stands and
 * relies on what that check established. Writing and reading share one 32-byte header layout,
 * whose fields pass through the byte helpers so that the file does not depend on the machine. Both
 * directions hold the counts against the amount of data first: the writer before it begins the
 * file, the reader before it allocates the body.
 */
#include "pointCache.h"

#include "ioHelpers.h"
#include "wholeFile.h"

#include <cstring>
#include <fstream>
#include <limits>

namespace saahost::io {
namespace {

// The closing NUL belongs to the signature: both sides use sizeof, so all 12 bytes are written and
// compared.
constexpr char kSignature[12] = {'P', 'O', 'I', 'N', 'T', 'C', 'A', 'C', 'H', 'E', '2', '\0'};
constexpr int32_t kVersion = 1;
// 32 bytes: after the signature, version, point count, start frame, sample rate and sample count
// sit at offsets 12, 16, 20, 24 and 28, which readPointCache spells out as numbers.
constexpr std::size_t kHeaderSize = 12 + 4 + 4 + 4 + 4 + 4;

// The file is little-endian whatever the machine.
void putBytes(std::string &out, const void *value, std::size_t size) {
    // Room for one 4-byte field: `size` must not be larger.
    unsigned char bytes[4];
    std::memcpy(bytes, value, size);
    if (machineIsBigEndian())
        for (std::size_t i = 0; i < size / 2; ++i) std::swap(bytes[i], bytes[size - 1 - i]);
    out.append(reinterpret_cast<const char *>(bytes), size);
}

// Copies the bytes instead of casting the pointer, since `in` need not be aligned for T.
template <typename T> T getBytes(const char *in) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, in, sizeof(T));
    if (machineIsBigEndian())
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

}  // namespace

// Compares exactly with the first frame, so a mesh that bends and returns still counts. A track of
// fewer than two frames is never deformed.
bool isDeformed(const Track &track) {
    for (std::size_t i = 1; i < track.frames.size(); ++i)
        if (track.frames[i].positions != track.frames[0].positions) return true;
    return false;
}

std::optional<std::string> whyNoPointCache(const Recording &recording, const Track &track) {
    // This test and the next come first because the front() calls below need a non-empty track and
    // a non-empty recording.
    if (track.frames.empty() || track.role != TrackRole::Mesh) return "it is not a mesh recorded at any frame";
    if (track.frames.size() != recording.frames().size()) return "it is hidden or missing at some frames of the run";
    const std::size_t values = track.frames.front().positions.size();
    for (const TrackFrame &frame : track.frames)
        if (frame.positions.size() != values) return "its vertex count changes during the run";
    if (values / 3 > std::numeric_limits<int32_t>::max()) return "it has more vertices than a point cache can count";
    const int32_t first = recording.frames().front();
    // A float holds whole numbers exactly up to 16777216; a first frame of 16777217 would round to
    // 16777216 and is refused.
    if (double(float(first)) != double(first))
        return "the run's first frame, " + std::to_string(first) +
               ", is beyond what the file's start frame (a 32-bit float) holds exactly";
    return std::nullopt;
}

// Needs a track that whyNoPointCache passed: front() requires a frame, and the first frame's point
// count is taken for all samples.
PointCache pointCacheOf(const Recording &recording, const Track &track) {
    PointCache cache;
    const std::size_t values = track.frames.front().positions.size();
    cache.startFrame = float(recording.frames().front());
    cache.sampleRate = 1;
    cache.pointCount = uint32_t(values / 3);
    cache.positions.reserve(values * track.frames.size());
    for (const TrackFrame &frame : track.frames)
        cache.positions.insert(cache.positions.end(), frame.positions.begin(), frame.positions.end());
    return cache;
}

void writePointCache(const PointCache &cache, const std::string &path) {
    const std::size_t samples = cache.sampleCount();
    // sampleCount() rounds down, so the product catches leftovers: 30 floats for 4 points give 2
    // samples, and 2 * 3 * 4 = 24 is not 30.
    if (cache.pointCount > uint32_t(std::numeric_limits<int32_t>::max()) ||
        samples > std::size_t(std::numeric_limits<int32_t>::max()) ||
        cache.positions.size() != samples * 3 * std::size_t(cache.pointCount)) {
        throw FileError(path, "the point cache of " + path + " is malformed");
    }
    std::string header(kSignature, sizeof kSignature);
    const int32_t points = int32_t(cache.pointCount), sampleCount = int32_t(samples);
    putBytes(header, &kVersion, 4);
    putBytes(header, &points, 4);
    putBytes(header, &cache.startFrame, 4);
    putBytes(header, &cache.sampleRate, 4);
    putBytes(header, &sampleCount, 4);

    WholeFileWriter out(path);
    out.write(header);
    // Here the floats already lie in memory as the file wants them and go out without a second
    // buffer.
    if (!machineIsBigEndian()) {
        out.write(cache.positions.data(), cache.positions.size() * sizeof(float));
    } else {
        std::string body;
        body.reserve(cache.positions.size() * 4);
        for (float v : cache.positions) putBytes(body, &v, 4);
        out.write(body);
    }
    out.commit();
}

PointCache readPointCache(const std::string &path) {
    PointCache cache;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw FileError(path, "cannot open " + path);
    }
    char header[kHeaderSize];
    // A file shorter than the header fails the read and gets the same message as a wrong
    // signature.
    if (!in.read(header, sizeof header) || std::memcmp(header, kSignature, sizeof kSignature) != 0) {
        throw FileError(path, path + " is not a PC2 point cache");
    }
    const int32_t version = getBytes<int32_t>(header + 12), points = getBytes<int32_t>(header + 16),
                  samples = getBytes<int32_t>(header + 28);
    if (version != kVersion || points < 0 || samples < 0) {
        throw FileError(path, path + ": unknown PC2 version or negative counts");
    }
    cache.startFrame = getBytes<float>(header + 20);
    cache.sampleRate = getBytes<float>(header + 24);
    cache.pointCount = uint32_t(points);
    // The counts are checked against the file's size before anything is
    // allocated for them.
    in.seekg(0, std::ios::end);
    const auto size = static_cast<unsigned long long>(in.tellg());
    // 8 points over 10 samples need 32 + 12 * 8 * 10 = 992 bytes. The match must be exact, so
    // trailing bytes are refused too.
    const unsigned long long expected = kHeaderSize + 12ull * (unsigned long long)points * (unsigned long long)samples;
    if (size != expected) {
        throw FileError(path, path + ": the file holds " + std::to_string(size) + " bytes where its counts need " +
                std::to_string(expected));
    }
    in.seekg(std::streamoff(kHeaderSize));
    std::string body(std::size_t(size - kHeaderSize), '\0');
    if (!in.read(body.data(), std::streamsize(body.size()))) {
        throw FileError(path, "cannot read " + path);
    }
    cache.positions.resize(body.size() / 4);
    for (std::size_t i = 0; i < cache.positions.size(); ++i) cache.positions[i] = getBytes<float>(body.data() + 4 * i);
    return cache;
}

}  // namespace saahost::io
