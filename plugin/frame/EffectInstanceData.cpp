#include "EffectInstanceData.h"

#include "messages.h"

#include <new>

namespace plovenstrand {

static const char kModule[] = "EffectInstanceData";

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
    if (record == nullptr) return status;
    delete record;
    // The host would otherwise keep a dangling pointer for the context.
    status = SAA_customContextSetInstanceData(context, nullptr);
    if (status != 0) SDK_ERROR("SAA_customContextSetInstanceData", status);
    return 0;
}

}  // namespace plovenstrand
