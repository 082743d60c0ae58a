// The effect's dialog: enabled states, item callbacks, the damping-spline
// viewer, settings files, apply and revert, documentation.
#pragma once

#include "saaSdk.h"

namespace plovenstrand {

struct EffectInstanceData;
class DialogViewer;

// --- Preparing the dialog ---
// Setup's dialog step (a new effect): the affected-element items enabled, no
// revert item, the viewer's user-curve reference reset.
SaaStatus prepareNewDialog(CustomContext context, EffectInstanceData *record);
// Edit's dialog step (an existing effect): the affected-element items locked
// while the effect is clamped, revert and apply registered with the effect.
SaaStatus prepareEditDialog(CustomContext context, EffectInstanceData *record);
// Enables or disables the items that choose the affected elements. Failures
// are reported only.
void enableAffectedElementItems(CustomContext context, SaaBoolean enabled);
// Shared by both: creates the viewer once per process, shows the icon's
// name, sets the enabled states and registers the item callbacks.
SaaStatus prepareDialog(CustomContext context, EffectInstanceData *record);

// The process-wide viewer; null until the first dialog is prepared.
DialogViewer *dialogViewer();

// --- Item callbacks (context, item, user data) ---
// Enabled states that follow the scope, kind and deformation-option choices.
SaaStatus scopeCallback(CustomContext context, int32_t item, void *userData);
SaaStatus kindCallback(CustomContext context, int32_t item, void *userData);
SaaStatus deformOptionCallback(CustomContext context, int32_t item, void *userData);
// Damping options and view switches: redraw the viewer.
SaaStatus viewerCallback(CustomContext context, int32_t item, void *userData);
// Invalid numbers are reset with an error message.
SaaStatus diameterCallback(CustomContext context, int32_t item, void *userData);
SaaStatus startDampingCallback(CustomContext context, int32_t item, void *userData);
// User data: the effect.
SaaStatus revertCallback(CustomContext context, int32_t item, void *userData);
SaaStatus applyCallback(CustomContext context, int32_t item, void *userData);
// User data: the instance record.
SaaStatus defaultsCallback(CustomContext context, int32_t item, void *userData);
SaaStatus loadCallback(CustomContext context, int32_t item, void *userData);
SaaStatus saveCallback(CustomContext context, int32_t item, void *userData);
// Runs the command in HVN_HTML_DOC; statusDeclined (handled) once it ran.
SaaStatus documentationCallback(CustomContext context, int32_t item, void *userData);

}  // namespace plovenstrand
