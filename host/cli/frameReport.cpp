/*
 * Turns the reference curve and the effect's volume into one line of JSON and writes it to the
 * given stream. printFrameReport looks both up in the scene, takes their evaluated shapes and
 * carries their points into world space with each model's global matrix; rings measures the
 * volume's circles from its control points. Nothing is kept between calls, and the frame number is
 * only copied into the output, so the caller must have evaluated the scene for that frame
 * beforehand.
 */
#include "frameReport.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ostream>

namespace saahost::cli {

namespace {

using Json = nlohmann::ordered_json;

Json triple(const geom::Vec3 &v) {
    auto r = [](double x) { return std::round(x * 1e6) / 1e6; };  // noise-free text
    return Json::array({r(v.x), r(v.y), r(v.z)});
}

geom::Vec3 minus(const geom::Vec3 &a, const geom::Vec3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double length(const geom::Vec3 &v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
// A zero vector comes back as it is, since dividing by its length would give NaN.
geom::Vec3 unit(const geom::Vec3 &v) {
    double l = length(v);
    return l > 0 ? geom::Vec3{v.x / l, v.y / l, v.z / l} : v;
}

// The icon's surface has rows of 20 control points around the volume; every
// third row lies on one of the volume's frames. Points 0 to 8 form the inner
// circle, 10 to 17 the outer one, 10 on the frame's normal axis and 12 on its
// binormal axis.
Json rings(const geom::NurbsSurface &surface, const geom::Matrix &global) {
    Json out = Json::array();
    // The point indexes below assume rows of 20, so a surface of another width gives an empty
    // list.
    if (surface.countU != 20) return out;
    for (int row = 0; row < surface.countV; row += 3) {
        auto world = [&](int u) {
            const geom::Point4 &p = surface.points[std::size_t(row) * 20 + std::size_t(u)];
            return geom::transformPoint(global, {p.x, p.y, p.z});
        };
        geom::Vec3 origin;
        for (int u = 10; u < 18; ++u) {
            geom::Vec3 p = world(u);
            // Points opposite each other cancel out around the centre, so the mean of the eight is
            // the circle's origin.
            origin.x += p.x / 8, origin.y += p.y / 8, origin.z += p.z / 8;
        }
        geom::Vec3 normal = minus(world(10), origin), binormal = minus(world(12), origin);
        double radius = length(normal);
        if (radius < 1e-9) continue;  // a cap's pole, not a frame
        out.push_back(Json{{"origin", triple(origin)},
                           {"normal", triple(unit(normal))},
                           {"binormal", triple(unit(binormal))},
                           {"radius", std::round(radius * 1e6) / 1e6},
                           {"innerRadius", std::round(length(minus(world(0), origin)) * 1e6) / 1e6}});
    }
    return out;
}

}  // namespace

void printFrameReport(std::ostream &out, Scene &scene, int32_t frame, CustomContext effect, ElementId curve) {
    Json line;
    line["frame"] = frame;
    if (Model *model = scene.findModel(curve)) {
        std::vector<geom::Point4> samples;
        const Shape &shape = model->shape(Geometry::Evaluated);
        // A shape of neither curve kind leaves the samples empty: "points" is then [], while a
        // null "curve" means that no model was found.
        if (const auto *s = std::get_if<geom::SplineCurve>(&shape)) samples = geom::tessellate(*s);
        if (const auto *c = std::get_if<geom::NurbsCurve>(&shape)) samples = geom::tessellate(*c);
        geom::Matrix global = scene.globalMatrix(curve);
        Json points = Json::array();
        for (const geom::Point4 &p : samples) points.push_back(triple(geom::transformPoint(global, {p.x, p.y, p.z})));
        line["curve"] = Json{{"name", model->name()}, {"points", std::move(points)}};
    } else {
        line["curve"] = nullptr;
    }
    EffectInstance *instance = scene.findEffect(effect);
    Model *icon = instance ? scene.findModel(instance->icon) : nullptr;
    // Each lookup guards the next, so a missing effect, a missing icon or another kind of shape
    // ends in a null "volume".
    const auto *surface = icon ? std::get_if<geom::NurbsSurface>(&icon->shape(Geometry::Evaluated)) : nullptr;
    if (surface) {
        line["volume"] = Json{{"name", icon->name()},
                              {"clamped", surface->stepU == 2},
                              {"rings", rings(*surface, scene.globalMatrix(icon->id()))}};
    } else {
        line["volume"] = nullptr;
    }
    out << line.dump() << '\n';
}

}  // namespace saahost::cli
