#include "elements/SelElemVertices.h"

#include "damping/DampingSpl.h"
#include "frame/byteOrder.h"
#include "frame/largeArrays.h"
#include "frame/messages.h"
#include "frame/workerThreads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace plovenstrand {

static const char kModule[] = "SelElemVertices";

namespace {

// Saved records. The header is written as version 3; versions 1 and 2 kept
// the model's scaling, rotation and translation instead of the inverse.
constexpr int32_t kHeaderVersion = 3;
constexpr int32_t kHeaderSize = 76;     // version, restInverse, count, vertex count
constexpr int32_t kOldHeaderSize = 60;  // version, S, R, T, count, vertex count
constexpr int32_t kPointSize = 48;      // versions 1 and 3
constexpr int32_t kPointSizeV2 = 56;    // a SelPoint and 8 unused bytes
static_assert(sizeof(SelPoint) == kPointSize, "points are stored as they are in memory");
// The most points one points record can hold: its size is a 32-bit count of bytes.
constexpr int32_t kMaxPointCount = INT32_MAX / kPointSize;

// Row vector times a float matrix, in double precision; w is carried over.
inline SaaPoint transformPoint(const SaaPoint &p, const SaaMatrix m) {
    return SaaPoint{p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0],
                    p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1],
                    p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2], p.w};
}

bool isFiniteMatrix(const SaaMatrix m) {
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            if (!std::isfinite(m[row][column])) return false;
    return true;
}

// A saved point whose rest position is not finite, or whose distance is not
// a fraction of the volume's radius, is damaged: moved, it would write
// non-finite vertices into the model.
bool isSoundPoint(const SelPoint &point) {
    for (double coordinate : point.point)
        if (!std::isfinite(coordinate)) return false;
    return point.ratio >= 0.0f && point.ratio <= 1.0f;
}

inline SaaPoint restPoint(const SelPoint &point) {
    return SaaPoint{point.point[0], point.point[1], point.point[2], point.point[3]};
}

// A row vector times a frame's motion followed by the model's inverse
// deformation, premultiplied in double precision.
inline SaaPoint transformPoint(const SaaPoint &p, const double m[4][3]) {
    return SaaPoint{p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0],
                    p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1],
                    p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2], p.w};
}

// The same as transforming by `motion` then by `deformationInverse`, to
// double rounding: the products of two floats are exact in double.
void premultiply(const SaaMatrix motion, const SaaMatrix deformationInverse, double out[4][3]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) {
            double sum = r == 3 ? static_cast<double>(deformationInverse[3][c]) : 0.0;
            for (int j = 0; j < 3; ++j)
                sum += static_cast<double>(motion[r][j]) * static_cast<double>(deformationInverse[j][c]);
            out[r][c] = sum;
        }
}

// What one move pass shares between all its points.
struct MovePass {
    const SelPoint *points;
    const float *dampingValues;
    int32_t count;
    SaaPoint *vertices;
    SaaPoint *handles;
    int32_t vertexCount;
    float power;
    const float (*restInverse)[4];
    const float (*modelToWorld)[4];
    const float (*curveToModel)[4];
    const float (*deformationInverse)[4];
    FrameMotions frameMotions;
    // Each frame's motion premultiplied by the inverse deformation (as many
    // as frameMotions holds), or null to apply both in turn.
    const FrameTarget *frameTargets;
};

