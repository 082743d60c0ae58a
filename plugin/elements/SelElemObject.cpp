/*
 * Moves one whole object by driving a null that the object is constrained to. The first
 * constructor records the object's global rest pose, lays the null on it and creates the
 * constraints; setConstraintsActive then chooses which of them act. At each evaluation move splits
 * the motion into scaling, rotation and translation, damps them and poses the null from the rest
 * pose. For a scene save the rest pose, sample point and flags go into one record on the icon,
 * which loadSelElemObject turns back into an element after finding the object through the null's
 * constraints.
 */
#include "elements/SelElemObject.h"

#include "damping/DampingSpl.h"
#include "frame/byteOrder.h"
#include "frame/messages.h"

#include <cmath>
#include <cstring>
#include <new>

namespace plovenstrand {

static const char kModule[] = "SelElemObject";

namespace {

// The three constraints between the null and its object, in the order they
// are made and searched, with the transform flags that switch each on. Their
// failures are reported under the names of the operations.
struct Constraint {
    int32_t relationType;
    // The constraint is active when at least one of these bits is set in the transform flags.
    int32_t flagMask;
    const char *createName;
    const char *setActiveName;
    const char *countName;
    const char *elementsName;
};
// The position mask 0x1C is 0x04, 0x08 and 0x10 together, because each of those three flags moves
// the null's position. A new position flag has to be added to this mask as well, or the null would
// move without its object.
constexpr Constraint kConstraints[3] = {
    {SAA_RELATION_CNS_SCALING, 0x01, "SAA_modelRelationCreateCnsScl", "SAA_modelRelationSetCnsSclActive",
     "SAA_modelRelationGetCnsSclNbElements", "SAA_modelRelationGetCnsSclElements"},
    {SAA_RELATION_CNS_ORIENTATION, 0x02, "SAA_modelRelationCreateCnsOri", "SAA_modelRelationSetCnsOriActive",
     "SAA_modelRelationGetCnsOriNbElements", "SAA_modelRelationGetCnsOriElements"},
    {SAA_RELATION_CNS_POSITION, 0x1C, "SAA_modelRelationCreateCnsPos", "SAA_modelRelationSetCnsPosActive",
     "SAA_modelRelationGetCnsPosNbElements", "SAA_modelRelationGetCnsPosElements"},
};

// Transform flags (the volume's "Affected Elements" options).
constexpr int32_t kScalingFollowsScaling = 0x01;
// This flag turns the null itself, while kRotationMovesPosition carries its position around with
// the rotation. The two are independent, so an object can orbit without turning, or turn on the
// spot.
constexpr int32_t kRotationFollowsRotation = 0x02;
constexpr int32_t kScalingMovesPosition = 0x04;
constexpr int32_t kRotationMovesPosition = 0x08;
constexpr int32_t kTranslationMovesPosition = 0x10;

// Saved record sizes: 80 is written; the others are older forms.
constexpr int32_t kRecordVersion = 4;
// 4 bytes of version, four vectors of 16 bytes, then ratio, frame and flags of 4 bytes each: 4 +
// 64 + 12 = 80. The 76-byte form is the same without the frame.
constexpr int32_t kRecordSize = 80;
constexpr int32_t kRecordSizeNoFrame = 76;
constexpr int32_t kRecordSizeDoubleFirst = 96;
// The largest size in the table. readUserData sizes its buffer with it, so a longer layout would
// need that buffer to grow too.
constexpr int32_t kRecordSizeDoubleLast = 104;

// Where each older or current record keeps its fields; -1: not stored.
struct RecordLayout {
    // The size alone identifies a layout when reading, so no two entries may share one.
    int32_t size;
    int32_t scaling, rotation, translation;  // 4 floats each
    int32_t position;                        // 4 floats or 4 doubles
    bool positionIsDouble;
    int32_t ratio, frame, flags;
};
// saveUserData takes entry 1 by its index, so the 80-byte layout must stay in second place. The
// order of the others does not matter, as readUserData searches by size.
constexpr RecordLayout kLayouts[] = {
    {kRecordSizeNoFrame, 4, 20, 36, 52, false, 68, -1, 72},
    {kRecordSize, 4, 20, 36, 52, false, 68, 72, 76},
    {kRecordSizeDoubleFirst, 36, 52, 68, 0, true, 84, 88, 92},
    {kRecordSizeDoubleLast, 4, 20, 36, 56, true, 88, 92, 100},
};

}  // namespace

// Stops at the first host call that fails, reports it and leaves its code in status. The object
// exists even then, so the caller has to look at status before using it.
SelElemObject::SelElemObject(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &object,
                             const ElementHandle &null, const SelPoint &sample, SaaStatus &status)
    : SelElem(scene, icon, object), null_(null), sample_(sample) {
    status = SAA_modelGetScaling(&scene_, &movedElement_, SAA_MATRIX_GLOBAL, &restScaling_[0], &restScaling_[1],
                                 &restScaling_[2]);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetScaling", status);
        return;
    }
    status = SAA_modelGetRotation(&scene_, &movedElement_, SAA_MATRIX_GLOBAL, &restRotation_[0], &restRotation_[1],
                                  &restRotation_[2]);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetRotation", status);
        return;
    }
    status = SAA_modelGetTranslation(&scene_, &movedElement_, SAA_MATRIX_GLOBAL, &restTranslation_[0],
                                     &restTranslation_[1], &restTranslation_[2]);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetTranslation", status);
        return;
    }

    // The null takes the object's rest pose before any constraint links the two, so that the
    // object is not pulled to wherever the null was.
    status = SAA_modelSetScaling(&scene_, &null_, 1, 0, 1, restScaling_[0], restScaling_[1], restScaling_[2]);
    if (status != 0) {
        SDK_ERROR("SAA_modelSetScaling", status);
        return;
    }
    status = SAA_modelSetRotation(&scene_, &null_, 1, 0, 1, restRotation_[0], restRotation_[1], restRotation_[2]);
    if (status != 0) {
        SDK_ERROR("SAA_modelSetRotation", status);
        return;
    }
    status = SAA_modelSetTranslation(&scene_, &null_, 1, 0, 1, restTranslation_[0], restTranslation_[1],
                                     restTranslation_[2]);
    if (status != 0) {
        SDK_ERROR("SAA_modelSetTranslation", status);
        return;
    }

    for (const Constraint &constraint : kConstraints) {
        status = SAA_relationCreate(&scene_, 1, &null_, 1, &movedElement_, constraint.relationType, 0);
        if (status != 0) {
            SDK_ERROR(constraint.createName, status);
            return;
        }
    }
}

