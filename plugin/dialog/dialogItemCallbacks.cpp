// Placeholder until the dialog's item callbacks are written: the dialog steps
// of Setup and Edit succeed without preparing anything.
#include "dialogItemCallbacks.h"

namespace plovenstrand {

SaaStatus prepareNewDialog(CustomContext /*context*/, EffectInstanceData * /*record*/) { return 0; }
SaaStatus prepareEditDialog(CustomContext /*context*/, EffectInstanceData * /*record*/) { return 0; }

}  // namespace plovenstrand
