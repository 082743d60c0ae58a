// The gathering of the elements inside the volume at clamp, the results that
// stand for them in the host, and the update-time dispatch to them.
#include "elements/SelElemObject.h"
#include "elements/SelElemVertices.h"
#include "frame/largeArrays.h"
#include "frame/messages.h"
#include "frame/workerThreads.h"
#include "volume/SelVolume.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace plovenstrand {

static const char kModule[] = "SelVolume";

namespace {

// The volume's exclusion test compares the chapter word as well as the identity.
bool isExcluded(const ElementHandle &element, int32_t exclusionCount, const ElementHandle *exclusions) {
    for (int32_t i = 0; i < exclusionCount; ++i) {
        if (exclusions[i].word[2] == element.word[2] && exclusions[i].word[1] == element.word[1]) return true;
    }
    return false;
}

// Models from this many vertices are gathered over the worker threads.
constexpr int32_t kParallelGatherFrom = 2 * kWorkerChunk;

bool isVertexModelType(int32_t type) {
    return type == SAA_MODEL_FACE || type == SAA_MODEL_PATCH || type == SAA_MODEL_MESH || type == SAA_MODEL_SPLINE ||
           type == SAA_MODEL_NURBS_CURVE || type == SAA_MODEL_NURBS_SURFACE;
}

// A candidate that is a model and, when only visible ones count, is shown.
// Failures are reported; either way the candidate is not taken.
bool isCandidateModel(const SceneHandle &scene, const ElementHandle &model, bool visibleOnly) {
    int32_t chapter = 0;
    if (SaaStatus status = SAA_elementGetChapter(&scene, &model, &chapter)) {
        SDK_ERROR("SAA_elementGetChapter", status);
        return false;
    }
    if (chapter != SAA_CHAPTER_MODEL) return false;
    if (!visibleOnly) return true;
    int32_t wireType = 0;
    if (SaaStatus status = SAA_elementGetWireType(&scene, &model, &wireType)) {
        SDK_ERROR("SAA_elementGetWireType", status);
        return false;
    }
    return wireType == SAA_WIRE_VISIBLE;
}

// Row-vector transform of a model-space vertex into world space, in double
// precision; w is carried over.
void toWorld(const SaaMatrix m, const SaaPoint &v, double world[4]) {
    world[0] = v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0] + m[3][0];
    world[1] = v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1] + m[3][1];
    world[2] = v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2] + m[3][2];
    world[3] = v.w;
}

