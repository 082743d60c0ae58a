/*
 * Decides which deformed meshes of a run can become linear-blend skins, and explains each one that
 * cannot. observe must run after each evaluated frame, because it gathers the clampings, option
 * changes and modes that runReason later judges for the run as a whole. make comes after the last
 * frame: it applies that verdict first, then tests each mesh against the records and the recording
 * before handing its data to buildSkin. A mesh that fails keeps its morph targets and adds one
 * note.
 */
#include "skinPlan.h"

#include <algorithm>

namespace saahost::effect {

namespace {

// The comparison is exact, so any difference in a number counts as a change of options.
bool sameSetting(const Setting &a, const Setting &b) {
    return a.type == b.type && a.state == b.state && a.number == b.number && a.text == b.text;
}

// With both ends given, lists of different lengths compare unequal; so do the same values in
// another order.
bool sameValues(const std::vector<CustomValue> &a, const std::vector<CustomValue> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CustomValue &x, const CustomValue &y) {
        return x.name == y.name && sameSetting(x.setting, y.setting);
    });
}

bool stateOn(EffectInstance &effect, const char *name) {
    const CustomValue *value = effect.findValue(name);
    return value != nullptr && value->setting.state != 0;
}

// Meshes whose vertices change during the run: those the morph-target file
// gives morph targets.
bool deforms(const io::Track &track) {
    if (track.role != io::TrackRole::Mesh) return false;
    // With no frames the predicate is not called, so front() is not reached on an empty track.
    return std::any_of(track.frames.begin(), track.frames.end(), [&](const io::TrackFrame &f) {
        return f.positions != track.frames.front().positions;
    });
}

}  // namespace

void SkinPlan::observe(Scene &scene) {
    EffectInstance *effect = scene.findEffect(effect_);
    if (effect == nullptr) {
        // This is not reset: a single frame without the effect rules out skinning for the whole
        // run, even if the effect returns.
        effectLost_ = true;
        return;
    }
    const Element *icon = scene.find(effect->icon);
    const bool clamped = icon != nullptr && clampedMarker(icon->userData);
    if (!observed_) {
        observed_ = true;
        firstValues_ = effect->values;
        // A run that starts clamped counts as one clamping, since there is no earlier frame to
        // show the change.
        clampings_ = clamped ? 1 : 0;
    } else {
        // Each bool adds 0 or 1 when the state differs from the previous frame. Clamped,
        // unclamped, clamped gives two clampings and one unclamping, which runReason refuses;
        // unclamped, clamped, clamped gives one and none, which passes.
        clampings_ += clamped && !clamped_;
        unclampings_ += !clamped && clamped_;
        optionsChanged_ = optionsChanged_ || !sameValues(firstValues_, effect->values);
    }
    // Must follow the comparisons above, which need the previous frame's state.
    clamped_ = clamped;
    additive_ = additive_ || stateOn(*effect, "additiveFx");
    modellingTool_ = modellingTool_ || stateOn(*effect, "immediateFx");
}

std::string SkinPlan::runReason() const {
    if (!observed_ || effectLost_) return "no effect deforms it through the whole run";
    if (additive_) return "the effect is additive";
    if (modellingTool_) return "the effect is used as a modelling tool";
    if (optionsChanged_) return "the effect's options change during the run";
    if (unclampings_ > 0 || clampings_ > 1) return "the effect is unclamped or clamped again during the run";
    if (clampings_ == 0) return "the effect is not clamped";
    return {};
}

io::Skins SkinPlan::make(Scene &scene, const io::Recording &recording, const EffectRecords &records,
                         std::vector<std::string> &notes) {
    io::Skins skins;
    std::vector<const io::Track *> deformed;
    for (const io::Track &track : recording.tracks())
        if (deforms(track)) deformed.push_back(&track);
    if (deformed.empty()) return skins;

    std::string reason = runReason();
    // The effect can also vanish between the last observed frame and this call.
    if (reason.empty() && scene.findEffect(effect_) == nullptr) reason = "no effect deforms it through the whole run";
    if (reason.empty() && records.restFrames.empty()) reason = "the effect's records of its volume cannot be read";

    for (const io::Track *track : deformed) {
        // Each test below runs only while this is empty. The first reason found is therefore the
        // one reported, and later tests can use the model and the gathered records that earlier
        // ones have checked.
        std::string why = reason;
        const Model *model = scene.findModel(track->model);
        const auto gathered = std::find_if(records.models.begin(), records.models.end(),
                                           [&](const ModelRecords &m) { return m.model == track->model; });
        const bool refused = std::find(records.refused.begin(), records.refused.end(), track->model) != records.refused.end();
        if (why.empty() && model == nullptr) why = "the model no longer exists";
        if (why.empty() && !model->vertexCurves.empty()) why = "its base geometry is animated";
        if (why.empty() && refused) why = "the effect's records of it are damaged";
        if (why.empty() && gathered == records.models.end()) why = "the effect gathered none of its vertices";
        // A track with a frame for each frame of the recording and a single topology keeps vertex
        // numbers and frames aligned throughout.
        if (why.empty() && (track->frames.size() != recording.frames().size() || track->topologies.size() != 1))
            why = "it is hidden or changes its polygons during the run";
        const auto *mesh = model == nullptr ? nullptr : std::get_if<Mesh>(&model->base);
        // The records' vertex numbers are applied to the base mesh, so the base, the recorded
        // topology and the effect's own count must all agree.
        if (why.empty() && (mesh == nullptr || mesh->vertices.size() != track->topologies[0].vertexCount ||
                            gathered->vertexCount != int32_t(mesh->vertices.size())))
            why = "its vertex count changed since the effect gathered it";
        geom::Matrix gatheredGlobal;
        // The records hold the inverse of the mesh's transformation at clamping; inverting it
        // gives back the transformation itself.
        if (why.empty() && !geom::invert(gathered->restInverse, gatheredGlobal))
            why = "the effect's record of its transformation cannot be inverted";
        if (why.empty()) {
            io::SkinObservation observation;
            for (const geom::Point4 &v : mesh->vertices) observation.base.push_back({v.x, v.y, v.z});
            for (const io::TrackFrame &f : track->frames) {
                observation.global.push_back(f.global);
                // Only the address is kept, so the recording's frames must stay in place until
                // buildSkin returns.
                observation.deformed.push_back(&f.positions);
            }
            observation.gatheredGlobal = gatheredGlobal;
            observation.restFrames = records.restFrames;
            for (const VertexRecord &v : gathered->vertices) observation.gathered.push_back({v.vertex, v.frame, v.weight});
            io::LinearBlendSkin skin;
            // A returned text is a refusal and becomes the note's reason; the skin is stored only
            // when there is none.
            if (std::optional<std::string> refusal = io::buildSkin(observation, skin))
                why = *refusal;
            else
                skins[track->model] = std::move(skin);
        }
        if (!why.empty()) notes.push_back("mesh \"" + track->name + "\" keeps its morph targets: " + why);
    }
    return skins;
}

}  // namespace saahost::effect
