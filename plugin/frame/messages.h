// Messages on the host's status bar, developer trace lines, element names for
// messages, and the one 4x4 matrix product of the plug-in.
#pragma once

#include "saaSdk.h"

#include <cstdio>

namespace plovenstrand {

// Trace switch: 'A' full trace, 'T' timing lines only, anything else off.
extern char traceMode;
inline bool fullTrace() { return traceMode == 'A'; }
inline bool timingTrace() { return traceMode == 'A' || traceMode == 'T'; }

// Reads HVN_PRINT_DEBUG_MESSAGES: when it exists, traceMode becomes its first
// character (an empty value turns tracing off); otherwise traceMode is kept.
void readTraceSwitch();

// printf-style; shown on the status bar at level 1, 2 or 3, echoed to stderr in
// full trace. Longer texts than the 1260-byte buffer are truncated.
void infoMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warningMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));
void errorMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Trace line to stderr (callers test traceMode themselves).
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The element's name in name slot `slot` (0..4), or "?" when the slot is out of
// range or the name cannot be read. Slot 0 is the effect's icon by convention.
const char *elementName(const ElementHandle &element, int slot);

// The three fixed failure forms. Each returns the status its caller returns.
SaaStatus sdkError(const char *function, SaaStatus status, const char *module, int line);
SaaStatus internalError(const char *module, int line);
SaaStatus allocationError(const char *elementName, const char *data);

// result = m1 x m2, in double precision rounded to float. result must be
// distinct from both operands: the program stops otherwise.
void multiplyMatrices(SaaMatrix result, const SaaMatrix m1, const SaaMatrix m2);

void setIdentity(SaaMatrix m);
void copyMatrix(SaaMatrix destination, const SaaMatrix source);

}  // namespace plovenstrand

// Each source module defines `static const char kModule[] = "Name";` and uses
// these so that the line is the call site's.
#define SDK_ERROR(function, status) ::plovenstrand::sdkError((function), (status), kModule, __LINE__)
#define INTERNAL_ERROR() ::plovenstrand::internalError(kModule, __LINE__)
