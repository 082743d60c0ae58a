// Elements: names, chapters, validity, selectability, user data and destroy
// callbacks.
#include "sdkCall.h"

#include <algorithm>
#include <cstring>

using namespace saahost;
using namespace saahost::sdk;

extern "C" {

// Reads and changes what a scene keeps about one element: name, chapter, visibility,
// selectability, tagged user data and callbacks. The calls resolve the scene first and then look
// the element up in it, so a handle is always judged against the scene it is passed with. User
// data is stored as bytes under a tag; a reader asks for the size first and then passes exactly
// that size to get the bytes. Callbacks form a plain list on the element, and an entry is removed
// by giving the same values it was added with.
SaaStatus SAA_elementGetName(const SceneHandle *scene, const ElementHandle *element, int32_t maxLength,
                             char *name) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        copyText(sdk::element(s, element).name(), maxLength, name);
    });
}

SaaStatus SAA_elementSetName(const SceneHandle *scene, const ElementHandle *element, const char *name) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Element &target = sdk::element(s, element);
        const std::string given = nameArgument(name);
        // Tested on the converted text, so an element cannot be given an empty name here.
        if (given.empty()) fail(statusBadArgument);
        s.rename(target.id(), given);
    });
}

SaaStatus SAA_elementGetChapter(const SceneHandle *scene, const ElementHandle *element, int32_t *chapter) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(chapter) = sdk::element(s, element).chapter();
    });
}

// Goes through model, so the element must be a model. A hidden node gives 0.
SaaStatus SAA_elementGetWireType(const SceneHandle *scene, const ElementHandle *element, int32_t *wireType) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(wireType) = model(s, element).nodeVisible ? SAA_WIRE_VISIBLE : 0;
    });
}

SaaStatus SAA_elementIsValid(const SceneHandle *scene, const ElementHandle *element, SaaBoolean *valid) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // Uses resolve instead of sdk::element, so a handle whose element is gone is an answer of
        // 0 and not a failed call.
        need(valid) = s.resolve(need(element)) != nullptr ? 1 : 0;
    });
}

SaaStatus SAA_elementSetSelectability(const SceneHandle *scene, const ElementHandle *element,
                                      SaaBoolean selectable) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        sdk::element(s, element).selectable = selectable != 0;
    });
}

// A missing tag and an empty record both give 0. SAA_elementGetUserData tells them apart: it fails
// with statusNotFound only for the missing one.
SaaStatus SAA_elementGetUserDataSize(const SceneHandle *scene, const ElementHandle *element, const char *tag,
                                     int32_t *size) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Element &target = sdk::element(s, element);
        const auto record = target.userData.find(&need(tag));
        need(size) = record == target.userData.end() ? 0 : static_cast<int32_t>(record->second.bytes.size());
    });
}

SaaStatus SAA_elementGetUserData(const SceneHandle *scene, const ElementHandle *element, const char *tag,
                                 int32_t size, SaaBoolean *swapped, void *data) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Element &target = sdk::element(s, element);
        const auto record = target.userData.find(&need(tag));
        // Checked before anything is copied, so a bad swapped pointer leaves the data buffer
        // untouched.
        need(swapped);
        if (record == target.userData.end()) fail(statusNotFound);
        const std::vector<uint8_t> &bytes = record->second.bytes;
        // The size must match exactly: for a record of 12 bytes both 8 and 16 are refused, so a
        // reader never gets part of a record.
        if (size < 0 || static_cast<size_t>(size) != bytes.size()) fail(statusBadArgument);
        // The bytes are copied as stored, and swapped tells the caller whether to reorder them. An
        // empty record needs no buffer.
        if (size > 0) std::memcpy(&need(static_cast<uint8_t *>(data)), bytes.data(), bytes.size());
        *swapped = record->second.otherByteOrder ? 1 : 0;
    });
}

// Copies the bytes, so the caller may reuse its buffer afterwards. An existing record under the
// tag is replaced whole, not extended.
SaaStatus SAA_elementSetUserData(const SceneHandle *scene, const ElementHandle *element, const char *tag,
                                 int32_t size, int32_t flags, const void *data) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Element &target = sdk::element(s, element);
        const std::string key = nameArgument(tag);
        if (key.empty() || size < 0 || flags != 0) fail(statusBadArgument);
        const auto *bytes = static_cast<const uint8_t *>(data);
        // With size 0 the data may be null: the range is then empty, and an empty record is stored
        // under the tag.
        if (size > 0) need(bytes);
        // Records written here are in this machine's byte order.
        target.userData[key] = UserDataRecord{std::vector<uint8_t>(bytes, bytes + size), false};
    });
}

SaaStatus SAA_elementDestroyUserData(const SceneHandle *scene, const ElementHandle *element, const char *tag) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // erase returns how many records it removed, so destroying the same tag twice fails the
        // second time.
        if (sdk::element(s, element).userData.erase(&need(tag)) == 0) fail(statusNotFound);
    });
}

SaaStatus SAA_elementAddCallback(const SceneHandle *scene, const ElementHandle *element, int32_t event,
                                 CustomContext context, SaaElementCallback callback, void *userData) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Element &target = sdk::element(s, element);
        if (event != 0 || callback == nullptr) fail(statusBadArgument);
        // Appended without a check for duplicates, unlike dialog items and curve watches, which
        // keep one callback. Adding the same callback twice needs two removals.
        target.callbacks.push_back(ElementCallback{event, context, callback, userData});
    });
}

SaaStatus SAA_elementRemoveCallback(const SceneHandle *scene, const ElementHandle *element, int32_t event,
                                    CustomContext context, SaaElementCallback callback, void *userData) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        auto &callbacks = sdk::element(s, element).callbacks;
        // The entry is compared as a whole, so the context and userData must be those given when
        // it was added, not just the function. Only the first equal entry is removed.
        const auto found = std::find(callbacks.begin(), callbacks.end(),
                                     ElementCallback{event, context, callback, userData});
        if (found == callbacks.end()) fail(statusNotFound);
        callbacks.erase(found);
    });
}

}  // extern "C"
