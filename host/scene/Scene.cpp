// Elements, names, destruction, hierarchy and transformations of a scene.
#include "Scene.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace saahost {

namespace {

constexpr uint32_t kSceneMagic = 0x53414153;  // "SAAS"

// Undoes a counter increment however the scope is left.
struct DepthGuard {
    explicit DepthGuard(int &depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    int &depth_;
};

// The table is indexed by the value of the channel, so its order must stay that of the Channel
// enumerators.
const char *channelName(Channel channel) {
    static const char *const names[kChannelCount] = {"scaling.x",  "scaling.y",  "scaling.z",
                                                     "rotation.x", "rotation.y", "rotation.z",
                                                     "translation.x", "translation.y", "translation.z"};
    return names[static_cast<int>(channel)];
}

}  // namespace

Scene::Scene(uint32_t serial) : serial_(serial) {}

Scene::~Scene() = default;

// ---- Handles ----------------------------------------------------------------

SceneHandle Scene::handle() const {
    // The value initialisation zeroes the bytes after the first eight, so two handles of one scene
    // are equal byte for byte.
    SceneHandle result{};
    std::memcpy(result.opaque, &kSceneMagic, sizeof kSceneMagic);
    std::memcpy(result.opaque + 4, &serial_, sizeof serial_);
    return result;
}

bool Scene::isHandleOf(const SceneHandle &handle) const {
    uint32_t magic = 0, serial = 0;
    std::memcpy(&magic, handle.opaque, sizeof magic);
    std::memcpy(&serial, handle.opaque + 4, sizeof serial);
    return magic == kSceneMagic && serial == serial_;
}

// An id with no element still gives a handle with the id and the scene's serial, but its kind word
// stays 0. Kinds are stored plus one, which keeps a kind of value 0 apart from that case.
ElementHandle Scene::handleOf(ElementId id) const {
    ElementHandle result{};
    if (const Element *element = lookup(id)) {
        result.word[0] = static_cast<int32_t>(element->kind()) + 1;
        result.word[1] = element->chapter();
    }
    result.word[2] = id;
    result.word[3] = static_cast<int32_t>(serial_);
    return result;
}

// A handle resolves only if it carries this scene's serial, its id is still in use and its kind
// word agrees with the element. The chapter in word[1] is not compared.
Element *Scene::resolve(const ElementHandle &handle) {
    if (handle.word[2] == kNoElement || handle.word[3] != static_cast<int32_t>(serial_)) return nullptr;
    Element *element = find(handle.word[2]);
    if (element == nullptr || handle.word[0] != static_cast<int32_t>(element->kind()) + 1) return nullptr;
    return element;
}

// ---- Elements ---------------------------------------------------------------

template <class T>
T &Scene::addElement(std::unique_ptr<T> element, const std::string &name) {
    // The name is made unique before it is indexed; the other way round the element would collide
    // with itself and get a number.
    element->name_ = uniqueName(*element, name);
    indexName(*element);
    T &result = *element;
    const auto slot = static_cast<size_t>(result.id());
    if (slot >= elementById_.size()) elementById_.resize(slot + 1, nullptr);
    // elements_ owns the element and elementById_ is a plain pointer table indexed by id. Moving
    // the unique_ptr does not move the element, so the stored pointer and the returned reference
    // hold until the element is erased.
    elementById_[slot] = &result;
    elements_.emplace(result.id(), std::move(element));
    return result;
}

Model &Scene::createModel(const std::string &name, Shape shape) {
    // Completing comes first because it throws for a shape that cannot be evaluated: no id has
    // been used and nothing added by then. It also settles the vertices that the evaluated copy
    // and the tag flags below are made from.
    completeShape(shape);
    auto model = std::unique_ptr<Model>(new Model(nextId_++));
    model->base = std::move(shape);
    model->evaluated = model->base;
    model->tagged.assign(static_cast<size_t>(vertexCount(model->base)), 0);
    return addElement(std::move(model), name);
}

Cluster &Scene::createCluster(ElementId modelId, const std::string &name, std::vector<int32_t> vertices,
                              bool makeCurrent) {
    Model &owner = model(modelId);
    const int32_t count = vertexCount(owner.base);
    // The indices are checked before an id is drawn, so a bad one leaves the scene as it was. An
    // empty list passes, and a repeated index is kept.
    for (int32_t v : vertices) {
        if (v < 0 || v >= count) throw std::invalid_argument("cluster vertex " + std::to_string(v) + " out of range");
    }
    auto cluster = std::unique_ptr<Cluster>(new Cluster(nextId_++, modelId));
    cluster->vertices = std::move(vertices);
    Cluster &result = addElement(std::move(cluster), name);
    owner.clusters.push_back(result.id());
    if (makeCurrent) owner.currentCluster = result.id();
    return result;
}

// With a model's id as nameOwner, the curve's name has to be unique only among that model's
// curves, and forget() clears the model's references to the curve.
FunctionCurve &Scene::createCurve(const std::string &name, int64_t nameOwner) {
    return addElement(std::unique_ptr<FunctionCurve>(new FunctionCurve(nextId_++, nameOwner)), name);
}

// Gives null for a negative id, an id beyond the table and the id of an erased element, whose slot
// is set to null. Ids come from a counter that only goes up, so a slot is not taken over by
// another element.
Element *Scene::lookup(ElementId id) const {
    return id >= 0 && static_cast<size_t>(id) < elementById_.size() ? elementById_[static_cast<size_t>(id)] : nullptr;
}

Element *Scene::find(ElementId id) {
    return lookup(id);
}

Model *Scene::findModel(ElementId id) {
    Element *element = find(id);
    return element && element->kind() == ElementKind::Model ? static_cast<Model *>(element) : nullptr;
}

Cluster *Scene::findCluster(ElementId id) {
    Element *element = find(id);
    return element && element->kind() == ElementKind::Cluster ? static_cast<Cluster *>(element) : nullptr;
}

FunctionCurve *Scene::findCurve(ElementId id) {
    Element *element = find(id);
    return element && element->kind() == ElementKind::FunctionCurve ? static_cast<FunctionCurve *>(element) : nullptr;
}

Model &Scene::model(ElementId id) {
    Model *found = findModel(id);
    if (found == nullptr) throw std::invalid_argument("no model " + std::to_string(id));
    return *found;
}

std::vector<ElementId> Scene::elements() const {
    std::vector<ElementId> ids;
    ids.reserve(elements_.size());
    for (const auto &entry : elements_) ids.push_back(entry.first);
    return ids;
}

std::vector<ElementId> Scene::models() const {
    std::vector<ElementId> ids;
    for (const auto &entry : elements_) {
        if (entry.second->kind() == ElementKind::Model) ids.push_back(entry.first);
    }
    return ids;
}

void Scene::indexName(const Element &element) {
    // Names are counted rather than just recorded, since rename() without unique can give two
    // elements of a group the same name. A group is one kind under one name owner, so a model and
    // a cluster may share a name.
    ++names_[{static_cast<int>(element.kind()), element.nameOwner()}].uses[element.name()];
}

void Scene::unindexName(const Element &element) {
    const auto group = names_.find({static_cast<int>(element.kind()), element.nameOwner()});
    if (group == names_.end()) return;
    const auto name = group->second.uses.find(element.name());
    if (name != group->second.uses.end() && --name->second == 0) group->second.uses.erase(name);
    // A number given before may be free again.
    group->second.lastNumber.clear();
}

// Only proposes a name: the caller must store it and call indexName() before asking for another.
// If "cube" and "cube1" are taken, the counter goes from 0 to 1, then to 2, and "cube2" is
// returned; the next request for "cube" starts at 3.
std::string Scene::uniqueName(const Element &element, const std::string &name) {
    NameGroup &group = names_[{static_cast<int>(element.kind()), element.nameOwner()}];
    if (group.uses.count(name) == 0) return name;
    // Names only came since the last number was given from this name, so
    // every smaller number is still taken.
    long &next = group.lastNumber[name];
    std::string candidate;
    do {
        candidate = name + std::to_string(++next);
    } while (group.uses.count(candidate) != 0);
    return candidate;
}

// Taking the old name out first lets an element be renamed to the name it already has without
// getting a number. With unique false the name is used as given, even if another element has it.
const std::string &Scene::rename(ElementId id, const std::string &name, bool unique) {
    Element *element = find(id);
    if (element == nullptr) throw std::invalid_argument("no element " + std::to_string(id));
    // The element's own name never counts against it.
    unindexName(*element);
    element->name_ = unique ? uniqueName(*element, name) : name;
    indexName(*element);
    return element->name_;
}

// ---- Destruction --------------------------------------------------------------

void Scene::collectBranch(ElementId id, std::vector<ElementId> &order) const {
    const bool parentsFirst = destroyOrder_ == DestroyOrder::ParentsFirst;
    if (!parentsFirst) {
        for (ElementId child : children(id)) collectBranch(child, order);
    }
    const Element *found = lookup(id);
    if (found == nullptr) return;
    // The cast does not check the kind: destroyBranch() has made sure that the first id is a
    // model, and the ids below it come from children(), which holds models only.
    const auto &owner = static_cast<const Model &>(*found);
    // A model's clusters and curves go just before the model itself.
    for (ElementId cluster : owner.clusters) order.push_back(cluster);
    for (ElementId curve : owner.channelCurves) {
        if (curve != kNoElement) order.push_back(curve);
    }
    for (const VertexAnimation &animation : owner.vertexCurves) order.push_back(animation.curve);
    order.push_back(id);
    if (parentsFirst) {
        for (ElementId child : children(id)) collectBranch(child, order);
    }
}

void Scene::destroyBranch(ElementId id) {
    // Called for its check alone: it throws when the id is not a model's.
    model(id);
    std::vector<ElementId> order;
    // The whole order is fixed before the first callback runs, as callbacks may change the
    // hierarchy. An id that a callback has destroyed in the meantime is skipped by destroyOne().
    collectBranch(id, order);
    {
        DepthGuard guard(destroyDepth_);
        for (ElementId each : order) destroyOne(each);
    }
    // The inner scope has ended, so the depth is back to its value on entry. It is 0 only when
    // this call was not made during another destruction; effects are not ended halfway through
    // one.
    if (destroyDepth_ == 0) endOrphanedEffects();
}

void Scene::destroyElement(ElementId id) {
    Element *element = find(id);
    if (element == nullptr) throw std::invalid_argument("no element " + std::to_string(id));
    // A model takes its whole branch with it, clusters and curves included; other kinds go alone.
    if (element->kind() == ElementKind::Model) {
        destroyBranch(id);
        return;
    }
    DepthGuard guard(destroyDepth_);
    destroyOne(id);
}

void Scene::destroyOne(ElementId id) {
    Element *element = find(id);
    if (element == nullptr || element->dying_) return;
    // Set before the callbacks run, so that a callback destroying the same element again returns
    // at the check above instead of recursing.
    element->dying_ = true;
    const SceneHandle sceneHandle = handle();
    // The handle is made while the element can still be looked up; after forget() its kind and
    // chapter would be lost. The callbacks can still resolve it, because the element is removed
    // only after the last one.
    const ElementHandle elementHandle = handleOf(id);
    // A callback may remove callbacks (its own or others) or destroy other
    // elements; only those still registered when their turn comes run.
    const std::vector<ElementCallback> callbacks = element->callbacks;
    // The loop runs over the copy, as a callback that changes the element's own list would
    // invalidate iterators into it. A callback registered during the loop is not in the copy and
    // does not run.
    for (const ElementCallback &callback : callbacks) {
        const auto &current = element->callbacks;
        if (std::find(current.begin(), current.end(), callback) == current.end()) continue;
        callback.callback(callback.context, &sceneHandle, &elementHandle, callback.userData);
    }
    forget(id);
}

// Removes an element after its callbacks have run. Everything that refers to it by id is cleaned
// first, and the element itself is freed last.
void Scene::forget(ElementId id) {
    Element *found = lookup(id);
    if (found == nullptr) return;
    Element &element = *found;
    if (element.kind() == ElementKind::Model) {
        // Children added while the model was being destroyed become roots.
        auto &dying = static_cast<Model &>(element);
        // With parents first, the ordinary children are still here too and are roots until their
        // own turn comes. Their parent_ is set directly because detachFromParent() would erase
        // from the set this loop walks.
        for (ElementId child : dying.children_) {
            if (Model *orphan = findModel(child)) orphan->parent_ = kNoElement;
        }
        dying.children_.clear();
        detachFromParent(dying);
        // Only relations of the model can lose a side.
        dropFromRelations(id);
    } else if (element.kind() == ElementKind::Cluster) {
        if (Model *owner = findModel(static_cast<Cluster &>(element).model())) {
            owner->clusters.erase(std::remove(owner->clusters.begin(), owner->clusters.end(), id), owner->clusters.end());
            // No other cluster takes its place: the model is left without a current one.
            if (owner->currentCluster == id) owner->currentCluster = kNoElement;
        }
    } else if (element.nameOwner() > 0) {
        if (Model *owner = findModel(static_cast<ElementId>(element.nameOwner()))) {
            // Clearing the slot or the entry lets animate() and animateVertex() make a new curve
            // later instead of finding the id of a destroyed one.
            for (ElementId &curve : owner->channelCurves) {
                if (curve == id) curve = kNoElement;
            }
            auto &animations = owner->vertexCurves;
            animations.erase(std::remove_if(animations.begin(), animations.end(),
                                            [id](const VertexAnimation &a) { return a.curve == id; }),
                             animations.end());
        }
    }
    // Only the set is updated here. The ordered list keeps the id until selection() is next read,
    // so destroying many selected elements costs one pass over the list, not one for each.
    if (selected_.erase(id) > 0) selectionHasHoles_ = true;
    // This reads the element's name and owner, so it must come before the erase below, which frees
    // the element.
    unindexName(element);
    elementById_[static_cast<size_t>(id)] = nullptr;
    elements_.erase(id);
}

void Scene::destroyAll() {
    {
        // The raised depth keeps each destroyBranch() below from ending orphaned effects; the loop
        // after this block ends the effects instead.
        DepthGuard guard(destroyDepth_);
        for (ElementId id : models()) {
            // The ids are a snapshot, so each is looked up again: a callback may have destroyed
            // the model by now. Only roots are started from, as each brings its branch along.
            const Model *each = findModel(id);
            if (each != nullptr && each->parent() == kNoElement) destroyBranch(id);
        }
    }
    for (CustomContext context : effects()) endEffect(context, false);
    // Whatever is left (models reparented under dying ones by a callback).
    while (!elements_.empty()) {
        DepthGuard guard(destroyDepth_);
        // The first id is read afresh in each pass, because destroying an element and running its
        // callbacks change elements_.
        const ElementId id = elements_.begin()->first;
        destroyOne(id);
        elementById_[static_cast<size_t>(id)] = nullptr;
        elements_.erase(id);
    }
    selection_.clear();
    selected_.clear();
    selectionHasHoles_ = false;
    updateList_.reset();
    names_.clear();
}

// ---- Hierarchy and transformations ------------------------------------------------

std::vector<ElementId> Scene::children(ElementId id) const {
    const Element *found = lookup(id);
    if (found == nullptr || found->kind() != ElementKind::Model) return {};
    const auto &children = static_cast<const Model &>(*found).children_;
    // The ids are copied out, so a caller can reparent or destroy children while going through
    // them. The set keeps them in ascending order, which is the order of creation.
    return {children.begin(), children.end()};
}

void Scene::detachFromParent(Model &child) {
    if (child.parent_ == kNoElement) return;
    if (Model *parent = findModel(child.parent_)) {
        parent->children_.erase(child.id());
    }
    child.parent_ = kNoElement;
}

// The child must have been detached before: this does not remove it from an earlier parent's set.
void Scene::attachToParent(Model &child, ElementId parent) {
    child.parent_ = parent;
    if (parent == kNoElement) return;
    model(parent).children_.insert(child.id());
}

bool Scene::isAncestorOrSelf(ElementId ancestor, ElementId id) const {
    // The walk up from the model and the walk down from the ancestor go on
    // together and the first to end decides: either is enough, and so a long
    // chain of parents or a large branch costs only as much as the other.
    ElementId up = id;
    std::vector<ElementId> down{ancestor};
    while (true) {
        // For a chain A, B, C and the question whether A is above C, the upward walk goes from C
        // to B to A and answers true on the third pass, while the downward walk has taken A and
        // then B from the list.
        if (up == ancestor) return true;
        up = modelAt(up).parent_;
        // The upward walk has passed the root without meeting the ancestor.
        if (up == kNoElement) return false;
        const ElementId next = down.back();
        down.pop_back();
        if (next == id) return true;
        const auto &below = modelAt(next).children_;
        down.insert(down.end(), below.begin(), below.end());
        // The whole branch below the ancestor has been visited without meeting the model. This
        // check also ensures that back() has an entry in the next pass.
        if (down.empty()) return false;
    }
}

const Model &Scene::modelAt(ElementId id) const {
    const Element *found = lookup(id);
    if (found == nullptr || found->kind() != ElementKind::Model) throw std::invalid_argument("no model " + std::to_string(id));
    return static_cast<const Model &>(*found);
}

ElementId Scene::root(ElementId id) const {
    const Model *current = &modelAt(id);
    while (current->parent_ != kNoElement) current = &modelAt(current->parent_);
    return current->id();
}

void Scene::setParent(ElementId id, ElementId parent, bool keepGlobal) {
    Model &child = model(id);
    if (parent != kNoElement) {
        model(parent);
        // Refuses a parent that lies in the model's own branch, or is the model itself. Such a
        // cycle would make root() and globalMatrix() loop forever. Both checks come before any
        // change, so a refused call leaves the hierarchy intact.
        if (isAncestorOrSelf(id, parent)) throw std::invalid_argument("a model cannot become its own descendant");
    }
    if (!keepGlobal) {
        detachFromParent(child);
        attachToParent(child, parent);
        return;
    }
    // Taken while the old parents are still attached; after the move it would already include the
    // new ones.
    const geom::Matrix global = globalMatrix(id);
    detachFromParent(child);
    attachToParent(child, parent);
    geom::Matrix local = global;
    if (parent != kNoElement) {
        geom::Matrix parentInverse;
        // The new parent stays in this case, so the model may move in global space.
        if (!geom::invert(globalMatrix(parent), parentInverse)) return;  // a flat parent: keep the local values
        // A global matrix is the local one times the parent's global one, so the parent's inverse
        // goes on the right. With a parent only translated by 10 in x and a model at global x 15,
        // the local x becomes 5.
        local = geom::multiply(global, parentInverse);
    }
    geom::decompose(local, child.local.scaling, child.local.rotation, child.local.translation);
}

geom::Matrix Scene::localMatrix(ElementId id) const {
    const Transform &t = modelAt(id).local;
    return geom::compose(t.scaling, t.rotation, t.translation);
}

geom::Matrix Scene::globalMatrix(ElementId id) const {
    geom::Matrix result = localMatrix(id);
    for (ElementId up = modelAt(id).parent_; up != kNoElement; up = modelAt(up).parent_) {
        // Each ancestor is multiplied on the right, from the nearest up to the root: local, then
        // parent, then grandparent. setParent() and setGlobalTransform() rely on this order when
        // they take the parent out again.
        result = geom::multiply(result, localMatrix(up));
    }
    return result;
}

Transform Scene::globalTransform(ElementId id) const {
    Transform result;
    geom::decompose(globalMatrix(id), result.scaling, result.rotation, result.translation);
    return result;
}

// Returns false, with the local values untouched, when the parent's global matrix has no inverse
// and so no local transformation can be worked out.
bool Scene::setGlobalTransform(ElementId id, const Transform &global) {
    Model &target = model(id);
    geom::Matrix local = geom::compose(global.scaling, global.rotation, global.translation);
    if (target.parent_ != kNoElement) {
        geom::Matrix parentInverse;
        if (!geom::invert(globalMatrix(target.parent_), parentInverse)) return false;
        local = geom::multiply(local, parentInverse);
    }
    geom::decompose(local, target.local.scaling, target.local.rotation, target.local.translation);
    return true;
}

void Scene::select(std::vector<ElementId> elements) {
    // All ids are checked before the old selection is replaced, so one bad id leaves it as it was.
    for (ElementId id : elements) {
        if (find(id) == nullptr) throw std::invalid_argument("cannot select element " + std::to_string(id));
    }
    // The set is filled before the list is moved away. The list keeps the given order and any
    // repeats; the set answers whether an id is still selected.
    selected_ = std::unordered_set<ElementId>(elements.begin(), elements.end());
    selection_ = std::move(elements);
    selectionHasHoles_ = false;
}

const std::vector<ElementId> &Scene::selection() const {
    if (selectionHasHoles_) {
        // Drops the ids that forget() has taken out of the set; the others keep their order.
        selection_.erase(std::remove_if(selection_.begin(), selection_.end(),
                                        [this](ElementId id) { return selected_.count(id) == 0; }),
                         selection_.end());
        selectionHasHoles_ = false;
    }
    return selection_;
}

void Scene::setFramesPerSecond(double fps) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(fps > 0)) throw std::invalid_argument("frames per second must be above 0");
    framesPerSecond_ = fps;
}