// The vertices of a large model tested over the workers, the points inside
// packed at the front of `all` in vertex order as the one-thread test packs
// them: their count, or -1 when memory is short (nothing done then). The
// workers search their points' nearest frames; the host's thread readies
// those frames in vertex order, with the SDK calls and reports of the
// one-thread test in its order; the workers finish their points into their
// own part of `all`, which the host's thread closes up.
int32_t gatherOnWorkers(SelVolume &volume, const SaaMatrix deformation, const SaaPoint *vertices,
                        const SaaBoolean *tags, int32_t count, int threads, SelPoint *all) {
    // The points inside each chunk, packed at its start.
    struct Part {
        int32_t begin, inside;
    };
    const size_t partCount = static_cast<size_t>(count / kWorkerChunk) + 1;
    std::unique_ptr<int32_t[]> nearestFrames(new (std::nothrow) int32_t[static_cast<size_t>(count)]);
    std::unique_ptr<Part[]> parts(new (std::nothrow) Part[partCount]());
    if (nearestFrames == nullptr || parts == nullptr) return -1;
    int32_t *const frames = nearestFrames.get();
    adviseLargePages(frames, static_cast<size_t>(count) * sizeof(int32_t));
    inChunks(count, kWorkerChunk, threads, [&](int32_t begin, int32_t end) {
        PointSearch search;
        double world[4];
        for (int32_t v = begin; v < end; ++v) {
            frames[v] = -1;
            if (tags != nullptr && tags[v] == 0) continue;
            toWorld(deformation, vertices[v], world);
            frames[v] = volume.nearestFrame(world, search);
        }
    });

    // Finishes the points of [begin, end) that have a frame, those inside
    // packed from all[next] on; gives the entry after the last one packed.
    const auto finishInto = [&](int32_t begin, int32_t end, int32_t next, auto &&finish) {
        double world[4];
        for (int32_t v = begin; v < end; ++v) {
            if (frames[v] < 0) continue;
            toWorld(deformation, vertices[v], world);
            SelPoint &entry = all[next];
            if (finish(world, frames[v], entry) != 0) {
                entry.vertexIndex = v;
                entry.reserved = 0;
                ++next;
            }
        }
        return next;
    };
    if (!volume.finishesAnywhere()) {
        return finishInto(0, count, 0, [&](const double point[4], int32_t frame, SelPoint &entry) {
            return volume.finishPoint(point, frame, entry);
        });
    }
    // A frame once readied stays so; one that fails is tried (and
    // reported) again for each point, as the one-thread test does.
    int32_t ready = -1;
    for (int32_t v = 0; v < count; ++v) {
        const int32_t frame = frames[v];
        if (frame < 0 || frame == ready) continue;
        if (volume.prepareFinish(frame))
            ready = frame;
        else
            frames[v] = -1;
    }
    inChunks(count, kWorkerChunk, threads, [&](int32_t begin, int32_t end) {
        const int32_t next = finishInto(begin, end, begin, [&](const double point[4], int32_t frame, SelPoint &entry) {
            return volume.finishPrepared(point, frame, entry);
        });
        parts[static_cast<size_t>(begin / kWorkerChunk)] = Part{begin, next - begin};
    });
    int32_t inside = 0;
    for (size_t p = 0; p < partCount; ++p) {
        const Part &part = parts[p];
        if (part.inside > 0 && part.begin != inside)
            std::memmove(all + inside, all + part.begin, static_cast<size_t>(part.inside) * sizeof(SelPoint));
        inside += part.inside;
    }
    return inside;
}

}  // namespace

bool SelVolume::constrainedModel(const ElementHandle &null, ElementHandle &model) const {
    model = emptyElement();
    return findConstrainedModel(scene_, iconElement_, null, model) == 0 && !isEmpty(model);
}

