/*
 * Records the evaluated shapes of a scene frame by frame and writes them as a binary glTF file or,
 * for a single frame, as an OBJ file. Capturing gives each shown model a track whose frames hold
 * positions, a matrix and an index into the topologies that track has used. The glTF path rejects
 * non-finite input, then writes a track as a skinned mesh when a fitting skin exists, else as
 * segments of constant topology with morph targets. GltfBuilder gathers the JSON model and
 * pointers to the bytes, so the recording and the arrays made here must stay in place until its
 * write returns.
 */
#include "animationExport.h"

#include "objMesh.h"
#include "scene/Parallel.h"
#include "wholeFile.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>

namespace saahost::io {

namespace {

// ---- Capture ---------------------------------------------------------------

// Triangles of polygons as fans; polygons that refer to missing vertices are
// left out.
Topology meshTopology(const Mesh &mesh) {
    Topology t;
    t.vertexCount = mesh.vertices.size();
    std::size_t first = 0;
    for (int32_t size : mesh.polygonSizes) {
        // A negative size or one that runs past the list ends the walk, because the start of the
        // next polygon can no longer be told. Triangles found before it are kept.
        if (size < 0 || first + std::size_t(size) > mesh.polygonVertices.size()) break;
        bool usable = size >= 3;
        for (int32_t k = 0; k < size && usable; ++k) {
            int32_t v = mesh.polygonVertices[first + std::size_t(k)];
            usable = v >= 0 && std::size_t(v) < t.vertexCount;
        }
        if (usable)
            for (int32_t k = 1; k + 1 < size; ++k) {
                // The fan turns about the polygon's first vertex and gives size - 2 triangles: the
                // polygon 4 5 6 7 becomes 4 5 6 and 4 6 7.
                t.indices.push_back(uint32_t(mesh.polygonVertices[first]));
                t.indices.push_back(uint32_t(mesh.polygonVertices[first + std::size_t(k)]));
                t.indices.push_back(uint32_t(mesh.polygonVertices[first + std::size_t(k) + 1]));
            }
        first += std::size_t(size);
    }
    return t;
}

// Splits each grid cell into two triangles that share the diagonal a-e and have the same winding.
// With 3 columns the first cell has a = 0, b = 1, d = 3 and e = 4, giving 0 1 4 and 0 4 3. A grid
// with a single row or column gives no indices, and capture then leaves the frame out.
Topology gridTopology(int columns, int rows) {
    Topology t;
    t.vertexCount = std::size_t(columns) * std::size_t(rows);
    for (int r = 0; r + 1 < rows; ++r)
        for (int c = 0; c + 1 < columns; ++c) {
            uint32_t a = uint32_t(r * columns + c), b = a + 1, d = a + uint32_t(columns), e = d + 1;
            t.indices.insert(t.indices.end(), {a, b, e, a, e, d});
        }
    return t;
}

// Drops w and rounds to single precision. The output is resized once before the chunks start, so
// each of them writes its own range of a buffer that no longer moves.
void appendPositions(const std::vector<geom::Point4> &points, std::vector<float> &out) {
    const std::size_t first = out.size();
    out.resize(first + points.size() * 3);
    float *to = out.data() + first;
    const geom::Point4 *from = points.data();
    parallelChunks(points.size(), kParallelChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            to[3 * i] = float(from[i].x);
            to[3 * i + 1] = float(from[i].y);
            to[3 * i + 2] = float(from[i].z);
        }
    });
}

bool sameTopology(const Topology &a, const Topology &b) {
    return a.lineStrip == b.lineStrip && a.vertexCount == b.vertexCount && a.indices == b.indices;
}

}  // namespace

// Adds one entry to frames_ even when no model is shown, and stores that entry's position, not the
// frame number, in each captured frame. A hidden model simply gets no TrackFrame; segmentsOf later
// recognises the gap by the jump in frameIndex.
void Recording::capture(Scene &scene, int32_t frame) {
    const std::size_t frameIndex = frames_.size();
    frames_.push_back(frame);
    for (ElementId id : scene.models()) {
        Model *model = scene.findModel(id);
        if (model == nullptr || !model->nodeVisible) continue;
        const Shape &shape = model->shape(Geometry::Evaluated);
        TrackRole role;
        Topology topology;
        TrackFrame captured;
        captured.frameIndex = frameIndex;
        const auto known = trackOf_.find(id);
        // Tracks are looked up by index because tracks_ may move its elements when it grows. This
        // pointer holds only until the push_back further down, after which it is taken again.
        Track *track = known == trackOf_.end() ? nullptr : &tracks_[known->second];
        std::shared_ptr<const MeshAdjacency> meshPolygons;
        bool sameMeshPolygons = false;
        if (const auto *mesh = std::get_if<Mesh>(&shape)) {
            role = TrackRole::Mesh;
            // The adjacency object is compared by identity, not by content. The track holds a
            // shared pointer to the last one, so its address cannot be reused by another object
            // and mistaken for the same polygons.
            meshPolygons = mesh->adjacency;
            // The polygons of the last frame: its triangles are still right.
            sameMeshPolygons = meshPolygons != nullptr && track != nullptr && !track->frames.empty() &&
                               track->lastMeshPolygons == meshPolygons && track->role == TrackRole::Mesh;
            // Only the vertex count is filled in here; the index list stays empty, as the frame
            // will refer to the topology already stored.
            if (sameMeshPolygons)
                topology.vertexCount = track->topologies[track->frames.back().topology].vertexCount;
            else
                topology = meshTopology(*mesh);
            appendPositions(mesh->vertices, captured.positions);
        } else if (const auto *spline = std::get_if<geom::SplineCurve>(&shape)) {
            role = TrackRole::Curve;
            appendPositions(geom::tessellate(*spline), captured.positions);
        } else if (const auto *curve = std::get_if<geom::NurbsCurve>(&shape)) {
            role = TrackRole::Curve;
            appendPositions(geom::tessellate(*curve), captured.positions);
        } else if (const auto *surface = std::get_if<geom::NurbsSurface>(&shape)) {
            role = model->algorithm == SAA_ALGORITHM_EFFECT_ICON ? TrackRole::Volume : TrackRole::Surface;
            geom::SurfaceGrid grid = geom::tessellate(*surface);
            topology = gridTopology(grid.columns, grid.rows);
            appendPositions(grid.points, captured.positions);
        } else {
            continue;  // a null has nothing to show
        }
        captured.global = scene.globalMatrix(id);
        // A line strip carries no indices: its topology is just the number of samples. A curve
        // that changes its sample count therefore changes its topology and starts a new segment on
        // export.
        if (role == TrackRole::Curve) {
            topology.lineStrip = true;
            topology.vertexCount = captured.positions.size() / 3;
        }
        // This has to come before the test for empty shapes: topology has no indices in this case,
        // so that test would drop the frame.
        if (sameMeshPolygons) {
            captured.topology = track->frames.back().topology;
            track->name = model->name();
            track->frames.push_back(std::move(captured));
            continue;
        }
        // Shapes without a triangle, or curves with fewer than two points, are not recorded for
        // this frame. As the track is made only below, a model that never shows anything gets no
        // track and so no empty mesh in the file.
        if (topology.vertexCount == 0 || (!topology.lineStrip && topology.indices.empty()) ||
            (topology.lineStrip && topology.vertexCount < 2))
            continue;

        if (track == nullptr) {
            trackOf_.emplace(id, tracks_.size());
            tracks_.push_back(Track{id, model->name(), role, {}, {}, {}});
            track = &tracks_.back();
        }
        track->name = model->name();
        track->role = role;
        // Curves and surfaces store null here, so a later mesh frame of the same model is compared
        // in full.
        track->lastMeshPolygons = meshPolygons;
        // Topologies rarely change: compare with the last one used first.
        std::size_t index = track->topologies.size();
        if (!track->frames.empty() && sameTopology(track->topologies[track->frames.back().topology], topology)) {
            index = track->frames.back().topology;
        } else {
            // index still equals the number of topologies, which stands for not found. Stored
            // topologies differ from one another, so at most one can match; a model whose topology
            // goes A, B, A ends with two entries and the frame indices 0, 1, 0.
            for (std::size_t i = 0; i < track->topologies.size(); ++i)
                if (sameTopology(track->topologies[i], topology)) index = i;
            if (index == track->topologies.size()) track->topologies.push_back(std::move(topology));
        }
        captured.topology = index;
        track->frames.push_back(std::move(captured));
    }
}

