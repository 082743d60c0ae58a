// The end of a selection (unclamp, icon destroyed), its rebuilding after a
// scene load, the selected elements' saved data, and the destroy callbacks
// that keep the volume consistent when the user deletes what it moves.
#include "elements/SelElemObject.h"
#include "elements/SelElemVertices.h"
#include "frame/messages.h"
#include "volume/SelVolume.h"

#include <new>

namespace plovenstrand {

static const char kModule[] = "SelVolume";

void SelVolume::releaseSelectedElements(CustomContext context, SaaBoolean destroying) {
    noticeUnwatchedNullParentGone();
    for (int32_t i = 1; i < vertexResultCount_; ++i) {
        SelElem *element = selectedAt(i);
        if (element == nullptr) continue;
        if (!modelMayBeGoneUnnoticed(i) || stillExists(results_[i])) {
            if (SaaStatus status = SAA_modelClearTriangles(&scene_, &results_[i]))
                SDK_ERROR("SAA_modelClearTriangles", status);
        }
        delete element;
        selected_[i] = nullptr;
    }
    for (int32_t i = 2; i <= objectResultCount_; ++i) {
        SelElem *element = selectedAt(i);
        if (element == nullptr) continue;
        // A remembered object stays constrained to its null; it must stop
        // following it until the next gathering.
        if (rememberSel_ != 0) {
            if (auto *object = dynamic_cast<SelElemObject *>(element)) object->setConstraintsActive(0);
        }
        delete element;
        selected_[i] = nullptr;
    }
    if (rememberSel_ == 0 || liveResultCount_ <= 0 || destroying != 0) {
        releaseResults(context, destroying);
        delete[] selected_;
        selected_ = nullptr;
        selectedCount_ = 0;
    }
}

// A model whose destroy callback could not be added (the failure was
// reported then) may have been deleted without the volume hearing of it.
bool SelVolume::modelMayBeGoneUnnoticed(int32_t index) const {
    return destroyCallbackData_ == nullptr || isEmpty(destroyCallbackData_[index].watched);
}

// Asked only where the volume cannot know otherwise; a failed query takes
// the element for present, as the volume would without asking.
bool SelVolume::stillExists(const ElementHandle &element) {
    SaaBoolean valid = 1;
    if (SaaStatus status = SAA_elementIsValid(&scene_, &element, &valid)) {
        SDK_ERROR("SAA_elementIsValid", status);
        return true;
    }
    return valid != 0;
}

// Callbacks go before their elements, so that the volume is not called back
// for destructions it causes itself. Each is removed from the element it was
// registered on: an object whose constraint null the user destroyed can no
// longer be found through the null, and a callback left on it would later
// receive a freed pair.
void SelVolume::removeDestroyCallbacks(CustomContext context) {
    int32_t stillRegistered = 0;
    if (destroyCallbackData_ != nullptr) {
        for (int32_t j = 1; j < vertexResultCount_ + objectResultCount_; ++j) {
            DestroyCallbackData &pair = destroyCallbackData_[j];
            if (isEmpty(pair.watched)) continue;
            if (SaaStatus status = SAA_elementRemoveCallback(&scene_, &pair.watched, 0, context,
                                                             selectedElementDestroyCallback, &pair)) {
                SDK_ERROR("SAA_elementRemoveCallback", status);
                // The host keeps this pair and calls it when its element goes
                // (at the latest when the scene closes): the block outlives
                // the selection until then, and the pair leads nowhere.
                pair.volume = nullptr;
                ++stillRegistered;
            }
            pair.watched = emptyElement();
        }
    }
    if (stillRegistered > 0)
        destroyCallbackData_[0].pending = stillRegistered;
    else
        delete[] destroyCallbackData_;
    destroyCallbackData_ = nullptr;
}

void SelVolume::releaseResults(CustomContext context, SaaBoolean keepVertexResults) {
    removeDestroyCallbacks(context);

    // From the back, so that the positions still to remove do not move.
    if (keepVertexResults == 0) {
        for (int32_t n = vertexResultCount_ - 1; n >= 1; --n) {
            if (SaaStatus status = SAA_customContextRemoveResult(context, 0, n)) {
                SDK_ERROR("SAA_customContextRemoveResult", status);
                resultsLeftInHost_ = 1;
            }
        }
    }
    for (int32_t n = objectResultCount_ - 1; n >= 1; --n) {
        if (SaaStatus status = SAA_customContextRemoveResult(context, 1, n)) {
            SDK_ERROR("SAA_customContextRemoveResult", status);
            resultsLeftInHost_ = 1;
        }
    }

    noticeUnwatchedNullParentGone();
    if (objectResultCount_ > 1 && nullParentGone_ == 0 && !isEmpty(nullParent_)) {
        if (nullParentWatched_ != 0) {
            if (SaaStatus status =
                    SAA_elementRemoveCallback(&scene_, &nullParent_, 0, context, nullParentDestroyCallback, this))
                SDK_ERROR("SAA_elementRemoveCallback", status);
            nullParentWatched_ = 0;
        }
        if (fullTrace())
            trace("EFFECT %s: Destroy selected null parent %s branch\n", elementName(iconElement_, 0),
                  elementName(nullParent_, 1));
        // Takes every constraint null with it.
        if (SaaStatus status = SAA_modelDestroyBranch(&scene_, &nullParent_)) SDK_ERROR("SAA_modelDestroyBranch", status);
        nullParent_ = emptyElement();
    }

    delete[] results_;
    results_ = nullptr;
    resultTotal_ = 0;
    vertexResultCount_ = objectResultCount_ = 1;
    liveResultCount_ = 0;
}

SaaStatus SelVolume::restoreSelectedElements(CustomContext context, SaaBoolean modellingTool) {
    if (SaaStatus status = readResults(context)) return status;

    if (objectResultCount_ > 1) {
        nullParent_ = emptyElement();
        if (SaaStatus status = SAA_modelGetParent(&scene_, &results_[2], &nullParent_)) {
            // The effect is not restored: nothing may call back into it.
            removeDestroyCallbacks(context);
            return SDK_ERROR("SAA_modelGetParent", status);
        }
        const SaaStatus watchStatus =
            SAA_elementAddCallback(&scene_, &nullParent_, 0, context, nullParentDestroyCallback, this);
        if (watchStatus != 0) SDK_ERROR("SAA_elementAddCallback", watchStatus);
        nullParentWatched_ = watchStatus == 0;
        nullParentGone_ = 0;
    }

    const int32_t slots = vertexResultCount_ + objectResultCount_;
    delete[] selected_;
    selected_ = new (std::nothrow) SelElem *[slots]();
    if (selected_ == nullptr) {
        selectedCount_ = 0;
        return allocationError(elementName(iconElement_, 0), "selElems");
    }
    selectedCount_ = slots;

    for (int32_t i = 1; i < vertexResultCount_; ++i)
        selected_[i] = loadSelElemVertices(scene_, iconElement_, i, results_[i], modellingTool);
    // The slot after list 0 stands for list 1's placeholder.
    int32_t slot = (vertexResultCount_ > 1 ? vertexResultCount_ : 1) + 1;
    for (int32_t j = 2; j <= objectResultCount_ && slot < selectedCount_; ++j, ++slot)
        selected_[slot] = loadSelElemObject(scene_, iconElement_, slot, results_[j]);
    return 0;
}

// The null parent is going. A constraint null that goes with it (its branch
// destroyed) leaves its object nothing to follow, so its result stands for
// nothing any more: the icon stands in for it, as for a destroyed model, so
// that updates and a later destroy callback of the object pass it by without
// asking about the gone null. A null the user had moved out of the branch
// stays, and its object goes on following it. The host's lists are left as
// they are until the release.
void SelVolume::forgetObjectResults() {
    if (results_ == nullptr) return;
    for (int32_t j = 2; j <= objectResultCount_ && j < resultTotal_; ++j) {
        if (sameElement(results_[j], iconElement_)) continue;
        if (!constraintNullGoesWithParent(results_[j])) continue;
        results_[j] = iconElement_;
        if (SelElem *selected = selectedAt(j)) {
            delete selected;
            selected_[j] = nullptr;
        }
    }
    liveResultCount_ = countLiveResults();
}

// A null parent whose destroy callback could not be added may have been
// deleted unnoticed: before the volume asks about its objects' nulls or
// destroys the branch, it asks whether the null parent is still there.
void SelVolume::noticeUnwatchedNullParentGone() {
    if (nullParentWatched_ != 0 || nullParentGone_ != 0 || objectResultCount_ <= 1 || isEmpty(nullParent_)) return;
    if (stillExists(nullParent_)) return;
    nullParentGone_ = 1;
    forgetObjectResults();
}

// A host may call the parent's destroy callback before or after those of its
// children: a null of the branch is then either already gone or still a
// child of the null parent. A failed query takes the null for gone: asked
// about at every update, a gone null would fail every time.
bool SelVolume::constraintNullGoesWithParent(const ElementHandle &null) {
    SaaBoolean valid = 0;
    if (SaaStatus status = SAA_elementIsValid(&scene_, &null, &valid)) {
        SDK_ERROR("SAA_elementIsValid", status);
        return true;
    }
    if (valid == 0) return true;
    ElementHandle parent = emptyElement();
    const SaaStatus status = SAA_modelGetParent(&scene_, &null, &parent);
    if (status == statusNotFound) return false;  // moved to the root
    if (status != 0) {
        SDK_ERROR("SAA_modelGetParent", status);
        return true;
    }
    return sameElement(parent, nullParent_);
}

void SelVolume::saveElementsUserData() {
    for (int32_t i = 0; i < selectedCount_; ++i) {
        if (selected_[i] != nullptr) selected_[i]->saveUserData(i);
    }
}

void SelVolume::destroyElementsUserData() {
    for (int32_t i = 0; i < selectedCount_; ++i) {
        if (selected_[i] != nullptr) selected_[i]->destroyUserData(i);
    }
}

void SelVolume::onSelectedElementDestroyed(CustomContext context, const SceneHandle &scene, const ElementHandle &element,
                                           int32_t index) {
    if (results_ == nullptr || index < 0 || index >= resultTotal_) return;

    if (index < vertexResultCount_) {
        if (!sameElement(element, results_[index])) {
            if (fullTrace())
                trace("EFFECT %s: Ignore duplicated result %s\n", elementName(iconElement_, 0), elementName(element, 1));
            return;
        }
        // The icon stands in for the destroyed model, so the index stays and
        // is ignored from now on.
        if (SaaStatus status = SAA_customContextReplaceResult(context, 0, index, &iconElement_))
            SDK_ERROR("SAA_customContextReplaceResult", status);
        results_[index] = iconElement_;
    } else {
        // An object whose result is already gone (its null parent went with
        // every constraint null) was counted out then.
        if (sameElement(results_[index], iconElement_)) return;
        ElementHandle model = emptyElement();
        if (findConstrainedModel(scene, iconElement_, results_[index], model) == 0) {
            if (isEmpty(model)) {
                if (fullTrace())
                    trace("EFFECT %s: Ignore duplicated unconstrained %s\n", elementName(iconElement_, 0),
                          elementName(element, 1));
                return;
            }
            if (!sameElement(model, element)) {
                if (fullTrace())
                    trace("EFFECT %s: Ignore duplicated constrained %s\n", elementName(iconElement_, 0),
                          elementName(element, 1));
                return;
            }
        }
    }

    --liveResultCount_;
    if (fullTrace()) trace("EFFECT %s: Delete selected element %d\n", elementName(iconElement_, 0), index);
    if (SelElem *selected = selectedAt(index)) {
        delete selected;
        selected_[index] = nullptr;
    }
}

SaaStatus selectedElementDestroyCallback(CustomContext context, const SceneHandle *scene, const ElementHandle *element,
                                         void *pair) {
    // A callback the host failed to remove outlives its selection (and maybe
    // its effect and context): nothing to do but free the block once the last
    // of its kept callbacks has been called.
    if (auto *kept = static_cast<DestroyCallbackData *>(pair); kept->volume == nullptr) {
        DestroyCallbackData *block = kept - kept->index;
        if (--block[0].pending == 0) delete[] block;
        return 0;
    }
    // The icon only names the trace lines: a destroyed model must leave the
    // selection even when it cannot be had.
    ElementHandle icon = emptyElement();
    const SaaStatus iconStatus = SAA_customContextGetIcon(context, &icon);
    if (iconStatus != 0) SDK_ERROR("SAA_customContextGetIcon", iconStatus);
    if (fullTrace())
        trace("EFFECT %s: Selected element %s destroy callback\n", elementName(icon, 0), elementName(*element, 1));

    // A count that cannot be read must not keep a destroyed model in the
    // selection: the volume itself ignores what is not one of its elements.
    int32_t count = 0;
    SaaStatus countStatus = SAA_customContextGetNbResults(context, &count);
    if (countStatus != 0) SDK_ERROR("SAA_customContextGetNbResults", countStatus);
    auto *data = static_cast<DestroyCallbackData *>(pair);
    // Only the three placeholders left: the selection is already gone.
    if (count > 3 || countStatus != 0) {
        data->volume->onSelectedElementDestroyed(context, *scene, *element, data->index);
    } else if (fullTrace()) {
        trace("EFFECT %s: Ignore duplicata %s\n", elementName(icon, 0), elementName(*element, 1));
    }
    // The host drops the callbacks of the element it destroys.
    if (sameElement(data->watched, *element)) data->watched = emptyElement();
    return iconStatus == 0 && countStatus == 0 ? 0 : statusFailed;
}

SaaStatus nullParentDestroyCallback(CustomContext context, const SceneHandle *, const ElementHandle *element,
                                    void *volume) {
    // The icon only names the trace lines: the objects must let go of a
    // destroyed null parent even when it cannot be had.
    ElementHandle icon = emptyElement();
    const SaaStatus iconStatus = SAA_customContextGetIcon(context, &icon);
    if (iconStatus != 0) SDK_ERROR("SAA_customContextGetIcon", iconStatus);
    if (fullTrace())
        trace("EFFECT %s: Selected null parent %s destroy callback\n", elementName(icon, 0), elementName(*element, 1));

    auto *self = static_cast<SelVolume *>(volume);
    if (sameElement(*element, self->nullParent_)) {
        if (fullTrace())
            trace("EFFECT %s: Disable selected null parent %s branch destruction\n", elementName(icon, 0),
                  elementName(self->nullParent_, 1));
        self->nullParentGone_ = 1;
        self->forgetObjectResults();
    } else if (fullTrace()) {
        trace("EFFECT %s: Ignore duplicated selected null parent %s\n", elementName(icon, 0), elementName(*element, 1));
    }
    return iconStatus == 0 ? 0 : statusFailed;
}

}  // namespace plovenstrand
