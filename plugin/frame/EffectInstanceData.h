// The record the plug-in hangs on each custom context (the host's instance
// data), so that entry points and callbacks that receive only the context can
// find the scene and the effect's icon.
#pragma once

#include "saaSdk.h"

namespace plovenstrand {

// The scene comes first, so the record can stand wherever a scene is expected.
// It carries no pointer to the effect: the effect is found from the icon.
struct EffectInstanceData {
    SceneHandle scene;  // the current scene when the record was made
    ElementHandle icon; // the context's icon
};

// Makes a record for the context and attaches it. Returns it, or null with a
// nonzero status (the failure already reported).
EffectInstanceData *createInstanceData(CustomContext context, SaaStatus &status);

// The record attached to the context: null with status 0 when there is none,
// null with the SDK's status (reported) when the host cannot be asked.
EffectInstanceData *fetchInstanceData(CustomContext context, SaaStatus &status);

// Frees the context's record, if any, and detaches it from the context. The
// status of the fetch (reported when not 0).
SaaStatus releaseInstanceData(CustomContext context);

inline const SceneHandle &instanceScene(const EffectInstanceData &record) { return record.scene; }
inline const ElementHandle &instanceIcon(const EffectInstanceData &record) { return record.icon; }

}  // namespace plovenstrand