SaaStatus SelVolume::selectElements(CustomContext context, SaaBoolean modellingTool, int32_t exclusionCount,
                                    const ElementHandle *exclusions) {
    ElementHandle *candidates = nullptr;
    int32_t candidateCount = 0;
    bool reuse = false;

    noticeUnwatchedNullParentGone();
    // A remembered selection of the same kind is gathered again from its own
    // results, so that the result indexes and nulls stay the same.
    if (rememberSel_ != 0 && liveResultCount_ > 0) {
        const bool vertices = (targetKind_ == targetKindVertices || targetKind_ == targetKindCluster);
        if (vertices && vertexResultCount_ > 1) {
            candidateCount = vertexResultCount_ - 1;
            candidates = new (std::nothrow) ElementHandle[candidateCount];
            if (candidates == nullptr) return allocationError(elementName(iconElement_, 0), "elems");
            for (int32_t i = 0; i < candidateCount; ++i) candidates[i] = results_[i + 1];
            reuse = true;
        } else if (targetKind_ == targetKindObjects && objectResultCount_ > 1) {
            candidateCount = objectResultCount_ - 1;
            candidates = new (std::nothrow) ElementHandle[candidateCount];
            if (candidates == nullptr) return allocationError(elementName(iconElement_, 0), "elems");
            for (int32_t j = 2; j <= objectResultCount_; ++j) {
                // A null that lost its object gives the icon, which is skipped.
                ElementHandle model;
                candidates[j - 2] = constrainedModel(results_[j], model) ? model : iconElement_;
            }
            reuse = true;
        }
    }

    if (!reuse) {
        releaseResults(context, 0);
        deleteSelectedElements();
        delete[] selected_;
        selected_ = nullptr;
        selectedCount_ = 0;
        // The gathering reads back every result of the host's lists as its own.
        if (resultsLeftInHost_ != 0) {
            if (SaaStatus status = removeLeftoverResults(context)) return status;
        }

        SaaStatus status = 0;
        switch (targetScope_) {
        case targetScopeScene:
            if ((status = SAA_sceneGetNbModels(&scene_, &candidateCount)) != 0)
                return SDK_ERROR("SAA_sceneGetNbModels", status);
            if (candidateCount <= 0) return 0;
            candidates = new (std::nothrow) ElementHandle[candidateCount];
            if (candidates == nullptr) return allocationError(elementName(iconElement_, 0), "elems");
            if ((status = SAA_sceneGetModels(&scene_, candidateCount, candidates)) != 0) {
                delete[] candidates;
                return SDK_ERROR("SAA_sceneGetModels", status);
            }
            break;
        case targetScopeSelection:
            if ((status = SAA_selectlistGetNbElements(&scene_, &candidateCount)) != 0)
                return SDK_ERROR("SAA_selectlistGetNbElements", status);
            if (candidateCount <= 0) return 0;
            candidates = new (std::nothrow) ElementHandle[candidateCount];
            if (candidates == nullptr) return allocationError(elementName(iconElement_, 0), "elems");
            if ((status = SAA_selectlistGetElements(&scene_, candidateCount, candidates)) != 0) {
                delete[] candidates;
                return SDK_ERROR("SAA_selectlistGetElements", status);
            }
            break;
        default:
            return INTERNAL_ERROR();
        }

        selected_ = new (std::nothrow) SelElem *[candidateCount + 2]();
        if (selected_ == nullptr) {
            delete[] candidates;
            return allocationError(elementName(iconElement_, 0), "selElems");
        }
        selectedCount_ = (targetKind_ == targetKindObjects) ? 2 : 1;
    }

    if (SaaStatus status = captureRest()) {
        delete[] candidates;
        return status;
    }

    switch (targetKind_) {
    case targetKindVertices:
    case targetKindCluster: {
        int32_t modelCounter = 0, vertexCounter = 0;
        for (int32_t i = 0; i < candidateCount; ++i)
            selectModelVertices(context, modellingTool, exclusionCount, exclusions, i, candidates[i], modelCounter,
                                vertexCounter);
        if (vertexCounter != 0)
            infoMessage("%d vertice(s) from %d model(s) clamped.", vertexCounter, modelCounter);
        else
            warningMessage("No vertices clamped. Make sure the dialog box \"Affected Elements\" options are properly "
                           "set.");
        break;
    }
    case targetKindObjects: {
        int32_t modelCounter = 0;
        for (int32_t i = 0; i < candidateCount; ++i)
            selectObject(context, exclusionCount, exclusions, i, candidates[i], modelCounter);
        if (modelCounter != 0)
            infoMessage("%d model(s) clamped.", modelCounter);
        else
            warningMessage("No models clamped. Make sure the dialog box \"Affected Elements\" options are properly "
                           "set.");
        break;
    }
    default:
        delete[] candidates;
        return INTERNAL_ERROR();
    }
    delete[] candidates;

    if (results_ != nullptr) return 0;  // the remembered results are still registered

    // From here on a failure undoes the whole gathering: the effect stays
    // unclamped, and a selection it does not know of would never be released.
    if (SaaStatus status = readResults(context)) {
        abandonGathering(context);
        return status;
    }
    if (objectResultCount_ <= 1) return 0;

    if (SaaStatus status = createConstraintNull(context, iconElement_, nullParent_)) {
        abandonGathering(context);
        return status;
    }
    const SaaStatus watchStatus =
        SAA_elementAddCallback(&scene_, &nullParent_, 0, context, nullParentDestroyCallback, this);
    if (watchStatus != 0) SDK_ERROR("SAA_elementAddCallback", watchStatus);
    nullParentWatched_ = watchStatus == 0;
    nullParentGone_ = 0;
    for (int32_t j = 2; j <= objectResultCount_; ++j) {
        if (SaaStatus status = SAA_modelSetParent(&scene_, &results_[j], &nullParent_)) {
            SDK_ERROR("SAA_modelSetParent", status);
            abandonGathering(context);
            return status;
        }
    }
    return 0;
}

