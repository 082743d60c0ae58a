// Byte order of user-data records and the per-element tag scheme.
#pragma once

#include <cstdint>

namespace plovenstrand {

// Each reverses the bytes of its operand in place and returns its argument.
void *swapBytes2(void *value);     // one 16-bit value
void *swapBytes4(void *value);     // one 32-bit integer or float
void *swapBytes8(void *value);     // one 64-bit integer or double
void *swapFloats4(void *values);   // four floats, each reversed by itself
void *swapDoubles4(void *values);  // four doubles, each reversed by itself
void *swapFloats16(void *values);  // sixteen floats (a 4x4 matrix)

// A per-element tag, held in place: building one allocates nothing, so that
// a save, its end and a restore cannot throw on the way to the host.
class ElementTag {
public:
    const char *c_str() const { return text_; }

private:
    friend ElementTag elementTag(int32_t resultIndex, const char *baseTag);
    // Eight digits, the longest base tag and its terminator, with room to spare.
    char text_[40] = {};
};

// "%08X" of the result index followed by the base tag: elementTag(10,
// "HVNSelVertices") is "0000000AHVNSelVertices".
ElementTag elementTag(int32_t resultIndex, const char *baseTag);

// Tags on the effect's icon.
inline constexpr char kTagEffectPtr[] = "HVNEffectPtr";
inline constexpr char kTagEffectClamped[] = "HVNEffectClamped";
inline constexpr char kTagEffectLocked[] = "HVNEffectLocked";
inline constexpr char kTagClampState[] = "HVNVexholtData";
inline constexpr char kTagRefModelData[] = "HVNRefModelData";
inline constexpr char kTagSelFrames[] = "HVNSelFrames";
inline constexpr char kTagSelElemVData[] = "HVNSelElemVData";
inline constexpr char kTagSelVertices[] = "HVNSelVertices";
inline constexpr char kTagSelElemOData[] = "HVNSelElemOData";

}  // namespace plovenstrand
