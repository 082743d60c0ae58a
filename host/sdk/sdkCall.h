// The boundary of every SDK function: one entry check (fault injection), the
// validation of pointers, handles and contexts, and the conversion of every
// failure into a status. Nothing thrown inside an SDK function leaves it.
#pragma once

#include "scene/Host.h"

#include <new>
#include <stdexcept>

namespace saahost::sdk {

// Thrown inside an SDK function to return its status.
struct Failure {
    SaaStatus status;
};
[[noreturn]] inline void fail(SaaStatus status) { throw Failure{status}; }

// Runs body as the SDK function `function`: a fault rule may make the call
// fail before anything is done; any failure becomes a status. Always inlined
// into the SDK function, so that the return address it reads is the one in
// the caller's code: the call site that fault injection counts.
template <class Body>
[[gnu::always_inline]] inline SaaStatus call(const char *function, Body &&body) noexcept {
    try {
        Host &host = Host::instance();
        host.countSdkCall();
        Faults &faults = host.faults();
        if (faults.watching()) {
            if (const auto injected = faults.intercept(function, __builtin_return_address(0))) return *injected;
        }
        body();
        return statusSuccess;
    } catch (const Failure &failure) {
        return failure.status;
    } catch (const std::bad_alloc &) {
        return statusAllocationFailure;
    } catch (const std::invalid_argument &) {
        return statusBadArgument;
    } catch (...) {
        return statusInternalError;
    }
}

// A required pointer argument.
template <class T>
T &need(T *pointer) {
    if (pointer == nullptr) fail(statusBadArgument);
    return *pointer;
}

// The scene a handle names: it must be the current scene.
Scene &scene(const SceneHandle *handle);
// The current scene, for calls that take no scene handle.
Scene &currentScene();

Element &element(Scene &scene, const ElementHandle *handle);
Model &model(Scene &scene, const ElementHandle *handle);
// A model of one type (statusWrongType otherwise).
Model &model(Scene &scene, const ElementHandle *handle, ModelType type);
FunctionCurve &curve(Scene &scene, const ElementHandle *handle);
EffectInstance &effect(CustomContext context);

Geometry geometry(int32_t selector);
// [start, start + count) must lie in [0, size); count 0 is allowed.
void checkRange(int32_t start, int32_t count, size_t size);
// Copies at most maxLength bytes of text, terminator included.
void copyText(const std::string &text, int32_t maxLength, char *out);
// A name or path given to the host: present and shorter than SAA_NAME_LENGTH.
std::string nameArgument(const char *text);

}  // namespace saahost::sdk
