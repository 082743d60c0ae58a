// Byte reversal for user-data records written on a machine of the other byte
// order, and the per-element tag scheme.
#include "byteOrder.h"

#include <cstdio>
#include <utility>

namespace plovenstrand {

namespace {

template <int Width>
void reverse(unsigned char *bytes) {
    // Width 4 swaps bytes 0 and 3, then 1 and 2; the loop stops halfway, since going on would swap
    // them back.
    for (int i = 0; i < Width / 2; ++i) std::swap(bytes[i], bytes[Width - 1 - i]);
}

// Works on single bytes, so the values need no alignment, but they must lie back to back: Count *
// Width bytes are rewritten.
template <int Width, int Count>
void *reverseEach(void *values) {
    auto *bytes = static_cast<unsigned char *>(values);
    for (int i = 0; i < Count; ++i) reverse<Width>(bytes + i * Width);
    return values;
}

}  // namespace

void *swapBytes2(void *value) { return reverseEach<2, 1>(value); }
void *swapBytes4(void *value) { return reverseEach<4, 1>(value); }
void *swapBytes8(void *value) { return reverseEach<8, 1>(value); }
void *swapFloats4(void *values) { return reverseEach<4, 4>(values); }
void *swapDoubles4(void *values) { return reverseEach<8, 4>(values); }
void *swapFloats16(void *values) { return reverseEach<4, 16>(values); }

ElementTag elementTag(int32_t resultIndex, const char *baseTag) {
    // sizeof counts the terminator, so adding 8 for the hex digits gives the full length.
    static_assert(sizeof(kTagSelElemVData) + 8 <= sizeof(ElementTag::text_) &&
                      sizeof(kTagSelElemOData) + 8 <= sizeof(ElementTag::text_) &&
                      sizeof(kTagSelVertices) + 8 <= sizeof(ElementTag::text_),
                  "every per-element tag fits");
    ElementTag tag;
    // The cast keeps the prefix at eight digits for a negative index too: -1 gives FFFFFFFF.
    std::snprintf(tag.text_, sizeof tag.text_, "%08X%s", static_cast<unsigned>(resultIndex), baseTag);
    return tag;
}

}  // namespace plovenstrand
