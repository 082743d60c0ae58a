// Status-bar messages, trace lines, element names for messages and the 4x4
// matrix product.
#include "messages.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace plovenstrand {

static const char kModule[] = "messages";

char traceMode = 'N';

namespace {

constexpr int kMessageLength = 1260;
constexpr int kNameSlots = 5;

// The host calls the plug-in from one thread at a time, so one buffer and one
// set of name slots serve the whole process.
char messageBuffer[kMessageLength];
char nameSlots[kNameSlots][SAA_NAME_LENGTH];

void showMessage(int32_t level, const char *echoFormat, const char *format, va_list arguments) {
    // vsnprintf truncates and always terminates: an over-long message is cut.
    std::vsnprintf(messageBuffer, sizeof messageBuffer, format, arguments);
    const SaaStatus status = SAA_statusBarSet(messageBuffer, level);
    if (fullTrace()) {
        std::fprintf(stderr, echoFormat, messageBuffer);
        // The status bar is the only place a failure could be shown, so a
        // refused message can only be traced.
        if (status != 0) std::fprintf(stderr, "SAA_statusBarSet returned error %d (%s)\n", status, kModule);
    }
}

}  // namespace

void readTraceSwitch() {
    const char *value = std::getenv("HVN_PRINT_DEBUG_MESSAGES");
    if (value != nullptr) traceMode = value[0];  // empty: '\0', tracing off
}

void infoMessage(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    showMessage(SAA_STATUSBAR_INFO, "MESSAGE: %s\n", format, arguments);
    va_end(arguments);
}

void warningMessage(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    showMessage(SAA_STATUSBAR_WARNING, "WARNING: %s\n", format, arguments);
    va_end(arguments);
}

void errorMessage(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    showMessage(SAA_STATUSBAR_ERROR, "ERROR: %s\n", format, arguments);
    va_end(arguments);
}

void trace(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

const char *elementName(const ElementHandle &element, int slot) {
    if (slot < 0 || slot >= kNameSlots) return "?";
    SceneHandle scene;
    if (SAA_sceneGetCurrent(&scene) != 0) return "?";
    char *name = nameSlots[slot];
    if (SAA_elementGetName(&scene, &element, SAA_NAME_LENGTH, name) != 0) return "?";
    name[SAA_NAME_LENGTH - 1] = '\0';
    return name;
}

SaaStatus sdkError(const char *function, SaaStatus status, const char *module, int line) {
    errorMessage("SOFTIMAGE|SDK function %s returned error %d (%s line %d).", function, status, module, line);
    return status;
}

SaaStatus internalError(const char *module, int line) {
    errorMessage("Halvane effect internal error (%s line %d).", module, line);
    return statusInternalError;
}

SaaStatus allocationError(const char *name, const char *data) {
    errorMessage("Cannot allocate memory for %s (data %s).", name, data);
    return statusAllocationFailure;
}

void multiplyMatrices(SaaMatrix mr, const SaaMatrix m1, const SaaMatrix m2) {
    // The operands are read while the result is written, so the result may
    // not share storage with either: that is a programming error.
    if (!(mr != m1 && mr != m2)) {
        std::fprintf(stderr, "%s: multiplyMatrices: Assertion `mr != m1 && mr != m2' failed.\n", kModule);
        std::abort();
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const double sum = static_cast<double>(m1[i][0]) * m2[0][j] + static_cast<double>(m1[i][1]) * m2[1][j] +
                               static_cast<double>(m1[i][2]) * m2[2][j] + static_cast<double>(m1[i][3]) * m2[3][j];
            mr[i][j] = static_cast<float>(sum);
        }
    }
}

void setIdentity(SaaMatrix m) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m[i][j] = (i == j) ? 1.0f : 0.0f;
}

void copyMatrix(SaaMatrix destination, const SaaMatrix source) {
    std::memmove(destination, source, sizeof(SaaMatrix));
}

}  // namespace plovenstrand