// ---- Animation and constraints ------------------------------------------------------

FunctionCurve &Scene::animate(ElementId id, Channel channel) {
    Model &target = model(id);
    ElementId &slot = target.channelCurves[static_cast<size_t>(channel)];
    // Asking again for an animated channel gives back its curve, keys and all, rather than a
    // second one.
    if (FunctionCurve *existing = findCurve(slot)) return *existing;
    // The model is the name owner, so each model can have its own "scaling.x" without a number.
    FunctionCurve &curve = createCurve(channelName(channel), id);
    slot = curve.id();
    return curve;
}

FunctionCurve &Scene::animateVertex(ElementId id, int32_t vertex, int32_t component) {
    Model &target = model(id);
    if (vertex < 0 || vertex >= vertexCount(target.base) || component < 0 || component > 2) {
        throw std::invalid_argument("no vertex coordinate " + std::to_string(vertex) + "." + std::to_string(component));
    }
    for (const VertexAnimation &animation : target.vertexCurves) {
        // The curve can be dereferenced unchecked because forget() removes the entry of a curve
        // together with the curve.
        if (animation.vertex == vertex && animation.component == component) return *findCurve(animation.curve);
    }
    static const char axes[] = "xyz";
    // Vertex 7 with component 2 gives "vertex7.z".
    FunctionCurve &curve = createCurve("vertex" + std::to_string(vertex) + "." + axes[component], id);
    target.vertexCurves.push_back(VertexAnimation{vertex, component, curve.id()});
    return curve;
}

