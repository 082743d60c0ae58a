#include "geom/matrix.h"

#include <cmath>

namespace saahost::geom {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

// A matrix counts as singular when the determinant of its equilibrated form
// (rows, then columns scaled to unit length) falls below this. Equilibrating
// makes the test independent of the matrix's scale and of a large
// translation row, so tiny but well-shaped scalings still invert.
constexpr double kSingularLimit = 1e-10;

using Matrix3d = std::array<std::array<double, 3>, 3>;

double dot(const Vec3 &a, const Vec3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const Vec3 &a) { return std::sqrt(dot(a, a)); }
Vec3 cross(const Vec3 &a, const Vec3 &b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 scaled(const Vec3 &a, double s) { return {a.x * s, a.y * s, a.z * s}; }

Vec3 row(const Matrix &m, int r) { return {m[r][0], m[r][1], m[r][2]}; }

// Determinant of the 3x3 minor left when deleting row r and column c.
double minor3(const std::array<std::array<double, 4>, 4> &a, int r, int c) {
    int rows[3], cols[3];
    for (int i = 0, k = 0; i < 4; ++i)
        if (i != r) rows[k++] = i;
    for (int j = 0, k = 0; j < 4; ++j)
        if (j != c) cols[k++] = j;
    auto e = [&](int i, int j) { return a[rows[i]][cols[j]]; };
    return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
           e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

// Completes up to three candidate axes into a right-handed orthonormal basis.
// Axes whose `present` flag is false (zero scaling) are rebuilt from the
// others, so a flattened matrix still splits into a valid rotation.
void completeBasis(Vec3 axes[3], const bool present[3]) {
    int count = present[0] + present[1] + present[2];
    if (count == 3) return;
    if (count == 2) {
        for (int i = 0; i < 3; ++i)
            if (!present[i]) axes[i] = cross(axes[(i + 1) % 3], axes[(i + 2) % 3]);
        return;
    }
    if (count == 0) {
        axes[0] = {1, 0, 0};
        axes[1] = {0, 1, 0};
        axes[2] = {0, 0, 1};
        return;
    }
    int k = present[0] ? 0 : (present[1] ? 1 : 2);
    const Vec3 &a = axes[k];
    // Any unit vector perpendicular to a, taken against its smallest component.
    Vec3 helper = std::fabs(a.x) <= std::fabs(a.y) && std::fabs(a.x) <= std::fabs(a.z) ? Vec3{1, 0, 0}
                  : std::fabs(a.y) <= std::fabs(a.z)                                 ? Vec3{0, 1, 0}
                                                                                     : Vec3{0, 0, 1};
    Vec3 next = cross(a, helper);
    next = scaled(next, 1.0 / length(next));
    axes[(k + 1) % 3] = next;
    axes[(k + 2) % 3] = cross(a, next);
}

}  // namespace

Matrix identity() {
    Matrix m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1.0f;
    return m;
}

Matrix multiply(const Matrix &a, const Matrix &b) {
    Matrix r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += double(a[i][k]) * double(b[k][j]);
            r[i][j] = static_cast<float>(sum);
        }
    return r;
}

bool invert(const Matrix &m, Matrix &result) {
    std::array<std::array<double, 4>, 4> a{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) a[i][j] = m[i][j];

    double det = 0.0;
    for (int j = 0; j < 4; ++j) det += ((j % 2) ? -1.0 : 1.0) * a[0][j] * minor3(a, 0, j);

    // det of the equilibrated matrix = det * prod(row scales) * prod(column scales).
    std::array<std::array<double, 4>, 4> e = a;
    double equilibrated = det;
    for (int i = 0; i < 4; ++i) {
        double n = std::sqrt(e[i][0] * e[i][0] + e[i][1] * e[i][1] + e[i][2] * e[i][2] + e[i][3] * e[i][3]);
        if (n == 0.0) return false;
        for (int j = 0; j < 4; ++j) e[i][j] /= n;
        equilibrated /= n;
    }
    for (int j = 0; j < 4; ++j) {
        double n = std::sqrt(e[0][j] * e[0][j] + e[1][j] * e[1][j] + e[2][j] * e[2][j] + e[3][j] * e[3][j]);
        if (n == 0.0) return false;
        equilibrated /= n;
    }
    if (!(std::fabs(equilibrated) >= kSingularLimit)) return false;  // also rejects NaN

    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double cofactor = (((i + j) % 2) ? -1.0 : 1.0) * minor3(a, j, i);  // adjugate is transposed
            result[i][j] = static_cast<float>(cofactor / det);
        }
    return true;
}