SaaStatus SelVolume::removeLeftoverResults(CustomContext context) {
    int32_t counts[3] = {0, 0, 0};
    if (SaaStatus status = SAA_customContextGetResultOccurrences(context, 3, counts))
        return SDK_ERROR("SAA_customContextGetResultOccurrences", status);
    for (int32_t list = 0; list < 2; ++list) {
        for (int32_t n = counts[list] - 1; n >= 1; --n) {
            if (SaaStatus status = SAA_customContextRemoveResult(context, list, n))
                return SDK_ERROR("SAA_customContextRemoveResult", status);
        }
    }
    resultsLeftInHost_ = 0;
    return 0;
}

void SelVolume::deleteSelectedElements() {
    for (int32_t i = 0; i < selectedCount_ && selected_ != nullptr; ++i) {
        delete selected_[i];
        selected_[i] = nullptr;
    }
}

void SelVolume::abandonGathering(CustomContext context) {
    // A constraint null not yet under the null parent would outlive its
    // branch, hidden in the user's scene: each goes by itself.
    for (int32_t i = 0; i < selectedCount_ && selected_ != nullptr; ++i) {
        const auto *object = dynamic_cast<const SelElemObject *>(selected_[i]);
        if (object == nullptr) continue;
        ElementHandle null = object->null();
        if (SaaStatus status = SAA_modelDestroyBranch(&scene_, &null)) SDK_ERROR("SAA_modelDestroyBranch", status);
    }
    if (results_ != nullptr) {
        releaseResults(context, 0);
    } else {
        // The results were not read back: those this gathering appended are
        // one per element of the table, after the list's placeholder.
        const bool objects = targetKind_ == targetKindObjects;
        const int32_t list = objects ? 1 : 0;
        for (int32_t n = selectedCount_ - (objects ? 2 : 1); n >= 1; --n) {
            if (SaaStatus status = SAA_customContextRemoveResult(context, list, n)) {
                SDK_ERROR("SAA_customContextRemoveResult", status);
                resultsLeftInHost_ = 1;
            }
        }
    }
    deleteSelectedElements();
    delete[] selected_;
    selected_ = nullptr;
    selectedCount_ = 0;
}

