/*
 * Turns the raw pointers, handles and selectors of an SDK call into references and checked values,
 * throwing Failure at the first one that does not hold. The lookups build on each other: a scene
 * handle is matched with the host's current scene, an element is resolved in a scene, and its kind
 * is tested before the downcast. These helpers must run inside call(), which turns the Failure
 * into the returned status.
 */
#include "sdkCall.h"

#include <cstring>

namespace saahost::sdk {

Scene &currentScene() {
    Scene *current = Host::instance().currentScene();
    if (current == nullptr) fail(statusElementNotValid);
    return *current;
}

Scene &scene(const SceneHandle *handle) {
    const SceneHandle &given = need(handle);
    Scene &current = currentScene();
    if (!current.isHandleOf(given)) fail(statusElementNotValid);
    return current;
}

Element &element(Scene &scene, const ElementHandle *handle) {
    Element *found = scene.resolve(need(handle));
    if (found == nullptr) fail(statusElementNotValid);
    return *found;
}

Model &model(Scene &scene, const ElementHandle *handle) {
    Element &found = element(scene, handle);
    if (found.kind() != ElementKind::Model) fail(statusWrongType);
    // static_cast checks nothing at run time; the kind test above is what makes it valid.
    return static_cast<Model &>(found);
}

Model &model(Scene &scene, const ElementHandle *handle, ModelType type) {
    Model &found = model(scene, handle);
    if (found.type() != type) fail(statusWrongType);
    return found;
}

FunctionCurve &curve(Scene &scene, const ElementHandle *handle) {
    Element &found = element(scene, handle);
    if (found.kind() != ElementKind::FunctionCurve) fail(statusWrongType);
    return static_cast<FunctionCurve &>(found);
}

EffectInstance &effect(CustomContext context) {
    EffectInstance *found = currentScene().findEffect(context);
    if (found == nullptr) fail(statusElementNotValid);
    return *found;
}

Geometry geometry(int32_t selector) {
    if (selector == SAA_GEOMETRY_BASE) return Geometry::Base;
    if (selector == SAA_GEOMETRY_EVALUATED) return Geometry::Evaluated;
    fail(statusBadArgument);
}

void checkRange(int32_t start, int32_t count, size_t size) {
    // The signs are tested first because a negative value cast to size_t would become huge. Start
    // 2 and count 3 pass for size 5 and fail for size 4.
    if (start < 0 || count < 0 || static_cast<size_t>(start) + static_cast<size_t>(count) > size) {
        fail(statusBadArgument);
    }
}

void copyText(const std::string &text, int32_t maxLength, char *out) {
    if (out == nullptr || maxLength <= 0) fail(statusBadArgument);
    // One byte is kept for the terminator and longer text is cut without an error: "curve" with
    // maxLength 4 becomes "cur".
    const size_t length = std::min(text.size(), static_cast<size_t>(maxLength) - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

std::string nameArgument(const char *text) {
    const char *given = &need(text);
    // strnlen stops at the limit, so a result equal to SAA_NAME_LENGTH means no terminator was
    // found within it.
    const size_t length = strnlen(given, SAA_NAME_LENGTH);
    if (length >= SAA_NAME_LENGTH) fail(statusBadArgument);
    return std::string(given, length);
}

}  // namespace saahost::sdk