// Applies the frame's matrix in double precision and rounds the result to float. Used where a node
// transformation cannot carry the matrix: for baked tracks and for OBJ output.
std::vector<float> worldPositions(const TrackFrame &frame) {
    std::vector<float> out(frame.positions.size());
    for (std::size_t i = 0; i + 2 < frame.positions.size(); i += 3) {
        geom::Vec3 p = geom::transformPoint(frame.global, {frame.positions[i], frame.positions[i + 1], frame.positions[i + 2]});
        out[i] = float(p.x);
        out[i + 1] = float(p.y);
        out[i + 2] = float(p.z);
    }
    return out;
}

// ---- glTF ------------------------------------------------------------------

namespace {

// An accessor's min and max, per component; empty for none.
struct Bounds {
    std::vector<double> low, high;
};

// Builds the JSON model and, beside it, the list of byte blocks that write streams out. Each
// accessor added here gets a buffer view and a block of its own, so blocks_[i] holds the bytes of
// bufferViews[i]; write depends on this shared order. Adding reserves a place in the buffer and
// may keep no more than a pointer, so the data behind it must stay unchanged until write is done.
class GltfBuilder {
public:
    tinygltf::Model model;

    GltfBuilder() {
        model.asset.version = "2.0";
        model.asset.generator = "plovenstrand";
        // The one buffer that all views refer to. Its data is left empty on purpose, since write
        // looks for its zero length in the JSON.
        model.buffers.emplace_back();
    }

    // One material per role, made when first used (unused ones are flagged
    // by validators).
    int materialOf(TrackRole role) {
        // -1 marks a material not made yet; the reference stores the new index for later calls.
        // The role's value is used as an array index, so another role needs a further slot in
        // materials_ as well as a case here.
        int &index = materials_[int(role)];
        if (index >= 0) return index;
        switch (role) {
        case TrackRole::Mesh: addMaterial("mesh", {0.8, 0.45, 0.35, 1.0}, "OPAQUE", false); break;
        case TrackRole::Curve: addMaterial("curve", {1.0, 0.85, 0.1, 1.0}, "OPAQUE", false); break;
        case TrackRole::Surface: addMaterial("surface", {0.6, 0.6, 0.65, 1.0}, "OPAQUE", true); break;
        case TrackRole::Volume: addMaterial("volume", {0.3, 0.7, 1.0, 0.2}, "BLEND", true); break;
        }
        index = int(model.materials.size()) - 1;
        return index;
    }

    // White, so that vertex colours show as they are.
    int colouredMaterial() {
        if (coloured_ < 0) {
            addMaterial("vertex colours", {1.0, 1.0, 1.0, 1.0}, "OPAQUE", true);
            coloured_ = int(model.materials.size()) - 1;
        }
        return coloured_;
    }

    // True once any float added was not finite.
    bool nonFinite() const { return nonFinite_; }
    // For callers that check generated values themselves. The flag is never reset, and writeGlb
    // tests it once before writing.
    void noteNonFinite() { nonFinite_ = true; }

    // Floats in groups of `width` (1, 3, 4 or 16 per element), kept until written.
    int addFloats(std::vector<float> values, int width, bool bounds, int target = 0) {
        const int accessor = addFloatsOf(values.data(), values.size(), width, bounds, target);
        blocks_.back().owned = std::move(values);  // the data pointer stays the same
        return accessor;
    }
    // The same for floats that outlive the builder (the recording's own).
    int addFloatsView(const std::vector<float> &values, int width, bool bounds, int target = 0) {
        // Only the pointer is kept, so the vector must be neither resized nor destroyed before
        // write has run. Moving it elsewhere is fine, as its storage goes along.
        return addFloatsOf(values.data(), values.size(), width, bounds, target);
    }
    // `size` floats that `fill` makes only while the file is written, into a
    // buffer shared by all such blocks: a morph target costs its bytes in the
    // file, not in memory until the end. `bounds` are the accessor's min and
    // max, or empty; the caller has made sure that every value is finite.
    int addGeneratedFloats(std::size_t size, int width, Bounds bounds, int target, std::function<void(float *)> fill) {
        // The view gets its place and length now, the bytes come from fill during write. No values
        // exist yet, so the test for non-finite numbers that addFloatsOf makes cannot be made
        // here.
        int view = addView(nullptr, size * sizeof(float), target);
        blocks_.back().fill = std::move(fill);
        largestFill_ = std::max(largestFill_, size);
        tinygltf::Accessor a;
        a.bufferView = view;
        a.byteOffset = 0;
        a.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
        a.count = size / std::size_t(width);
        a.type = typeOfWidth(width);
        a.minValues = std::move(bounds.low);
        a.maxValues = std::move(bounds.high);
        model.accessors.push_back(std::move(a));
        return int(model.accessors.size()) - 1;
    }