void SelVolume::selectModelVertices(CustomContext context, SaaBoolean modellingTool, int32_t exclusionCount,
                                    const ElementHandle *exclusions, int32_t index, const ElementHandle &model,
                                    int32_t &modelCounter, int32_t &vertexCounter) {
    SaaStatus status = 0;
    if (!isCandidateModel(scene_, model, targetScope_ == targetScopeScene && visibleOnly_ != 0)) return;

    int32_t algorithm = 0;
    if ((status = SAA_modelGetAlgorithm(&scene_, &model, &algorithm)) != 0) {
        SDK_ERROR("SAA_modelGetAlgorithm", status);
        return;
    }
    if (algorithm == SAA_ALGORITHM_EFFECT_ICON) return;

    if (modellingTool != 0) {
        SaaBoolean deformed = 0, animated = 0;
        if ((status = SAA_modelIsDeformed(&scene_, &model, &deformed, &animated)) != 0) {
            SDK_ERROR("SAA_modelIsDeformed", status);
            return;
        }
        if (deformed != 0) {
            warningMessage("%s cannot clamp the deformed model %s. Check off the dialog box option \"Use as a "
                           "Modelling Tool\" to apply a persistent effect.",
                           elementName(iconElement_, 0), elementName(model, 1));
            return;
        }
    }

    int32_t type = 0;
    if ((status = SAA_modelGetType(&scene_, &model, &type)) != 0) {
        SDK_ERROR("SAA_modelGetType", status);
        return;
    }
    if (!isVertexModelType(type)) return;
    if (isExcluded(model, exclusionCount, exclusions)) return;

    SaaMatrix deformation;
    if ((status = SAA_modelGetDeformationMatrix(&scene_, &model, deformation)) != 0) {
        SDK_ERROR("SAA_modelGetDeformationMatrix", status);
        return;
    }
    int32_t vertexCount = 0;
    if ((status = SAA_modelGetNbVertices(&scene_, &model, &vertexCount)) != 0) {
        SDK_ERROR("SAA_modelGetNbVertices", status);
        return;
    }
    if (vertexCount <= 0) return;

    // Working arrays of this candidate; freed on every way out.
    struct Arrays {
        SaaPoint *vertices = nullptr;
        SaaBoolean *tags = nullptr;
        int32_t *clusterIndices = nullptr;
        SelPoint *all = nullptr;
        ~Arrays() {
            delete[] vertices;
            delete[] tags;
            delete[] clusterIndices;
            delete[] all;
        }
    } arrays;

    arrays.vertices = new (std::nothrow) SaaPoint[vertexCount];
    if (arrays.vertices == nullptr) {
        allocationError(elementName(iconElement_, 0), "vertices");
        return;
    }
    adviseLargePages(arrays.vertices, static_cast<size_t>(vertexCount) * sizeof(SaaPoint));
    if ((status = SAA_modelGetVertices(&scene_, &model, SAA_GEOMETRY_EVALUATED, 0, vertexCount, arrays.vertices)) !=
        0) {
        SDK_ERROR("SAA_modelGetVertices", status);
        return;
    }

    if (targetKind_ == targetKindVertices && taggedOnly_ != 0) {
        arrays.tags = new (std::nothrow) SaaBoolean[vertexCount];
        if (arrays.tags == nullptr) {
            allocationError(elementName(iconElement_, 0), "tags");
            return;
        }
        if ((status = SAA_modelGetVerticesTagged(&scene_, &model, vertexCount, arrays.tags)) != 0) {
            SDK_ERROR("SAA_modelGetVerticesTagged", status);
            return;
        }
    }

    int32_t clusterCount = 0;
    if (targetKind_ == targetKindCluster) {
        ElementHandle cluster = emptyElement();
        if ((status = SAA_modelGetCurrentCluster(&scene_, &model, &cluster)) != 0) {
            SDK_ERROR("SAA_modelGetCurrentCluster", status);
            return;
        }
        SaaBoolean valid = 0;
        if ((status = SAA_elementIsValid(&scene_, &cluster, &valid)) != 0) {
            SDK_ERROR("SAA_elementIsValid", status);
            return;
        }
        if (valid == 0) return;
        if ((status = SAA_modelGetNbClusterVertices(&scene_, &cluster, &clusterCount)) != 0) {
            SDK_ERROR("SAA_modelGetNbClusterVertices", status);
            return;
        }
        if (clusterCount <= 0) return;
        arrays.clusterIndices = new (std::nothrow) int32_t[clusterCount];
        if (arrays.clusterIndices == nullptr) {
            allocationError(elementName(iconElement_, 0), "clusterIndices");
            return;
        }
        if ((status = SAA_modelGetClusterVertexIndices(&scene_, &cluster, clusterCount, arrays.clusterIndices)) != 0) {
            SDK_ERROR("SAA_modelGetClusterVertexIndices", status);
            return;
        }
    }

    // Every byte of a SelPoint is saved with the scene, the reserved word
    // included: each kept entry has all its fields written.
    SelPoint *const all = arrays.all = new (std::nothrow) SelPoint[vertexCount];
    if (all == nullptr) {
        allocationError(elementName(iconElement_, 0), "allVertices");
        return;
    }
    adviseLargePages(all, static_cast<size_t>(vertexCount) * sizeof(SelPoint));
    // The points inside are packed at the front of `all`, in vertex order.
    int32_t insideCount = 0;
    double world[4];
    if (targetKind_ == targetKindVertices) {
        const int threads = vertexCount >= kParallelGatherFrom && splitsPointTest() ? moveThreads() : 1;
        insideCount =
            threads > 1 ? gatherOnWorkers(*this, deformation, arrays.vertices, arrays.tags, vertexCount, threads, all)
                        : -1;
        if (insideCount < 0) {
            // On this thread: a small model, or memory short for the workers' array.
            insideCount = 0;
            for (int32_t v = 0; v < vertexCount; ++v) {
                if (arrays.tags != nullptr && arrays.tags[v] == 0) continue;
                toWorld(deformation, arrays.vertices[v], world);
                SelPoint &point = all[insideCount];
                if (containsPoint(world, point) != 0) {
                    point.vertexIndex = v;
                    point.reserved = 0;
                    ++insideCount;
                }
            }
        }
    } else {
        // Cluster indices come in any order and may repeat: each vertex's
        // entry is its own until all are tested.
        for (int32_t v = 0; v < vertexCount; ++v) all[v] = SelPoint{-1, 0, {0, 0, 0, 0}, 0.0f, 0};
        for (int32_t c = 0; c < clusterCount; ++c) {
            const int32_t v = arrays.clusterIndices[c];
            // An index outside the model, or one listed twice, would be
            // written out of bounds or counted twice.
            if (v < 0 || v >= vertexCount || all[v].vertexIndex == v) continue;
            toWorld(deformation, arrays.vertices[v], world);
            if (containsPoint(world, all[v]) != 0) {
                all[v].vertexIndex = v;
                ++insideCount;
            } else {
                all[v].vertexIndex = -1;
            }
        }
        int32_t kept = 0;
        for (int32_t v = 0; v < vertexCount; ++v) {
            if (all[v].vertexIndex == v) all[kept++] = all[v];
        }
    }
    delete[] arrays.tags;
    arrays.tags = nullptr;
    delete[] arrays.clusterIndices;
    arrays.clusterIndices = nullptr;
    if (insideCount == 0) return;

    // The element keeps the points inside in an array of their own size; the
    // packed array is that already when every vertex is inside.
    SelPoint *inside = all;
    if (insideCount < vertexCount) {
        inside = new (std::nothrow) SelPoint[insideCount];
        if (inside == nullptr) {
            allocationError(elementName(iconElement_, 0), "selVertices");
            return;
        }
        adviseLargePages(inside, static_cast<size_t>(insideCount) * sizeof(SelPoint));
        std::memcpy(inside, all, static_cast<size_t>(insideCount) * sizeof(SelPoint));
    } else {
        arrays.all = nullptr;
    }
    // The model's vertices become the element's working copy.
    SaaPoint *const vertices = arrays.vertices;
    arrays.vertices = nullptr;

    // The element takes the points over, also when its construction fails.
    SelElemVertices *element = new (std::nothrow)
        SelElemVertices(scene_, iconElement_, model, modellingTool, insideCount, inside, vertices, vertexCount, status);
    if (element == nullptr) {
        delete[] inside;
        delete[] vertices;
        allocationError(elementName(iconElement_, 0), "selElem");
        return;
    }
    if (status != 0) {
        delete element;
        return;
    }

    if (vertexResultCount_ > 1) {
        // A remembered model keeps its result index.
        const int32_t slot = index + 1;
        if (slot >= selectedCount_ || selected_ == nullptr) {
            delete element;
            INTERNAL_ERROR();
            return;
        }
        selected_[slot] = element;
    } else {
        if ((status = SAA_customContextAddResult(context, 0, &model)) != 0) {
            delete element;
            SDK_ERROR("SAA_customContextAddResult", status);
            return;
        }
        selected_[selectedCount_++] = element;
    }
    ++modelCounter;
    vertexCounter += insideCount;
}

