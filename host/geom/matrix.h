// 4x4 matrices of the host: single precision, row by row, used with row
// vectors (a point p maps as (p, 1) * M, row 3 is the translation).
#pragma once

#include <array>

namespace saahost::geom {

using Matrix = std::array<std::array<float, 4>, 4>;
struct Vec3 {
    double x = 0, y = 0, z = 0;
};

Matrix identity();
// a * b, accumulated in double precision.
Matrix multiply(const Matrix &a, const Matrix &b);
// false when the matrix is singular (|det| below a small relative limit).
bool invert(const Matrix &m, Matrix &result);
Vec3 transformPoint(const Matrix &m, const Vec3 &p);
Vec3 transformDirection(const Matrix &m, const Vec3 &v);

// Right-handed rotation by angleDegrees about axis (normalised inside) for
// row vectors. A zero axis gives the identity.
Matrix axisRotation(double angleDegrees, const Vec3 &axis);
// M = S * R * T with R = Rx * Ry * Rz (rotation in degrees, X applied first).
Matrix compose(const Vec3 &scaling, const Vec3 &rotationDegrees, const Vec3 &translation);
// Inverse of compose for matrices without shear: compose(decompose(M)) == M
// within rounding. A negative determinant puts the sign on the X scaling.
void decompose(const Matrix &m, Vec3 &scaling, Vec3 &rotationDegrees, Vec3 &translation);
// The same split in glTF's terms: translation, rotation as a unit quaternion
// (x, y, z, w, for column vectors) and scale. Unlike decompose it does not
// complete a basis: false when the matrix shears or scales an axis to zero,
// so that the caller bakes the matrix into positions instead.
bool splitTransform(const Matrix &m, double translation[3], double rotation[4], double scale[3]);

}  // namespace saahost::geom