    // Keeps a pointer to the caller's indices, which therefore have to outlive write; writeGlb
    // passes those of the recording's topologies.
    int addIndices(const std::vector<uint32_t> &indices) {
        int view = addView(indices.data(), indices.size() * sizeof(uint32_t), TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
        tinygltf::Accessor a;
        a.bufferView = view;
        a.byteOffset = 0;
        a.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
        a.count = indices.size();
        a.type = TINYGLTF_TYPE_SCALAR;
        model.accessors.push_back(std::move(a));
        return int(model.accessors.size()) - 1;
    }

    // Four joint indices per vertex, as bytes when they fit; kept until written.
    int addJoints(const std::vector<uint16_t> &joints, bool bytes) {
        std::vector<unsigned char> data;
        // Narrowing is right only when no index exceeds 255. The caller asks for bytes with at
        // most 256 joints, whose indices run from 0 to 255.
        if (bytes) {
            data.assign(joints.begin(), joints.end());
        } else {
            data.resize(joints.size() * sizeof(uint16_t));
            std::memcpy(data.data(), joints.data(), data.size());
        }
        int view = addView(data.data(), data.size(), TINYGLTF_TARGET_ARRAY_BUFFER);
        blocks_.back().ownedBytes = std::move(data);  // the data pointer stays the same
        tinygltf::Accessor a;
        a.bufferView = view;
        a.byteOffset = 0;
        a.componentType = bytes ? TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE : TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
        a.count = joints.size() / 4;
        a.type = TINYGLTF_TYPE_VEC4;
        model.accessors.push_back(std::move(a));
        return int(model.accessors.size()) - 1;
    }

    // Writes the glTF binary: the JSON of the model, then the bytes of every
    // view in order, straight from where they are kept (no buffer of the
    // whole file is ever made). Throws FileError when it cannot be written.
    void write(const std::string &path) {
        // The model's JSON as tinygltf writes it, with the buffer's length
        // filled in afterwards: the buffer itself stays empty.
        std::string json = modelJson();
        // The search relies on the compact JSON that modelJson asks for: with indentation this
        // exact text would not occur and the export would end in the error below.
        const std::string empty = "\"buffers\":[{\"byteLength\":0}]";
        const std::size_t at = json.find(empty);
        const uint64_t binSize = bufferSize_ == 0 ? 4 : bufferSize_;  // a buffer may not be empty
        if (at == std::string::npos) throw FileError(path, "cannot write " + path + ": tinygltf wrote no buffer");
        // The lengths in a glb are 32-bit numbers. The 64 bytes held back cover the 12-byte
        // header, two 8-byte chunk headers, up to 3 bytes of padding per chunk and the 9 extra
        // digits by which the byte length can grow: 28 + 6 + 9 = 43.
        if (binSize > UINT32_MAX - 64 - json.size())
            throw FileError(path, "cannot write " + path + ": the file would be larger than a glb can hold (4 GiB)");
        json.replace(at, empty.size(), "\"buffers\":[{\"byteLength\":" + std::to_string(binSize) + "}]");

        // Both chunks must end on a multiple of 4. The outer remainder turns a padding of 4 into
        // 0: 21 bytes of JSON need 3 more, 24 need none.
        const auto jsonPadding = uint32_t((4 - json.size() % 4) % 4);
        const auto binPadding = uint32_t((4 - binSize % 4) % 4);
        const auto jsonLength = uint32_t(json.size() + jsonPadding);
        const auto binLength = uint32_t(binSize + binPadding);
        const uint32_t header[5] = {0x46546C67u /* glTF */, 2u, 12 + 8 + jsonLength + 8 + binLength, jsonLength,
                                    0x4E4F534Au /* JSON */};
        WholeFileWriter file(path);
        file.write(header, sizeof header);
        file.write(json);
        static const char spaces[4] = {' ', ' ', ' ', ' '};
        static const unsigned char zeros[4] = {0, 0, 0, 0};
        file.write(spaces, jsonPadding);
        const uint32_t binHeader[2] = {binLength, 0x004E4942u /* BIN */};
        file.write(binHeader, sizeof binHeader);
        uint64_t written = 0;
        std::vector<float> made;
        for (const Block &block : blocks_) {
            // Repeats the alignment rule of addView, so that each block starts at the byteOffset
            // its view already states. After a block of 6 bytes, 2 zeros would follow and the next
            // block would start at 8. Changing one of the two places without the other would shift
            // the data under the accessors.
            const auto padding = std::size_t((4 - written % 4) % 4);
            file.write(zeros, padding);
            const void *data = block.data;
            if (block.fill) {
                // Sized for the largest generated block, so the buffer is allocated once and then
                // reused. Values left over from a larger block stay out of the file, because only
                // block.bytes bytes are written.
                made.resize(largestFill_);
                block.fill(made.data());
                data = made.data();
            }
            if (block.bytes != 0) file.write(data, block.bytes);
            written += padding + block.bytes;
        }
        // Without any block the header still announces 4 bytes, since an empty buffer is not
        // allowed; these zeros are those bytes.
        if (bufferSize_ == 0) file.write(zeros, 4);
        file.write(zeros, binPadding);
        // Reached only when the writes above have returned normally; an exception on the way skips
        // the commit.
        file.commit();
    }

private:
    // The bytes of one view: the floats kept here, data kept elsewhere, or
    // floats made as the file is written.
    struct Block {
        // Points into owned or ownedBytes when the block keeps its own data. Moving a block leaves
        // this valid, because a moved vector takes its storage along; a copied block would still
        // point into the vector of the original. Null for generated blocks.
        const void *data = nullptr;
        std::size_t bytes = 0;
        std::vector<float> owned;
        std::vector<unsigned char> ownedBytes;
        std::function<void(float *)> fill;
    };

    int materials_[4] = {-1, -1, -1, -1};
    int coloured_ = -1;
    bool nonFinite_ = false;
    std::vector<Block> blocks_;
    uint64_t bufferSize_ = 0;
    std::size_t largestFill_ = 0;  // floats of the largest generated block

    // The accessor type of elements of `width` floats.
    static int typeOfWidth(int width) {
        // Anything but 1, 3 and 16 ends up as VEC4, so callers must keep to the four widths named
        // above.
        return width == 1    ? TINYGLTF_TYPE_SCALAR
               : width == 3  ? TINYGLTF_TYPE_VEC3
               : width == 16 ? TINYGLTF_TYPE_MAT4
                             : TINYGLTF_TYPE_VEC4;
    }

    int addFloatsOf(const float *values, std::size_t size, int width, bool bounds, int target) {
        nonFinite_ = nonFinite_ || !std::all_of(values, values + size, [](float v) { return std::isfinite(v); });
        const int type = typeOfWidth(width);
        int view = addView(values, size * sizeof(float), target);
        tinygltf::Accessor a;
        a.bufferView = view;
        a.byteOffset = 0;
        a.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
        a.count = size / std::size_t(width);
        a.type = type;
        if (bounds) {
            // The extremes are swapped at the start, so that the first value replaces both of
            // them.
            a.minValues.assign(std::size_t(width), std::numeric_limits<double>::max());
            a.maxValues.assign(std::size_t(width), std::numeric_limits<double>::lowest());
            const std::size_t w = std::size_t(width);
            // One pass per component over interleaved values: with width 3, c = 1 visits the
            // values 1, 4, 7 and so on.
            for (std::size_t c = 0; c < w; ++c) {
                double low = a.minValues[c], high = a.maxValues[c];
                for (std::size_t i = c; i < size; i += w) {
                    low = std::min(low, double(values[i]));
                    high = std::max(high, double(values[i]));
                }
                a.minValues[c] = low;
                a.maxValues[c] = high;
            }
        }
        model.accessors.push_back(std::move(a));
        return int(model.accessors.size()) - 1;
    }

    int addView(const void *data, std::size_t bytes, int target) {
        // A buffer of 10 bytes grows by 2 before the view is placed at 12. The padding counts
        // towards bufferSize_ but not towards the view's length; write puts zeros there.
        bufferSize_ += (4 - bufferSize_ % 4) % 4;  // accessors need aligned data
        tinygltf::BufferView v;
        v.buffer = 0;
        v.byteOffset = std::size_t(bufferSize_);
        v.byteLength = bytes;
        v.target = target;
        bufferSize_ += bytes;
        blocks_.push_back(Block{data, bytes, {}, {}, {}});
        model.bufferViews.push_back(v);
        return int(model.bufferViews.size()) - 1;
    }

    std::string modelJson() {
        std::ostringstream glb;
        tinygltf::TinyGLTF writer;
        // The two flags ask for JSON without indentation and for the binary container, from which
        // the JSON chunk is cut out below.
        writer.WriteGltfSceneToStream(&model, glb, false, true);
        const std::string bytes = glb.str();
        uint32_t length = 0;
        // The JSON starts after the 12-byte file header and the 8-byte chunk header, and its
        // length stands at byte 12. Shorter output gives an empty string, in which write finds no
        // buffer entry and throws.
        if (bytes.size() < 20) return {};
        std::memcpy(&length, bytes.data() + 12, 4);
        std::string json = bytes.substr(20, length);
        while (!json.empty() && json.back() == ' ') json.pop_back();  // the chunk's padding
        return json;
    }

    // Appends to the end of the list, so both callers take the size less one as the new material's
    // index.
    void addMaterial(const char *name, std::vector<double> color, const char *alphaMode, bool doubleSided) {
        tinygltf::Material m;
        m.name = name;
        m.pbrMetallicRoughness.baseColorFactor = std::move(color);
        m.pbrMetallicRoughness.metallicFactor = 0.0;
        m.pbrMetallicRoughness.roughnessFactor = 0.6;
        m.alphaMode = alphaMode;
        m.doubleSided = doubleSided;
        model.materials.push_back(std::move(m));
    }
};

// The triangles around each vertex, in triangle order: vertex v's are
// triangles[first[v]] up to triangles[first[v + 1]]. (A glb holds at most
// 4 GB, so its triangles can be counted in 32 bits.)
struct VertexTriangles {
    std::vector<std::size_t> first;
    std::vector<uint32_t> triangles;
};

// A counting sort in linear time: count the corners of each vertex one slot further on, add the
// counts up into start positions, then file the triangles. For the triangles 0 1 2 and 0 2 3 over
// 4 vertices, first becomes 0 2 3 5 6 and triangles 0 1 0 0 1 1, so vertex 2 has entries 3 and 4,
// the triangles 0 and 1. The indices must be below vertexCount.
VertexTriangles vertexTriangles(const std::vector<uint32_t> &indices, std::size_t vertexCount) {
    VertexTriangles around;
    const std::size_t corners = indices.size() / 3 * 3;
    around.first.assign(vertexCount + 1, 0);
    for (std::size_t k = 0; k < corners; ++k) ++around.first[std::size_t(indices[k]) + 1];
    for (std::size_t v = 0; v < vertexCount; ++v) around.first[v + 1] += around.first[v];
    around.triangles.resize(corners);
    // A copy of the start positions that moves on as triangles are filed; first itself must stay
    // intact, as it is part of the result.
    std::vector<std::size_t> next(around.first.begin(), around.first.end() - 1);
    for (std::size_t k = 0; k < corners; ++k) around.triangles[next[indices[k]]++] = uint32_t(k / 3);
    return around;
}

// Area-weighted vertex normals of triangles, 3 floats per vertex into out,
// less `minus` (3 floats per vertex) when given; faceNormals is scratch kept
// between calls. Each vertex adds its triangles' normals in triangle order,
// so the sums are the same to the bit for any number of threads.
void vertexNormals(const float *p, std::size_t vertexCount, const std::vector<uint32_t> &indices,
                   const VertexTriangles &around, std::vector<double> &faceNormals, float *out,
                   const float *minus = nullptr) {
    const std::size_t triangles = indices.size() / 3;
    faceNormals.resize(3 * triangles);
    double *face = faceNormals.data();
    const uint32_t *corner = indices.data();
    parallelChunks(triangles, kParallelChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t a = 3 * std::size_t(corner[3 * t]), b = 3 * std::size_t(corner[3 * t + 1]),
                              c = 3 * std::size_t(corner[3 * t + 2]);
            double ux = p[b] - p[a], uy = p[b + 1] - p[a + 1], uz = p[b + 2] - p[a + 2];
            double vx = p[c] - p[a], vy = p[c + 1] - p[a + 1], vz = p[c + 2] - p[a + 2];
            // The cross product is left at its own length, twice the triangle's area, and this is
            // what weights the sum. The corners (0,0,0), (2,0,0) and (0,1,0) give (0,0,2) for an
            // area of 1.
            face[3 * t] = uy * vz - uz * vy;
            face[3 * t + 1] = uz * vx - ux * vz;
            face[3 * t + 2] = ux * vy - uy * vx;
        }
    });
    const std::size_t *first = around.first.data();
    const uint32_t *aroundVertex = around.triangles.data();
    // Starts after the face normals are complete. Each chunk reads shared data but writes the
    // normals of its own vertices alone, so no lock is needed; adding from the triangles' side
    // instead would have threads write to the same vertex.
    parallelChunks(vertexCount, kParallelChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) {
            double x = 0, y = 0, z = 0;
            for (std::size_t k = first[v]; k < first[v + 1]; ++k) {
                const double *add = face + 3 * std::size_t(aroundVertex[k]);
                x += add[0];
                y += add[1];
                z += add[2];
            }
            const double len = std::sqrt(x * x + y * y + z * z);
            float *n = out + 3 * v;
            // A vertex of no face, or of degenerate faces only, gets an arbitrary up.
            if (len > 0) n[0] = float(x / len), n[1] = float(y / len), n[2] = float(z / len);
            else n[0] = 0.0f, n[1] = 1.0f, n[2] = 0.0f;
            // With minus given, the result is the offset that a morph target stores, taken from
            // the already rounded normal.
            if (minus != nullptr) n[0] -= minus[3 * v], n[1] -= minus[3 * v + 1], n[2] -= minus[3 * v + 2];
        }
    });
}

