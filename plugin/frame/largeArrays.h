// Arrays of millions of points: the memory the system hands out for them is
// mapped page by page as it is first written, and with small pages that
// first write costs more than the work done on the array.
#pragma once

#include <cstddef>
#include <new>

namespace plovenstrand {

// Asks for large pages over the part of a freshly allocated array that holds
// whole ones, before the array is first written. Only a hint: it changes no
// value, and does nothing where the system has no such pages or the array is
// small.
void adviseLargePages(void *data, std::size_t bytes);

}  // namespace plovenstrand

namespace plovenstrand {

// One large array kept between uses, so that an array the effect frees at a
// release and needs again at the next gathering is not given back to the
// system and mapped (and first written) again page by page. T is a plain
// record; the arrays are allocated with new T[] and their contents are not
// kept.
template <typename T>
class SpareArray {
public:
    SpareArray() = default;
    ~SpareArray() { clear(); }
    SpareArray(const SpareArray &) = delete;
    SpareArray &operator=(const SpareArray &) = delete;

    // An array of at least `count` entries, unwritten: the spare when it is
    // large enough, otherwise a new one (large pages asked for); null when
    // memory is short. The caller owns it.
    T *take(std::size_t count) {
        if (data_ != nullptr && count <= count_) {
            T *array = data_;
            data_ = nullptr;
            count_ = 0;
            return array;
        }
        T *array = new (std::nothrow) T[count > 0 ? count : 1];
        if (array != nullptr) adviseLargePages(array, count * sizeof(T));
        return array;
    }
    // Takes `array` (null, or at least `count` entries from take or new T[])
    // over: the larger of it and the spare is kept, the other freed.
    void giveBack(T *array, std::size_t count) {
        if (array == nullptr) return;
        if (data_ != nullptr && count_ >= count) {
            delete[] array;
            return;
        }
        delete[] data_;
        data_ = array;
        count_ = count;
    }
    void clear() {
        delete[] data_;
        data_ = nullptr;
        count_ = 0;
    }
    std::size_t count() const { return count_; }

private:
    T *data_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace plovenstrand