// The move of every gathered point, with the options of the pass fixed at
// compile time so that the loop carries no test of them.
template <bool ModellingTool, bool Additive, bool Bezier, bool Premultiplied>
void movePoints(const MovePass &pass) {
    for (int32_t n = 0; n < pass.count; ++n) {
        const SelPoint &selPoint = pass.points[n];
        const int32_t i = selPoint.vertexIndex;
        // A saved index can be stale or corrupted; such a point is left out
        // rather than read or written outside the model's vertices.
        if (i < 0 || i >= pass.vertexCount) continue;
        SaaPoint &vertex = pass.vertices[i];
        const double weight = static_cast<double>(pass.dampingValues[n] * pass.power);

        const SaaPoint rest = restPoint(selPoint);
        const SaaPoint start = ModellingTool ? transformPoint(rest, pass.restInverse) : vertex;
        const SaaPoint source = Additive ? transformPoint(start, pass.modelToWorld) : rest;
        // Points without a frame of this table (version-1 data, a frame count
        // changed since clamping) follow the curve as a whole.
        SaaPoint target;
        if (Premultiplied) {
            const int32_t frame = selPoint.frame;
            target = frame >= 0 && frame < pass.frameMotions.count ? transformPoint(source, pass.frameTargets[frame].m)
                                                                    : transformPoint(source, pass.curveToModel);
        } else {
            const SaaMatrix *frameMotion = pass.frameMotions.at(selPoint.frame);
            target = frameMotion != nullptr
                         ? transformPoint(transformPoint(source, *frameMotion), pass.deformationInverse)
                         : transformPoint(source, pass.curveToModel);
        }

        const SaaPoint moved{start.x + weight * (target.x - start.x), start.y + weight * (target.y - start.y),
                             start.z + weight * (target.z - start.z), start.w};
        if (Bezier) {
            // Both handles keep their offsets from the vertex, and their own w.
            SaaPoint *handles = &pass.handles[2 * static_cast<size_t>(i)];
            for (int h = 0; h < 2; ++h) {
                handles[h].x = moved.x + (handles[h].x - vertex.x);
                handles[h].y = moved.y + (handles[h].y - vertex.y);
                handles[h].z = moved.z + (handles[h].z - vertex.z);
            }
        }
        vertex = moved;
    }
}

template <bool ModellingTool, bool Additive, bool Bezier>
void movePoints(const MovePass &pass, bool premultiplied) {
    if (premultiplied)
        movePoints<ModellingTool, Additive, Bezier, true>(pass);
    else
        movePoints<ModellingTool, Additive, Bezier, false>(pass);
}

template <bool ModellingTool, bool Additive>
void movePoints(const MovePass &pass, bool bezier) {
    if (bezier)
        movePoints<ModellingTool, Additive, true>(pass, pass.frameTargets != nullptr);
    else
        movePoints<ModellingTool, Additive, false>(pass, pass.frameTargets != nullptr);
}

void movePoints(const MovePass &pass, bool modellingTool, bool additive, bool bezier) {
    if (modellingTool) {
        if (additive)
            movePoints<true, true>(pass, bezier);
        else
            movePoints<true, false>(pass, bezier);
    } else {
        if (additive)
            movePoints<false, true>(pass, bezier);
        else
            movePoints<false, false>(pass, bezier);
    }
}

}  // namespace

SelElemVertices::SelElemVertices(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &model,
                                 SaaBoolean modellingTool, int32_t count, SelPoint *points, SaaStatus &status)
    : SelElemVertices(scene, icon, model, modellingTool, count, points, nullptr, 0, status) {}

SelElemVertices::SelElemVertices(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &model,
                                 SaaBoolean modellingTool, int32_t count, SelPoint *points,
                                 SaaPoint *workingVertices, int32_t workingCount, SaaStatus &status)
    : SelElem(scene, icon, model),
      modellingTool_(modellingTool),
      count_(count),
      points_(points),
      vertices_(workingVertices) {
    if (count_ > kMaxPointCount) {
        // More points than their record can hold could never be saved.
        status = allocationError(elementName(iconElement_, 0), "selVertices");
        return;
    }
    SaaMatrix deformation;
    status = SAA_modelGetDeformationMatrix(&scene_, &movedElement_, deformation);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetDeformationMatrix", status);
        return;
    }
    status = SAA_matrixInvert(deformation, restInverse_);
    if (status != 0) {
        SDK_ERROR("SAA_matrixInvert", status);
        return;
    }
    status = SAA_modelGetNbVertices(&scene_, &movedElement_, &vertexCount_);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetNbVertices", status);
        return;
    }
    if (workingCount != vertexCount_) {
        delete[] vertices_;
        vertices_ = nullptr;
    }
    status = prepareBuffers();
}

