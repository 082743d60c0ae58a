// The effect object: construction, options, icon records, update, clamping
// and persistence.
#include "Effect.h"

#include "frame/EffectInstanceData.h"
#include "frame/byteOrder.h"
#include "frame/messages.h"
#include "volume/SelSlinky.h"
#include "volume/updateList.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace plovenstrand {

static const char kModule[] = "Effect";

namespace {

// The same name serves construct, which registers the clamp callback on this curve, and
// getClampCurve, which looks the curve up again. The two must agree, or the callback would answer
// for one curve and read another.
const char kClampCurve[] = "Clamp";

// Item numbers of the effect's own part of the dialog. readDialog, writeEffectItems and saveBlock
// all go through them, so a renumbered item changes here alone.
enum DialogItem : int32_t {
    itemEffectName = 13,
    itemImmediateFx = 14,
    itemAdditiveFx = 42,
    itemLockClamping = 43,
};

// Clamping-state record as written (native byte order).
enum ClampRecord : int32_t {
    // The record is packed by hand: version in bytes 0 to 3, reserved 4 and 5, clamped flag 6 and
    // 7, inverse 8 to 71, parent matrix 72 to 135, state 136 to 139. That makes 140 bytes. The
    // reader tells the layouts apart by total size and does not look at the version, so a new
    // layout needs a size that no other one has.
    clampRecordSize = 140,
    clampRecordVersion = 5,
    offsetVersion = 0,
    offsetReserved = 4,
    offsetClamped = 6,
    offsetInverse = 8,
    offsetParentMatrix = 72,
    offsetHierarchyState = 136,
};

// Older sizes the reader still accepts. Sizes 72, 120 and 136 keep the pose
// as scaling, rotation and translation; 152 keeps the inverse itself.
enum OldClampRecord : int32_t {
    // Each size is the end of the last field: translation at 56 plus 16 bytes gives 72, the parent
    // matrix at 72 plus 64 gives 136, and the parent matrix at 88 plus 64 gives 152. Size 120 is
    // read just like 72, its remaining bytes unused.
    oldSizeNoParent = 72,
    oldSizeNoParentPadded = 120,
    oldSizeParent = 136,
    oldSizeInverse = 152,
    oldOffsetClamped = 22,
    oldOffsetScaling = 24,
    oldOffsetRotation = 40,
    oldOffsetTranslation = 56,
    oldOffsetParentMatrix = 72,
    oldOffsetInverse = 24,
    oldOffsetInverseParentMatrix = 88,
    oldRecordMaxSize = 152,
};

// hierarchyState: the curve has the parent it had when clamped (1), was
// reparented since (0), was saved while reparented (-1), or was clamped by an
// older version that kept no parent data (-2).
enum HierarchyState : int32_t {
    // The order of the numbers matters as much as their values. Tests such as "at most
    // hierarchyChanged" refuse the additive deformation for 0, -1 and -2 at once, and "at least
    // hierarchyChanged" picks the two states that may still follow the curve's parent.
    hierarchySame = 1,
    hierarchyChanged = 0,
    hierarchySavedChanged = -1,
    hierarchyUnknown = -2,
};

using Clock = std::chrono::steady_clock;

// Whole seconds, cut and not rounded: 1.9 seconds gives 1. The steady clock keeps the result from
// going negative when the system time is set back.
int elapsedSeconds(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Copied byte by byte because a record is a plain byte array, whose fields need not be aligned for
// T. The caller answers for the offset: the whole of T must lie within the bytes that were read.
template <typename T>
T fieldAt(const unsigned char *record, int offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Callers name T explicitly, since it fixes how many bytes are written. A bare 0 at offsetReserved
// would be taken as a four-byte int and run over the clamped flag at offset 6.
template <typename T>
void putField(unsigned char *record, int offset, const T &value) {
    std::memcpy(record + offset, &value, sizeof value);
}

// The size is taken from the type: the parameter itself has decayed to a pointer, and its sizeof
// would copy only the first few bytes of the matrix.
void matrixAt(const unsigned char *record, int offset, SaaMatrix matrix) {
    std::memcpy(matrix, record + offset, sizeof(SaaMatrix));
}

void vectorAt(const unsigned char *record, int offset, float vector[4]) {
    std::memcpy(vector, record + offset, 4 * sizeof(float));
}

// The value goes straight into the caller's variable, so a dialog read that fails halfway keeps
// the options read before the failure.
SaaStatus readStateItem(CustomContext context, int32_t item, SaaBoolean &value) {
    const SaaStatus status = SAA_dialogitemGetStateValue(context, item, &value);
    if (status != 0) return SDK_ERROR("SAA_dialogitemGetStateValue", status);
    return 0;
}

SaaStatus writeStateItem(CustomContext context, int32_t item, SaaBoolean value) {
    const SaaStatus status = SAA_dialogitemSetStateValue(context, item, value);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetStateValue", status);
    return 0;
}

// Renames the icon with a name typed by the user; an empty name keeps it.
SaaStatus renameIcon(const SceneHandle &scene, const ElementHandle &icon, const char *name) {
    if (name[0] == '\0') return 0;
    const SaaStatus status = SAA_elementSetName(&scene, &icon, name);
    if (status != 0) return SDK_ERROR("SAA_elementSetName", status);
    return 0;
}

// The icon's name into item 13 and the three options into items 14, 42, 43.
SaaStatus writeEffectItems(CustomContext context, const SceneHandle &scene, const ElementHandle &icon,
                           SaaBoolean immediateFx, SaaBoolean additiveFx, SaaBoolean lockClamping) {
    char name[SAA_NAME_LENGTH] = "";
    SaaStatus status = SAA_elementGetName(&scene, &icon, SAA_NAME_LENGTH, name);
    if (status != 0) return SDK_ERROR("SAA_elementGetName", status);
    // The last byte is forced to zero, so that a name filling the whole buffer still ends inside
    // it when it is passed on as a string.
    name[SAA_NAME_LENGTH - 1] = '\0';
    status = SAA_dialogitemSetStringValue(context, itemEffectName, name);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetStringValue", status);
    // The items are written one after the other and the first failure ends the work, leaving the
    // earlier items with their new values.
    if ((status = writeStateItem(context, itemImmediateFx, immediateFx)) != 0) return status;
    if ((status = writeStateItem(context, itemAdditiveFx, additiveFx)) != 0) return status;
    return writeStateItem(context, itemLockClamping, lockClamping);
}

// The Clamp curve of the effect's operator, checked to be live.
SaaStatus getClampCurve(const SceneHandle &scene, const ElementHandle &icon, ElementHandle &curve) {
    curve = emptyElement();
    SaaStatus status = SAA_cusOperatorFcurveGet(&scene, &icon, kClampCurve, &curve);
    if (status != 0) return SDK_ERROR("SAA_cusOperatorFcurveGet", status);
    SaaBoolean valid = 0;
    // A lookup that succeeds is not taken as proof of a usable curve. The handle is asked about
    // separately, and a dead one becomes statusElementNotValid, so callers have a single status to
    // test.
    status = SAA_elementIsValid(&scene, &curve, &valid);
    if (status != 0) return SDK_ERROR("SAA_elementIsValid", status);
    if (!valid) return SDK_ERROR("SAA_elementIsValid", statusElementNotValid);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

Effect *Effect::firstLive_ = nullptr;

// The object joins the live list before anything can fail, so isLive knows even a half-built
// effect that a callback reaches. A constructor returns nothing, hence the status parameter;
// built_ keeps the outcome, and update, clamp, unclamp and save refuse to work while it is 0.
Effect::Effect(CustomContext context, const SceneHandle &scene, const ElementHandle &icon, SaaStatus &status)
    : scene_(scene), icon_(icon), referenceCurve_(emptyElement()), clampParent_(emptyElement()) {
    nextLive_ = firstLive_;
    firstLive_ = this;
    // Identities stand in until the first clamp. save writes the inverse and the parent matrix
    // even for an unclamped effect, so they must hold real values from the start.
    setIdentity(clampInverse_);
    setIdentity(clampParentMatrix_);
    setIdentity(moveMatrix_);
    setIdentity(parentChange_);
    status = construct(context);
    built_ = status == 0 ? 1 : 0;
}

Effect::~Effect() {
    // The walk holds the address of the link and not the node, so the head needs no special case.
    // With A, B, C in the list and B going, link stops at A's nextLive_, which then receives C.
    for (Effect **link = &firstLive_; *link != nullptr; link = &(*link)->nextLive_) {
        if (*link == this) {
            *link = nextLive_;
            break;
        }
    }
    // Null when construct failed before the volume was ready; delete accepts that.
    delete volume_;
}

bool Effect::isLive(const void *address) {
    // Addresses are compared and the one passed in is never followed, so the question may be asked
    // about an effect that has already been freed.
    for (const Effect *effect = firstLive_; effect != nullptr; effect = effect->nextLive_)
        if (effect == address) return true;
    return false;
}

int32_t Effect::liveCount() {
    int32_t count = 0;
    for (const Effect *effect = firstLive_; effect != nullptr; effect = effect->nextLive_) ++count;
    return count;
}

// The order of steps carries dependencies: the volume needs the reference curve, the options need
// the volume, and the restored selection needs the options. Any failure returns at once without
// undoing the earlier steps, and the constructor then leaves built_ at 0.
SaaStatus Effect::construct(CustomContext context) {
    SaaStatus status = SAA_elementAddCallback(&scene_, &icon_, 0, context, iconDestroyCallback, this);
    if (status != 0) return SDK_ERROR("SAA_elementAddCallback", status);
    // From this point the icon's destroy callback holds this object's address and deletes the
    // object when the icon goes.
    ownedByIcon_ = 1;
    status = SAA_cusOperatorAddFcurveCallback(0, 0, kClampCurve, context, clampCallback, this);
    if (status != 0) return SDK_ERROR("SAA_cusOperatorAddFcurveCallback", status);

    ElementHandle arguments[3] = {emptyElement(), emptyElement(), emptyElement()};
    status = SAA_customContextGetArguments(context, 3, arguments);
    if (status != 0) return SDK_ERROR("SAA_customContextGetArguments", status);
    // Of the three arguments asked for, only the second is used here. It is the curve whose
    // movement drives the deformation once the effect is clamped.
    referenceCurve_ = arguments[1];
    status = SAA_elementAddCallback(&scene_, &referenceCurve_, 0, context, referenceCurveDestroyCallback, this);
    if (status != 0) return SDK_ERROR("SAA_elementAddCallback", status);
    // Set only after the callback is registered, so that forgetReferenceCurveCallback does not try
    // to remove one that was never added.
    referenceCurveWatched_ = 1;

    // Starts as a failure, so a volume whose constructor reports nothing is not mistaken for a
    // good one.
    SaaStatus volumeStatus = statusInternalError;
    auto *slinky = new (std::nothrow) SelSlinky(context, scene_, icon_, referenceCurve_, volumeStatus);
    if (slinky == nullptr) return allocationError(elementName(icon_, 0), "selVolume");
    if (volumeStatus != 0) {
        // The volume has reported its own failure.
        delete slinky;
        return volumeStatus;
    }
    // The member is set only for a volume that was built completely. After an earlier failure it
    // stays null, which iconDestroyCallback tests before it releases elements.
    volume_ = slinky;

    // Has to come after the volume exists, since the volume reads its own values in there, and
    // before the restoration, which passes immediateFx_ on to the volume.
    if ((status = readCustomValues(context)) != 0) return status;

    int32_t restored = 0;
    status = SAA_customContextGetState(context, &restored);
    if (status != 0) return SDK_ERROR("SAA_customContextGetState", status);
    if (restored != 0) {
        if ((status = restoreClampedState(context)) != 0) return status;
    } else {
        // A new effect: its icon heads each result list, so that the effect's
        // own update comes before those of its selected elements.
        for (int32_t list = 0; list < 3; ++list) {
            status = SAA_customContextAddResult(context, list, &icon_);
            if (status != 0) return SDK_ERROR("SAA_customContextAddResult", status);
        }
    }

    // Written last, so that the icon carries this object's address only when all the steps above
    // have succeeded.
    if ((status = attachPointerRecord()) != 0) return status;

    if (std::getenv("SI_NO_ENVELOP_OPTIM") == nullptr)
        warningMessage("The environment variable SI_NO_ENVELOP_OPTIM is not defined. Add this line to your "
                       "SOFTIMAGE|3D environment script: \"set SI_NO_ENVELOP_OPTIM=1\"");
    return 0;
}

// A restored effect reads back its clamping state and the volume's rest
// frames, then rebuilds its selection from the results and the saved data.
// An icon without a clamping-state record was saved without the save calls:
// the effect then starts unclamped, with nothing to restore, and a clamped
// marker saved with the icon no longer holds.
SaaStatus Effect::restoreClampedState(CustomContext context) {
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &icon_, kTagClampState, &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    if (size == 0) {
        setIconMarker(kTagEffectClamped, 0);
        return 0;
    }

    // This fills clampInverse_, which the volume's loadUserData takes two steps further on; the
    // two loads cannot change places.
    if ((status = loadClampState()) != 0) return status;
    // Removed as soon as it has been read. The closing call of save does the same, so the record
    // stays on the icon only from a save to its end or to the next load.
    destroyClampState();
    if ((status = volume_->loadUserData(clampInverse_)) != 0) return status;
    volume_->destroyUserData();
    if ((status = volume_->restoreSelectedElements(context, immediateFx_)) != 0) return status;
    // A record that reads as unclamped (a damaged one) beside the results of a
    // clamped selection: the elements are released as at an unclamp, since
    // only a clamped effect keeps them (the next gathering would drop them).
    if (!clamped_) volume_->releaseSelectedElements(context, 0);
    return 0;
}

SaaStatus Effect::removePointerRecord(const SceneHandle &scene, const ElementHandle &icon) {
    // The size is asked first because a missing record is a normal case here and counts as
    // success. Destroying is attempted only when there is something to destroy.
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene, &icon, kTagEffectPtr, &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    if (size > 0) {
        status = SAA_elementDestroyUserData(&scene, &icon, kTagEffectPtr);
        if (status != 0) return SDK_ERROR("SAA_elementDestroyUserData", status);
    }
    return 0;
}

// The address of this object on the icon; it replaces any earlier one, which
// may be stale (a saved scene keeps the address of another process).
SaaStatus Effect::attachPointerRecord() {
    SaaStatus status = removePointerRecord(scene_, icon_);
    if (status != 0) return status;
    // The record's content is the pointer itself and not the object, so a variable holding the
    // address is needed to take the bytes from. On a 64-bit platform that makes 8 bytes, the width
    // that findEffect insists on.
    Effect *self = this;
    status = SAA_elementSetUserData(&scene_, &icon_, kTagEffectPtr, static_cast<int32_t>(sizeof self), 0, &self);
    if (status != 0) return SDK_ERROR("SAA_elementSetUserData", status);
    return 0;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

SaaStatus Effect::readCustomValues(CustomContext context) {
    // Volume first, then damping, then the effect's own values, the order that readDialog and
    // writeDialog keep too. The options are read straight into the members, so a failure midway
    // leaves the earlier ones changed.
    SaaStatus status = volume_->readCustomValues(context);
    if (status != 0) return status;
    if ((status = damping_.readCustomValues(context)) != 0) return status;

    CustomValueList list;
    status = SAA_customContextGetCustomValueList(context, &list);
    if (status != 0) return SDK_ERROR("SAA_customContextGetCustomValueList", status);
    char name[SAA_NAME_LENGTH] = "";
    status = SAA_cusvalGetStringValue(&list, "iconName", SAA_NAME_LENGTH, name);
    if (status != 0) return SDK_ERROR("SAA_cusvalGetStringValue", status);
    name[SAA_NAME_LENGTH - 1] = '\0';
    if ((status = renameIcon(scene_, icon_, name)) != 0) return status;

    status = SAA_cusvalGetStateValue(&list, "immediateFx", &immediateFx_);
    if (status != 0) return SDK_ERROR("SAA_cusvalGetStateValue", status);
    status = SAA_cusvalGetStateValue(&list, "additiveFx", &additiveFx_);
    if (status != 0) return SDK_ERROR("SAA_cusvalGetStateValue", status);
    status = SAA_cusvalGetStateValue(&list, "lockClamping", &lockClamping_);
    if (status != 0) return SDK_ERROR("SAA_cusvalGetStateValue", status);
    // The marker mirrors the option on the icon, where it can be seen without the effect object.
    // Every place that reads lockClamping_ anew has to refresh it, as readDialog does.
    setIconMarker(kTagEffectLocked, lockClamping_);
    return 0;
}

// Takes the dialog's values into this effect. saveBlock reads the same three items into local
// variables instead and leaves every effect untouched.
SaaStatus Effect::readDialog(CustomContext context) {
    SaaStatus status = volume_->readDialog(context);
    if (status != 0) return status;
    if ((status = damping_.readDialog(context)) != 0) return status;

    char name[SAA_NAME_LENGTH] = "";
    status = SAA_dialogitemGetStringValue(context, itemEffectName, SAA_NAME_LENGTH, name);
    if (status != 0) return SDK_ERROR("SAA_dialogitemGetStringValue", status);
    name[SAA_NAME_LENGTH - 1] = '\0';
    if ((status = renameIcon(scene_, icon_, name)) != 0) return status;

    if ((status = readStateItem(context, itemImmediateFx, immediateFx_)) != 0) return status;
    if ((status = readStateItem(context, itemAdditiveFx, additiveFx_)) != 0) return status;
    if ((status = readStateItem(context, itemLockClamping, lockClamping_)) != 0) return status;
    setIconMarker(kTagEffectLocked, lockClamping_);
    return 0;
}

SaaStatus Effect::writeDialog(CustomContext context) const {
    SaaStatus status = volume_->writeDialog(context);
    if (status != 0) return status;
    if ((status = damping_.writeDialog(context)) != 0) return status;
    return writeEffectItems(context, scene_, icon_, immediateFx_, additiveFx_, lockClamping_);
}

// Needs no effect object: the icon serves only to supply the name, and the three options are
// written as 0.
SaaStatus Effect::setDialogDefaults(CustomContext context, const SceneHandle &scene, const ElementHandle &icon) {
    SaaStatus status = SelVolume::setDialogDefaults(context);
    if (status != 0) return status;
    if ((status = DampingSpl::setDialogDefaults(context)) != 0) return status;
    return writeEffectItems(context, scene, icon, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// The icon's records
// ---------------------------------------------------------------------------

SaaStatus Effect::findEffect(const SceneHandle &scene, const ElementHandle &icon, Effect *&effect) {
    // Cleared first and set only at the very end, so each failure gives null. Null together with
    // status 0 is a valid answer too, for an icon without a record; callers have to look at both.
    effect = nullptr;
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene, &icon, kTagEffectPtr, &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    if (size == 0) return 0;
    // The record holds one address of this process; a record of another width
    // cannot be one.
    if (size != static_cast<int32_t>(sizeof effect)) return INTERNAL_ERROR();
    SaaBoolean swapped = 0;  // ignored: the address only means something here
    Effect *address = nullptr;
    status = SAA_elementGetUserData(&scene, &icon, kTagEffectPtr, size, &swapped, &address);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserData", status);
    effect = address;
    return 0;
}

SaaStatus Effect::hasClampedMarker(const SceneHandle &scene, const ElementHandle &icon, SaaBoolean &flag) {
    flag = 0;
    int32_t size = 0;
    const SaaStatus status = SAA_elementGetUserDataSize(&scene, &icon, kTagEffectClamped, &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    // Presence alone is the flag and the stored value is not read. This works because
    // setIconMarker removes the record for 0 instead of storing a 0.
    flag = size > 0 ? 1 : 0;
    return 0;
}

// A marker that already stands is left as it is, and one that is already absent needs no removal,
// so repeated calls with the same value change nothing. Failures are reported but not returned:
// clamping or reading options goes on with the marker in its former state.
void Effect::setIconMarker(const char *tag, SaaBoolean value) {
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &icon_, tag, &size);
    if (status != 0) {
        SDK_ERROR("SAA_elementGetUserDataSize", status);
        return;
    }
    if (value == 0) {
        if (size > 0 && (status = SAA_elementDestroyUserData(&scene_, &icon_, tag)) != 0)
            SDK_ERROR("SAA_elementDestroyUserData", status);
    } else if (size == 0) {
        status = SAA_elementSetUserData(&scene_, &icon_, tag, static_cast<int32_t>(sizeof value), 0, &value);
        if (status != 0) SDK_ERROR("SAA_elementSetUserData", status);
    }
}

// ---------------------------------------------------------------------------
// Destroy callbacks
// ---------------------------------------------------------------------------

SaaStatus Effect::iconDestroyCallback(CustomContext context, const SceneHandle * /*scene*/,
                                      const ElementHandle *element, void *data) {
    // The pointer is the one construct registered. It is used without asking isLive, because the
    // effect is deleted only further down, when its own icon goes.
    auto *effect = static_cast<Effect *>(data);
    // Without the context's icon, the effect's own copy of it tells whether
    // the icon itself is going: an effect left alive then would be lost,
    // with callbacks that reach it later.
    ElementHandle icon = emptyElement();
    const SaaStatus status = SAA_customContextGetIcon(context, &icon);
    if (status != 0) {
        SDK_ERROR("SAA_customContextGetIcon", status);
        icon = effect->icon_;
    }
    if (fullTrace()) trace("EFFECT %s: Icon destroy callback\n", elementName(icon, 0));
    // The callback can also arrive for a duplicate of the icon. Deleting the effect then would
    // take it away from an original that still stands, so only the matching element goes on.
    if (!sameElement(*element, icon)) {
        if (fullTrace()) trace("EFFECT %s: Ignore duplicated icon %s\n", elementName(icon, 0), elementName(*element, 1));
        return status == 0 ? 0 : statusFailed;
    }
    const Clock::time_point start = Clock::now();
    // Elements are released while the volume still exists, and the curve's callback is removed
    // while this object can still supply the scene, the curve and its own address. After the
    // delete only local copies are used.
    if (effect->volume_ != nullptr) effect->volume_->releaseSelectedElements(context, 1);
    effect->forgetReferenceCurveCallback(context);
    delete effect;
    if (timingTrace()) trace("EFFECT %s: Destroy time %d\n", elementName(icon, 0), elapsedSeconds(start));
    return status == 0 ? 0 : statusFailed;
}

// The reference curve may outlive the effect; its callback must not reach a
// freed effect. When the host refuses to remove it, the callback stays
// registered with the freed address, and checks it against the live effects.
void Effect::forgetReferenceCurveCallback(CustomContext context) {
    if (!referenceCurveWatched_) return;
    // Cleared before the attempt, so the removal is tried once at most, whatever comes of it.
    referenceCurveWatched_ = 0;
    SaaBoolean valid = 0;
    SaaStatus status = SAA_elementIsValid(&scene_, &referenceCurve_, &valid);
    const bool asked = status == 0;
    if (!asked) {
        SDK_ERROR("SAA_elementIsValid", status);
        valid = 1;  // try the removal all the same: a callback left behind would reach a freed effect
    }
    if (!valid) return;
    // The arguments repeat those of the registration in construct, with this object's address
    // among them; a change to one call has to be made in the other.
    status = SAA_elementRemoveCallback(&scene_, &referenceCurve_, 0, context, referenceCurveDestroyCallback, this);
    // Tried on a curve that could not be asked about: one already gone took
    // its callback with it, which is no second failure.
    if (status != 0 && !(!asked && status == statusElementNotValid)) SDK_ERROR("SAA_elementRemoveCallback", status);
}

SaaStatus Effect::referenceCurveDestroyCallback(CustomContext context, const SceneHandle * /*scene*/,
                                                const ElementHandle *element, void *data) {
    // A callback left behind by a failed removal outlives its effect, maybe
    // its context with it: an icon that cannot be had then is no failure.
    const bool live = isLive(data);
    ElementHandle icon = emptyElement();
    const SaaStatus status = SAA_customContextGetIcon(context, &icon);
    if (status != 0) {
        if (!live) return 0;
        SDK_ERROR("SAA_customContextGetIcon", status);
        return statusFailed;
    }
    if (fullTrace())
        trace("EFFECT %s: Reference model %s destroy callback\n", elementName(icon, 0), elementName(*element, 1));
    // Nothing above this line follows the data pointer. The cast and the first access come only
    // once the address has been found in the live list.
    if (!live) return 0;
    auto *effect = static_cast<Effect *>(data);
    if (!sameElement(*element, effect->referenceCurve_)) {
        if (fullTrace())
            trace("EFFECT %s: Ignore duplicated reference model %s\n", elementName(icon, 0), elementName(*element, 1));
    }
    // The effect stays: Update declines once the curve has become a null.
    return 0;
}

// ---------------------------------------------------------------------------
// Update
// ---------------------------------------------------------------------------

SaaStatus Effect::update(CustomContext context, int32_t index) {
    if (!built_) return INTERNAL_ERROR();
    // The volume translates the host's index into a kind: 0 asks for nothing, 1 is the start of a
    // pass, and anything else moves one element.
    const int32_t kind = volume_->classifyUpdate(index);
    if (kind == 0) return 0;
    // The start of a pass prepares what the element updates of that pass share: moveMatrix_,
    // motion_, parentChange_ and the damping. It must therefore run before them, which is why
    // construct puts the icon at the head of the result lists.
    if (kind == 1) {
        const SaaStatus status = volume_->readStartDamping(context);
        if (status != 0) return status;
        setClampInterpolation();
        return initMove(context);
    }
    if (!clamped_) return 0;
    // Additive deformation needs the hierarchy the elements were gathered in.
    if (additiveFx_ && hierarchyState_ <= hierarchyChanged) return 0;
    // After a clamp or an unclamp motion_ is null until the next initMove. The count is forced to
    // 0 along with it, so that nobody indexes a null array.
    const FrameMotions frameMotions{motion_, motion_ != nullptr ? volume_->motionMatrixCount() : 0};
    return volume_->moveElement(index, moveMatrix_, frameMotions, damping_, additiveFx_, parentChange_);
}

// The reference curve's parent now: isRoot when the curve has none.
SaaStatus Effect::readParent(ElementHandle &parent, SaaBoolean &isRoot) {
    // Stays the empty element for a root curve. A curve that was a root at the clamp and still is
    // one thus gives the same value both times when initMove compares the parents.
    parent = emptyElement();
    ElementHandle root = emptyElement();
    SaaStatus status = SAA_modelGetRoot(&scene_, &referenceCurve_, &root);
    if (status != 0) return SDK_ERROR("SAA_modelGetRoot", status);
    isRoot = sameElement(root, referenceCurve_) ? 1 : 0;
    if (isRoot) return 0;
    status = SAA_modelGetParent(&scene_, &referenceCurve_, &parent);
    if (status != 0) return SDK_ERROR("SAA_modelGetParent", status);
    return 0;
}

SaaStatus Effect::initMove(CustomContext context) {
    if (!clamped_) return 0;
    if (fullTrace()) trace("EFFECT %s: Init move\n", elementName(icon_, 0));
    SaaStatus status = damping_.readPowerAndStartDamping(context);
    if (status != 0) return status;

    SaaMatrix global;
    status = SAA_modelGetMatrix(&scene_, &referenceCurve_, SAA_MATRIX_GLOBAL, global);
    if (status != 0) return SDK_ERROR("SAA_modelGetMatrix", status);
    // The inverse of the pose at the clamp combined with the pose now leaves just the movement
    // since. A curve clamped at x = 2 and now at x = 5 gives a shift of 3, and one that has not
    // moved gives the identity.
    multiplyMatrices(moveMatrix_, clampInverse_, global);
    // Fetched again in every pass, since a clamp captures the rest frames anew and the earlier
    // address may no longer hold.
    motion_ = volume_->motionMatrices();

    ElementHandle parent;
    SaaBoolean isRoot = 0;
    if ((status = readParent(parent, isRoot)) != 0) return status;
    SaaMatrix parentInverse;
    if (isRoot) {
        // A root has no parent whose movement could count, so its parent space is the scene
        // itself.
        setIdentity(parentInverse);
    } else {
        SaaMatrix parentMatrix;
        status = SAA_modelGetMatrix(&scene_, &parent, SAA_MATRIX_GLOBAL, parentMatrix);
        if (status != 0) return SDK_ERROR("SAA_modelGetMatrix", status);
        status = SAA_matrixInvert(parentMatrix, parentInverse);
        if (status != 0) return SDK_ERROR("SAA_matrixInvert", status);
    }

    // -1 and -2 stay until the next clamp; 0 and 1 follow the curve's parent.
    if (hierarchyState_ >= hierarchyChanged)
        hierarchyState_ = sameElement(parent, clampParent_) ? hierarchySame : hierarchyChanged;

    // Reached with 0, -1 or -2. Only -2 lies below hierarchySavedChanged and gets the message
    // about an older version; 0 and -1 both mean a reparented curve. The pass still goes on, and
    // update then skips the elements one by one.
    if (additiveFx_ && hierarchyState_ <= hierarchyChanged) {
        const char *name = elementName(icon_, 0);
        if (hierarchyState_ < hierarchySavedChanged)
            warningMessage("%s cannot apply an additive deformation since it was clamped with an older version of "
                           "the custom effect. Unclamp then reclamp %s to use the \"Additive Deformation\" option.",
                           name, name);
        else
            warningMessage("%s cannot apply an additive deformation since it was reparented after clamping. "
                           "Unclamp then reclamp %s within its new hierarchy to use the \"Additive Deformation\" "
                           "option.",
                           name, name);
    }
    // The same idea as moveMatrix_, for the parent: the identity while it stands where it stood at
    // the clamp. A parent at x = 1 then and x = 4 now gives a shift of -3.
    multiplyMatrices(parentChange_, parentInverse, clampParentMatrix_);
    return 0;
}

// ---------------------------------------------------------------------------
// Clamping
// ---------------------------------------------------------------------------

SaaStatus Effect::clampCallback(CustomContext context, const char *curveName, void *data) {
    auto *effect = static_cast<Effect *>(data);
    ElementHandle icon = emptyElement();
    SaaStatus status = SAA_customContextGetIcon(context, &icon);
    if (status != 0) {
        SDK_ERROR("SAA_customContextGetIcon", status);
        return statusFailed;
    }
    if (fullTrace())
        trace("EFFECT %s: OAT %s clamp callback\n", elementName(icon, 0), curveName != nullptr ? curveName : "");

    // Two different failures: a non-zero status is a failed fetch, while a null record with status
    // 0 means there is no instance data and is answered with statusDeclined.
    EffectInstanceData *record = fetchInstanceData(context, status);
    if (status != 0) return statusFailed;
    if (record == nullptr) {
        INTERNAL_ERROR();
        return statusDeclined;
    }
    const SceneHandle &scene = record->scene;

    ElementHandle curve;
    if (getClampCurve(scene, icon, curve) != 0) return statusFailed;
    int32_t frame = 0;
    status = SAA_sceneGetPlayCtrlCurrentFrame(&scene, &frame);
    if (status != 0) {
        SDK_ERROR("SAA_sceneGetPlayCtrlCurrentFrame", status);
        return statusFailed;
    }
    double seconds = 0.0;
    // The curve is evaluated by time and not by frame, so the current frame is converted first.
    // The frame itself is kept for the re-evaluation at the end.
    status = SAA_frame2Seconds(&scene, frame, &seconds);
    if (status != 0) {
        SDK_ERROR("SAA_frame2Seconds", status);
        return statusFailed;
    }
    float value = 0.0f;
    status = SAA_fcurveEval(&scene, &curve, seconds, &value);
    if (status != 0) {
        SDK_ERROR("SAA_fcurveEval", status);
        return statusFailed;
    }

    // Only the exact end values switch: the curve is stepped, and anything in
    // between is a transition the user has not finished.
    if (effect->clamped_ && value == 0.0f) {
        // A locked effect also returns 0 from unclamp without changing anything. The scene is then
        // evaluated again all the same, and clamped_ stays 1.
        if (effect->unclamp(context) != 0) return statusFailed;
    } else if (!effect->clamped_ && value == 1.0f) {
        if (effect->clamp(context) != 0) return statusFailed;
    } else {
        // Covers a value that already agrees with the state, such as 1 while clamped, as well as
        // one in between, such as 0.5. Returning here also prevents a needless second evaluation
        // of the scene.
        return 0;
    }

    // Evaluate the scene again at the same frame, with the new state.
    if (fullTrace()) trace("EFFECT %s: Before clamp update frame %d\n", elementName(icon, 0), frame);
    status = SAA_sceneSetPlayCtrlCurrentFrame(&scene, frame);
    if (status != 0) {
        SDK_ERROR("SAA_sceneSetPlayCtrlCurrentFrame", status);
        return statusFailed;
    }
    if (fullTrace()) {
        trace("EFFECT %s: After clamp update frame %d\n", elementName(icon, 0), frame);
        if (readUpdateList(scene) == 0) {
            traceUpdateList();
            clearUpdateList(scene);
        }
    }
    return 0;
}

SaaStatus Effect::clamp(CustomContext context) {
    const Clock::time_point start = Clock::now();
    // Clamping twice counts as success and keeps the first pose; a second capture would lose the
    // movement made since.
    if (clamped_) return 0;
    if (!built_) return INTERNAL_ERROR();
    // The rest frames are captured again, which may reallocate the motions.
    motion_ = nullptr;

    SaaMatrix global;
    SaaStatus status = SAA_modelGetMatrix(&scene_, &referenceCurve_, SAA_MATRIX_GLOBAL, global);
    if (status != 0) return SDK_ERROR("SAA_modelGetMatrix", status);
    // The inverse is stored and not the pose, because initMove needs it in every pass while the
    // pose stays fixed until the next clamp.
    status = SAA_matrixInvert(global, clampInverse_);
    if (status != 0) return SDK_ERROR("SAA_matrixInvert", status);

    SaaBoolean isRoot = 0;
    if ((status = readParent(clampParent_, isRoot)) != 0) return status;
    if (isRoot) {
        // Matches the identity that initMove takes for a root, so parentChange_ comes out as the
        // identity as long as the curve stays a root.
        setIdentity(clampParentMatrix_);
    } else {
        status = SAA_modelGetMatrix(&scene_, &clampParent_, SAA_MATRIX_GLOBAL, clampParentMatrix_);
        if (status != 0) return SDK_ERROR("SAA_modelGetMatrix", status);
    }
    hierarchyState_ = hierarchySame;

    // The reference curve and the user damping curve are never affected.
    const ElementHandle *reference = volume_->referenceElement();
    // The volume may have no reference element of its own; the effect's reference curve then takes
    // the first place, so the list always has three entries, the number passed below.
    const ElementHandle exclusions[3] = {reference != nullptr ? *reference : referenceCurve_,
                                         damping_.userCurveFirst(), damping_.userCurveElement()};
    if ((status = volume_->selectElements(context, immediateFx_, 3, exclusions)) != 0) return status;

    // Set only after the selection has succeeded. A failure above leaves the effect unclamped, and
    // the matrices already overwritten are computed again by the next clamp.
    clamped_ = 1;
    setIconMarker(kTagEffectClamped, 1);
    infoMessage("%s clamped.", elementName(icon_, 0));
    volume_->showClamped(1);
    if (timingTrace()) trace("EFFECT %s: Clamp time %d\n", elementName(icon_, 0), elapsedSeconds(start));
    return 0;
}

SaaStatus Effect::unclamp(CustomContext context) {
    const Clock::time_point start = Clock::now();
    // A locked effect reports success without being released, so a caller that must know the
    // outcome has to look at clamped_ and not at the status.
    if (!clamped_ || lockClamping_) return 0;
    if (!built_) return INTERNAL_ERROR();
    // Dropped before the volume releases anything, so that no later update works from the motions
    // of the ended clamp.
    motion_ = nullptr;
    volume_->releaseSelectedElements(context, 0);
    clamped_ = 0;
    setIconMarker(kTagEffectClamped, 0);
    infoMessage("%s unclamped.", elementName(icon_, 0));
    volume_->showClamped(0);
    if (timingTrace()) trace("EFFECT %s: Declamp time %d\n", elementName(icon_, 0), elapsedSeconds(start));
    return 0;
}

// A constant interpolation holds each key's value until the next key. clampCallback depends on
// that, since it compares with exactly 0 and 1. Failures are only reported, and the pass goes on
// to initMove.
void Effect::setClampInterpolation() {
    ElementHandle curve;
    if (getClampCurve(scene_, icon_, curve) != 0) return;
    const SaaStatus status = SAA_fcurveSetInterpolation(&scene_, &curve, SAA_INTERPOLATION_CONSTANT);
    if (status != 0) SDK_ERROR("SAA_fcurveSetInterpolation", status);
}

// ---------------------------------------------------------------------------
// Persistence
// ---------------------------------------------------------------------------

SaaStatus Effect::save(CustomContext /*context*/) {
    // Called twice for each save with nothing to tell the calls apart, so savingScene_ does: the
    // first call writes the records, the second removes them again.
    if (!built_) return INTERNAL_ERROR();
    // Flipped first, so that a failed beginning is still followed by an end.
    const SaaBoolean beginning = savingScene_ ? 0 : 1;
    savingScene_ = beginning;

    if (beginning) {
        if (fullTrace()) trace("EFFECT %s: Begin save scene\n", elementName(icon_, 0));
        // Zeroed as a whole, so that no stray stack bytes reach the saved scene.
        unsigned char record[clampRecordSize] = {};
        putField<int32_t>(record, offsetVersion, clampRecordVersion);
        putField<int16_t>(record, offsetReserved, 0);
        putField<SaaBoolean>(record, offsetClamped, clamped_);
        std::memcpy(record + offsetInverse, clampInverse_, sizeof(SaaMatrix));
        std::memcpy(record + offsetParentMatrix, clampParentMatrix_, sizeof(SaaMatrix));
        // A reparented curve is saved as such, so that the restored effect
        // keeps refusing the additive deformation until it is clamped again.
        const int32_t state = hierarchyState_ == hierarchyChanged ? hierarchySavedChanged : hierarchyState_;
        putField<int32_t>(record, offsetHierarchyState, state);
        // Written even when the effect is unclamped, because restoreClampedState takes a missing
        // record to mean that the save calls never ran.
        SaaStatus status = SAA_elementSetUserData(&scene_, &icon_, kTagClampState, clampRecordSize, 0, record);
        if (status != 0) return SDK_ERROR("SAA_elementSetUserData", status);
        if ((status = volume_->saveUserData()) != 0) return status;
        // Only a clamped effect holds selected elements, so only then is there data to put on
        // them. The closing call makes the same test before it removes that data.
        if (clamped_) volume_->saveElementsUserData();
        return 0;
    }

    if (fullTrace()) trace("EFFECT %s: End save scene\n", elementName(icon_, 0));
    if (clamped_) volume_->destroyElementsUserData();
    volume_->destroyUserData();
    destroyClampState();
    return 0;
}

SaaStatus Effect::loadClampState() {
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &icon_, kTagClampState, &size);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserDataSize", status);
    // The size alone selects the layout, and anything outside this list is refused before a byte
    // is read. The list also keeps the read within the buffer below, as its largest size, 152, is
    // the buffer's length.
    switch (size) {
    case clampRecordSize:
    case oldSizeNoParent:
    case oldSizeNoParentPadded:
    case oldSizeParent:
    case oldSizeInverse:
        break;
    default:
        return INTERNAL_ERROR();
    }
    unsigned char record[oldRecordMaxSize];
    SaaBoolean swapped = 0;
    status = SAA_elementGetUserData(&scene_, &icon_, kTagClampState, size, &swapped, record);
    if (status != 0) return SDK_ERROR("SAA_elementGetUserData", status);

    if (swapped) {
        // Only the fields read below are reversed.
        if (size == clampRecordSize) {
            swapBytes2(record + offsetClamped);
            swapFloats16(record + offsetInverse);
            swapFloats16(record + offsetParentMatrix);
            swapBytes4(record + offsetHierarchyState);
        } else if (size == oldSizeInverse) {
            swapBytes2(record + oldOffsetClamped);
            swapFloats16(record + oldOffsetInverse);
            swapFloats16(record + oldOffsetInverseParentMatrix);
        } else {
            swapBytes2(record + oldOffsetClamped);
            swapFloats4(record + oldOffsetScaling);
            swapFloats4(record + oldOffsetRotation);
            swapFloats4(record + oldOffsetTranslation);
            if (size == oldSizeParent) swapFloats16(record + oldOffsetParentMatrix);
        }
    }

    SaaBoolean clamped = 0;
    if (size == clampRecordSize) {
        clamped = fieldAt<SaaBoolean>(record, offsetClamped);
        matrixAt(record, offsetInverse, clampInverse_);
        matrixAt(record, offsetParentMatrix, clampParentMatrix_);
        // Taken over as stored. save has already turned 0 into -1, so a curve reparented before
        // the save cannot come back as one that may return to hierarchySame.
        hierarchyState_ = fieldAt<int32_t>(record, offsetHierarchyState);
    } else if (size == oldSizeInverse) {
        clamped = fieldAt<SaaBoolean>(record, oldOffsetClamped);
        matrixAt(record, oldOffsetInverse, clampInverse_);
        matrixAt(record, oldOffsetInverseParentMatrix, clampParentMatrix_);
        hierarchyState_ = hierarchySame;
    } else {
        clamped = fieldAt<SaaBoolean>(record, oldOffsetClamped);
        float scaling[4], rotation[4], translation[4];
        vectorAt(record, oldOffsetScaling, scaling);
        vectorAt(record, oldOffsetRotation, rotation);
        vectorAt(record, oldOffsetTranslation, translation);
        SaaMatrix pose;
        // These layouts hold the pose in parts. It is put together and inverted here, so that
        // clampInverse_ means the same as after a fresh clamp.
        status = SAA_matrixCreateTransformations(scaling, rotation, translation, pose);
        if (status != 0) return SDK_ERROR("SAA_matrixCreateTransformations", status);
        status = SAA_matrixInvert(pose, clampInverse_);
        if (status != 0) return SDK_ERROR("SAA_matrixInvert", status);
        if (size == oldSizeParent) {
            matrixAt(record, oldOffsetParentMatrix, clampParentMatrix_);
            hierarchyState_ = hierarchySame;
        } else {
            // Without parent data no parent change can be worked out. The state -2 makes update
            // refuse the additive deformation until a new clamp records the parent.
            setIdentity(clampParentMatrix_);
            hierarchyState_ = hierarchyUnknown;
        }
    }
    // Set only once the matrices are in place, so a record that fails to convert does not leave an
    // effect marked as clamped without a valid inverse.
    clamped_ = clamped;

    if (size == oldSizeNoParent)
        warningMessage("Automatically upgrading %s from Vexholt.v107 to %s could alter the applied deformations. "
                       "Review the latest Vexholt Release Notes for details.",
                       elementName(icon_, 0), "Vexholt.v111");
    // The flag in the record decides: a marker that disagrees with it is added or removed here.
    setIconMarker(kTagEffectClamped, clamped_);

    // The parent is not stored: the curve's parent at load stands for its
    // parent at clamp time.
    SaaBoolean isRoot = 0;
    // The root flag is not needed, since readParent leaves clampParent_ empty for a root, the same
    // value that clamp would have stored.
    return readParent(clampParent_, isRoot);
}

// A missing record is accepted in silence, so the closing call of save works even when the opening
// one failed before writing it. Other failures are reported and go no further.
void Effect::destroyClampState() {
    int32_t size = 0;
    SaaStatus status = SAA_elementGetUserDataSize(&scene_, &icon_, kTagClampState, &size);
    if (status != 0) {
        SDK_ERROR("SAA_elementGetUserDataSize", status);
        return;
    }
    if (size > 0 && (status = SAA_elementDestroyUserData(&scene_, &icon_, kTagClampState)) != 0)
        SDK_ERROR("SAA_elementDestroyUserData", status);
}

// Works from the dialog and not from an effect, so it stores what the user sees, applied or not.
// The blocks have no index: loadBlock must read volume, damping and effect in this same order.
SaaStatus Effect::saveBlock(CustomContext context, std::FILE *file) {
    SaaStatus status = SelVolume::saveBlock(context, file);
    if (status != 0) return status;
    if ((status = DampingSpl::saveBlock(context, file)) != 0) return status;
    SaaBoolean immediateFx = 0, additiveFx = 0, lockClamping = 0;
    if ((status = readStateItem(context, itemImmediateFx, immediateFx)) != 0) return status;
    if ((status = readStateItem(context, itemAdditiveFx, additiveFx)) != 0) return status;
    if ((status = readStateItem(context, itemLockClamping, lockClamping)) != 0) return status;
    // A word and the layout's version, then one number to a line. With immediate and lock on and
    // additive off, the lines after the heading are 1, 0 and 1. A failed write is not noticed here
    // but stays in the stream's error flag.
    std::fprintf(file, "Effect 2\n%d\n%d\n%d\n", immediateFx, additiveFx, lockClamping);
    return 0;
}

SaaStatus Effect::loadBlock(CustomContext context, std::FILE *file, const SceneHandle &scene,
                            const ElementHandle &icon) {
    SaaStatus status = SelVolume::loadBlock(context, file);
    if (status != 0) return status;
    if ((status = DampingSpl::loadBlock(context, file)) != 0) return status;

    // A value that cannot be read stays 0. An unknown version is reported and
    // leaves the defaults, which are written like any other values.
    unsigned version = 0;
    // Plain ints because %d stores a full int, while SaaBoolean is narrower; scanning straight
    // into one would write past it. The values are narrowed only in the last call.
    int immediateFx = 0, additiveFx = 0, lockClamping = 0;
    // The heading word is skipped without being compared; only the number after it decides. At the
    // end of the file the version stays 0 and takes the branch for unknown ones.
    int scanned = std::fscanf(file, "%*s %u", &version);
    // Version 1 has two numbers, immediate and lock, and no additive option. Its second number
    // must therefore go to lockClamping, and additiveFx keeps its 0.
    if (version == 1) {
        scanned += std::fscanf(file, "%d", &immediateFx);
        scanned += std::fscanf(file, "%d", &lockClamping);
    } else if (version == 2) {
        scanned += std::fscanf(file, "%d", &immediateFx);
        scanned += std::fscanf(file, "%d", &additiveFx);
        scanned += std::fscanf(file, "%d", &lockClamping);
    } else {
        INTERNAL_ERROR();
    }
    (void)scanned;
    // The values go into the dialog only. An effect takes them over when readDialog is called on
    // it, and the icon supplies the name, which the block does not hold.
    return writeEffectItems(context, scene, icon, static_cast<SaaBoolean>(immediateFx),
                            static_cast<SaaBoolean>(additiveFx), static_cast<SaaBoolean>(lockClamping));
}

}  // namespace plovenstrand
