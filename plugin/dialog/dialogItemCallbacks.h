// The effect's dialog: enabled states, item callbacks, settings files.
#pragma once

#include "frame/saaSdk.h"

namespace plovenstrand {

struct EffectInstanceData;

// Setup's dialog step (a new effect) and Edit's (an existing one).
SaaStatus prepareNewDialog(CustomContext context, EffectInstanceData *record);
SaaStatus prepareEditDialog(CustomContext context, EffectInstanceData *record);

}  // namespace plovenstrand