SelElemVertices::SelElemVertices(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &model,
                                 SaaBoolean modellingTool)
    : SelElem(scene, icon, model), modellingTool_(modellingTool) {}

SelElemVertices::~SelElemVertices() {
    delete[] points_;
    delete[] vertices_;
    delete[] handles_;
    delete[] dampingValues_;
    delete[] dampingTable_;
    delete[] frameTargets_;
}

// The working copies of the model's vertices (and Bezier handles), the
// points' damping values and the table their evaluation reads, allocated
// once so that a move pass allocates nothing. What is there already stays.
SaaStatus SelElemVertices::prepareBuffers() {
    if (vertexCount_ < 0 || count_ < 0) return INTERNAL_ERROR();
    if (vertices_ == nullptr) {
        vertices_ = new (std::nothrow) SaaPoint[vertexCount_];
        if (vertices_ == nullptr) return allocationError(elementName(iconElement_, 0), "vertices");
        adviseLargePages(vertices_, static_cast<size_t>(vertexCount_) * sizeof(SaaPoint));
    }
    if (dampingValues_ == nullptr) {
        dampingValues_ = new (std::nothrow) float[static_cast<size_t>(count_)];
        if (dampingValues_ == nullptr) return allocationError(elementName(iconElement_, 0), "dampingValues");
        adviseLargePages(dampingValues_, static_cast<size_t>(count_) * sizeof(float));
    }
    // Only a speed-up: without it the damping is found point by point.
    if (dampingTable_ == nullptr && count_ >= kDampingTableFrom)
        dampingTable_ = new (std::nothrow) float[kDampingTableSize];

    SaaStatus status = SAA_modelGetType(&scene_, &movedElement_, &modelType_);
    if (status != 0) return SDK_ERROR("SAA_modelGetType", status);
    if (modelType_ == SAA_MODEL_SPLINE) {
        int32_t splineType = 0;
        status = SAA_splineGetType(&scene_, &movedElement_, &splineType);
        if (status != 0) return SDK_ERROR("SAA_splineGetType", status);
        isBezier_ = splineType == SAA_SPLINE_BEZIER;
    }
    if (isBezier_ && handles_ == nullptr) {
        handles_ = new (std::nothrow) SaaPoint[2 * static_cast<size_t>(vertexCount_)];
        if (handles_ == nullptr) return allocationError(elementName(iconElement_, 0), "bezierHandles");
        adviseLargePages(handles_, 2 * static_cast<size_t>(vertexCount_) * sizeof(SaaPoint));
    }
    buffersPrepared_ = true;
    return 0;
}

