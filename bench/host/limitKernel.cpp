/*
 * Blends each point in place towards its matrix-transformed position, in one pass that takes every
 * matrix index as valid.
 */
#include "limitKernel.h"

namespace bench {

void limitKernel(double *__restrict points, const double *__restrict matrices, const int32_t *__restrict frame,
                 const float *__restrict weight, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double *m = matrices + 16 * std::size_t(frame[i]);
        double *p = points + 4 * i;
        // Copied first because the loop overwrites p: row 1 still needs the old x.
        const double x = p[0], y = p[1], z = p[2], w = p[3];
        const double t = weight[i];
        for (int r = 0; r < 4; ++r) {
            const double moved = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r] * w;
            p[r] += t * (moved - p[r]);
        }
    }
}

}  // namespace bench
