// What a test program allocates through the global operator new: how many
// allocations it made, and the bytes and blocks still allocated, in all or
// since a mark. A program gets the counting by compiling
// countingAllocator.cpp in, which replaces the global operator new and
// delete (the plain, array and nothrow forms) for everything in the process,
// the plug-in it loads included.
#pragma once

namespace testsupport::allocations {

// Allocations made since the program began.
long count();
// Bytes allocated and not yet freed.
long long heldBytes();
// Starts a new window: what is allocated from now on is counted as such
// until it is freed.
void mark();
// Blocks allocated since the last mark and not yet freed, and their bytes.
long blocksSinceMark();
long long bytesSinceMark();
// While on, every allocation fails: the throwing forms throw std::bad_alloc,
// the nothrow forms give null.
void failAll(bool on);

}  // namespace testsupport::allocations