SaaStatus SelElemVertices::move(const SaaMatrix curveMotion, const FrameMotions &frameMotions,
                                const DampingSpl &damping, SaaBoolean additive, const SaaMatrix hierarchy) {
    int32_t type = 0;
    SaaStatus status = SAA_modelGetType(&scene_, &movedElement_, &type);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetType", status);
        return 0;
    }
    if (type == SAA_MODEL_NULL) {
        if (fullTrace())
            trace("EFFECT %s: Ignore null %s\n", elementName(iconElement_, 0), elementName(movedElement_, 1));
        return 0;
    }
    if (fullTrace())
        trace("EFFECT %s: Move %s vertices\n", elementName(iconElement_, 0), elementName(movedElement_, 1));

    SaaMatrix deformation, deformationInverse, curveToModel, modelToWorld;
    status = SAA_modelGetDeformationMatrix(&scene_, &movedElement_, deformation);
    if (status != 0) return SDK_ERROR("SAA_modelGetDeformationMatrix", status);
    status = SAA_matrixInvert(deformation, deformationInverse);
    if (status != 0) return SDK_ERROR("SAA_matrixInvert", status);
    multiplyMatrices(curveToModel, curveMotion, deformationInverse);
    multiplyMatrices(modelToWorld, deformation, hierarchy);

    int32_t vertexCount = 0;
    status = SAA_modelGetNbVertices(&scene_, &movedElement_, &vertexCount);
    if (status != 0) return SDK_ERROR("SAA_modelGetNbVertices", status);
    if (vertexCount != vertexCount_) {
        warningMessage("%s cannot deform %s anymore since vertices were added or removed after clamping.",
                       elementName(iconElement_, 0), elementName(movedElement_, 1));
        return 0;
    }

    // An element restored while the model had another vertex count has no
    // buffers yet; the model has its clamp-time count again. A preparation
    // that failed part-way (the model's type, the handles) is tried again.
    if (!buffersPrepared_) {
        if ((status = prepareBuffers()) != 0) return status;
    }

    const int32_t geometry = modellingTool_ ? SAA_GEOMETRY_BASE : SAA_GEOMETRY_EVALUATED;
    status = SAA_modelGetVertices(&scene_, &movedElement_, geometry, 0, vertexCount_, vertices_);
    if (status != 0) return SDK_ERROR("SAA_modelGetVertices", status);
    if (isBezier_) {
        status = SAA_bezierCurveGetHandles(&scene_, &movedElement_, geometry, 0, vertexCount_, handles_);
        if (status != 0) return SDK_ERROR("SAA_bezierCurveGetHandles", status);
    }

    refreshDampingValues(damping);
    const FrameTarget *frameTargets = prepareFrameTargets(frameMotions, deformationInverse);
    const MovePass pass{points_,        dampingValues_,  count_,       vertices_,
                        handles_,       vertexCount_,    damping.power(), restInverse_,
                        modelToWorld,   curveToModel,    deformationInverse, frameMotions,
                        frameTargets};
    // Points of distinct vertices in increasing order (as a gathering packs
    // them) move independently: the pass is spread over threads, the same to
    // the bit. Restored points that repeat a vertex move in order, on this one.
    if (!pointsOrderKnown_) {
        std::atomic<bool> inOrder{true};
        inChunks(count_, kWorkerChunk, moveThreads(), [&](int32_t begin, int32_t end) {
            for (int32_t n = std::max(begin, int32_t{1}); n < end; ++n)
                if (points_[n].vertexIndex <= points_[n - 1].vertexIndex) {
                    inOrder.store(false, std::memory_order_relaxed);
                    return;
                }
        });
        pointsInOrder_ = inOrder.load();
        pointsOrderKnown_ = true;
    }
    inChunks(count_, kWorkerChunk, pointsInOrder_ ? moveThreads() : 1, [&](int32_t begin, int32_t end) {
        MovePass part = pass;
        part.points += begin;
        part.dampingValues += begin;
        part.count = end - begin;
        movePoints(part, modellingTool_ != 0, additive != 0, isBezier_ != 0);
    });

    status = SAA_modelSetVertices(&scene_, &movedElement_, geometry, 0, vertexCount_, vertices_);
    if (status != 0) return SDK_ERROR("SAA_modelSetVertices", status);
    if (isBezier_) {
        status = SAA_bezierCurveSetHandles(&scene_, &movedElement_, geometry, 0, vertexCount_, handles_);
        if (status != 0) return SDK_ERROR("SAA_bezierCurveSetHandles", status);
    }

    if (type == SAA_MODEL_MESH) {
        int32_t normalsFlag = 0;
        status = SAA_meshGetNormalsFlag(&scene_, &movedElement_, &normalsFlag);
        if (status != 0) {
            SDK_ERROR("SAA_meshGetNormalsFlag", status);
        } else if (normalsFlag != SAA_NORMALS_USER) {
            status = SAA_meshComputeNormals(&scene_, &movedElement_, geometry, 0);
            if (status != 0) SDK_ERROR("SAA_meshComputeNormals", status);
        }
    }
    return 0;
}

