/*
 * Turns a scene description into live scene objects, then creates its effect and applies its timed
 * events. buildScene runs first and returns the map from model names to element ids through which
 * createEffect and applyEvent find their models. Values for the effect pass through checkedValues
 * both at creation and in events, so types, names and radio groups obey the same rules in either
 * case. Problems in the description are reported through file.fail with the JSON pointer of the
 * offending value, and the code after such a call relies on it not returning.
 */
#include "sceneBuilder.h"

#include "ioHelpers.h"

#include <algorithm>
#include <map>

namespace saahost::io {

namespace {

// Normals are computed here because the description carries only vertices and polygons. The last
// return serves a kind outside the enumerators, which ends as a null like ModelKind::Null.
Shape shapeOf(const ModelDesc &m) {
    switch (m.kind) {
    case ModelKind::Null: return std::monostate{};
    case ModelKind::Mesh: {
        Mesh mesh;
        mesh.vertices = m.mesh.vertices;
        mesh.polygonSizes = m.mesh.polygonSizes;
        mesh.polygonVertices = m.mesh.polygonVertices;
        computeNormals(mesh);
        return mesh;
    }
    case ModelKind::Spline: return m.spline;
    case ModelKind::NurbsCurve: return m.nurbsCurve;
    case ModelKind::NurbsSurface: return m.nurbsSurface;
    }
    return std::monostate{};
}

// Completes "expected ..." in the type mismatch message of checkedValues; the default covers the
// types that no value in a scene file can set.
const char *typeWord(ValueType type) {
    switch (type) {
    case ValueType::State: return "true or false";
    case ValueType::Float: return "a number";
    case ValueType::String: return "a string";
    default: return "nothing (it cannot be set)";
    }
}

std::string describeValue(const CustomValueDesc &v) {
    if (std::holds_alternative<bool>(v.value)) return std::get<bool>(v.value) ? "true" : "false";
    if (std::holds_alternative<double>(v.value)) return "a number";
    return "a string";
}

// For events, whose models may have been deleted by an earlier event although their names are
// still in the map. `pointer` is the place in the scene file that the message blames.
ElementId require(const SceneFile &file, const BuiltScene &built, Scene &scene, const std::string &name,
                  const std::string &pointer, int32_t frame) {
    ElementId id = built.find(scene, name);
    if (id == kNoElement)
        file.fail(pointer, "model " + inQuotes(name) + " no longer exists at frame " + std::to_string(frame) +
                               " (an earlier event deleted it)");
    return id;
}

}  // namespace

// The map is not updated when a model is destroyed, so the id is looked up in the scene as well; a
// stale entry gives kNoElement just like an unknown name.
ElementId BuiltScene::find(Scene &scene, const std::string &name) const {
    auto it = models.find(name);
    if (it == models.end() || scene.findModel(it->second) == nullptr) return kNoElement;
    return it->second;
}

// Works in passes: all models first, then parents, curves, constraints and the selection, since
// each of these refers to models by name. The lookups use operator[] without a check, so the names
// must belong to models of the same description.
BuiltScene buildScene(const SceneFile &file, Scene &scene) {
    const SceneDesc &desc = file.scene;
    BuiltScene built;
    const bool bigEndian = machineIsBigEndian();
    scene.setFramesPerSecond(desc.framesPerSecond);

    for (const ModelDesc &m : desc.models) {
        Model &model = scene.createModel(m.name, shapeOf(m));
        // The scene may have given the model another name than the one asked for; the file's name
        // is put back.
        if (model.name() != m.name) scene.rename(model.id(), m.name, false);
        model.local = Transform{m.scaling, m.rotation, m.translation};
        model.nodeVisible = m.visible;
        model.selectable = m.selectable;
        // `tagged` holds one flag per vertex, while the description lists only the indices of the
        // tagged ones: 0 and 2 set the first and third flags. The indices must lie within the
        // list.
        for (int32_t v : m.tagged) model.tagged[std::size_t(v)] = 1;
        for (const ClusterDesc &c : m.clusters) {
            // The last argument is true for the cluster that the file names as current.
            Cluster &cluster = scene.createCluster(model.id(), c.name, c.vertices, c.name == m.currentCluster);
            (void)cluster;
        }
        // With no current cluster in the file, whatever creating the clusters left as current is
        // cleared.
        if (m.currentCluster.empty()) model.currentCluster = kNoElement;
        // The bytes are kept as they were saved; the flag is true when their byte order differs
        // from this machine's.
        for (const UserDataDesc &u : m.userData) model.userData[u.tag] = UserDataRecord{u.bytes, u.bigEndian != bigEndian};
        // Filled completely before the parent pass, so a child may stand before its parent in the
        // file.
        built.models[m.name] = model.id();
    }
    // The file's transformations are local values: parents are set without
    // keeping the global transformation.
    for (const ModelDesc &m : desc.models)
        if (!m.parent.empty()) scene.setParent(built.models[m.name], built.models[m.parent], false);

    for (const CurveDesc &c : desc.curves) {
        ElementId id = built.models[c.model];
        // A vertex of 0 or more selects one component of that vertex; a negative one means that
        // the curve drives a channel of the model itself.
        FunctionCurve &curve = c.vertex >= 0 ? scene.animateVertex(id, c.vertex, c.component)
                                             : scene.animate(id, static_cast<Channel>(c.channel));
        for (const KeyDesc &k : c.keys) curve.setKey(k.frame, static_cast<float>(k.value));
        curve.setInterpolation(c.interpolation);
    }
    for (const ConstraintDesc &c : desc.constraints) {
        Relation &r = scene.createRelation(static_cast<ConstraintType>(c.relationType), {built.models[c.active]},
                                           {built.models[c.passive]});
        r.isActive = c.on;
    }
    std::vector<ElementId> selection;
    for (const std::string &name : desc.selection) selection.push_back(built.models[name]);
    // Done last, and also with an empty list, so that the selection is the file's and not a side
    // effect of the steps above.
    scene.select(selection);
    return built;
}

namespace {

// Radio groups as the values leave them: one source may turn on one member
// of a group, and every group the values touch keeps one member on (the
// effect has no damping curve otherwise). `checked` are `values` checked,
// in the same order; `current` the effect's values before them, null for the
// description's defaults.
void checkRadioGroups(const SceneFile &file, const std::vector<CustomValueDesc> &values,
                      const std::vector<CustomValue> &checked, const EffectType &type,
                      const std::vector<CustomValue> *current) {
    // Starts from the definitions' defaults, and the effect's current values then replace them.
    // Values that are not radio members never enter the map, which is why the loops below can skip
    // them by name.
    std::map<std::string, bool> state;  // radio members by name: on or off
    std::map<std::string, std::string> groupOf;
    for (const CustomValueDefinition &d : type.description.values) {
        if (d.setting.type != ValueType::State || d.setting.group.empty()) continue;
        groupOf[d.name] = d.setting.group;
        state[d.name] = d.setting.state != 0;
    }
    if (current != nullptr)
        for (const CustomValue &c : *current)
            if (state.count(c.name) != 0) state[c.name] = c.setting.state != 0;
    // The source is part of the key so that a later source may override an earlier one's choice,
    // while two members turned on by the same source are a conflict.
    std::map<std::pair<std::string, int>, std::string> turnedOn;  // (group, source) -> member
    std::map<std::string, const CustomValueDesc *> lastTouch;    // group -> the last value that set a member
    for (std::size_t i = 0; i < checked.size(); ++i) {
        auto group = groupOf.find(checked[i].name);
        if (group == groupOf.end()) continue;
        const CustomValueDesc &v = values[i];
        lastTouch[group->second] = &v;
        const bool on = checked[i].setting.state != 0;
        if (on) {
            // emplace keeps the first member this source turned on. Turning the same member on
            // again is accepted; a different one fails.
            auto [other, fresh] = turnedOn.emplace(std::make_pair(group->second, v.source), v.name);
            if (!fresh && other->second != v.name)
                file.fail(v.pointer, "the radio group " + inQuotes(group->second) + " has more than one member on: " +
                                         inQuotes(other->second) + " and " + inQuotes(v.name));
            // Turning a member on switches the rest of its group off: with A on, setting B leaves
            // only B on. The member itself is switched off here too, so its own state must be
            // stored after this loop.
            for (auto &[name, memberOn] : state)
                if (groupOf[name] == group->second) memberOn = false;
        }
        state[v.name] = on;
    }
    // Only touched groups are judged, and only once all values are in, so the order of "A off" and
    // "B on" does not matter. "A off" alone, with A the member that was on, leaves none and fails
    // at the last value that touched the group.
    for (const auto &[group, touch] : lastTouch) {
        std::string members;
        bool anyOn = false;
        for (const auto &[name, on] : state) {
            if (groupOf[name] != group) continue;
            anyOn = anyOn || on;
            members += (members.empty() ? "" : ", ") + inQuotes(name);
        }
        if (!anyOn)
            file.fail(touch->pointer, "the radio group " + inQuotes(group) + " has no member on: turn one of " + members +
                                          " on");
    }
}

}  // namespace

// Returns one entry per input value in the same order, duplicates included; checkRadioGroups pairs
// the two lists by index. `current` is null at creation and holds the effect's present values for
// an event.
std::vector<CustomValue> checkedValues(const SceneFile &file, const std::vector<CustomValueDesc> &values,
                                       const EffectType &type, const std::vector<CustomValue> *current) {
    std::vector<CustomValue> out;
    const auto &definitions = type.description.values;
    for (const CustomValueDesc &v : values) {
        auto definition = std::find_if(definitions.begin(), definitions.end(),
                                       [&](const CustomValueDefinition &s) { return s.name == v.name; });
        if (definition == definitions.end()) {
            std::string best, all;
            // A suggestion needs an edit distance of 3 or less; on a tie the earlier definition
            // wins.
            std::size_t bestDistance = 4;
            for (const CustomValueDefinition &s : definitions) {
                // Buttons and labels cannot be set, so they are neither listed nor suggested.
                if (s.setting.type == ValueType::Button || s.setting.type == ValueType::Label) continue;
                all += (all.empty() ? "" : ", ") + s.name;
                std::size_t d = editDistance(v.name, s.name);
                if (d < bestDistance) bestDistance = d, best = s.name;
            }
            file.fail(v.pointer, "the effect " + inQuotes(type.description.name) + " has no custom value " +
                                     inQuotes(v.name) + (best.empty() ? "" : " (did you mean " + inQuotes(best) + "?)") +
                                     "; its values are: " + all);
        }
        // Starts from a copy of the definition's setting, so that only the value itself is
        // replaced and the type and radio group stay.
        Setting setting = definition->setting;
        bool fits = false;
        switch (definition->setting.type) {
        case ValueType::State:
            fits = std::holds_alternative<bool>(v.value);
            if (fits) setting.state = std::get<bool>(v.value) ? 1 : 0;
            break;
        case ValueType::Float:
            fits = std::holds_alternative<double>(v.value);
            if (fits) setting.number = static_cast<float>(std::get<double>(v.value));
            break;
        case ValueType::String:
            fits = std::holds_alternative<std::string>(v.value);
            if (fits) setting.text = std::get<std::string>(v.value);
            // The length is counted in bytes, not characters, so accented letters in UTF-8 use up
            // more than one.
            if (fits && setting.text.size() >= SAA_NAME_LENGTH)
                file.fail(v.pointer, "the custom value " + inQuotes(v.name) + " holds at most " +
                                         std::to_string(SAA_NAME_LENGTH - 1) + " bytes");
            break;
        // Other types leave `fits` false, so they are refused whatever value is given.
        default: break;
        }
        if (!fits)
            file.fail(v.pointer, "the custom value " + inQuotes(v.name) + " is a " + valueTypeName(definition->setting.type) +
                                     " value: expected " + typeWord(definition->setting.type) + ", found " +
                                     describeValue(v));
        out.push_back(CustomValue{v.name, setting});
    }
    checkRadioGroups(file, values, out, type, current);
    return out;
}

// Requires file.scene.effect to be set. Values and clamp keys are checked before the scene is
// touched. The host's status is returned unjudged, and `context` stays 0 unless the scene fills it
// in.
SaaStatus createEffect(const SceneFile &file, const BuiltScene &built, Scene &scene, const EffectType &type,
                       CustomContext *context) {
    *context = 0;
    const EffectDesc &e = *file.scene.effect;
    std::vector<CustomValue> values = checkedValues(file, e.values, type);
    bool hasClamp = std::any_of(type.description.curves.begin(), type.description.curves.end(),
                                [](const OperatorCurveDefinition &c) { return c.name == "Clamp"; });
    if (!e.clampKeys.empty() && !hasClamp)
        file.fail(e.pointer + "/clamp", "the effect " + inQuotes(type.description.name) + " has no \"Clamp\" curve");
    std::vector<Key> clampKeys;
    for (const KeyDesc &k : e.clampKeys) clampKeys.push_back(Key{k.frame, static_cast<float>(k.value)});

    SaaStatus status;
    // With an icon, the effect's models are already in the scene and the effect is restored around
    // them; without one it is created afresh. at() throws for a name that buildScene did not
    // record.
    if (!e.icon.empty()) {
        EffectRestore saved;
        saved.icon = built.models.at(e.icon);
        saved.arguments[1] = built.models.at(e.curve);
        // At most three result lists are taken over; further ones are ignored.
        for (std::size_t l = 0; l < e.results.size() && l < 3; ++l)
            for (const std::string &name : e.results[l]) saved.results[l].push_back(built.models.at(name));
        saved.values = values;
        if (hasClamp) saved.curveKeys.push_back({"Clamp", clampKeys});
        status = scene.restoreEffect(type, saved, context);
    } else {
        // Creation gets no model as an argument: the curve is handed over by selecting it, and the
        // file's own selection is put back afterwards, whether creation succeeded or not.
        std::vector<ElementId> fileSelection = scene.selection();
        if (!e.curve.empty()) scene.select({built.models.at(e.curve)});
        EffectCreation creation;
        creation.values = values;
        status = scene.createEffect(type, context, creation);
        // Creation may have failed, or the effect may have no clamp curve; either lookup then
        // gives null and the keys are skipped.
        if (EffectInstance *effect = scene.findEffect(*context)) {
            if (FunctionCurve *clamp = scene.findCurve(effect->findOperatorCurve("Clamp"))) {
                // The file's keys replace those the curve was created with instead of mixing with
                // them.
                clamp->clearKeys();
                for (const Key &k : clampKeys) clamp->setKey(k.frame, k.value);
            }
        }
        if (!e.curve.empty()) scene.select(fileSelection);
    }
    // Applies to both routes, since the keys handed to restoreEffect carry only frame and value.
    if (EffectInstance *effect = scene.findEffect(*context))
        if (FunctionCurve *clamp = scene.findCurve(effect->findOperatorCurve("Clamp")))
            clamp->setInterpolation(e.clampInterpolation);
    return status;
}

// Carries out one event on the scene as earlier events left it, so models and the effect are
// looked up anew each time and may be gone.
void applyEvent(const SceneFile &file, const EventDesc &event, const BuiltScene &built, Scene &scene,
                CustomContext effect) {
    switch (event.kind) {
    case EventKind::SetValue: {
        EffectInstance *instance = scene.findEffect(effect);
        if (instance == nullptr)
            file.fail(event.pointer + "/set", "the effect does not exist at frame " + std::to_string(event.frame));
        // All values are checked before the first one is set, so a wrong name, type or radio group
        // changes nothing. If the host refuses a value, those set before it remain.
        for (const CustomValue &value : checkedValues(file, event.values, instance->type(), &instance->values)) {
            SaaStatus status = scene.setCustomValue(effect, value.name, value.setting);
            if (status != statusSuccess)
                file.fail(event.pointer + "/set", "the host refused the custom value " + inQuotes(value.name) +
                                                      " (status " + std::to_string(status) + ")");
        }
        break;
    }
    case EventKind::Reparent: {
        ElementId id = require(file, built, scene, event.element, event.pointer + "/reparent", event.frame);
        // An empty new parent moves the model to the top of the hierarchy.
        ElementId parent = event.newParent.empty()
                               ? kNoElement
                               : require(file, built, scene, event.newParent, event.pointer + "/parent", event.frame);
        // Walks from the new parent up to the root. With A over B over C, moving A under C visits
        // C, B, then A and fails; naming the model as its own parent fails at the first step.
        for (ElementId up = parent; up != kNoElement; up = scene.model(up).parent())
            if (up == id)
                file.fail(event.pointer + "/parent", "model " + inQuotes(event.newParent) + " lies under " +
                                                         inQuotes(event.element) + ": the hierarchy would loop");
        // Unlike in buildScene, the global transformation is kept, so the model does not jump when
        // its parent changes.
        scene.setParent(id, parent, true);
        break;
    }
    case EventKind::Delete:
        scene.destroyBranch(require(file, built, scene, event.element, event.pointer + "/delete", event.frame));
        break;
    // Strips the geometry and what hangs on it, but keeps the model and its id, so names, parents
    // and children still refer to it.
    case EventKind::ToNull: {
        ElementId id = require(file, built, scene, event.element, event.pointer + "/toNull", event.frame);
        Model &model = scene.model(id);
        // A copy of the ids, because destroying an element may change the model's own lists during
        // the loop.
        std::vector<ElementId> owned = model.clusters;
        for (const VertexAnimation &v : model.vertexCurves) owned.push_back(v.curve);
        // Destroying one element may have taken another of the list with it, so each is looked up
        // first.
        for (ElementId element : owned)
            if (scene.find(element) != nullptr) scene.destroyElement(element);
        Model &still = scene.model(id);  // destroy callbacks may have run
        still.vertexCurves.clear();
        still.clusters.clear();
        still.currentCluster = kNoElement;
        still.base = std::monostate{};
        // The evaluated shape is reset along with the base, or the old geometry would stay visible
        // to whoever reads it next.
        still.evaluated = std::monostate{};
        still.tagged.clear();
        break;
    }
    }
}

}  // namespace saahost::io