Relation &Scene::createRelation(ConstraintType type, std::vector<ElementId> active, std::vector<ElementId> passive) {
    if (active.empty() || passive.empty()) throw std::invalid_argument("a relation needs both sides");
    // These calls only check: they throw for an id that is not a model's, before anything is
    // added.
    for (ElementId id : active) model(id);
    for (ElementId id : passive) model(id);
    // A relation exists once: creating it again (as a reclamp of a
    // remembered selection does) gives back the one there is.
    if (const std::vector<std::size_t> *places = relationsWith(active.front(), true)) {
        for (std::size_t place : *places) {
            Relation &existing = relations_[place];
            if (existing.type == type && existing.active == active && existing.passive == passive) return existing;
        }
    }
    Relation relation;
    relation.id = nextRelationId_++;
    relation.type = type;
    relation.active = std::move(active);
    relation.passive = std::move(passive);
    relations_.push_back(std::move(relation));
    // A new relation goes last: its place joins the lists of its models.
    indexRelation(relations_.size() - 1);
    // The reference points into a vector, so it holds only until another relation is added or the
    // relations are compacted.
    return relations_.back();
}

std::vector<Relation> &Scene::relations() {
    // Relations that lost a side stay in the vector, emptied, until they are compacted; doing it
    // here keeps them from the caller.
    compactRelations();
    return relations_;
}