void SelElemVertices::refreshDampingValues(const DampingSpl &damping) {
    const DampingCurveSettings settings = damping.curveSettings();
    if (dampingValuesReady_ && sameDampingCurve(settings, dampingValuesSettings_)) return;
    const int threads = moveThreads();
    inChunks(count_, kWorkerChunk, threads, [&](int32_t begin, int32_t end) {
        for (int32_t n = begin; n < end; ++n) {
            // Points the pass leaves out are not read: they take a distance
            // whose evaluation has nothing to report.
            const int32_t i = points_[n].vertexIndex;
            dampingValues_[n] = i < 0 || i >= vertexCount_ ? 0.0f : points_[n].ratio;
        }
    });
    damping.evaluateMany(&scene_, dampingValues_, count_, dampingTable_, threads);
    dampingValuesSettings_ = settings;
    // A type outside the defined set reports each evaluation it fails: its
    // values are not kept, so that every pass reports again.
    dampingValuesReady_ = settings.type >= dampingUser && settings.type <= dampingBezier5;
}

const FrameTarget *SelElemVertices::prepareFrameTargets(const FrameMotions &frameMotions,
                                                       const SaaMatrix deformationInverse) {
    // With more frames than points, premultiplying would cost more than it saves.
    const int32_t frames = frameMotions.matrices != nullptr ? frameMotions.count : 0;
    if (frames <= 0 || frames > count_) return nullptr;
    if (frames > frameTargetCapacity_) {
        // Sized at the first pass for the volume's frame count; again only if it grows.
        delete[] frameTargets_;
        frameTargetCapacity_ = 0;
        frameTargets_ = new (std::nothrow) FrameTarget[static_cast<size_t>(frames)];
        if (frameTargets_ == nullptr) return nullptr;
        frameTargetCapacity_ = frames;
    }
    for (int32_t k = 0; k < frames; ++k)
        premultiply(frameMotions.matrices[k], deformationInverse, frameTargets_[k].m);
    return frameTargets_;
}

void SelElemVertices::saveUserData(int32_t index) {
    if (fullTrace())
        trace("EFFECT %s: Saving %s vertex data\n", elementName(iconElement_, 0), elementName(movedElement_, 1));

    unsigned char header[kHeaderSize];
    std::memcpy(header, &kHeaderVersion, 4);
    std::memcpy(header + 4, restInverse_, 64);
    std::memcpy(header + 68, &count_, 4);
    std::memcpy(header + 72, &vertexCount_, 4);
    // A record that could not be written keeps its bit when an earlier save
    // left it on the icon (its removal failed): it is still there to remove.
    const ElementTag headerTag = elementTag(index, kTagSelElemVData);
    SaaStatus status = SAA_elementSetUserData(&scene_, &iconElement_, headerTag.c_str(), kHeaderSize, 0, header);
    if (status != 0) {
        SDK_ERROR("SAA_elementSetUserData", status);
        return;
    }
    savedRecords_ |= 1u;
    const ElementTag pointsTag = elementTag(index, kTagSelVertices);
    status = SAA_elementSetUserData(&scene_, &iconElement_, pointsTag.c_str(), count_ * kPointSize, 0, points_);
    if (status != 0)
        SDK_ERROR("SAA_elementSetUserData", status);
    else
        savedRecords_ |= 2u;
}

void SelElemVertices::destroyUserData(int32_t index) {
    const char *const baseTags[] = {kTagSelElemVData, kTagSelVertices};
    for (uint32_t record = 0; record < 2; ++record) {
        if ((savedRecords_ & (1u << record)) == 0) continue;
        const SaaStatus status =
            SAA_elementDestroyUserData(&scene_, &iconElement_, elementTag(index, baseTags[record]).c_str());
        // A record that stays is removed at the end of the next save.
        if (status != 0)
            SDK_ERROR("SAA_elementDestroyUserData", status);
        else
            savedRecords_ &= ~(1u << record);
    }
}