// The bounds of p - base per component of 3, the differences taken in single
// precision as they are written, and the largest size of a coordinate of p;
// false when a difference is not finite.
bool differenceBounds(const float *p, const float *base, std::size_t size, Bounds &bounds, float &largest) {
    bounds.low.assign(3, std::numeric_limits<double>::max());
    bounds.high.assign(3, std::numeric_limits<double>::lowest());
    bool allFinite = true;
    largest = 0;
    std::mutex combining;
    parallelChunks(size / 3, kParallelChunk, [&](std::size_t begin, std::size_t end) {
        float low[3], high[3], chunkLargest = 0;
        bool finite = true;
        for (int c = 0; c < 3; ++c) low[c] = std::numeric_limits<float>::max(), high[c] = -low[c];
        for (std::size_t v = begin; v < end; ++v)
            for (std::size_t c = 0; c < 3; ++c) {
                // Taken in float exactly as the morph target's fill function computes it. A
                // difference in double could give bounds that do not match the values in the file.
                const float d = p[3 * v + c] - base[3 * v + c];
                // The flag is needed besides the bounds: a NaN fails both comparisons in min and
                // max and would leave low and high as they were.
                finite &= std::isfinite(d);
                low[c] = std::min(low[c], d);
                high[c] = std::max(high[c], d);
                chunkLargest = std::max(chunkLargest, std::fabs(p[3 * v + c]));
            }
        // Taken once per chunk, not per vertex. Minimum, maximum and logical and do not depend on
        // the order in which chunks finish.
        std::lock_guard<std::mutex> lock(combining);
        allFinite = allFinite && finite;
        largest = std::max(largest, chunkLargest);
        for (std::size_t c = 0; c < 3; ++c) {
            bounds.low[c] = std::min(bounds.low[c], double(low[c]));
            bounds.high[c] = std::max(bounds.high[c], double(high[c]));
        }
    });
    return allFinite;
}