void Scene::dropFromRelations(ElementId id) {
    std::vector<std::size_t> places;
    for (auto *byModel : {&relationsByActive_, &relationsByPassive_}) {
        const auto found = byModel->find(id);
        if (found == byModel->end()) continue;
        places.insert(places.end(), found->second.begin(), found->second.end());
        byModel->erase(found);
    }
    if (places.empty()) return;
    // A model on both sides of the relation at place 3 gives 3 twice; sorting and unique leave
    // one, so that the relation is handled and counted as gone only once.
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    for (std::size_t place : places) {
        Relation &relation = relations_[place];
        relation.active.erase(std::remove(relation.active.begin(), relation.active.end(), id), relation.active.end());
        relation.passive.erase(std::remove(relation.passive.begin(), relation.passive.end(), id), relation.passive.end());
        // A relation that still has a model on each side lives on with the rest.
        if (!relation.active.empty() && !relation.passive.empty()) continue;
        // Gone: its other models no longer have it.
        for (auto [side, byModel] : {std::pair{&relation.active, &relationsByActive_},
                                     std::pair{&relation.passive, &relationsByPassive_}}) {
            for (ElementId other : *side) {
                const auto found = byModel->find(other);
                if (found == byModel->end()) continue;
                std::vector<std::size_t> &list = found->second;
                // The binary search needs each list in ascending order. That holds because new
                // relations are added at the highest place and compaction keeps the order.
                const auto at = std::lower_bound(list.begin(), list.end(), place);
                if (at != list.end() && *at == place) list.erase(at);
                if (list.empty()) byModel->erase(found);
            }
        }
        // Two empty sides mark the place as gone. The entry stays in the vector, so the places
        // held in the index remain right.
        relation.active.clear();
        relation.passive.clear();
        ++goneRelations_;
    }
    // Compacting only when more than half are gone spreads its cost over many removals: of 5
    // relations, 2 gone are left (4 > 5 fails) and 3 gone are compacted (6 > 5).
    if (goneRelations_ * 2 > relations_.size()) compactRelations();
}

void Scene::compactRelations() {
    if (goneRelations_ == 0) return;
    // The index holds live relations only: their places move down in order.
    std::vector<std::size_t> newPlace(relations_.size());
    // With three relations of which place 1 is gone, place 0 stays, place 2 moves to 1, and the
    // vector is cut to two.
    std::size_t kept = 0;
    for (std::size_t place = 0; place < relations_.size(); ++place) {
        Relation &relation = relations_[place];
        if (relation.active.empty() || relation.passive.empty()) continue;
        newPlace[place] = kept;
        // The test avoids moving a relation onto itself, which could empty its vectors.
        if (kept != place) relations_[kept] = std::move(relation);
        ++kept;
    }
    relations_.erase(relations_.begin() + static_cast<std::ptrdiff_t>(kept), relations_.end());
    goneRelations_ = 0;
    for (auto *byModel : {&relationsByActive_, &relationsByPassive_}) {
        for (auto &entry : *byModel) {
            // The new places rise with the old ones, so each list stays sorted for the search in
            // dropFromRelations().
            for (std::size_t &place : entry.second) place = newPlace[place];
        }
    }
}

}  // namespace saahost