Vec3 transformPoint(const Matrix &m, const Vec3 &p) {
    double r[4];
    for (int j = 0; j < 4; ++j) r[j] = p.x * m[0][j] + p.y * m[1][j] + p.z * m[2][j] + m[3][j];
    // Affine matrices give w = 1; a projective one divides when it can.
    if (r[3] != 1.0 && r[3] != 0.0) return {r[0] / r[3], r[1] / r[3], r[2] / r[3]};
    return {r[0], r[1], r[2]};
}

Vec3 transformDirection(const Matrix &m, const Vec3 &v) {
    return {v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0], v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1],
            v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2]};
}

Matrix axisRotation(double angleDegrees, const Vec3 &axis) {
    double len = length(axis);
    if (!(len > 0.0)) return identity();
    Vec3 k = scaled(axis, 1.0 / len);
    double angle = angleDegrees * kDegToRad;
    double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    // Rodrigues' matrix for column vectors, stored transposed for row vectors.
    Matrix3d col = {{{t * k.x * k.x + c, t * k.x * k.y - s * k.z, t * k.x * k.z + s * k.y},
                     {t * k.x * k.y + s * k.z, t * k.y * k.y + c, t * k.y * k.z - s * k.x},
                     {t * k.x * k.z - s * k.y, t * k.y * k.z + s * k.x, t * k.z * k.z + c}}};
    Matrix m = identity();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = static_cast<float>(col[j][i]);
    return m;
}

Matrix compose(const Vec3 &scaling, const Vec3 &rotationDegrees, const Vec3 &translation) {
    // R = Rx * Ry * Rz written out, in double precision.
    double a = rotationDegrees.x * kDegToRad, b = rotationDegrees.y * kDegToRad, c = rotationDegrees.z * kDegToRad;
    double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
           sc = std::sin(c);
    Matrix3d r = {{{cb * cc, cb * sc, -sb},
                   {-ca * sc + sa * sb * cc, ca * cc + sa * sb * sc, sa * cb},
                   {sa * sc + ca * sb * cc, -sa * cc + ca * sb * sc, ca * cb}}};
    const double s[3] = {scaling.x, scaling.y, scaling.z};
    Matrix m = identity();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = static_cast<float>(s[i] * r[i][j]);
    m[3][0] = static_cast<float>(translation.x);
    m[3][1] = static_cast<float>(translation.y);
    m[3][2] = static_cast<float>(translation.z);
    return m;
}

