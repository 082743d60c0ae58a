// The host's update list, read only to be traced: the elements the host
// re-evaluates, the relation of each and the elements each depends on.
// One process-wide record, filled, printed and cleared within one callback.
#pragma once

#include "saaSdk.h"

#include <cstdint>

namespace plovenstrand {

// Fills the record from the host's list. The record must be empty (internal
// error, status 6, otherwise). statusNoUpdateList comes back without a message.
SaaStatus readUpdateList(const SceneHandle &scene);
// Lets the host clear its list and empties the record.
void clearUpdateList(const SceneHandle &scene);
// Writes the record to the standard error stream as "Update list relations:".
void traceUpdateList();
// Number of elements in the record (0 when empty).
int32_t updateListElementCount();

}  // namespace plovenstrand
