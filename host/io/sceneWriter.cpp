/*
 * Builds one JSON tree from a scene, lays it out as text and saves it. sceneFileText walks the
 * models first, collecting their curves into a separate animation list on the way, then adds the
 * selection, constraints and effect. Elements refer to each other by name in the result, not by
 * id. The tree is ordered, so keys come out in the order they are assigned here. It is searched
 * for non-finite numbers before format turns it into text, and writeSceneFile opens the way to
 * disk only after that has succeeded.
 */
#include "sceneWriter.h"

#include "base64.h"
#include "ioHelpers.h"
#include "wholeFile.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace saahost::io {

using Json = nlohmann::ordered_json;

namespace {

// The shortest decimal that reads back as the same float, so that keys and
// values written from single precision do not show float noise.
double shortest(float f) {
    // Nine significant digits are enough for any finite float to read back exactly, so the loop
    // ends with a match at the latest there. For 0.1f six digits already give "0.1", and the
    // result is the double 0.1 rather than 0.10000000149. A NaN never compares equal; it leaves
    // the loop as "nan" and is caught later by nonFiniteNumber.
    char text[32];
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, double(f));
        if (std::strtof(text, nullptr) == f) break;
    }
    return std::strtod(text, nullptr);
}

Json vec3(const geom::Vec3 &v) { return Json::array({v.x, v.y, v.z}); }

Json points(const std::vector<geom::Point4> &points, bool weighted) {
    // Starts as an explicit array: a default Json is null, and an empty list would be written as
    // null instead of [].
    Json out = Json::array();
    for (const geom::Point4 &p : points) {
        // A weight of exactly 1 is left out, so rows of one list can differ in length: weight 1
        // gives [x,y,z], weight 0.5 gives [x,y,z,0.5].
        if (weighted && p.w != 1.0) out.push_back(Json::array({p.x, p.y, p.z, p.w}));
        else out.push_back(Json::array({p.x, p.y, p.z}));
    }
    return out;
}

const char *interpolationName(Interpolation i) {
    switch (i) {
    case Interpolation::Constant: return "constant";
    case Interpolation::Linear: return "linear";
    // A value without a case of its own is also written as "spline", so a new interpolation needs
    // a case here.
    default: return "spline";
    }
}

Json keys(const FunctionCurve &curve) {
    Json out = Json::array();
    // Only the value goes through shortest; the frame is written as the key holds it.
    for (const Key &k : curve.keys()) out.push_back(Json::array({k.frame, shortest(k.value)}));
    return out;
}

const char *splineTypeName(geom::SplineType t) {
    switch (t) {
    case geom::SplineType::Linear: return "linear";
    case geom::SplineType::Bezier: return "bezier";
    case geom::SplineType::BSpline: return "bspline";
    default: return "cardinal";
    }
}

const char *constraintName(ConstraintType t) {
    switch (t) {
    case ConstraintType::Scaling: return "scaling";
    case ConstraintType::Orientation: return "orientation";
    default: return "position";
    }
}

// Indexed by the same number as a model's channelCurves, so the order must match: index 3 is
// rotation.x. A larger kChannelCount needs more names here.
const char *const kChannelNames[] = {"scaling.x", "scaling.y", "scaling.z", "rotation.x", "rotation.y",
                                     "rotation.z", "translation.x", "translation.y", "translation.z"};