void SelVolume::selectObject(CustomContext context, int32_t exclusionCount, const ElementHandle *exclusions,
                             int32_t index, const ElementHandle &model, int32_t &modelCounter) {
    if (!isCandidateModel(scene_, model, targetScope_ == targetScopeScene && visibleOnly_ != 0)) return;
    if (sameElement(model, iconElement_) || isExcluded(model, exclusionCount, exclusions)) return;

    SaaMatrix global;
    if (SaaStatus status = SAA_modelGetMatrix(&scene_, &model, SAA_MATRIX_GLOBAL, global)) {
        SDK_ERROR("SAA_modelGetMatrix", status);
        return;
    }
    const double position[4] = {global[3][0], global[3][1], global[3][2], 1.0};
    SelPoint sample{};
    if (containsPoint(position, sample) == 0) return;
    sample.vertexIndex = -1;

    ElementHandle null = emptyElement();
    const bool remembered = objectResultCount_ >= 2;
    if (remembered) {
        null = results_[index + 2];
    } else if (createConstraintNull(context, model, null) != 0) {
        return;
    }

    // A null made here for an object that cannot be selected would be left
    // hidden in the scene with nothing following it.
    auto dropNull = [&] {
        if (remembered) return;
        if (SaaStatus status = SAA_modelDestroyBranch(&scene_, &null)) SDK_ERROR("SAA_modelDestroyBranch", status);
    };

    SaaStatus status = 0;
    SelElemObject *element = new (std::nothrow) SelElemObject(scene_, iconElement_, model, null, sample, status);
    if (element == nullptr) {
        allocationError(elementName(iconElement_, 0), "selElem");
        dropNull();
        return;
    }
    if (status != 0) {
        delete element;
        dropNull();
        return;
    }
    element->setConstraintsActive(transformFlags_);

    if (remembered) {
        const int32_t slot = index + 2;
        if (slot >= selectedCount_ || selected_ == nullptr) {
            delete element;
            INTERNAL_ERROR();
            return;
        }
        selected_[slot] = element;
    } else {
        if ((status = SAA_customContextAddResult(context, 1, &null)) != 0) {
            delete element;
            SDK_ERROR("SAA_customContextAddResult", status);
            dropNull();
            return;
        }
        selected_[selectedCount_++] = element;
    }
    ++modelCounter;
}

