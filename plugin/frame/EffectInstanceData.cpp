#include "EffectInstanceData.h"

#include "messages.h"

#include <new>

namespace plovenstrand {

static const char kModule[] = "EffectInstanceData";

namespace {

// The records made and not yet freed, by context. The host's slot is the
// way to a record; this list only keeps one from being lost when the host
// cannot be asked for it at release. A plain list with a raw head, so that
// nothing of it is destroyed at process exit while a host closing its scene
// from its own exit handlers still releases records through it.
struct LiveRecord {
    CustomContext context;
    EffectInstanceData *record;
    LiveRecord *next;
};
LiveRecord *liveRecords = nullptr;

void rememberRecord(CustomContext context, EffectInstanceData *record) {
    for (LiveRecord *node = liveRecords; node != nullptr; node = node->next) {
        if (node->context != context) continue;
        node->record = record;
        return;
    }
    // Without the node only the fallback of a failed release is missing.
    if (auto *node = new (std::nothrow) LiveRecord{context, record, liveRecords}) liveRecords = node;
}

// Forgets the context's record and returns it, or null when none is known.
EffectInstanceData *forgetRecord(CustomContext context) {
    for (LiveRecord **link = &liveRecords; *link != nullptr; link = &(*link)->next) {
        if ((*link)->context != context) continue;
        LiveRecord *node = *link;
        EffectInstanceData *record = node->record;
        *link = node->next;
        delete node;
        return record;
    }
    return nullptr;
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
    rememberRecord(context, record);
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
    EffectInstanceData *known = forgetRecord(context);
    if (status != 0) record = known;
    if (record == nullptr) return status;
    delete record;
    // The host would otherwise keep a dangling pointer for the context.
    const SaaStatus cleared = SAA_customContextSetInstanceData(context, nullptr);
    if (cleared != 0) SDK_ERROR("SAA_customContextSetInstanceData", cleared);
    return status;
}

}  // namespace plovenstrand