// Adds keys to an object that already holds the model's name. Only the NURBS shapes pass their
// weights on to points; a shape that is none of the four tested kinds gets the type "null" and no
// further keys.
void writeGeometry(Json &out, const Shape &shape) {
    if (const auto *mesh = std::get_if<Mesh>(&shape)) {
        out["type"] = "mesh";
        out["vertices"] = points(mesh->vertices, false);
        Json polygons = Json::array();
        // Runs on across all polygons, because their vertex indices lie end to end in one list.
        // Sizes 3 and 4 take entries 0 to 2 and then 3 to 6. If the list ends early, the remaining
        // polygons come out short or empty instead of reading past it.
        std::size_t next = 0;
        for (int32_t size : mesh->polygonSizes) {
            Json polygon = Json::array();
            for (int32_t k = 0; k < size && next < mesh->polygonVertices.size(); ++k)
                polygon.push_back(mesh->polygonVertices[next++]);
            polygons.push_back(std::move(polygon));
        }
        out["polygons"] = std::move(polygons);
    } else if (const auto *s = std::get_if<geom::SplineCurve>(&shape)) {
        out["type"] = "spline";
        out["splineType"] = splineTypeName(s->type);
        out["closed"] = s->closed;
        out["vertices"] = points(s->vertices, false);
        if (s->type == geom::SplineType::Bezier) out["handles"] = points(s->handles, false);
        out["step"] = s->step;
    } else if (const auto *c = std::get_if<geom::NurbsCurve>(&shape)) {
        out["type"] = "nurbs-curve";
        out["degree"] = c->degree;
        out["closed"] = c->closed;
        out["vertices"] = points(c->vertices, true);
        out["knots"] = c->knots;
        out["step"] = c->step;
    } else if (const auto *f = std::get_if<geom::NurbsSurface>(&shape)) {
        out["type"] = "nurbs-surface";
        out["degree"] = Json::array({f->degreeU, f->degreeV});
        out["closed"] = Json::array({f->closedU, f->closedV});
        out["count"] = Json::array({f->countU, f->countV});
        out["vertices"] = points(f->points, true);
        out["knotsU"] = f->knotsU;
        out["knotsV"] = f->knotsV;
        out["step"] = Json::array({f->stepU, f->stepV});
    } else {
        out["type"] = "null";
    }
}

// Pretty text in which arrays of numbers stay on one line and arrays of such
// arrays put one element on each line: readable, and vertices stay compact.
void format(const Json &v, int indent, std::string &out) {
    // Looks only at direct elements. Strings count as scalars too, so a list of names also stays
    // on one line.
    auto scalarArray = [](const Json &a) {
        for (const Json &e : a)
            if (e.is_structured()) return false;
        return true;
    };
    // Two spaces per level: members sit one level deeper than the closing bracket, which lines up
    // with the line that opened it.
    std::string pad(std::size_t(indent + 1) * 2, ' '), closePad(std::size_t(indent) * 2, ' ');
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        std::size_t i = 0;
        for (const auto &item : v.items()) {
            // Dumping the key as a JSON string adds the quotes and escapes special characters in
            // it.
            out += pad + Json(item.key()).dump() + ": ";
            format(item.value(), indent + 1, out);
            // The count is raised before the test, so the last member gets no comma: with two
            // members, 1 < 2 writes one and 2 < 2 does not.
            out += ++i < v.size() ? ",\n" : "\n";
        }
        out += closePad + "}";
    } else if (v.is_array()) {
        if (v.empty() || scalarArray(v)) {
            out += v.dump();
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < v.size(); ++i) {
            out += pad;
            format(v[i], indent + 1, out);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        out += closePad + "]";
    } else {
        out += v.dump();
    }
}

// The pointer of the first number that is not finite (nlohmann would write
// it as null); empty when there is none.
std::string nonFiniteNumber(const Json &v, const std::string &pointer) {
    // An empty result means nothing was found, so a bad number at the very top, whose pointer is
    // empty, is reported as "/". Integers need no test.
    if (v.is_number_float()) return std::isfinite(v.get<double>()) ? std::string() : (pointer.empty() ? "/" : pointer);
    if (v.is_array()) {
        // Goes depth first and stops at the first hit, building pointers such as
        // /models/2/translation/0.
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::string found = nonFiniteNumber(v[i], pointer + "/" + std::to_string(i));
            if (!found.empty()) return found;
        }
    } else if (v.is_object()) {
        for (const auto &item : v.items()) {
            std::string found = nonFiniteNumber(item.value(), pointer + "/" + item.key());
            if (!found.empty()) return found;
        }
    }
    return {};
}

}  // namespace