SaaStatus SelVolume::createConstraintNull(CustomContext, const ElementHandle &model, ElementHandle &null) {
    null = emptyElement();
    if (SaaStatus status = SAA_nullCreate(&scene_, &null)) return SDK_ERROR("SAA_nullCreate", status);

    char name[SAA_NAME_LENGTH] = "C_";
    if (SaaStatus status = SAA_elementGetName(&scene_, &model, SAA_NAME_LENGTH - 2, name + 2)) {
        SDK_ERROR("SAA_elementGetName", status);
    } else if (SaaStatus setStatus = SAA_elementSetName(&scene_, &null, name)) {
        SDK_ERROR("SAA_elementSetName", setStatus);
    }
    if (SaaStatus status = SAA_modelSetNodeVisibility(&scene_, &null, 0))
        SDK_ERROR("SAA_modelSetNodeVisibility", status);
    if (SaaStatus status = SAA_elementSetSelectability(&scene_, &null, 0))
        SDK_ERROR("SAA_elementSetSelectability", status);
    return 0;
}

int32_t SelVolume::countLiveResults() {
    int32_t live = 0;
    for (int32_t i = 1; i < vertexResultCount_; ++i) {
        if (!sameElement(results_[i], iconElement_)) ++live;
    }
    ElementHandle model;
    for (int32_t j = 2; j <= objectResultCount_; ++j) {
        if (!sameElement(results_[j], iconElement_) && constrainedModel(results_[j], model)) ++live;
    }
    return live;
}