// For restoring: makes no host call and leaves the rest pose and sample to readUserData, which
// must succeed before move can be used.
SelElemObject::SelElemObject(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &object,
                             const ElementHandle &null)
    : SelElem(scene, icon, object), null_(null) {}

// Also keeps the flags for move and saveUserData, so the parts of the null that move drives match
// the constraints switched on here. A failure is reported and the remaining constraints are still
// set.
void SelElemObject::setConstraintsActive(int32_t flags) {
    transformFlags_ = flags;
    for (const Constraint &constraint : kConstraints) {
        // The masked bits are passed on as they are, not reduced to 0 or 1: flags 0x09 give 1 for
        // scaling, 0 for orientation and 8 for position.
        const int32_t active = flags & constraint.flagMask;
        const SaaStatus status =
            SAA_relationSetActive(&scene_, 1, &null_, 1, &movedElement_, constraint.relationType, &active);
        if (status != 0) SDK_ERROR(constraint.setActiveName, status);
    }
}

// Poses the null and leaves the object to follow through its constraints. Each part starts from
// the stored rest pose, not from the null's present one, so repeated evaluations do not add up.
// The additive and hierarchy arguments are not used here.
SaaStatus SelElemObject::move(const SaaMatrix curveMotion, const FrameMotions &frameMotions, const DampingSpl &damping,
                              SaaBoolean, const SaaMatrix) {
    if (fullTrace()) trace("EFFECT %s: Move %s object\n", elementName(iconElement_, 0), elementName(movedElement_, 1));

    // An object without a frame of this table (a 76-byte record, a frame
    // count changed since clamping) follows the curve as a whole.
    const SaaMatrix *frameMotion = frameMotions.at(sample_.frame);
    const float(*deformation)[4] = frameMotion != nullptr ? *frameMotion : curveMotion;
    float scaling[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    float translation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    SaaStatus status = SAA_matrixGetTransformations(deformation, scaling, rotation, translation);
    if (status != 0) return SDK_ERROR("SAA_matrixGetTransformations", status);

    // One weight serves all three parts. At 0 the added rotation and the displacement vanish, and
    // at 1 the motion applies in full.
    const float weight = damping.power() * damping.evaluate(&scene_, sample_.ratio);

    if (transformFlags_ & kScalingFollowsScaling) {
        float added[3];
        for (int axis = 0; axis < 3; ++axis) {
            // Scaling is damped as a power because its neutral value is 1, not 0: a factor of 4 at
            // weight 0.5 gives 2, and at weight 0 gives 1. The power is taken of the magnitude and
            // the sign put back afterwards, since a negative base with a fractional exponent gives
            // NaN.
            const double magnitude = std::pow(std::fabs(static_cast<double>(scaling[axis])), weight);
            added[axis] = static_cast<float>(scaling[axis] < 0.0f ? -magnitude : magnitude);
            // Tests the rest scale times the factor, for all axes before the null's scaling is
            // touched. The product can overflow even when both numbers are finite.
            if (!std::isfinite(restScaling_[axis] * added[axis])) return outOfRangeError();
        }
        // Resets the null to its rest scaling first, so that the factor below is not applied on
        // top of the previous evaluation's.
        status = SAA_modelSetScaling(&scene_, &null_, 1, 0, 1, restScaling_[0], restScaling_[1], restScaling_[2]);
        if (status != 0) return SDK_ERROR("SAA_modelSetScaling", status);
        status = SAA_modelAddScaling(&scene_, &null_, 1, 0, added[0], added[1], added[2]);
        if (status != 0) return SDK_ERROR("SAA_modelAddScaling", status);
    }

    if (transformFlags_ & kRotationFollowsRotation) {
        // Rotation is damped linearly, component by component: 90 at weight 0.5 adds 45 to the
        // rest value.
        for (int axis = 0; axis < 3; ++axis)
            if (!std::isfinite(restRotation_[axis] + weight * rotation[axis])) return outOfRangeError();
        status = SAA_modelSetRotation(&scene_, &null_, 1, 0, 1, restRotation_[0], restRotation_[1], restRotation_[2]);
        if (status != 0) return SDK_ERROR("SAA_modelSetRotation", status);
        status = SAA_modelAddRotation(&scene_, &null_, 1, 0, 1, weight * rotation[0], weight * rotation[1],
                                      weight * rotation[2]);
        if (status != 0) return SDK_ERROR("SAA_modelAddRotation", status);
    }

    if (transformFlags_ & (kScalingMovesPosition | kRotationMovesPosition | kTranslationMovesPosition)) {
        // The position follows the chosen components at full strength; the
        // weight applies to the displacement of the sample point.
        const float identityScaling[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        const float zero[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        SaaMatrix motion;
        // Rebuilds a matrix from the selected components, with neutral values for the others, so
        // that for instance a scaling of the curve does not shift an object set to follow
        // translation only.
        status =
            SAA_matrixCreateTransformations((transformFlags_ & kScalingMovesPosition) ? scaling : identityScaling,
                                            (transformFlags_ & kRotationMovesPosition) ? rotation : zero,
                                            (transformFlags_ & kTranslationMovesPosition) ? translation : zero, motion);
        if (status != 0) return SDK_ERROR("SAA_matrixCreateTransformations", status);

        const double x = sample_.point[0], y = sample_.point[1], z = sample_.point[2];
        double moved[3];
        // The point is a row vector with an implied fourth value of 1, so the translation sits in
        // row 3 of the matrix.
        for (int axis = 0; axis < 3; ++axis)
            moved[axis] = x * motion[0][axis] + y * motion[1][axis] + z * motion[2][axis] + motion[3][axis];
        float position[3];
        for (int axis = 0; axis < 3; ++axis) {
            // Only the sample point's displacement is carried over to the rest translation, so the
            // two need not coincide. With a sample x of 10 doubled to 20, weight 0.5 and rest
            // translation 3, the null goes to 3 + 0.5 * 10 = 8.
            position[axis] = static_cast<float>(restTranslation_[axis] + weight * (moved[axis] - sample_.point[axis]));
            if (!std::isfinite(position[axis])) return outOfRangeError();
        }
        status = SAA_modelSetTranslation(&scene_, &null_, 1, 0, 1, position[0], position[1], position[2]);
        if (status != 0) return SDK_ERROR("SAA_modelSetTranslation", status);
    }
    return 0;
}

// A record or a motion that puts the null beyond the float range: the null
// keeps what it has rather than hand infinities to the object that follows it.
SaaStatus SelElemObject::outOfRangeError() const {
    errorMessage("%s cannot move %s: its coordinates are out of range.", elementName(iconElement_, 0),
                 elementName(movedElement_, 1));
    return kOutOfRangeStatus;
}

// Packs the fields by the offsets of the layout table, the same ones readUserData uses. The index
// is part of the tag, so saving, removing and loading must use the same index for an element.
void SelElemObject::saveUserData(int32_t index) {
    if (fullTrace())
        trace("EFFECT %s: Saving %s object data\n", elementName(iconElement_, 0), elementName(movedElement_, 1));

    const RecordLayout &layout = kLayouts[1];
    unsigned char record[kRecordSize];
    // The sample point is narrowed from double to float here, so a restored element has it in
    // float precision only.
    const float position[4] = {static_cast<float>(sample_.point[0]), static_cast<float>(sample_.point[1]),
                               static_cast<float>(sample_.point[2]), static_cast<float>(sample_.point[3])};
    // Fills the first 4 bytes; readUserData does not look at them, since it tells the forms apart
    // by size.
    std::memcpy(record, &kRecordVersion, 4);
    std::memcpy(record + layout.scaling, restScaling_, 16);
    std::memcpy(record + layout.rotation, restRotation_, 16);
    std::memcpy(record + layout.translation, restTranslation_, 16);
    std::memcpy(record + layout.position, position, 16);
    std::memcpy(record + layout.ratio, &sample_.ratio, 4);
    std::memcpy(record + layout.frame, &sample_.frame, 4);
    std::memcpy(record + layout.flags, &transformFlags_, 4);
    const SaaStatus status = SAA_elementSetUserData(&scene_, &iconElement_, elementTag(index, kTagSelElemOData).c_str(),
                                                    kRecordSize, 0, record);
    // A record that could not be written keeps its bit when an earlier save
    // left it on the icon (its removal failed): it is still there to remove.
    if (status != 0)
        SDK_ERROR("SAA_elementSetUserData", status);
    else
        savedRecords_ = 1u;
}

// Does nothing unless a save has left a record, so it may be called repeatedly.
void SelElemObject::destroyUserData(int32_t index) {
    if (savedRecords_ == 0) return;
    const SaaStatus status =
        SAA_elementDestroyUserData(&scene_, &iconElement_, elementTag(index, kTagSelElemOData).c_str());
    // A record that stays is removed at the end of the next save.
    if (status != 0)
        SDK_ERROR("SAA_elementDestroyUserData", status);
    else
        savedRecords_ = 0;
}

// Picks the layout by the record's size, corrects the byte order, then copies the fields out. On
// failure the element may be partly filled and must be discarded, as loadSelElemObject does.
SaaStatus SelElemObject::readUserData(int32_t index) {
    const ElementTag tag = elementTag(index, kTagSelElemOData);
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &iconElement_, tag.c_str(), &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    const RecordLayout *layout = nullptr;
    for (const RecordLayout &candidate : kLayouts)
        if (candidate.size == size) layout = &candidate;
    // Rejecting unknown sizes before the read also keeps the data within the buffer below. A size
    // of 0 fails here too, which is why the loader checks for it first.
    if (layout == nullptr) return INTERNAL_ERROR();

    unsigned char record[kRecordSizeDoubleLast];
    SaaBoolean swapped = 0;
    status = SAA_elementGetUserData(&scene_, &iconElement_, tag.c_str(), size, &swapped, record);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserData", status);
    // Each field is swapped in place at its own width, 8 bytes for a double position and 4
    // otherwise, before anything is copied out as a number.
    if (swapped) {
        swapFloats4(record + layout->scaling);
        swapFloats4(record + layout->rotation);
        swapFloats4(record + layout->translation);
        if (layout->positionIsDouble)
            swapDoubles4(record + layout->position);
        else
            swapFloats4(record + layout->position);
        swapBytes4(record + layout->ratio);
        if (layout->frame >= 0) swapBytes4(record + layout->frame);
        swapBytes4(record + layout->flags);
    }

    std::memcpy(restScaling_, record + layout->scaling, 16);
    std::memcpy(restRotation_, record + layout->rotation, 16);
    std::memcpy(restTranslation_, record + layout->translation, 16);
    sample_.vertexIndex = -1;
    if (layout->positionIsDouble) {
        std::memcpy(sample_.point, record + layout->position, 32);
    } else {
        float position[4];
        std::memcpy(position, record + layout->position, 16);
        for (int axis = 0; axis < 4; ++axis) sample_.point[axis] = position[axis];
    }
    std::memcpy(&sample_.ratio, record + layout->ratio, 4);
    // With -1, FrameMotions::at returns null and move falls back to the curve's motion.
    if (layout->frame >= 0)
        std::memcpy(&sample_.frame, record + layout->frame, 4);
    else
        sample_.frame = -1;
    std::memcpy(&transformFlags_, record + layout->flags, 4);
    return isSound() ? 0 : INTERNAL_ERROR();
}

// A restored record that would move the null to a non-finite place, or give
// a weight outside the damping's range, is damaged. The fourth values of the
// vectors are never used.
bool SelElemObject::isSound() const {
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(restScaling_[axis]) || !std::isfinite(restRotation_[axis]) ||
            !std::isfinite(restTranslation_[axis]) || !std::isfinite(sample_.point[axis]))
            return false;
    }
    // Written as the accepted range so that a NaN ratio fails as well: every comparison with NaN
    // is false.
    return sample_.ratio >= 0.0f && sample_.ratio <= 1.0f;
}

// Returns a new element that the caller owns, or null when the object, the record or the memory is
// not there or the record is unsound.
SelElem *loadSelElemObject(const SceneHandle &scene, const ElementHandle &icon, int32_t index,
                           const ElementHandle &null) {
    ElementHandle object{{0, 0, -1, 0, 0}};
    if (findConstrainedModel(scene, icon, null, object) != 0) return nullptr;  // the null lost its object

    const ElementTag tag = elementTag(index, kTagSelElemOData);
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene, &icon, tag.c_str(), &size);
    if (status != 0) {
        SDK_ERROR("SAA_elementGetUserDataSize", status);
        return nullptr;
    }
    // Leaves quietly, as there is nothing to read or remove.
    if (size == 0) return nullptr;

    SelElemObject *element = new (std::nothrow) SelElemObject(scene, icon, object, null);
    if (element == nullptr) {
        allocationError(elementName(icon, 0), "selElem");
    } else if (element->readUserData(index) != 0) {
        delete element;
        element = nullptr;
    }
    // The record lives only until it is read back, whatever the outcome.
    status = SAA_elementDestroyUserData(&scene, &icon, tag.c_str());
    if (status != 0) SDK_ERROR("SAA_elementDestroyUserData", status);
    return element;
}

// Tries the constraints in table order and takes the first model found. All three are created to
// the same object, so one remaining constraint is enough to find it. Returns 0 with the model,
// statusNotFound when no constraint has an element, or the code of the host call that failed.
SaaStatus findConstrainedModel(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &null,
                               ElementHandle &model) {
    for (const Constraint &constraint : kConstraints) {
        int32_t cookie = 0;
        int32_t count = 0;
        SaaStatus status =
            SAA_relationGetNbElementsExtended(&scene, &null, 1, constraint.relationType, 0, 0, &cookie, &count);
        if (status != 0) return SDK_ERROR(constraint.countName, status);
        if (count > 0) {
            model.word[2] = -1;
            // The cookie comes from the count call just above, so both calls must name the same
            // null and relation type. One element is asked for, however many were counted.
            status = SAA_relationGetElementsExtended(&scene, &null, constraint.relationType, 0, 0, cookie, 1, &model);
            if (status != 0) return SDK_ERROR(constraint.elementsName, status);
            return 0;
        }
    }
    if (fullTrace())
        trace("EFFECT %s: No model constrained to selected null %s\n", elementName(icon, 0), elementName(null, 1));
    model.word[2] = -1;
    return statusNotFound;
}

}  // namespace plovenstrand
