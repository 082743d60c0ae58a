// The six entry points the host calls for each instance of the effect. Each
// takes the instance's custom context and returns 0, statusFailed (a step
// failed and was reported) or statusDeclined (refused with the effect's own
// message).
#pragma once

#include "saaSdk.h"

#if defined(__GNUC__)
#define PLOVENSTRAND_EXPORT __attribute__((visibility("default")))
#else
#define PLOVENSTRAND_EXPORT
#endif

extern "C" {

// The user creates the effect: checks that one spline or NURBS curve with
// enough control points is selected, makes it the effect's argument and
// prepares the dialog.
PLOVENSTRAND_EXPORT SaaStatus plovenstrandSetup(CustomContext context);
// The instance starts, new or restored from a saved scene: builds the effect.
PLOVENSTRAND_EXPORT SaaStatus plovenstrandInit(CustomContext context);
// The user opens the effect's dialog.
PLOVENSTRAND_EXPORT SaaStatus plovenstrandEdit(CustomContext context);
// Once per result index at each evaluation.
PLOVENSTRAND_EXPORT SaaStatus plovenstrandUpdate(CustomContext context);
// Twice around each scene save: the first call writes the effect's records
// on its icon, the second removes them.
PLOVENSTRAND_EXPORT SaaStatus plovenstrandSave(CustomContext context);
// The instance ends: frees the instance record (the effect itself lives
// until its icon is destroyed).
PLOVENSTRAND_EXPORT SaaStatus plovenstrandCleanup(CustomContext context);

}