std::string sceneFileText(Scene &scene, const SceneFile &source) {
    const bool bigEndian = machineIsBigEndian();
    // An id that is not found gives an empty name, so callers that must leave out such elements
    // test for them first.
    auto nameOf = [&](ElementId id) -> std::string {
        Element *e = scene.find(id);
        return e ? e->name() : std::string();
    };

    Json root;
    root["format"] = kSceneFormat;
    root["version"] = kSceneVersion;
    root["frames"] = Json::array({source.scene.firstFrame, source.scene.lastFrame});
    root["fps"] = scene.framesPerSecond();
    root["currentFrame"] = scene.currentFrame();

    Json models = Json::array();
    Json animation = Json::array();
    for (ElementId id : scene.models()) {
        Model &m = scene.model(id);
        Json out;
        out["name"] = m.name();
        writeGeometry(out, m.base);
        if (m.parent() != kNoElement) out["parent"] = nameOf(m.parent());
        out["scaling"] = vec3(m.local.scaling);
        out["rotation"] = vec3(m.local.rotation);
        out["translation"] = vec3(m.local.translation);
        if (!m.nodeVisible) out["visible"] = false;
        if (!m.selectable) out["selectable"] = false;
        // Turns one flag per vertex into a list of indices: flags 0, 1, 0, 1 become [1,3].
        Json tagged = Json::array();
        for (std::size_t v = 0; v < m.tagged.size(); ++v)
            if (m.tagged[v]) tagged.push_back(v);
        if (!tagged.empty()) out["tagged"] = std::move(tagged);
        Json clusters = Json::array();
        for (ElementId c : m.clusters)
            if (Cluster *cluster = scene.findCluster(c))
                clusters.push_back(Json{{"name", cluster->name()}, {"vertices", cluster->vertices}});
        if (!clusters.empty()) out["clusters"] = std::move(clusters);
        if (scene.findCluster(m.currentCluster)) out["currentCluster"] = nameOf(m.currentCluster);
        Json userData = Json::array();
        // The bytes are encoded as stored, without swapping, and the label tells their order. On a
        // little-endian machine a record with otherByteOrder set gives false != true, hence "big";
        // without it, "little".
        for (const auto &[tag, record] : m.userData)
            userData.push_back(Json{{"tag", tag},
                                    {"byteOrder", (bigEndian != record.otherByteOrder) ? "big" : "little"},
                                    {"base64", encodeBase64(record.bytes)}});
        if (!userData.empty()) out["userData"] = std::move(userData);
        models.push_back(std::move(out));

        for (int c = 0; c < kChannelCount; ++c)
            if (FunctionCurve *curve = scene.findCurve(m.channelCurves[std::size_t(c)]))
                animation.push_back(Json{{"model", m.name()},
                                         {"channel", kChannelNames[c]},
                                         {"interpolation", interpolationName(curve->interpolation())},
                                         {"keys", keys(*curve)}});
        // The remainder keeps the index inside "xyz": component 1 gives position.y, and so would
        // 4.
        for (const VertexAnimation &v : m.vertexCurves)
            if (FunctionCurve *curve = scene.findCurve(v.curve))
                animation.push_back(Json{{"model", m.name()},
                                         {"vertex", v.vertex},
                                         {"channel", std::string("position.") + "xyz"[v.component % 3]},
                                         {"interpolation", interpolationName(curve->interpolation())},
                                         {"keys", keys(*curve)}});
    }
    root["models"] = std::move(models);

    // Written even when empty, unlike animation and constraints, whose keys are then absent.
    Json selection = Json::array();
    for (ElementId id : scene.selection())
        if (scene.findModel(id)) selection.push_back(nameOf(id));
    root["selection"] = std::move(selection);
    if (!animation.empty()) root["animation"] = std::move(animation);

    // Each relation is spread into one entry per pair: two active and three passive models give
    // six entries with the same type and state. A pair in which either side is not a model is
    // dropped.
    Json constraints = Json::array();
    for (const Relation &r : scene.relations())
        for (ElementId a : r.active)
            for (ElementId p : r.passive)
                if (scene.findModel(a) && scene.findModel(p))
                    constraints.push_back(Json{{"type", constraintName(r.type)},
                                               {"active", nameOf(a)},
                                               {"passive", nameOf(p)},
                                               {"on", r.isActive}});
    if (!constraints.empty()) root["constraints"] = std::move(constraints);

    std::vector<CustomContext> effects = scene.effects();
    if (effects.size() > 1)
        throw std::runtime_error("the scene has " + std::to_string(effects.size()) +
                                 " effects and a scene file holds one");
    if (!effects.empty()) {
        EffectInstance &e = *scene.findEffect(effects.front());
        Json out;
        out["icon"] = nameOf(e.icon);
        if (scene.findModel(e.arguments[1])) out["curve"] = nameOf(e.arguments[1]);
        // The paths come from the source file's description, as the scene's effect is not asked
        // for them. A relative one is resolved against the current directory at the time of
        // saving.
        if (source.scene.effect && !source.scene.effect->plugin.empty())
            out["plugin"] = std::filesystem::absolute(source.scene.effect->plugin).string();
        if (source.scene.effect && !source.scene.effect->description.empty())
            out["description"] = std::filesystem::absolute(source.scene.effect->description).string();
        // An explicit object, so that an effect without values gives {} and not null. Settings of
        // a type not handled below are left out, and a repeated name keeps its last value.
        Json values = Json::object();
        for (const CustomValue &v : e.values) {
            switch (v.setting.type) {
            case ValueType::State: values[v.name] = v.setting.state != 0; break;
            case ValueType::Float: values[v.name] = shortest(v.setting.number); break;
            case ValueType::String: values[v.name] = v.setting.text; break;
            default: break;
            }
        }
        out["values"] = std::move(values);
        if (FunctionCurve *clamp = scene.findCurve(e.findOperatorCurve("Clamp")))
            out["clamp"] = Json{{"interpolation", interpolationName(clamp->interpolation())}, {"keys", keys(*clamp)}};
        // Empty lists are kept so that the later ones hold their positions. An id that is not a
        // model stops the save, where the selection would skip it, since a dropped name would
        // silently change the list.
        Json results = Json::array();
        for (const auto &list : e.results) {
            Json names = Json::array();
            for (ElementId id : list) {
                if (!scene.findModel(id))
                    throw std::runtime_error("a result of the effect is not a model (element " + std::to_string(id) + ")");
                names.push_back(nameOf(id));
            }
            results.push_back(std::move(names));
        }
        out["results"] = std::move(results);
        root["effect"] = std::move(out);
    }

    // A saved scene must read back: nothing non-finite is ever written.
    std::string nonFinite = nonFiniteNumber(root, "");
    if (!nonFinite.empty()) {
        std::string where = displayPath(nonFinite);
        // "/models/" is 8 characters long, so for /models/12/translation/0 the rest is
        // "12/translation/0", and stoul reads 12 and stops at the slash. The name is taken from
        // root because the local list was moved into it.
        if (where.rfind("models[", 0) == 0) {
            const Json &model = root["models"][std::stoul(nonFinite.substr(8))];
            where += " (model \"" + model["name"].get<std::string>() + "\")";
        }
        throw std::runtime_error(where + " is not a finite number");
    }
    std::string text;
    format(root, 0, text);
    text += '\n';
    return text;
}

std::string layoutSceneText(const std::string &json) {
    // With exceptions turned off, text that does not parse gives a discarded value, and the input
    // is returned without an added newline.
    Json value = Json::parse(json, nullptr, false);
    if (value.is_discarded()) return json;
    std::string text;
    format(value, 0, text);
    return text + '\n';
}

void writeSceneFile(Scene &scene, const SceneFile &source, const std::string &path) {
    std::string text;
    // The whole text is made before the path is touched, so a scene that cannot be written leaves
    // an existing file as it was. The broad catch also covers errors from the JSON library, such
    // as a name that is not valid UTF-8.
    try {
        text = sceneFileText(scene, source);
    } catch (const std::exception &e) {
        throw FileError(path, e.what());
    }
    try {
        writeWholeFile(path, text);
    } catch (const WriteFailed &e) {
        throw FileError(path, e.reason);  // the caller says "cannot save PATH"
    }
}

}  // namespace saahost::io