// --- Construction from saved data ---

SaaStatus SelElemVertices::readUserData(int32_t index) {
    const ElementTag headerTag = elementTag(index, kTagSelElemVData);
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &iconElement_, headerTag.c_str(), &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    int32_t version = 0;
    status = readHeader(headerTag.c_str(), size, version);
    if (status != 0) return status;
    // Each point is a different vertex of the model.
    if (count_ < 0 || vertexCount_ < 0 || count_ > vertexCount_ || !isFiniteMatrix(restInverse_))
        return INTERNAL_ERROR();
    status = readPoints(elementTag(index, kTagSelVertices).c_str(), version);
    if (status != 0) return status;
    for (int32_t n = 0; n < count_; ++n) {
        if (!isSoundPoint(points_[n])) return INTERNAL_ERROR();
    }
    // The stored vertex count sizes the working copies: while the model's
    // count differs the move warns and stops first, so a damaged or stale
    // count allocates nothing until the model has that many vertices.
    int32_t modelVertexCount = 0;
    status = SAA_modelGetNbVertices(&scene_, &movedElement_, &modelVertexCount);
    if (status != 0) return SDK_ERROR("SAA_modelGetNbVertices", status);
    if (modelVertexCount != vertexCount_) return 0;
    return prepareBuffers();
}

SaaStatus SelElemVertices::readHeader(const char *tag, int32_t size, int32_t &version) {
    if (size != kHeaderSize && size != kOldHeaderSize) return INTERNAL_ERROR();
    unsigned char header[kHeaderSize];
    SaaBoolean swapped = 0;
    SaaStatus status = SAA_elementGetUserData(&scene_, &iconElement_, tag, size, &swapped, header);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserData", status);

    if (size == kHeaderSize) {
        if (swapped) {
            swapBytes4(header);
            swapFloats16(header + 4);
            swapBytes4(header + 68);
            swapBytes4(header + 72);
        }
        std::memcpy(&version, header, 4);
        std::memcpy(restInverse_, header + 4, 64);
        std::memcpy(&count_, header + 68, 4);
        std::memcpy(&vertexCount_, header + 72, 4);
        return 0;
    }

    if (swapped) {
        swapBytes4(header);
        for (int offset = 4; offset < 52; offset += 16) swapFloats4(header + offset);
        swapBytes4(header + 52);
        swapBytes4(header + 56);
    }
    float scaling[4], rotation[4], translation[4];
    std::memcpy(&version, header, 4);
    std::memcpy(scaling, header + 4, 16);
    std::memcpy(rotation, header + 20, 16);
    std::memcpy(translation, header + 36, 16);
    std::memcpy(&count_, header + 52, 4);
    std::memcpy(&vertexCount_, header + 56, 4);
    SaaMatrix matrix;
    status = SAA_matrixCreateTransformations(scaling, rotation, translation, matrix);
    if (status != 0) return SDK_ERROR("SAA_matrixCreateTransformations", status);
    status = SAA_matrixInvert(matrix, restInverse_);
    if (status != 0) return SDK_ERROR("SAA_matrixInvert", status);
    return 0;
}