// A run of a track's frames that one mesh with morph targets can show; begin is included, end is
// not.
struct Segment {
    const Track *track = nullptr;
    std::size_t begin = 0, end = 0;  // into track->frames
};

// Cuts a track wherever its topology changes or recorded frames are missing. Frames with the
// indices 0, 1, 2, 5, 6 and one topology give the segments [0, 3) and [3, 5). The first frame
// opens a segment in any case, so out.back() exists when it is read.
std::vector<Segment> segmentsOf(const Track &track) {
    std::vector<Segment> out;
    for (std::size_t i = 0; i < track.frames.size(); ++i) {
        bool continues = i > 0 && track.frames[i].topology == track.frames[i - 1].topology &&
                         track.frames[i].frameIndex == track.frames[i - 1].frameIndex + 1;
        if (!continues) out.push_back({&track, i, i});
        out.back().end = i + 1;
    }
    return out;
}

bool finite(const geom::Matrix &m) {
    for (const auto &row : m)
        for (float v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

// The frame's positions, and the same placed by its matrix, are finite in
// single precision. Matrices are nearly always affine and positions modest:
// a bound from the largest coordinate then settles it without placing every
// vertex.
bool finiteFrame(const TrackFrame &frame) {
    const geom::Matrix &m = frame.global;
    if (!finite(m)) return false;
    constexpr float kLargest = std::numeric_limits<float>::max();
    float largest = 0;
    bool allFinite = true;
    for (float v : frame.positions) {
        const float size = std::fabs(v);
        // A single comparison rejects infinity and NaN alike, as a NaN compares false. The loop
        // runs on without leaving early and collects the largest size on the way.
        allFinite &= size <= kLargest;
        largest = std::max(largest, size);
    }
    if (!allFinite) return false;
    // With this last column w stays 1 and transformPoint does not divide, so the estimate below
    // holds. Projective matrices have to go through the vertices.
    if (m[0][3] == 0 && m[1][3] == 0 && m[2][3] == 0 && m[3][3] == 1) {
        bool bounded = true;
        for (std::size_t c = 0; c < 3; ++c) {
            // No placed coordinate can exceed the largest input times the sum of the column's
            // absolute factors plus the translation. With coordinates up to 10, a scaling of 2 and
            // a translation of 5, reach is 25. Allowing just half the float range keeps rounding
            // away from the limit; a larger reach proves nothing and leads to the full test.
            const double reach = double(largest) * (std::fabs(double(m[0][c])) + std::fabs(double(m[1][c])) +
                                                    std::fabs(double(m[2][c]))) +
                                 std::fabs(double(m[3][c]));
            bounded = bounded && reach <= 0.5 * double(kLargest);
        }
        if (bounded) return true;
    }
    // Atomic because several chunks may clear it at once. They write nothing but false, so the
    // order does not matter, and each chunk stops at its first bad vertex.
    std::atomic<bool> placedFinite{true};
    const float *p = frame.positions.data();
    parallelChunks(frame.positions.size() / 3, kParallelChunk, [&](std::size_t begin, std::size_t end) {
        bool chunkFinite = true;
        for (std::size_t v = begin; v < end && chunkFinite; ++v) {
            const geom::Vec3 w = geom::transformPoint(m, {p[3 * v], p[3 * v + 1], p[3 * v + 2]});
            chunkFinite = std::isfinite(float(w.x)) && std::isfinite(float(w.y)) && std::isfinite(float(w.z));
        }
        if (!chunkFinite) placedFinite = false;
    });
    return placedFinite;
}

// Why the recording cannot be exported: the first model and frame whose
// positions or matrix are not finite numbers; empty when all are.
std::string nonFiniteIn(const Recording &recording) {
    for (const Track &track : recording.tracks())
        for (const TrackFrame &f : track.frames)
            if (!finiteFrame(f))
                return "model \"" + track.name + "\" has positions that are not finite numbers at frame " +
                       std::to_string(recording.frames()[f.frameIndex]);
    return {};
}

}  // namespace

// Builds the complete model before the builder opens the file, so that both tests for non-finite
// numbers throw with nothing written. faceNormals and bakedBases belong to this function because
// the fill functions and views refer to them until b.write returns.
void writeGlb(const Recording &recording, const std::string &path, const Skins &skins) {
    // Nothing non-finite is ever written: a viewer would show garbage or nothing.
    std::string nonFinite = nonFiniteIn(recording);
    if (!nonFinite.empty()) {
        throw FileError(path, "cannot write " + path + ": " + nonFinite);
    }
    GltfBuilder b;
    tinygltf::Animation animation;
    animation.name = "frames";
    const std::vector<int32_t> &frames = recording.frames();
    auto timeOf = [&](std::size_t frameIndex) {
        // Time counts from the first recorded frame, whatever its number: the frames 10 and 12 at
        // 25 frames per second give 0 and 0.08 seconds. Subtracting in double avoids overflow of
        // the 32-bit frame numbers.
        return float((double(frames[frameIndex]) - double(frames.front())) / recording.framesPerSecond());
    };
    tinygltf::Scene scene;
    scene.name = "scene";

    auto addSampler = [&](const std::vector<float> &times, const std::vector<float> &values, int width,
                          const char *interpolation, int node, const char *targetPath) {
        tinygltf::AnimationSampler s;
        // glTF requires min and max for the key times, hence the bounds on the input and none on
        // the output.
        s.input = b.addFloats(times, 1, true);
        s.output = b.addFloats(values, width, false);
        s.interpolation = interpolation;
        animation.samplers.push_back(s);
        tinygltf::AnimationChannel c;
        c.sampler = int(animation.samplers.size()) - 1;
        c.target_node = node;
        c.target_path = targetPath;
        animation.channels.push_back(c);
    };

    std::vector<double> faceNormals;             // scratch of the normals of one frame
    std::vector<std::vector<float>> bakedBases;  // written arrays made here rather than taken from the recording

    // A joint's poses: its node's transformation at the first recorded frame
    // and, when it moves, translation, rotation and scale channels with one
    // key per recorded frame, the values exactly as the skin holds them.
    auto addPoses = [&](const std::vector<JointPose> &poses, int nodeIndex) {
        tinygltf::Node &node = b.model.nodes[std::size_t(nodeIndex)];
        const JointPose &first = poses.front();
        node.translation.assign(first.translation, first.translation + 3);
        node.rotation.assign(first.rotation, first.rotation + 4);
        node.scale.assign(first.scale, first.scale + 3);
        auto same = [](const JointPose &x, const JointPose &y) {
            return std::equal(x.translation, x.translation + 3, y.translation) &&
                   std::equal(x.rotation, x.rotation + 4, y.rotation) && std::equal(x.scale, x.scale + 3, y.scale);
        };
        // With a single frame or a joint that never moves, the node's own transformation says it
        // all and channels would only add bytes.
        if (frames.size() < 2 ||
            std::all_of(poses.begin(), poses.end(), [&](const JointPose &p) { return same(p, first); }))
            return;
        std::vector<float> times, tv, rv, sv;
        for (std::size_t i = 0; i < poses.size(); ++i) {
            // poses[i] belongs to the recorded frame i, so i can stand for the frame index. A skin
            // needs as many poses as there are frames.
            times.push_back(timeOf(i));
            tv.insert(tv.end(), poses[i].translation, poses[i].translation + 3);
            rv.insert(rv.end(), poses[i].rotation, poses[i].rotation + 4);
            sv.insert(sv.end(), poses[i].scale, poses[i].scale + 3);
        }
        addSampler(times, tv, 3, "LINEAR", nodeIndex, "translation");
        addSampler(times, rv, 4, "LINEAR", nodeIndex, "rotation");
        addSampler(times, sv, 3, "LINEAR", nodeIndex, "scale");
    };

    // A skinned mesh: the undeformed vertices with two joints each (and their
    // colours, when the recording gives them), a root joint that moves as the
    // model does, and under it one joint per frame of the volume that carries
    // vertices (and one for the curve as a whole when it carries some). The
    // mesh's node has no transformation of its own: the joints place it.
    auto addSkinnedTrack = [&](const Track &track, const LinearBlendSkin &skin) {
        // Only tracks with a single segment come here, so the topology of the first frame holds
        // for all of them.
        const Topology &topology = track.topologies[track.frames.front().topology];
        tinygltf::Primitive prim;
        prim.mode = TINYGLTF_MODE_TRIANGLES;
        const std::vector<float> *colours = recording.vertexColours(track.model);
        const bool coloured = colours != nullptr && colours->size() == skin.bindPositions.size();
        prim.material = coloured ? b.colouredMaterial() : b.materialOf(track.role);
        prim.attributes["POSITION"] = b.addFloats(skin.bindPositions, 3, true, TINYGLTF_TARGET_ARRAY_BUFFER);
        std::vector<float> bindNormals(skin.bindPositions.size());
        vertexNormals(skin.bindPositions.data(), skin.bindPositions.size() / 3, topology.indices,
                      vertexTriangles(topology.indices, skin.bindPositions.size() / 3), faceNormals,
                      bindNormals.data());
        // Moved into the builder, as this local array would be gone by the time the file is
        // written.
        prim.attributes["NORMAL"] = b.addFloats(std::move(bindNormals), 3, false, TINYGLTF_TARGET_ARRAY_BUFFER);
        prim.indices = b.addIndices(topology.indices);
        if (coloured) prim.attributes["COLOR_0"] = b.addFloatsView(*colours, 3, false, TINYGLTF_TARGET_ARRAY_BUFFER);
        std::vector<uint16_t> joints;
        std::vector<float> weights;
        // The weights of a vertex add up to 1, split between joint 0, the root, and at most one
        // other. Joint 3 with weight 0.25 gives joints 0 3 0 0 and weights 0.75 0.25 0 0; weight 1
        // gives joint 3 alone in the first slot, and weight 0 the root alone.
        for (std::size_t v = 0; v < skin.joint.size(); ++v) {
            const auto j = uint16_t(skin.joint[v]);
            const float w = skin.weight[v];
            // Unused slots hold joint 0 with weight 0.
            if (j == 0 || w <= 0) joints.insert(joints.end(), {0, 0, 0, 0}), weights.insert(weights.end(), {1, 0, 0, 0});
            else if (w >= 1) joints.insert(joints.end(), {j, 0, 0, 0}), weights.insert(weights.end(), {1, 0, 0, 0});
            else joints.insert(joints.end(), {0, j, 0, 0}), weights.insert(weights.end(), {1 - w, w, 0, 0});
        }
        prim.attributes["JOINTS_0"] = b.addJoints(joints, skin.joints.size() <= 256);
        prim.attributes["WEIGHTS_0"] = b.addFloats(weights, 4, false, TINYGLTF_TARGET_ARRAY_BUFFER);
        tinygltf::Mesh mesh;
        mesh.name = track.name;
        mesh.primitives.push_back(std::move(prim));
        b.model.meshes.push_back(std::move(mesh));

        tinygltf::Skin gltfSkin;
        gltfSkin.name = track.name;
        std::vector<float> inverseBind;
        for (std::size_t j = 0; j < skin.joints.size(); ++j) {
            const SkinJoint &joint = skin.joints[j];
            tinygltf::Node node;
            node.name = track.name + (joint.volumeFrame == kRootJoint    ? std::string(".root")
                                      : joint.volumeFrame == kCurveJoint ? std::string(".curve")
                                                                         : ".frame" + std::to_string(joint.volumeFrame));
            b.model.nodes.push_back(node);
            const int nodeIndex = int(b.model.nodes.size()) - 1;
            // The index is passed rather than a reference to the node, since the node list grows
            // with each joint and may move.
            addPoses(joint.poses, nodeIndex);
            gltfSkin.joints.push_back(nodeIndex);
            // The first joint must be the root: it alone goes into the scene, and the others
            // become its children, so their poses are relative to it.
            if (j == 0) scene.nodes.push_back(nodeIndex);
            else b.model.nodes[std::size_t(gltfSkin.joints.front())].children.push_back(nodeIndex);
            // The host's matrices are stored by rows for row vectors, glTF's by columns for column
            // vectors. Both orders give the same 16 numbers, so nothing is transposed.
            for (const auto &row : joint.inverseBind) inverseBind.insert(inverseBind.end(), row.begin(), row.end());
        }
        gltfSkin.skeleton = gltfSkin.joints.front();
        gltfSkin.inverseBindMatrices = b.addFloats(inverseBind, 16, false);
        b.model.skins.push_back(std::move(gltfSkin));
        tinygltf::Node node;
        node.name = track.name;
        node.mesh = int(b.model.meshes.size()) - 1;
        node.skin = int(b.model.skins.size()) - 1;
        b.model.nodes.push_back(node);
        scene.nodes.push_back(int(b.model.nodes.size()) - 1);
    };

    for (const Track &track : recording.tracks()) {
        auto skinned = skins.find(track.model);
        // A skin can replace the recorded shapes only if the model is a mesh present in every
        // recorded frame, with one topology throughout and one joint entry per vertex. Otherwise
        // the track takes the general path with morph targets below.
        if (skinned != skins.end() && track.role == TrackRole::Mesh && track.frames.size() == frames.size() &&
            segmentsOf(track).size() == 1 && skinned->second.joint.size() == track.topologies.front().vertexCount) {
            addSkinnedTrack(track, skinned->second);
            continue;
        }
        std::vector<Segment> segments = segmentsOf(track);
        // Node transformations hold what a rotation and a scaling can say;
        // anything else (shear) is baked into the positions of the whole track.
        bool bake = false;
        for (const TrackFrame &f : track.frames) {
            double t[3], r[4], s[3];
            // One frame that cannot be split is enough to bake the track in all its frames; the
            // split results themselves are not used here.
            bake = bake || !geom::splitTransform(f.global, t, r, s);
        }
        for (std::size_t si = 0; si < segments.size(); ++si) {
            const Segment &seg = segments[si];
            const Topology &topology = track.topologies[track.frames[seg.begin].topology];
            // Without baking, the positions are the recording's own and are
            // written from there; baked ones are made one frame at a time.
            std::vector<float> baked;
            // For a baked track the returned reference points to the shared variable baked and
            // holds only until the next call. Without baking it refers to the recording and stays
            // valid.
            auto positionsAt = [&](std::size_t i) -> const std::vector<float> & {
                if (!bake) return track.frames[i].positions;
                baked = worldPositions(track.frames[i]);
                return baked;
            };
            const std::vector<float> *base = &positionsAt(seg.begin);
            std::vector<float> bakedBase;
            if (bake) {
                // Takes the first frame out of the shared variable. Otherwise the next call of
                // positionsAt would overwrite the base, each frame would be compared with itself,
                // and no change would ever be found.
                bakedBase = std::move(baked);
                base = &bakedBase;
            }
            bool triangles = !topology.lineStrip;

            tinygltf::Primitive prim;
            prim.mode = triangles ? TINYGLTF_MODE_TRIANGLES : TINYGLTF_MODE_LINE_STRIP;
            const std::vector<float> *colours = recording.vertexColours(track.model);
            const bool coloured = colours != nullptr && colours->size() == 3 * topology.vertexCount;
            prim.material = coloured ? b.colouredMaterial() : b.materialOf(track.role);
            prim.attributes["POSITION"] = b.addFloatsView(*base, 3, true, TINYGLTF_TARGET_ARRAY_BUFFER);
            std::vector<float> baseNormals;
            std::shared_ptr<const VertexTriangles> around;
            if (triangles) {
                // Shared ownership because the fill functions below copy the pointer and use the
                // table during write, long after this pass of the loop has ended.
                around = std::make_shared<const VertexTriangles>(vertexTriangles(topology.indices, base->size() / 3));
                baseNormals.resize(base->size());
                vertexNormals(base->data(), base->size() / 3, topology.indices, *around, faceNormals,
                              baseNormals.data());
                prim.attributes["NORMAL"] = b.addFloatsView(baseNormals, 3, false, TINYGLTF_TARGET_ARRAY_BUFFER);
                prim.indices = b.addIndices(topology.indices);
            }
            if (coloured) prim.attributes["COLOR_0"] = b.addFloatsView(*colours, 3, false, TINYGLTF_TARGET_ARRAY_BUFFER);
            // One morph target per later frame, unless the shape never changes.
            bool changes = false;
            // The comparison is exact and stops at the first frame that differs. For a baked track
            // the matrix is part of the positions, so mere movement counts as a change too;
            // otherwise movement goes into the node's channels.
            for (std::size_t i = seg.begin + 1; i < seg.end && !changes; ++i) changes = positionsAt(i) != *base;
            tinygltf::Mesh mesh;
            mesh.name = track.name;
            if (changes) {
                // Only the bounds are taken now, for the file's JSON comes
                // first; the differences are made again as the file is
                // written. The base's arrays stay where they are until then.
                const float *baseData = base->data(), *baseNormalData = baseNormals.data();
                const std::size_t size = base->size();
                const std::vector<uint32_t> *indices = &topology.indices;
                for (std::size_t i = seg.begin + 1; i < seg.end; ++i) {
                    const std::vector<float> &p = positionsAt(i);
                    Bounds bounds;
                    float largest = 0;
                    if (!differenceBounds(p.data(), baseData, size, bounds, largest)) b.noteNonFinite();
                    // Normals of finite positions are finite unless the
                    // difference of two coordinates overflows, which takes
                    // one beyond half the float range: only then are they
                    // made now, to be checked.
                    if (triangles && !(largest <= 0.5f * std::numeric_limits<float>::max())) {
                        std::vector<float> normals(size);
                        vertexNormals(p.data(), size / 3, topology.indices, *around, faceNormals, normals.data(),
                                      baseNormalData);
                        if (!std::all_of(normals.begin(), normals.end(), [](float v) { return std::isfinite(v); }))
                            b.noteNonFinite();
                    }
                    // The fill functions keep the frame, not p, since for a baked track p refers
                    // to a variable that later frames overwrite.
                    const TrackFrame *frame = &track.frames[i];
                    auto positionsOf = [frame, bake](std::vector<float> &scratch) {
                        if (!bake) return frame->positions.data();
                        scratch = worldPositions(*frame);
                        return static_cast<const float *>(scratch.data());
                    };
                    std::map<std::string, int> target;
                    target["POSITION"] =
                        b.addGeneratedFloats(size, 3, std::move(bounds), TINYGLTF_TARGET_ARRAY_BUFFER, [=](float *out) {
                            std::vector<float> scratch;
                            const float *at = positionsOf(scratch);
                            parallelChunks(size, kParallelChunk, [&](std::size_t begin, std::size_t end) {
                                for (std::size_t k = begin; k < end; ++k) out[k] = at[k] - baseData[k];
                            });
                        });
                    if (triangles) {
                        // Captures scratch space by reference, which works as write runs the fill
                        // functions one after another. Empty bounds are passed since glTF asks for
                        // min and max on positions, not on normals.
                        target["NORMAL"] = b.addGeneratedFloats(
                            size, 3, {}, TINYGLTF_TARGET_ARRAY_BUFFER, [=, &faceNormals](float *out) {
                                std::vector<float> scratch;
                                vertexNormals(positionsOf(scratch), size / 3, *indices, *around, faceNormals, out,
                                              baseNormalData);
                            });
                    }
                    prim.targets.push_back(std::move(target));
                }
                // With all weights at 0 the mesh shows its base, the segment's first frame, until
                // an animation plays.
                mesh.weights.assign(prim.targets.size(), 0.0);
            }
            // The base of a baked segment is written from here: keep it.
            if (bake) bakedBases.push_back(std::move(bakedBase));
            // Moving hands over the storage, so the pointers already held by the builder and the
            // fill functions stay valid, also when bakedBases itself grows. Dropping this would
            // leave them pointing to freed memory once the pass ends.
            if (triangles) bakedBases.push_back(std::move(baseNormals));
            mesh.primitives.push_back(std::move(prim));
            b.model.meshes.push_back(std::move(mesh));

            tinygltf::Node node;
            node.name = segments.size() > 1 ? track.name + "." + std::to_string(si + 1) : track.name;
            node.mesh = int(b.model.meshes.size()) - 1;
            // Segments hold consecutive frames without repeats, so equal counts mean that the
            // model is present in all recorded frames with one topology and needs no visibility
            // keys.
            const bool wholeRun = seg.end - seg.begin == frames.size();
            double t0[3], r0[4], s0[3];
            if (!bake && geom::splitTransform(track.frames[seg.begin].global, t0, r0, s0)) {
                node.translation.assign(t0, t0 + 3);
                node.rotation.assign(r0, r0 + 4);
                node.scale.assign(s0, s0 + 3);
            }
            if (!wholeRun) node.scale = {0.0, 0.0, 0.0};  // shown only while its frames play
            b.model.nodes.push_back(node);
            int nodeIndex = int(b.model.nodes.size()) - 1;
            scene.nodes.push_back(nodeIndex);

            // With one recorded frame each segment covers the whole run, so no node is left at
            // scale 0 without a channel that would show it.
            if (frames.size() < 2) continue;
            std::vector<float> times;
            for (std::size_t i = seg.begin; i < seg.end; ++i) times.push_back(timeOf(track.frames[i].frameIndex));
            if (!bake) {
                std::vector<float> tv, rv, sv;
                for (std::size_t i = seg.begin; i < seg.end; ++i) {
                    double t[3], r[4], s[3];
                    // The result needs no test: bake is false only when this split succeeded for
                    // each frame of the track.
                    geom::splitTransform(track.frames[i].global, t, r, s);
                    tv.insert(tv.end(), {float(t[0]), float(t[1]), float(t[2])});
                    rv.insert(rv.end(), {float(r[0]), float(r[1]), float(r[2]), float(r[3])});
                    sv.insert(sv.end(), {float(s[0]), float(s[1]), float(s[2])});
                }
                // A segment of one frame has its translation and rotation in the node already.
                if (seg.end - seg.begin > 1) {
                    addSampler(times, tv, 3, "LINEAR", nodeIndex, "translation");
                    addSampler(times, rv, 4, "LINEAR", nodeIndex, "rotation");
                }
                if (wholeRun) {
                    if (seg.end - seg.begin > 1) addSampler(times, sv, 3, "LINEAR", nodeIndex, "scale");
                } else {
                    // Visibility: scale 0 before and after the segment's frames, stepwise.
                    std::vector<float> st, svv;
                    // The scale channel carries visibility as well as the model's own scaling, and
                    // STEP holds a key until the next. For segment frames 3 to 5 of ten
                    // consecutive ones at 25 per second, the keys are 0 at 0 s, the real scales at
                    // 0.12, 0.16 and 0.2 s, and 0 at 0.24 s. A segment that starts at index 0 gets
                    // no leading key, as two keys would share the time 0.
                    std::size_t firstIndex = track.frames[seg.begin].frameIndex;
                    std::size_t lastIndex = track.frames[seg.end - 1].frameIndex;
                    if (firstIndex > 0) st.push_back(0.0f), svv.insert(svv.end(), {0, 0, 0});
                    st.insert(st.end(), times.begin(), times.end());
                    svv.insert(svv.end(), sv.begin(), sv.end());
                    if (lastIndex + 1 < frames.size()) st.push_back(timeOf(lastIndex + 1)), svv.insert(svv.end(), {0, 0, 0});
                    addSampler(st, svv, 3, "STEP", nodeIndex, "scale");
                }
            } else if (!wholeRun) {
                std::vector<float> st, svv;
                std::size_t firstIndex = track.frames[seg.begin].frameIndex;
                std::size_t lastIndex = track.frames[seg.end - 1].frameIndex;
                if (firstIndex > 0) st.push_back(0.0f), svv.insert(svv.end(), {0, 0, 0});
                // Baked positions already contain the scaling, so a single key of 1 shows the
                // segment until the closing key hides it.
                st.push_back(times.front()), svv.insert(svv.end(), {1, 1, 1});
                if (lastIndex + 1 < frames.size()) st.push_back(timeOf(lastIndex + 1)), svv.insert(svv.end(), {0, 0, 0});
                addSampler(st, svv, 3, "STEP", nodeIndex, "scale");
            }
            if (changes) {
                // The first frame is the base and has no target of its own, hence one target less
                // than there are frames.
                std::size_t targets = seg.end - seg.begin - 1;
                std::vector<float> weights(times.size() * targets, 0.0f);
                // Key k turns on target k - 1 alone, and key 0 leaves all of them off. Three
                // frames with two targets give 0 0, 1 0, 0 1. Linear interpolation then blends
                // neighbouring frames into each other.
                for (std::size_t k = 1; k < times.size(); ++k) weights[k * targets + (k - 1)] = 1.0f;
                addSampler(times, weights, 1, "LINEAR", nodeIndex, "weights");
            }
        }
    }
    // Finite positions can still give non-finite differences or normals
    // near the end of the float range.
    if (b.nonFinite()) {
        throw FileError(path, "cannot write " + path + ": the positions are too large for the file's single-precision numbers");
    }
    // glTF does not allow an animation without channels, so a still recording gets none.
    if (!animation.channels.empty()) b.model.animations.push_back(std::move(animation));
    b.model.scenes.push_back(scene);
    b.model.defaultScene = 0;
    b.write(path);
}

// frameIndex is a position in the recording's frame list, not a frame number. Models without a
// captured frame there are left out, and the others are written with their matrices applied, since
// the positions are all the object receives.
void writeFrameObj(const Recording &recording, std::size_t frameIndex, const std::string &path) {
    std::vector<ObjObject> objects;
    for (const Track &track : recording.tracks()) {
        for (const TrackFrame &f : track.frames) {
            if (f.frameIndex != frameIndex) continue;
            ObjObject o;
            o.name = track.name;
            std::vector<float> p = worldPositions(f);
            for (std::size_t i = 0; i + 2 < p.size(); i += 3) o.vertices.push_back({p[i], p[i + 1], p[i + 2], 1.0});
            const Topology &topology = track.topologies[f.topology];
            // The topology holds triangles, so every polygon has size 3 and the index list can be
            // taken over as it is. A curve passes on its points with both polygon lists empty.
            if (!topology.lineStrip) {
                o.polygonSizes.assign(topology.indices.size() / 3, 3);
                o.polygonVertices.assign(topology.indices.begin(), topology.indices.end());
            }
            objects.push_back(std::move(o));
        }
    }
    writeObj(path, objects);
}

}  // namespace saahost::io
