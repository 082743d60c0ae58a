#include "EffectInstanceData.h"

#include "messages.h"

#include <map>
#include <new>

namespace plovenstrand {

static const char kModule[] = "EffectInstanceData";

namespace {

// The records made and not yet freed, by context. The host's slot is the
// way to a record; this list only keeps one from being lost when the host
// cannot be asked for it at release.
std::map<CustomContext, EffectInstanceData *> &liveRecords() {
    static std::map<CustomContext, EffectInstanceData *> records;
    return records;
}

}  // namespace

EffectInstanceData *createInstanceData(CustomContext context, SaaStatus &status) {
    SceneHandle scene;
    status = SAA_sceneGetCurrent(&scene);
    if (status != 0) {
        SDK_ERROR("SAA_sceneGetCurrent", status);
        return nullptr;
    }
    ElementHandle icon{{0, 0, -1, 0, 0}};
    status = SAA_customContextGetIcon(context, &icon);
    if (status != 0) {
        SDK_ERROR("SAA_customContextGetIcon", status);
        return nullptr;
    }

    auto *record = new (std::nothrow) EffectInstanceData;
    if (record == nullptr) {
        status = allocationError(elementName(icon, 0), "data");
        return nullptr;
    }
    record->scene = scene;
    record->icon = icon;

    status = SAA_customContextSetInstanceData(context, record);
    if (status != 0) {
        delete record;
        SDK_ERROR("SAA_customContextSetInstanceData", status);
        return nullptr;
    }
    try {
        liveRecords()[context] = record;
    } catch (const std::bad_alloc &) {
        // Only the fallback of a failed release is missing.
    }
    return record;
}

EffectInstanceData *fetchInstanceData(CustomContext context, SaaStatus &status) {
    void *data = nullptr;
    status = SAA_customContextGetInstanceData(context, &data);
    if (status != 0) {
        SDK_ERROR("SAA_customContextGetInstanceData", status);
        return nullptr;
    }
    return static_cast<EffectInstanceData *>(data);
}

SaaStatus releaseInstanceData(CustomContext context) {
    SaaStatus status = statusInternalError;
    EffectInstanceData *record = fetchInstanceData(context, status);
    const auto known = liveRecords().find(context);
    if (status != 0 && known != liveRecords().end()) record = known->second;
    if (known != liveRecords().end()) liveRecords().erase(known);
    if (record == nullptr) return status;
    delete record;
    // The host would otherwise keep a dangling pointer for the context.
    const SaaStatus cleared = SAA_customContextSetInstanceData(context, nullptr);
    if (cleared != 0) SDK_ERROR("SAA_customContextSetInstanceData", cleared);
    return status;
}

}  // namespace plovenstrand