SaaStatus SelElemVertices::readPoints(const char *tag, int32_t version) {
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &iconElement_, tag, &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    const int32_t entrySize = version == 2 ? kPointSizeV2 : kPointSize;
    if (version < 1 || version > 3 || static_cast<int64_t>(count_) * entrySize != size) return INTERNAL_ERROR();

    points_ = new (std::nothrow) SelPoint[count_];
    if (points_ == nullptr) return allocationError(elementName(iconElement_, 0), "selVertices");
    adviseLargePages(points_, static_cast<size_t>(count_) * sizeof(SelPoint));
    SaaBoolean swapped = 0;
    if (version == kHeaderVersion) {
        status = SAA_elementGetUserData(&scene_, &iconElement_, tag, size, &swapped, points_);
        if (status != 0) return SDK_ERROR("SAA_elementGetUserData", status);
        if (swapped) {
            for (int32_t n = 0; n < count_; ++n) {
                swapBytes4(&points_[n].vertexIndex);
                swapDoubles4(points_[n].point);
                swapBytes4(&points_[n].ratio);
                swapBytes4(&points_[n].frame);
            }
        }
        return 0;
    }

    unsigned char *old = new (std::nothrow) unsigned char[size];
    if (old == nullptr) return allocationError(elementName(iconElement_, 0), "oldSelVertices");
    status = SAA_elementGetUserData(&scene_, &iconElement_, tag, size, &swapped, old);
    if (status != 0) {
        delete[] old;
        return SDK_ERROR("SAA_elementGetUserData", status);
    }
    for (int32_t n = 0; n < count_; ++n) {
        unsigned char *entry = old + static_cast<size_t>(n) * entrySize;
        if (swapped) {
            swapBytes4(entry);
            swapDoubles4(entry + 8);
            swapBytes4(entry + 40);
            if (version == 2) swapBytes4(entry + 44);
        }
        SelPoint &point = points_[n];
        std::memcpy(&point.vertexIndex, entry, 4);
        point.reserved = 0;
        std::memcpy(point.point, entry + 8, 32);
        std::memcpy(&point.ratio, entry + 40, 4);
        if (version == 2)
            std::memcpy(&point.frame, entry + 44, 4);
        else
            point.frame = -1;  // version 1 kept no frame
    }
    delete[] old;
    return 0;
}

SelElem *loadSelElemVertices(const SceneHandle &scene, const ElementHandle &icon, int32_t index,
                             const ElementHandle &model, SaaBoolean modellingTool) {
    const ElementTag headerTag = elementTag(index, kTagSelElemVData);
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene, &icon, headerTag.c_str(), &size);
    if (status != 0) {
        SDK_ERROR("SAA_elementGetUserDataSize", status);
        return nullptr;
    }
    if (size == 0) {
        // A points record without its header (a damaged saved scene) would
        // otherwise stay on the icon and go into every later save.
        const ElementTag pointsTag = elementTag(index, kTagSelVertices);
        if (SAA_elementGetUserDataSize(&scene, &icon, pointsTag.c_str(), &size) == 0 && size > 0) {
            status = SAA_elementDestroyUserData(&scene, &icon, pointsTag.c_str());
            if (status != 0) SDK_ERROR("SAA_elementDestroyUserData", status);
        }
        return nullptr;
    }

    SelElemVertices *element = new (std::nothrow) SelElemVertices(scene, icon, model, modellingTool);
    if (element == nullptr) {
        allocationError(elementName(icon, 0), "selElem");
    } else if (element->readUserData(index) != 0) {
        delete element;
        element = nullptr;
    }

    // The records live only until they are read back, whatever the outcome;
    // a save that could not write the points left none to remove. When that
    // cannot be asked, the removal is tried all the same.
    status = SAA_elementDestroyUserData(&scene, &icon, headerTag.c_str());
    if (status != 0) SDK_ERROR("SAA_elementDestroyUserData", status);
    const ElementTag pointsTag = elementTag(index, kTagSelVertices);
    status = SAA_elementGetUserDataSize(&scene, &icon, pointsTag.c_str(), &size);
    if (status != 0) SDK_ERROR("SAA_elementGetUserDataSize", status);
    if (status != 0 || size > 0) {
        status = SAA_elementDestroyUserData(&scene, &icon, pointsTag.c_str());
        if (status != 0) SDK_ERROR("SAA_elementDestroyUserData", status);
    }
    return element;
}

}  // namespace plovenstrand
