// One evaluation of the scene: animation, operator-curve callbacks, evaluated
// geometry, effect updates, constraints and the update list.
#include "Scene.h"

#include "Host.h"
#include "Parallel.h"

#include <algorithm>
#include <unordered_set>

namespace saahost {

namespace {

struct FlagGuard {
    explicit FlagGuard(bool &flag) : flag_(flag), saved_(flag) { flag_ = true; }
    ~FlagGuard() { flag_ = saved_; }
    bool &flag_;
    bool saved_;
};

struct CountGuard {
    explicit CountGuard(int &count) : count_(count) { ++count_; }
    ~CountGuard() { --count_; }
    int &count_;
};

double &coordinate(geom::Vec3 &v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
double &coordinate(geom::Point4 &p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

// A callback that keeps moving the frame could otherwise recurse without end.
constexpr int kMaxNestedEvaluations = 4;

}  // namespace

void Scene::setCurrentFrame(int32_t frame) {
    currentFrame_ = frame;
    evaluate();
}

void Scene::evaluate() {
    // An Update call that moves the frame gets the frame only: evaluating
    // again from inside the effect pass would call Update from Update.
    if (updatingEffects_ || evaluationDepth_ >= kMaxNestedEvaluations) return;
    CountGuard depth(evaluationDepth_);
    const int32_t frame = currentFrame_;
    std::vector<UpdateListEntry> updates;
    applyAnimation(updates);
    // The callbacks may ask for an evaluation (to see the state they set);
    // that nested evaluation skips the callbacks, so it cannot loop.
    if (evaluationDepth_ == 1) {
        callbackEvaluated_ = false;
        runCurveCallbacks();
        // The last callback had this frame evaluated with the state it set,
        // and nothing has called the host since: that evaluation is this
        // one's result, and doing it again would only repeat it.
        if (callbackEvaluated_ && callbackEvaluatedFrame_ == frame && currentFrame_ == frame &&
            callbackEvaluatedCalls_ == Host::instance().sdkCallCount()) {
            return;
        }
    }
    rebuildEvaluatedGeometry();
    updateEffects(updates);
    // Meshes whose vertices no effect wrote get the base's now: outside an
    // evaluation the evaluated geometry is always complete.
    for (auto &entry : elements_)
        if (entry.second->kind() == ElementKind::Model) static_cast<Model &>(*entry.second).settleEvaluatedVertices();
    applyConstraints();
    for (const Relation &relation : relations_) {
        if (!relation.isActive) continue;
        for (ElementId passive : relation.passive) {
            updates.push_back(UpdateListEntry{passive, static_cast<int32_t>(relation.type), relation.active});
        }
    }
    updateList_ = std::move(updates);
    if (evaluationDepth_ == 2) {
        callbackEvaluated_ = true;
        callbackEvaluatedFrame_ = currentFrame_;
        callbackEvaluatedCalls_ = Host::instance().sdkCallCount();
    }
}

namespace {

void moveBezierHandles(Shape &shape, size_t vertex, int32_t component, double by) {
    auto *spline = std::get_if<geom::SplineCurve>(&shape);
    if (spline == nullptr || spline->type != geom::SplineType::Bezier || spline->handles.size() < 2 * vertex + 2) return;
    coordinate(spline->handles[2 * vertex], component) += by;
    coordinate(spline->handles[2 * vertex + 1], component) += by;
}

}  // namespace

void Scene::applyAnimation(std::vector<UpdateListEntry> &updates) {
    const double frame = currentFrame_;
    for (auto &entry : elements_) {
        if (entry.second->kind() != ElementKind::Model) continue;
        auto &target = static_cast<Model &>(*entry.second);
        std::vector<ElementId> drivers;
        for (int c = 0; c < kChannelCount; ++c) {
            const FunctionCurve *curve = findCurve(target.channelCurves[static_cast<size_t>(c)]);
            if (curve == nullptr || curve->keys().empty()) continue;
            geom::Vec3 &group = c < 3 ? target.local.scaling : c < 6 ? target.local.rotation : target.local.translation;
            coordinate(group, c % 3) = curve->valueAt(frame);
            drivers.push_back(curve->id());
        }
        if (!drivers.empty()) updates.push_back(UpdateListEntry{target.id(), kUpdateAnimation, std::move(drivers)});
        std::vector<geom::Point4> *vertices = vertexArray(target.base);
        if (!target.vertexCurves.empty()) {
            settleNormals(target.base);
            if (!target.deformed) settleNormals(target.evaluated);
        }
        // Keyed vertices show in the evaluated geometry at once, as base
        // writes do, so that the operator-curve callbacks, which run before
        // the rebuild, see this frame's shape (an effect that clamps there
        // takes its rest pose from it). A model that an effect deformed keeps
        // its evaluated geometry until the rebuild.
        std::vector<geom::Point4> *shown = target.deformed ? nullptr : vertexArray(target.evaluated);
        if (shown != nullptr && vertices != nullptr && shown->size() != vertices->size()) shown = nullptr;
        for (const VertexAnimation &animation : target.vertexCurves) {
            const FunctionCurve *curve = findCurve(animation.curve);
            if (curve == nullptr || curve->keys().empty() || vertices == nullptr ||
                static_cast<size_t>(animation.vertex) >= vertices->size()) {
                continue;
            }
            const auto v = static_cast<size_t>(animation.vertex);
            double &value = coordinate((*vertices)[v], animation.component);
            const double moved = curve->valueAt(frame) - value;
            value += moved;
            if (shown != nullptr) coordinate((*shown)[v], animation.component) = value;
            // A keyed Bezier vertex carries its two handles along, as
            // animation packages do, so the curve keeps its shape around it.
            if (moved != 0) {
                moveBezierHandles(target.base, v, animation.component, moved);
                if (shown != nullptr) moveBezierHandles(target.evaluated, v, animation.component, moved);
            }
        }
    }
}

void Scene::runCurveCallbacks() {
    for (CustomContext context : effects()) {
        EffectInstance *effect = findEffect(context);
        if (effect == nullptr) continue;
        std::vector<std::string> names;
        for (const auto &watch : effect->curveWatches) names.push_back(watch.first);
        for (const std::string &name : names) {
            effect = findEffect(context);  // a callback may have ended it
            if (effect == nullptr) break;
            auto watch = std::find_if(effect->curveWatches.begin(), effect->curveWatches.end(),
                                      [&](const auto &w) { return w.first == name; });
            const FunctionCurve *curve = findCurve(effect->findOperatorCurve(name));
            if (watch == effect->curveWatches.end() || curve == nullptr) continue;
            CurveWatch &seen = watch->second;
            const float value = curve->valueAt(currentFrame_);
            const bool changed = !seen.seen || value != seen.lastValue || curve->revision() != seen.lastRevision;
            // Recorded before the call, so that an evaluation the callback
            // asks for finds nothing new.
            seen.seen = true;
            seen.lastValue = value;
            seen.lastRevision = curve->revision();
            if (changed && seen.callback != nullptr) {
                // Only an evaluation asked for by the last callback counts.
                callbackEvaluated_ = false;
                seen.callback(context, name.c_str(), seen.userData);
            }
        }
    }
}

void Scene::rebuildEvaluatedGeometry() {
    for (auto &entry : elements_) {
        if (entry.second->kind() != ElementKind::Model) continue;
        auto &target = static_cast<Model &>(*entry.second);
        const auto *base = std::get_if<Mesh>(&target.base);
        auto *evaluated = std::get_if<Mesh>(&target.evaluated);
        // Base normals asked for are those of the base's vertices now.
        settleNormals(target.base);
        if (base != nullptr && evaluated != nullptr && base->adjacency != nullptr &&
            base->adjacency == evaluated->adjacency && base->vertices.size() == evaluated->vertices.size() &&
            base->normals.size() == evaluated->normals.size()) {
            // The same polygons (copies share their adjacency): only what an
            // evaluation can change is copied, the normals only when they
            // differ from the base's (computed since, on either side; normals
            // asked for and not computed yet are dropped), the vertices when
            // first read (an effect that writes them all never reads the
            // base's through the evaluated mesh).
            target.evaluatedVerticesPending = true;
            if (evaluated->normalsStamp != base->normalsStamp) {
                std::copy(base->normals.begin(), base->normals.end(), evaluated->normals.begin());
                evaluated->normalsStamp = base->normalsStamp;
            }
            evaluated->normalsPending = false;
            evaluated->normalsFlag = base->normalsFlag;
        } else {
            target.evaluatedVerticesPending = false;
            target.evaluated = target.base;  // same shape: the arrays are copied in place
        }
        target.deformed = false;
    }
}

void Scene::updateEffects(std::vector<UpdateListEntry> &updates) {
    FlagGuard updating(updatingEffects_);
    for (CustomContext context : effects()) {
        EffectInstance *effect = findEffect(context);
        if (effect == nullptr || !effect->running) continue;
        // The effect's own result heads list 1; it comes first so that the
        // effect can prepare what the other results use.
        const int32_t own = static_cast<int32_t>(effect->results[0].size());
        std::vector<int32_t> order{own};
        for (int32_t index = 0; index < effect->resultCount(); ++index) {
            if (index != own) order.push_back(index);
        }
        SaaStatus worst = 0;
        for (int32_t index : order) {
            effect = findEffect(context);
            if (effect == nullptr) break;
            if (index >= effect->resultCount()) continue;
            effect->currentResultIndex = index;
            const SaaStatus status = callEntry(context, &EffectEntryPoints::update);
            effect = findEffect(context);
            if (effect == nullptr) break;
            effect->currentResultIndex = -1;
            if (status != 0) worst = status;
        }
        if (effect == nullptr) continue;
        effect->lastUpdateStatus = worst;

        std::vector<ElementId> arguments;
        for (size_t slot = 1; slot < effect->arguments.size(); ++slot) {
            if (find(effect->arguments[slot]) != nullptr) arguments.push_back(effect->arguments[slot]);
        }
        updates.push_back(UpdateListEntry{effect->icon, kUpdateCustomEffect, arguments});
        std::unordered_set<ElementId> listed{effect->icon};
        for (const auto &list : effect->results) {
            for (ElementId result : list) {
                if (findModel(result) == nullptr || !listed.insert(result).second) continue;
                updates.push_back(UpdateListEntry{result, kUpdateCustomEffect, {effect->icon}});
            }
        }
    }
}

void Scene::applyConstraints(ElementId model) {
    if (model == kNoElement) {
        // The evaluation's update list reads the list next, without the gone.
        compactRelations();
        for (const Relation &relation : relations_) {
            if (relation.isActive) applyRelation(relation);
        }
        return;
    }
    // Only the model's own relations: a model moved by an effect that holds
    // thousands of them must not look at all the others.
    const std::vector<std::size_t> *led = relationsWith(model, true);
    if (led == nullptr) return;
    for (std::size_t index : *led) {
        if (relations_[index].isActive) applyRelation(relations_[index]);
    }
}

void Scene::indexRelation(std::size_t index) {
    const Relation &relation = relations_[index];
    for (auto [side, byModel] : {std::pair{&relation.active, &relationsByActive_}, std::pair{&relation.passive, &relationsByPassive_}}) {
        for (ElementId model : *side) {
            std::vector<std::size_t> &places = (*byModel)[model];
            if (places.empty() || places.back() != index) places.push_back(index);
        }
    }
}

const std::vector<std::size_t> *Scene::relationsWith(ElementId model, bool activeSide) {
    const auto &byModel = activeSide ? relationsByActive_ : relationsByPassive_;
    const auto found = byModel.find(model);
    return found == byModel.end() ? nullptr : &found->second;
}

void Scene::applyRelation(const Relation &relation) {
    const Transform source = globalTransform(relation.active.front());
    for (ElementId passive : relation.passive) {
        Model &follower = model(passive);
        // A root's local values are its global ones: set the one component
        // and leave the others exactly as they are.
        const bool isRoot = follower.parent() == kNoElement;
        Transform target = isRoot ? follower.local : globalTransform(passive);
        switch (relation.type) {
        case ConstraintType::Scaling: target.scaling = source.scaling; break;
        case ConstraintType::Orientation: target.rotation = source.rotation; break;
        case ConstraintType::Position: target.translation = source.translation; break;
        }
        if (isRoot) {
            follower.local = target;
        } else {
            setGlobalTransform(passive, target);
        }
    }
}

}  // namespace saahost
