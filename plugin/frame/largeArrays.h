// Arrays of millions of points: the memory the system hands out for them is
// mapped page by page as it is first written, and with small pages that
// first write costs more than the work done on the array.
#pragma once

#include <cstddef>

namespace plovenstrand {

// Asks for large pages over the part of a freshly allocated array that holds
// whole ones, before the array is first written. Only a hint: it changes no
// value, and does nothing where the system has no such pages or the array is
// small.
void adviseLargePages(void *data, std::size_t bytes);

}  // namespace plovenstrand