void decompose(const Matrix &m, Vec3 &scaling, Vec3 &rotationDegrees, Vec3 &translation) {
    translation = row(m, 3);

    Vec3 axes[3] = {row(m, 0), row(m, 1), row(m, 2)};
    double s[3];
    bool present[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = length(axes[i]);
        present[i] = s[i] > 0.0;
        if (present[i]) axes[i] = scaled(axes[i], 1.0 / s[i]);
    }
    completeBasis(axes, present);
    // A mirror cannot be a rotation: give its sign to the X scaling.
    if (dot(cross(axes[0], axes[1]), axes[2]) < 0.0) {
        s[0] = -s[0];
        axes[0] = scaled(axes[0], -1.0);
    }
    scaling = {s[0], s[1], s[2]};

    // With R = Rx * Ry * Rz: R[0] = (cb cc, cb sc, -sb), R[1][2] = sa cb, R[2][2] = ca cb.
    const Vec3 &r0 = axes[0], &r1 = axes[1], &r2 = axes[2];
    double cb = std::sqrt(r0.x * r0.x + r0.y * r0.y);
    double b = std::atan2(-r0.z, cb);
    double a, c;
    if (cb > 1e-6) {
        a = std::atan2(r1.z, r2.z);
        c = std::atan2(r0.y, r0.x);
    } else {
        // Gimbal lock (Y = +-90): only a - c (or a + c) is defined; put it all on X.
        c = 0.0;
        a = r0.z < 0.0 ? std::atan2(r1.x, r1.y) : std::atan2(-r1.x, r1.y);
    }
    rotationDegrees = {a * kRadToDeg, b * kRadToDeg, c * kRadToDeg};
}

bool splitTransform(const Matrix &m, double translation[3], double rotation[4], double scale[3]) {
    double r[3][3];
    for (int i = 0; i < 3; ++i) {
        translation[i] = m[3][i];
        scale[i] = std::sqrt(double(m[i][0]) * m[i][0] + double(m[i][1]) * m[i][1] + double(m[i][2]) * m[i][2]);
        if (!(scale[i] > 1e-12)) return false;
        for (int j = 0; j < 3; ++j) r[i][j] = m[i][j] / scale[i];
    }
    double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) - r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                 r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    if (det < 0) {  // a mirror: the sign goes on the X scaling
        scale[0] = -scale[0];
        for (int j = 0; j < 3; ++j) r[0][j] = -r[0][j];
    }
    // Rows must be orthonormal, else the matrix shears.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double d = r[i][0] * r[j][0] + r[i][1] * r[j][1] + r[i][2] * r[j][2];
            if (std::fabs(d - (i == j ? 1.0 : 0.0)) > 1e-4) return false;
        }
    // Row vectors: the column-vector rotation matrix is the transpose, q[i][j] = r[j][i].
    auto q = [&](int i, int j) { return r[j][i]; };
    double trace = q(0, 0) + q(1, 1) + q(2, 2);
    double x, y, z, w;
    if (trace > 0) {
        double s = std::sqrt(trace + 1.0) * 2;
        w = 0.25 * s;
        x = (q(2, 1) - q(1, 2)) / s;
        y = (q(0, 2) - q(2, 0)) / s;
        z = (q(1, 0) - q(0, 1)) / s;
    } else if (q(0, 0) > q(1, 1) && q(0, 0) > q(2, 2)) {
        double s = std::sqrt(1.0 + q(0, 0) - q(1, 1) - q(2, 2)) * 2;
        w = (q(2, 1) - q(1, 2)) / s;
        x = 0.25 * s;
        y = (q(0, 1) + q(1, 0)) / s;
        z = (q(0, 2) + q(2, 0)) / s;
    } else if (q(1, 1) > q(2, 2)) {
        double s = std::sqrt(1.0 + q(1, 1) - q(0, 0) - q(2, 2)) * 2;
        w = (q(0, 2) - q(2, 0)) / s;
        x = (q(0, 1) + q(1, 0)) / s;
        y = 0.25 * s;
        z = (q(1, 2) + q(2, 1)) / s;
    } else {
        double s = std::sqrt(1.0 + q(2, 2) - q(0, 0) - q(1, 1)) * 2;
        w = (q(1, 0) - q(0, 1)) / s;
        x = (q(0, 2) + q(2, 0)) / s;
        y = (q(1, 2) + q(2, 1)) / s;
        z = 0.25 * s;
    }
    double n = std::sqrt(x * x + y * y + z * z + w * w);
    rotation[0] = x / n, rotation[1] = y / n, rotation[2] = z / n, rotation[3] = w / n;
    return true;
}

}  // namespace saahost::geom
