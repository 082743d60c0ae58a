// The selection volume's options (custom values, dialog items, the settings
// block) and the base behaviour of its virtual interface.
#include "volume/SelVolume.h"

#include "elements/SelElemObject.h"
#include "frame/messages.h"

#include <initializer_list>

namespace plovenstrand {

static const char kModule[] = "SelVolume";

namespace {

// Each option has a custom-value name and a dialog item number.
enum class Option {
    scene, selected, visibleOnly, rememberSel,
    vertices, cluster, object, taggedOnly,
    stoS, rtoR, stoT, rtoT, ttoT,
    size, argDeform, startDamping,
};

struct OptionKey {
    const char *valueName;
    int32_t item;
};

constexpr OptionKey kOptionKeys[] = {
    {"targetScene", 19},    {"targetSelected", 21}, {"visibleOnly", 20},   {"rememberSel", 22},
    {"targetVertices", 25}, {"targetCluster", 27},  {"targetObject", 28},  {"taggedOnly", 26},
    {"transformStoS", 31},  {"transformRtoR", 34},  {"transformStoT", 32}, {"transformRtoT", 35},
    {"transformTtoT", 37},  {"selVolumeSize", 16},  {"argDeformOption", 62}, {"StDamp", 49},
};

const OptionKey &key(Option option) { return kOptionKeys[static_cast<int>(option)]; }

// The five transform options in reading order, with their bits.
struct TransformOption {
    Option option;
    int32_t bit;
};
constexpr TransformOption kTransformOptions[] = {
    {Option::stoS, transformStoS}, {Option::rtoR, transformRtoR}, {Option::stoT, transformStoT},
    {Option::rtoT, transformRtoT}, {Option::ttoT, transformTtoT},
};

constexpr float kDefaultSize = 5.0f;

// The custom values of the effect, read by name.
class CustomValueSource {
public:
    SaaStatus open(CustomContext context) {
        SaaStatus status = SAA_customContextGetCustomValueList(context, &list_);
        return status != 0 ? SDK_ERROR("SAA_customContextGetCustomValueList", status) : 0;
    }
    SaaStatus state(Option option, SaaBoolean &value) const {
        SaaStatus status = SAA_cusvalGetStateValue(&list_, key(option).valueName, &value);
        return status != 0 ? SDK_ERROR("SAA_cusvalGetStateValue", status) : 0;
    }
    // Returns the raw status; the caller corrects the value before reporting.
    SaaStatus number(Option option, float &value) const {
        return SAA_cusvalGetFloatValue(&list_, key(option).valueName, &value);
    }
    static SaaStatus numberError(SaaStatus status) { return SDK_ERROR("SAA_cusvalGetFloatValue", status); }

private:
    CustomValueList list_{};
};

// The items of the effect's dialog box, read by number.
class DialogSource {
public:
    explicit DialogSource(CustomContext context) : context_(context) {}
    SaaStatus state(Option option, SaaBoolean &value) const {
        SaaStatus status = SAA_dialogitemGetStateValue(context_, key(option).item, &value);
        return status != 0 ? SDK_ERROR("SAA_dialogitemGetStateValue", status) : 0;
    }
    SaaStatus number(Option option, float &value) const {
        return SAA_dialogitemGetFloatValue(context_, key(option).item, &value);
    }
    static SaaStatus numberError(SaaStatus status) { return SDK_ERROR("SAA_dialogitemGetFloatValue", status); }

private:
    CustomContext context_;
};

// The first radio of `options` that is on gives its position + 1; none on gives 0.
template <typename Source>
SaaStatus readRadio(const Source &source, std::initializer_list<Option> options, int32_t &choice) {
    int32_t position = 0;
    for (Option option : options) {
        ++position;
        SaaBoolean on = 0;
        if (SaaStatus status = source.state(option, on)) return status;
        if (on != 0) {
            choice = position;
            return 0;
        }
    }
    choice = 0;
    return INTERNAL_ERROR();
}

// Reads the eight options from one source into `options`, each value as soon
// as it is read, so that a failure keeps what was read before it.
// `flagsRead` is called once the transform flags are known.
template <typename Source, typename FlagsRead>
SaaStatus readOptions(const Source &source, VolumeOptions &options, FlagsRead flagsRead) {
    if (SaaStatus status = readRadio(source, {Option::scene, Option::selected}, options.targetScope)) return status;
    if (SaaStatus status = source.state(Option::visibleOnly, options.visibleOnly)) return status;
    if (SaaStatus status = source.state(Option::rememberSel, options.rememberSel)) return status;
    if (SaaStatus status = readRadio(source, {Option::vertices, Option::cluster, Option::object}, options.targetKind))
        return status;
    if (SaaStatus status = source.state(Option::taggedOnly, options.taggedOnly)) return status;

    SaaBoolean transformStates[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        if (SaaStatus status = source.state(kTransformOptions[i].option, transformStates[i])) return status;
    }
    options.transformFlags = 0;
    for (int i = 0; i < 5; ++i) {
        if (transformStates[i] != 0) options.transformFlags |= kTransformOptions[i].bit;
    }
    flagsRead(options.transformFlags);

    SaaStatus sizeStatus = source.number(Option::size, options.selVolumeSize);
    // Also catches a value that is not a number.
    if (!(options.selVolumeSize > 0.0f)) options.selVolumeSize = kDefaultSize;
    if (sizeStatus != 0) return Source::numberError(sizeStatus);

    return source.state(Option::argDeform, options.argDeformOption);
}

// Start damping: a percentage clamped to 0..100, kept as a fraction.
float startDampingFraction(float percent) {
    if (!(percent >= 0.0f)) percent = 0.0f;
    else if (percent > 100.0f) percent = 100.0f;
    return percent * 0.01f;
}

}  // namespace

SelVolume::SelVolume(CustomContext, const SceneHandle &scene, const ElementHandle &iconElement, SaaStatus &status)
    : scene_(scene), iconElement_(iconElement), nullParent_(emptyElement()) {
    status = 0;
}

SelVolume::~SelVolume() {
    delete[] selected_;
    delete[] results_;
    delete[] destroyCallbackData_;
}

// --- Base behaviour of the volume interface ---

// Without a split of its own, a volume's whole test is the second half.
int32_t SelVolume::nearestFrame(const double[4], PointSearch &) const { return 0; }

SaaBoolean SelVolume::finishPoint(const double point[4], int32_t, SelPoint &out) { return containsPoint(point, out); }

bool SelVolume::prepareFinish(int32_t) { return false; }

SaaBoolean SelVolume::finishPrepared(const double[4], int32_t, SelPoint &) const { return 0; }

ElementHandle *SelVolume::referenceElement() {
    static ElementHandle none = emptyElement();
    none.word[2] = -1;
    return &none;
}

const SaaMatrix *SelVolume::motionMatrices() { return nullptr; }

SaaStatus SelVolume::loadUserData(const SaaMatrix) { return 0; }

SaaStatus SelVolume::saveUserData() { return 0; }

void SelVolume::destroyUserData() {}

// --- Options ---

void SelVolume::handTransformFlagsToObjects() {
    noticeUnwatchedNullParentGone();
    for (int32_t index = 2; index <= objectResultCount_; ++index) {
        // Slots from 2 on hold objects only when list 1 has entries; a slot
        // that holds vertices is never taken for an object.
        if (auto *object = dynamic_cast<SelElemObject *>(selectedAt(index)))
            object->setConstraintsActive(transformFlags_);
    }
}

VolumeOptions SelVolume::currentOptions() const {
    return VolumeOptions{targetScope_, visibleOnly_,    rememberSel_,   targetKind_,
                         taggedOnly_,  transformFlags_, selVolumeSize_, argDeformOption_};
}

// Options read so far are kept even when a later read fails.
void SelVolume::adoptOptions(const VolumeOptions &options) {
    targetScope_ = options.targetScope;
    visibleOnly_ = options.visibleOnly;
    rememberSel_ = options.rememberSel;
    targetKind_ = options.targetKind;
    taggedOnly_ = options.taggedOnly;
    transformFlags_ = options.transformFlags;
    selVolumeSize_ = options.selVolumeSize;
    argDeformOption_ = options.argDeformOption;
}

SaaStatus SelVolume::readCustomValues(CustomContext context) {
    CustomValueSource source;
    if (SaaStatus status = source.open(context)) return status;

    VolumeOptions options = currentOptions();
    SaaStatus status = readOptions(source, options, [this](int32_t flags) {
        transformFlags_ = flags;
        handTransformFlagsToObjects();
    });
    adoptOptions(options);
    if (status != 0) return status;
    return readStartDamping(context);
}

SaaStatus SelVolume::readStartDamping(CustomContext context) {
    CustomValueSource source;
    if (SaaStatus status = source.open(context)) return status;
    float percent = 0.0f;
    if (SaaStatus status = source.number(Option::startDamping, percent)) return CustomValueSource::numberError(status);
    startDamping_ = startDampingFraction(percent);
    return updateShape();
}

SaaStatus SelVolume::readDialog(CustomContext context) {
    VolumeOptions options = currentOptions();
    SaaStatus status = getDialogOptions(context, options);
    adoptOptions(options);
    if (status != 0) return status;
    handTransformFlagsToObjects();

    float percent = 0.0f;
    if (SaaStatus numberStatus = DialogSource(context).number(Option::startDamping, percent))
        return DialogSource::numberError(numberStatus);
    startDamping_ = startDampingFraction(percent);
    return updateShape();
}

SaaStatus SelVolume::writeDialog(CustomContext context) const {
    return setDialogOptions(context, currentOptions());
}

SaaStatus SelVolume::setDialogDefaults(CustomContext context) { return setDialogOptions(context, VolumeOptions{}); }

SaaStatus SelVolume::getDialogOptions(CustomContext context, VolumeOptions &options) {
    return readOptions(DialogSource(context), options, [](int32_t) {});
}

SaaStatus SelVolume::setDialogOptions(CustomContext context, const VolumeOptions &options) {
    auto setState = [context](Option option, SaaBoolean value) -> SaaStatus {
        SaaStatus status = SAA_dialogitemSetStateValue(context, key(option).item, value);
        return status != 0 ? SDK_ERROR("SAA_dialogitemSetStateValue", status) : 0;
    };

    // Only the chosen radio is written; the host turns its group's others off.
    Option scope;
    switch (options.targetScope) {
    case targetScopeScene: scope = Option::scene; break;
    case targetScopeSelection: scope = Option::selected; break;
    default: return INTERNAL_ERROR();
    }
    if (SaaStatus status = setState(scope, 1)) return status;
    if (SaaStatus status = setState(Option::visibleOnly, options.visibleOnly)) return status;
    if (SaaStatus status = setState(Option::rememberSel, options.rememberSel)) return status;

    Option kind;
    switch (options.targetKind) {
    case targetKindVertices: kind = Option::vertices; break;
    case targetKindCluster: kind = Option::cluster; break;
    case targetKindObjects: kind = Option::object; break;
    default: return INTERNAL_ERROR();
    }
    if (SaaStatus status = setState(kind, 1)) return status;
    if (SaaStatus status = setState(Option::taggedOnly, options.taggedOnly)) return status;

    // The masked bit itself is written: any non-zero state means on.
    for (const TransformOption &transform : kTransformOptions) {
        const auto state = static_cast<SaaBoolean>(options.transformFlags & transform.bit);
        if (SaaStatus status = setState(transform.option, state)) return status;
    }

    SaaStatus status = SAA_dialogitemSetFloatValue(context, key(Option::size).item, options.selVolumeSize);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetFloatValue", status);
    return setState(Option::argDeform, options.argDeformOption);
}

// --- The settings block ---

SaaStatus SelVolume::saveBlock(CustomContext context, std::FILE *file) {
    VolumeOptions options;
    if (SaaStatus status = getDialogOptions(context, options)) return status;
    std::fprintf(file, "SelVolume 3\n");
    std::fprintf(file, "%d\n", options.targetScope);
    std::fprintf(file, "%d\n", options.visibleOnly);
    std::fprintf(file, "%d\n", options.rememberSel);
    std::fprintf(file, "%d\n", options.targetKind);
    std::fprintf(file, "%d\n", options.taggedOnly);
    std::fprintf(file, "%.8X\n", static_cast<unsigned>(options.transformFlags));
    std::fprintf(file, "%f\n", static_cast<double>(options.selVolumeSize));
    std::fprintf(file, "%d\n", options.argDeformOption);
    return 0;
}

SaaStatus SelVolume::loadBlock(CustomContext context, std::FILE *file) {
    // A value the file does not supply keeps its default, so the outcome of
    // each read is not looked at.
    unsigned version = 0;
    (void)std::fscanf(file, "%*s %u", &version);

    int scope = targetScopeScene, visibleOnly = 1, rememberSel = 0, kind = targetKindVertices, taggedOnly = 0;
    unsigned flags = transformDefault;
    float size = kDefaultSize;
    int argDeform = 1;
    auto readCommon = [&] {
        (void)std::fscanf(file, "%d", &scope);
        (void)std::fscanf(file, "%d", &visibleOnly);
        (void)std::fscanf(file, "%d", &rememberSel);
        (void)std::fscanf(file, "%d", &kind);
        (void)std::fscanf(file, "%d", &taggedOnly);
        (void)std::fscanf(file, "%x", &flags);
    };
    switch (version) {
    case 3:
        readCommon();
        (void)std::fscanf(file, "%f", &size);
        (void)std::fscanf(file, "%d", &argDeform);
        break;
    case 2:
        readCommon();
        (void)std::fscanf(file, "%f", &size);
        break;
    case 1: {
        readCommon();
        // Version 1 kept a named radius where later versions keep the diameter.
        (void)std::fscanf(file, "%*s %*u");
        float radius = 2.5f;
        (void)std::fscanf(file, "%f", &radius);
        size = 2.0f * radius;
        break;
    }
    default:
        INTERNAL_ERROR();
        break;
    }

    const VolumeOptions options{scope,
                                static_cast<SaaBoolean>(visibleOnly),
                                static_cast<SaaBoolean>(rememberSel),
                                kind,
                                static_cast<SaaBoolean>(taggedOnly),
                                static_cast<int32_t>(flags),
                                size,
                                static_cast<SaaBoolean>(argDeform)};
    return setDialogOptions(context, options);
}

}  // namespace plovenstrand
