/*
 * Checks the byte-swapping helpers on single values of 2, 4 and 8 bytes, on groups of floats and
 * doubles, and on fields of a packed record, then the text form of element tags. The group swaps
 * are compared with the single swaps, so a fault in a single swap shows up in both. Swapped floats
 * are compared with memcmp, because a reversed bit pattern may be a NaN, which does not equal
 * itself.
 */
#include "frame/byteOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace plovenstrand {
namespace {

TEST(ByteOrder, SwapsReverseEachOperandAndReturnIt) {
    uint16_t a = 0x1234;
    // The returned pointer must be the operand itself, not a copy.
    EXPECT_EQ(swapBytes2(&a), &a);
    EXPECT_EQ(a, 0x3412);

    uint32_t b = 0x11223344u;
    EXPECT_EQ(swapBytes4(&b), &b);
    EXPECT_EQ(b, 0x44332211u);

    uint64_t c = 0x0102030405060708ull;
    EXPECT_EQ(swapBytes8(&c), &c);
    EXPECT_EQ(c, 0x0807060504030201ull);
}

TEST(ByteOrder, FloatAndDoubleGroupsAreReversedValueByValueInPlace) {
    float matrix[16];
    for (int i = 0; i < 16; ++i) matrix[i] = static_cast<float>(i) * 1.5f - 3.25f;
    float swapped[16];
    std::memcpy(swapped, matrix, sizeof matrix);
    EXPECT_EQ(swapFloats16(swapped), swapped);
    for (int i = 0; i < 16; ++i) {
        // Each float reversed by itself, none moved: swapping one float alone
        // gives the same bytes.
        float single = matrix[i];
        swapBytes4(&single);
        EXPECT_EQ(std::memcmp(&single, &swapped[i], 4), 0) << "float " << i;
    }
    // A second swap undoes the first, so the original bytes must come back exactly.
    swapFloats16(swapped);
    EXPECT_EQ(std::memcmp(swapped, matrix, sizeof matrix), 0);

    float four[4] = {1.0f, -2.0f, 3.5f, 0.0f};
    float fourSwapped[4];
    std::memcpy(fourSwapped, four, sizeof four);
    swapFloats4(fourSwapped);
    for (int i = 0; i < 4; ++i) {
        float single = four[i];
        swapBytes4(&single);
        EXPECT_EQ(std::memcmp(&single, &fourSwapped[i], 4), 0);
    }

    double doubles[4] = {1.0, -2.5, 1e300, 0.125};
    double doublesSwapped[4];
    std::memcpy(doublesSwapped, doubles, sizeof doubles);
    swapDoubles4(doublesSwapped);
    for (int i = 0; i < 4; ++i) {
        double single = doubles[i];
        swapBytes8(&single);
        EXPECT_EQ(std::memcmp(&single, &doublesSwapped[i], 8), 0);
    }
}

TEST(ByteOrder, SixteenBitFieldNextToThirtyTwoBitFieldIsSwappedAlone) {
    // A packed record: 16-bit field at 0, 32-bit field at 2.
    unsigned char record[6] = {0x01, 0x02, 0x10, 0x20, 0x30, 0x40};
    // Only bytes 0 and 1 may change: a 4-byte swap here would give 20 10 02 01 and spill into the
    // next field.
    swapBytes2(record);
    const unsigned char expected[6] = {0x02, 0x01, 0x10, 0x20, 0x30, 0x40};
    EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
    swapBytes4(record + 2);
    const unsigned char expected2[6] = {0x02, 0x01, 0x40, 0x30, 0x20, 0x10};
    EXPECT_EQ(std::memcmp(record, expected2, sizeof record), 0);
}

TEST(ByteOrder, ElementTagsStartWithTheIndexInEightUpperCaseHexDigits) {
    // 10 is A in hexadecimal, padded with zeros to 0000000A, and the rest of the tag follows with
    // no separator.
    EXPECT_STREQ(elementTag(10, kTagSelVertices).c_str(), "0000000AHVNSelVertices");
    EXPECT_STREQ(elementTag(0, kTagSelElemOData).c_str(), "00000000HVNSelElemOData");
    EXPECT_STREQ(elementTag(0x7ABCDEF0, kTagSelElemVData).c_str(), "7ABCDEF0HVNSelElemVData");
}

}  // namespace
}  // namespace plovenstrand