SaaStatus SelVolume::readResults(CustomContext context) {
    delete[] results_;
    results_ = nullptr;
    resultTotal_ = 0;
    vertexResultCount_ = objectResultCount_ = 1;
    liveResultCount_ = 0;

    int32_t counts[3] = {0, 0, 0};
    if (SaaStatus status = SAA_customContextGetResultOccurrences(context, 3, counts))
        return SDK_ERROR("SAA_customContextGetResultOccurrences", status);
    // Each list starts with the effect's placeholder, and at most one of
    // lists 0 and 1 has more: slots from 2 on hold either vertices or
    // objects. Lists of any other shape (a damaged saved scene) are refused
    // before anything is read or registered from them.
    const bool placeholders = counts[0] >= 1 && counts[1] >= 1 && counts[2] >= 1;
    if (!placeholders || (counts[0] > 1 && counts[1] > 1) ||
        static_cast<int64_t>(counts[0]) + counts[1] + counts[2] > INT32_MAX)
        return INTERNAL_ERROR();
    const int32_t total = counts[0] + counts[1] + counts[2];
    results_ = new (std::nothrow) ElementHandle[total > 0 ? total : 1];
    if (results_ == nullptr) return allocationError(elementName(iconElement_, 0), "results");
    if (SaaStatus status = SAA_customContextGetResults(context, total, results_)) {
        delete[] results_;
        results_ = nullptr;
        return SDK_ERROR("SAA_customContextGetResults", status);
    }
    resultTotal_ = total;
    vertexResultCount_ = counts[0];
    objectResultCount_ = counts[1];

    if (fullTrace()) {
        trace("EFFECT %s: Selection results %d %d %d\n", elementName(iconElement_, 0), counts[0], counts[1],
              counts[2]);
        for (int32_t i = 0; i < total; ++i)
            trace("EFFECT %s: %4d %s\n", elementName(iconElement_, 0), i, elementName(results_[i], 1));
    }

    liveResultCount_ = countLiveResults();

    destroyCallbackData_ = new (std::nothrow) DestroyCallbackData[vertexResultCount_ + objectResultCount_];
    if (destroyCallbackData_ == nullptr) {
        allocationError(elementName(iconElement_, 0), "selElemDestroyData");
        return 0;
    }
    for (int32_t j = 0; j < vertexResultCount_ + objectResultCount_; ++j)
        destroyCallbackData_[j] = {this, j, emptyElement(), 0};

    auto watch = [&](int32_t j, const ElementHandle &element) {
        DestroyCallbackData &pair = destroyCallbackData_[j];
        if (SaaStatus status =
                SAA_elementAddCallback(&scene_, &element, 0, context, selectedElementDestroyCallback, &pair))
            SDK_ERROR("SAA_elementAddCallback", status);
        else
            pair.watched = element;
    };
    for (int32_t j = 1; j < vertexResultCount_; ++j) {
        if (!sameElement(results_[j], iconElement_)) watch(j, results_[j]);
    }
    // An object's callback goes on the object, not on its null.
    ElementHandle model;
    for (int32_t j = 2; j <= objectResultCount_; ++j) {
        if (constrainedModel(results_[j], model)) watch(j, model);
    }
    return 0;
}

int32_t SelVolume::classifyUpdate(int32_t index) {
    if (index == vertexResultCount_) return 1;
    if (liveResultCount_ == 0) return 0;
    if (results_ == nullptr || index < 0 || index >= resultTotal_) return 0;
    if (targetKind_ == targetKindObjects) noticeUnwatchedNullParentGone();
    if (sameElement(results_[index], iconElement_)) return 0;
    ElementHandle model;
    if (targetKind_ == targetKindObjects && !constrainedModel(results_[index], model)) return 0;
    return 2;
}

SaaStatus SelVolume::moveElement(int32_t index, const SaaMatrix curveMotion, const FrameMotions &frameMotions,
                                 const DampingSpl &damping, SaaBoolean additive, const SaaMatrix hierarchy) {
    SelElem *element = selectedAt(index);
    if (element == nullptr) return 0;
    return element->move(curveMotion, frameMotions, damping, additive, hierarchy);
}

}  // namespace plovenstrand
