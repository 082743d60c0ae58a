// Matrix helpers over the host's matrix math.
#include "sdkCall.h"

using namespace saahost;
using namespace saahost::sdk;

namespace {

// Row and column keep their places, so nothing is transposed. The result is a separate copy, which
// lets callers write their output over the input.
geom::Matrix fromSdk(const SaaMatrix m) {
    geom::Matrix result;
    for (size_t r = 0; r < 4; ++r) {
        for (size_t c = 0; c < 4; ++c) result[r][c] = m[r][c];
    }
    return result;
}

// An array parameter is a pointer in C++, so these writes land in the caller's matrix.
void toSdk(const geom::Matrix &m, SaaMatrix result) {
    for (size_t r = 0; r < 4; ++r) {
        for (size_t c = 0; c < 4; ++c) result[r][c] = m[r][c];
    }
}

// The SDK passes vectors of four floats; the fourth is not read.
geom::Vec3 vector3(const float *v) { return geom::Vec3{v[0], v[1], v[2]}; }

}  // namespace

extern "C" {

SaaStatus SAA_matrixInvert(const SaaMatrix matrix, SaaMatrix result) {
    return call(__func__, [&] {
        need(matrix), need(result);
        geom::Matrix inverse;
        // A matrix without an inverse ends here with statusBadArgument, before result has been
        // touched.
        if (!geom::invert(fromSdk(matrix), inverse)) fail(statusBadArgument);
        toSdk(inverse, result);  // computed aside, so result may be matrix
    });
}

SaaStatus SAA_matrixCreateAxisRotation(float angle, const float axis[4], SaaMatrix result) {
    return call(__func__, [&] {
        need(axis), need(result);
        // The angle is handed on unchanged, in whatever unit geom::axisRotation takes.
        toSdk(geom::axisRotation(angle, vector3(axis)), result);
    });
}

// Counterpart of SAA_matrixGetTransformations: both pass the parts in the order scaling, rotation,
// translation.
SaaStatus SAA_matrixCreateTransformations(const float scaling[4], const float rotation[4],
                                          const float translation[4], SaaMatrix result) {
    return call(__func__, [&] {
        need(scaling), need(rotation), need(translation), need(result);
        toSdk(geom::compose(vector3(scaling), vector3(rotation), vector3(translation)), result);
    });
}

SaaStatus SAA_matrixGetTransformations(const SaaMatrix matrix, float scaling[4], float rotation[4],
                                       float translation[4]) {
    return call(__func__, [&] {
        need(matrix), need(scaling), need(rotation), need(translation);
        geom::Vec3 s, r, t;
        geom::decompose(fromSdk(matrix), s, r, t);
        // The fourth values are the caller's and stay as they were.
        const geom::Vec3 *parts[3] = {&s, &r, &t};
        // Must list the outputs in the same order as parts, since the loop pairs them by index.
        float *outs[3] = {scaling, rotation, translation};
        for (int i = 0; i < 3; ++i) {
            outs[i][0] = static_cast<float>(parts[i]->x);
            outs[i][1] = static_cast<float>(parts[i]->y);
            outs[i][2] = static_cast<float>(parts[i]->z);
        }
    });
}

}  // extern "C"
