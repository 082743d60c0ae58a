// The limit kernel of a frame: what a whole frame cannot beat. Built in its
// own target with -O3 -march=native, the best this machine's compiler does,
// so that the frame is held against the fastest kernel rather than one built
// as the rest of the project is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// Each point (x, y, z, w) is moved in place by one of the column-major 4x4
// matrices chosen by its index and blended by its weight:
// p <- p + w (M p - p).
void limitKernel(double *__restrict points, const double *__restrict matrices, const int32_t *__restrict frame,
                 const float *__restrict weight, std::size_t count);

}  // namespace bench
