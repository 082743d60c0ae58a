// The update-list record and its trace.
#include "volume/updateList.h"

#include "frame/messages.h"

#include <new>

namespace plovenstrand {

// Copies the host's update list into one file-wide record, prints it and frees it again. A read
// fills the record in stages: the element count first, then arrays sized by it, and last an array
// sized by the sum of the active counts. A failure in any of these stages ends in clearUpdateList,
// which empties the host's list and the record together. A filled record has to be cleared before
// the next read, while tracing and counting only look at it.
static const char kModule[] = "updateList";

namespace {

struct UpdateList {
    int32_t elementCount = 0;
    ElementHandle *elements = nullptr;
    int32_t *relationIds = nullptr;
    // Entry i says how many consecutive entries of activeElements belong to element i; no start
    // offsets are stored.
    int32_t *activeCounts = nullptr;
    // Those of element 0 first, then those of element 1, and so on.
    ElementHandle *activeElements = nullptr;
};

UpdateList updateList;

// Works on a half-filled record too, since delete[] ignores null, and the reset to null pointers
// makes a second call harmless.
void emptyRecord() {
    delete[] updateList.elements;
    delete[] updateList.relationIds;
    delete[] updateList.activeCounts;
    delete[] updateList.activeElements;
    updateList = UpdateList{};
}

// A failed read never leaves a partial record: the host's list and the
// record are cleared before the failure is reported.
SaaStatus failRead(const SceneHandle &scene, const char *function, SaaStatus status, int line) {
    clearUpdateList(scene);
    return sdkError(function, status, kModule, line);
}

SaaStatus failAllocation(const SceneHandle &scene, const char *data) {
    clearUpdateList(scene);
    return allocationError("update list", data);
}

}  // namespace

SaaStatus readUpdateList(const SceneHandle &scene) {
    // The count marks the record as in use; reading over it would leak the four arrays.
    if (updateList.elementCount > 0) return INTERNAL_ERROR();

    SaaStatus status = SAA_updatelistGet(&scene);
    // Nothing has been stored at this point, so this return and the next leave the record empty
    // without a clear.
    if (status == statusNoUpdateList) return status;
    if (status != 0) return SDK_ERROR("SAA_updatelistGet", status);

    int32_t count = 0;
    if ((status = SAA_updatelistGetNbElements(&scene, &count)) != 0)
        return failRead(scene, "SAA_updatelistGetNbElements", status, __LINE__);
    // An empty list counts as success, but the host's list has been fetched and is still cleared.
    if (count <= 0) {
        clearUpdateList(scene);
        return 0;
    }
    updateList.elementCount = count;

    updateList.elements = new (std::nothrow) ElementHandle[count];
    if (updateList.elements == nullptr) return failAllocation(scene, "elems");
    if ((status = SAA_updatelistGetElements(&scene, count, updateList.elements)) != 0)
        return failRead(scene, "SAA_updatelistGetElements", status, __LINE__);

    updateList.relationIds = new (std::nothrow) int32_t[count];
    if (updateList.relationIds == nullptr) return failAllocation(scene, "relIds");
    if ((status = SAA_updatelistGetRelations(&scene, count, updateList.relationIds)) != 0)
        return failRead(scene, "SAA_updatelistGetRelations", status, __LINE__);

    updateList.activeCounts = new (std::nothrow) int32_t[count];
    if (updateList.activeCounts == nullptr) return failAllocation(scene, "nbActElems");
    if ((status = SAA_updatelistGetNbActiveElements(&scene, count, updateList.activeCounts)) != 0)
        return failRead(scene, "SAA_updatelistGetNbActiveElements", status, __LINE__);

    int32_t activeTotal = 0;
    for (int32_t i = 0; i < count; ++i) activeTotal += updateList.activeCounts[i];
    // At least one slot is allocated, so the host gets real storage even when the counts add up to
    // 0.
    updateList.activeElements = new (std::nothrow) ElementHandle[activeTotal > 0 ? activeTotal : 1];
    if (updateList.activeElements == nullptr) return failAllocation(scene, "actElems");
    if ((status = SAA_updatelistGetActiveElements(&scene, count, updateList.activeCounts,
                                                  updateList.activeElements)) != 0)
        return failRead(scene, "SAA_updatelistGetActiveElements", status, __LINE__);
    return 0;
}

void clearUpdateList(const SceneHandle &scene) {
    // A failed clear is reported and its result dropped, so the record is emptied either way.
    if (SaaStatus status = SAA_updatelistClear(&scene)) SDK_ERROR("SAA_updatelistClear", status);
    emptyRecord();
}

void traceUpdateList() {
    trace("Update list relations:\n");
    // Runs on across elements instead of restarting: with counts 2, 0, 3, element 0 prints entries
    // 0 and 1, element 1 none, and element 2 entries 2 to 4.
    int32_t active = 0;
    for (int32_t i = 0; i < updateList.elementCount; ++i) {
        trace("   %5d > %s\n", updateList.relationIds[i], elementName(updateList.elements[i], 0));
        for (int32_t a = 0; a < updateList.activeCounts[i]; ++a, ++active)
            trace("         < %s\n", elementName(updateList.activeElements[active], 0));
    }
}

int32_t updateListElementCount() { return updateList.elementCount; }

}  // namespace plovenstrand
