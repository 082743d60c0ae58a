#include "Model.h"

#include <cmath>
#include <stdexcept>

namespace saahost {

ModelType modelTypeOf(const Shape &shape) {
    switch (shape.index()) {
    case 1: return ModelType::Mesh;
    case 2: return ModelType::Spline;
    case 3: return ModelType::NurbsCurve;
    case 4: return ModelType::NurbsSurface;
    default: return ModelType::Null;
    }
}

namespace {
template <class ShapeRef, class Result>
Result *verticesOf(ShapeRef &shape) {
    if (auto *mesh = std::get_if<Mesh>(&shape)) return &mesh->vertices;
    if (auto *spline = std::get_if<geom::SplineCurve>(&shape)) return &spline->vertices;
    if (auto *curve = std::get_if<geom::NurbsCurve>(&shape)) return &curve->vertices;
    if (auto *surface = std::get_if<geom::NurbsSurface>(&shape)) return &surface->points;
    return nullptr;
}
}  // namespace

std::vector<geom::Point4> *vertexArray(Shape &shape) {
    return verticesOf<Shape, std::vector<geom::Point4>>(shape);
}

const std::vector<geom::Point4> *vertexArray(const Shape &shape) {
    return verticesOf<const Shape, const std::vector<geom::Point4>>(shape);
}

int32_t vertexCount(const Shape &shape) {
    const auto *vertices = vertexArray(shape);
    return vertices ? static_cast<int32_t>(vertices->size()) : 0;
}

void computeNormals(Mesh &mesh) {
    const size_t n = mesh.vertices.size();
    mesh.normals.assign(n, geom::Vec3{});
    size_t first = 0;
    for (int32_t size : mesh.polygonSizes) {
        if (size < 3 || first + static_cast<size_t>(size) > mesh.polygonVertices.size()) {
            first += size > 0 ? static_cast<size_t>(size) : 0;
            continue;
        }
        // Newell's method: the polygon's normal scaled by its area, so that
        // large faces weigh more and non-planar polygons still get a normal.
        geom::Vec3 normal;
        for (int32_t k = 0; k < size; ++k) {
            const int32_t a = mesh.polygonVertices[first + k];
            const int32_t b = mesh.polygonVertices[first + (k + 1) % size];
            if (a < 0 || b < 0 || static_cast<size_t>(a) >= n || static_cast<size_t>(b) >= n) continue;
            const geom::Point4 &p = mesh.vertices[a];
            const geom::Point4 &q = mesh.vertices[b];
            normal.x += (p.y - q.y) * (p.z + q.z);
            normal.y += (p.z - q.z) * (p.x + q.x);
            normal.z += (p.x - q.x) * (p.y + q.y);
        }
        for (int32_t k = 0; k < size; ++k) {
            const int32_t v = mesh.polygonVertices[first + k];
            if (v < 0 || static_cast<size_t>(v) >= n) continue;
            mesh.normals[v].x += normal.x;
            mesh.normals[v].y += normal.y;
            mesh.normals[v].z += normal.z;
        }
        first += static_cast<size_t>(size);
    }
    for (geom::Vec3 &normal : mesh.normals) {
        const double length = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
        if (length > 0) {
            normal.x /= length;
            normal.y /= length;
            normal.z /= length;
        }
    }
}

void completeShape(Shape &shape) {
    if (auto *mesh = std::get_if<Mesh>(&shape)) {
        size_t used = 0;
        for (int32_t size : mesh->polygonSizes) {
            if (size < 3) throw std::invalid_argument("a polygon needs three vertices");
            used += static_cast<size_t>(size);
        }
        if (used != mesh->polygonVertices.size()) throw std::invalid_argument("polygon sizes do not match the indices");
        for (int32_t v : mesh->polygonVertices) {
            if (v < 0 || static_cast<size_t>(v) >= mesh->vertices.size()) {
                throw std::invalid_argument("polygon vertex " + std::to_string(v) + " out of range");
            }
        }
        if (mesh->normals.size() != mesh->vertices.size()) computeNormals(*mesh);
    } else if (auto *spline = std::get_if<geom::SplineCurve>(&shape)) {
        if (spline->vertices.empty()) throw std::invalid_argument("a spline needs vertices");
        if (spline->type == geom::SplineType::Bezier && spline->handles.size() != 2 * spline->vertices.size()) {
            if (!spline->handles.empty()) throw std::invalid_argument("a Bezier spline needs two handles per vertex");
            for (const geom::Point4 &vertex : spline->vertices) spline->handles.insert(spline->handles.end(), 2, vertex);
        }
        if (spline->step < 1) throw std::invalid_argument("the display step must be at least 1");
    } else if (auto *curve = std::get_if<geom::NurbsCurve>(&shape)) {
        const int n = static_cast<int>(curve->vertices.size());
        if (curve->knots.empty()) {
            curve->knots = curve->closed ? geom::periodicKnots(n) : geom::clampedKnots(curve->degree, n);
        }
        if (!geom::isValid(*curve)) throw std::invalid_argument("the NURBS curve's degree, vertices and knots do not fit");
        if (curve->step < 1) throw std::invalid_argument("the display step must be at least 1");
    } else if (auto *surface = std::get_if<geom::NurbsSurface>(&shape)) {
        if (surface->knotsU.empty()) {
            surface->knotsU = surface->closedU ? geom::periodicKnots(surface->countU)
                                               : geom::clampedKnots(surface->degreeU, surface->countU);
        }
        if (surface->knotsV.empty()) {
            surface->knotsV = surface->closedV ? geom::periodicKnots(surface->countV)
                                               : geom::clampedKnots(surface->degreeV, surface->countV);
        }
        if (!geom::isValid(*surface)) throw std::invalid_argument("the NURBS surface's degrees, grid and knots do not fit");
        if (surface->stepU < 1 || surface->stepV < 1) throw std::invalid_argument("the display steps must be at least 1");
    }
}

}  // namespace saahost
