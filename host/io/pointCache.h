// PC2 point caches: the positions of one mesh's vertices at every frame of a
// run, in the mesh's own space, as Blender's Mesh Cache modifier (and other
// tools that read PC2) plays them on the original mesh.
//
// The file, little-endian: the 12 bytes "POINTCACHE2\0", a 32-bit version (1),
// the 32-bit point count, the start frame and the sample rate (32-bit floats:
// samples are one frame apart, so the rate is 1), the 32-bit sample count;
// then per sample, per point, x, y and z as 32-bit floats.
#pragma once

#include "animationExport.h"
#include "fileError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace saahost::io {

struct PointCache {
    float startFrame = 0;
    float sampleRate = 1;
    uint32_t pointCount = 0;
    std::vector<float> positions;  // x, y, z per point, sample after sample

    std::size_t sampleCount() const { return pointCount == 0 ? 0 : positions.size() / (3 * std::size_t(pointCount)); }
};

// Why the track of a mesh cannot have a cache (it is missing at a recorded
// frame, or its vertex count changes); empty when it can.
std::optional<std::string> whyNoPointCache(const Recording &recording, const Track &track);
// The cache of a track that can have one.
PointCache pointCacheOf(const Recording &recording, const Track &track);

// True when the track's positions change over the recording: a mesh that
// something deformed.
bool isDeformed(const Track &track);

// Writes and reads a PC2 file; both throw FileError on failure.
void writePointCache(const PointCache &cache, const std::string &path);
PointCache readPointCache(const std::string &path);

}  // namespace saahost::io
