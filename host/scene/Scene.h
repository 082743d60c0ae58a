// The scene: its elements, hierarchy and transformations, selection, play
// control, animation, constraints, effect instances and evaluation.
//
// Matrices use row vectors: a model's global matrix is its local matrix
// times its parent's global matrix. A model's deformation matrix (vertices to
// world) is its global matrix.
//
// Elements are addressed by ElementId. Lookups return null for an unknown
// identity or an element of another kind; operations given an unknown
// identity throw std::invalid_argument.
#pragma once

#include "Effect.h"
#include "FunctionCurve.h"
#include "Model.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace saahost {

// Relation identifiers of the update list besides the constraint types.
inline constexpr int32_t kUpdateAnimation = 1;     // transformation driven by its curves (active: the curves)
inline constexpr int32_t kUpdateCustomEffect = 2;  // written by an effect (active: its icon), or an effect
                                                   // icon itself (active: the effect's arguments)

enum class ConstraintType : int32_t {
    Position = SAA_RELATION_CNS_POSITION,        // 111
    Orientation = SAA_RELATION_CNS_ORIENTATION,  // 114
    Scaling = SAA_RELATION_CNS_SCALING           // 115
};

// The passive models follow the active model's global scaling, orientation
// or position while the relation is active.
struct Relation {
    int32_t id = 0;
    ConstraintType type = ConstraintType::Position;
    std::vector<ElementId> active;
    std::vector<ElementId> passive;
    bool isActive = true;
};

struct UpdateListEntry {
    ElementId element = kNoElement;
    int32_t relation = 0;
    std::vector<ElementId> active;
};

// Options of a new effect. editDialog runs after Setup, as the user's edits
// of the creation dialog (changeItem/pressItem run the item callbacks);
// then the dialog is committed into the custom values, then values are set,
// then Init runs.
struct EffectCreation {
    std::function<void(CustomContext)> editDialog;
    std::vector<CustomValue> values;
};

// What a scene reader gives back for a saved effect instance; its icon and
// every element it names must exist already.
struct EffectRestore {
    ElementId icon = kNoElement;
    std::array<ElementId, 3> arguments{kNoElement, kNoElement, kNoElement};
    std::array<std::vector<ElementId>, 3> results;
    std::vector<CustomValue> values;  // replace the description's defaults by name
    std::vector<DialogItem> items;    // same, by item number (values only)
    // Keys of the operator curves by name.
    std::vector<std::pair<std::string, std::vector<Key>>> curveKeys;
};

class Scene {
public:
    // Scenes are made by Host::newScene; serial tells this scene's handles
    // from those of earlier scenes.
    explicit Scene(uint32_t serial);
    ~Scene();
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    uint32_t serial() const { return serial_; }
    // Destroys every root branch in creation order (with destroy callbacks),
    // then ends every effect: what closing the scene does.
    void destroyAll();

    // ---- Handles as the SDK passes them ------------------------------------
    SceneHandle handle() const;
    ElementHandle handleOf(ElementId id) const;
    // The element a handle of this scene names; null when it names none.
    Element *resolve(const ElementHandle &handle);
    bool isHandleOf(const SceneHandle &handle) const;

    // ---- Elements ---------------------------------------------------------
    // A new root model named `name` made unique; its evaluated geometry is a
    // copy of shape, its vertex tags all off. What the shape leaves out is
    // filled in (completeShape); throws std::invalid_argument for a shape
    // that cannot be evaluated.
    Model &createModel(const std::string &name, Shape shape);
    Cluster &createCluster(ElementId model, const std::string &name, std::vector<int32_t> vertices,
                           bool makeCurrent = true);

    Element *find(ElementId id);
    Model *findModel(ElementId id);
    Cluster *findCluster(ElementId id);
    FunctionCurve *findCurve(ElementId id);
    Model &model(ElementId id);  // throws std::invalid_argument when not a model
    // Elements of this scene in creation order.
    std::vector<ElementId> elements() const;
    std::vector<ElementId> models() const;

    // Renames; when unique is set and another element of the same kind and
    // owner has the name, the smallest number that makes it unique is
    // appended ("cube" -> "cube1"). Returns the name given.
    const std::string &rename(ElementId id, const std::string &name, bool unique = true);

    // Destroys the model with its clusters, its animation curves and all its
    // descendants. Destroy callbacks run synchronously, children before their
    // parent (the deepest first, siblings in creation order), each element's
    // callbacks in registration order; an element stays valid while its own
    // callbacks run. Effects whose icon was destroyed end afterwards
    // (Cleanup, then the context goes).
    void destroyBranch(ElementId model);
    // The order in which a branch's destroy callbacks run. Hosts differ:
    // this one destroys children first; tests of a plug-in can ask for the
    // parent first (each model before its descendants, then each child's
    // branch in creation order), as some hosts do.
    enum class DestroyOrder { ChildrenFirst, ParentsFirst };
    void setDestroyOrder(DestroyOrder order) { destroyOrder_ = order; }
    // Same for one cluster or function curve.
    void destroyElement(ElementId id);

    // ---- Hierarchy and transformations ----------------------------------
    // kNoElement makes the model a root. keepGlobal keeps its global
    // transformation (its local values change), exactly so when the new
    // local matrix has no shear: a parent with non-uniform scaling under a
    // rotation shears, which scaling, rotation and translation cannot hold.
    // Throws on a cycle.
    void setParent(ElementId model, ElementId parent, bool keepGlobal = true);
    std::vector<ElementId> children(ElementId model) const;  // creation order
    ElementId root(ElementId model) const;

    geom::Matrix localMatrix(ElementId model) const;
    geom::Matrix globalMatrix(ElementId model) const;
    // Global scaling, rotation and translation split from the global matrix.
    Transform globalTransform(ElementId model) const;
    // Sets the local values that give this global transformation; false
    // (nothing changed) when the parent's global matrix is singular.
    bool setGlobalTransform(ElementId model, const Transform &global);

    // ---- Selection and play control --------------------------------------
    const std::vector<ElementId> &selection() const;
    // Throws std::invalid_argument for an identity that names no element.
    void select(std::vector<ElementId> elements);

    int32_t currentFrame() const { return currentFrame_; }
    double framesPerSecond() const { return framesPerSecond_; }
    void setFramesPerSecond(double fps);  // throws unless > 0
    double frameToSeconds(double frame) const { return frame / framesPerSecond_; }
    // Sets the current frame and evaluates the scene at it.
    void setCurrentFrame(int32_t frame);
    // One evaluation at the current frame: animation; operator-curve
    // callbacks; evaluated geometry rebuilt from the base; each running
    // effect's Update for its own result (the head of list 1), then for every
    // other result index in order; constraints; the update list. An
    // evaluation requested from an operator-curve callback runs without the
    // callbacks; one requested from an Update call only sets the frame.
    void evaluate();

    // ---- Animation -------------------------------------------------------
    // The curve of a transformation channel or a base-vertex coordinate,
    // created empty on first use.
    FunctionCurve &animate(ElementId model, Channel channel);
    FunctionCurve &animateVertex(ElementId model, int32_t vertex, int32_t component);

    // ---- Constraints -----------------------------------------------------
    Relation &createRelation(ConstraintType type, std::vector<ElementId> active, std::vector<ElementId> passive);
    // Relations are made by createRelation and go with their models; through
    // this list only their activity changes.
    std::vector<Relation> &relations();
    // The places of the relations that have the model on their active
    // (leading) or passive side, in list order; null when none has. Read them
    // with relationAt: relations() drops the relations that lost a side,
    // which moves the places. The answer holds until relations are made or
    // removed, or relations() or an evaluation runs.
    const std::vector<std::size_t> *relationsWith(ElementId model, bool activeSide);
    Relation &relationAt(std::size_t place) { return relations_[place]; }
    // Applies the active constraints whose active side includes the model
    // (every active constraint when model is kNoElement).
    void applyConstraints(ElementId model = kNoElement);

    // ---- Update list -------------------------------------------------------
    // The list of the last evaluation; none after clearUpdateList or before
    // the first evaluation.
    const std::optional<std::vector<UpdateListEntry>> &updateList() const { return updateList_; }
    void clearUpdateList() { updateList_.reset(); }

    // ---- Effects -------------------------------------------------------------
    // Creates an effect on the current selection: a context and its icon (a
    // NURBS surface, algorithm 13, named after the effect), then Setup. When
    // Setup or Init does not return 0 the effect is removed again (Cleanup,
    // icon destroyed, context gone) and *context is 0. Returns the status of
    // the entry point that decided.
    SaaStatus createEffect(const EffectType &type, CustomContext *context, const EffectCreation &creation = {});
    // Recreates a saved effect (restored flag set) and runs Init. An effect
    // whose Init fails is kept but takes no part in evaluations.
    SaaStatus restoreEffect(const EffectType &type, const EffectRestore &saved, CustomContext *context);
    // The user opens the effect's dialog: Edit.
    SaaStatus editEffect(CustomContext context);
    // The user changes or presses a dialog item: its value changes (radio
    // groups included) and its callback runs; pressing the apply item commits
    // the dialog when its callback returned 0. Disabled items refuse with
    // statusBadArgument, unknown ones with statusNotFound, a value of another
    // type with statusWrongType.
    SaaStatus changeItem(CustomContext context, int32_t item, const Setting &value);
    SaaStatus pressItem(CustomContext context, int32_t item);
    // Sets a custom value (radio groups included).
    SaaStatus setCustomValue(CustomContext context, const std::string &name, const Setting &value);
    // A scene save: every running effect's Save, then write(), then Save
    // again. Returns the first failing Save status (write runs regardless).
    SaaStatus saveEffects(const std::function<void()> &write);
    // Destroys the effect's icon (its callbacks run), then Cleanup.
    void destroyEffect(CustomContext context);

    EffectInstance *findEffect(CustomContext context);
    EffectInstance *findEffectByIcon(ElementId icon);
    std::vector<CustomContext> effects() const;  // creation order

private:
    template <class T>
    T &addElement(std::unique_ptr<T> element, const std::string &name);
    Element *lookup(ElementId id) const;
    const Model &modelAt(ElementId id) const;
    // The name itself when no other element of its kind and owner has it,
    // else the name and the smallest number >= 1 that none has.
    std::string uniqueName(const Element &element, const std::string &name);
    void indexName(const Element &element);
    void unindexName(const Element &element);
    FunctionCurve &createCurve(const std::string &name, int64_t nameOwner);
    void collectBranch(ElementId model, std::vector<ElementId> &order) const;
    void detachFromParent(Model &child);
    void attachToParent(Model &child, ElementId parent);
    // Whether `ancestor` is `model` itself or one of its ancestors.
    bool isAncestorOrSelf(ElementId ancestor, ElementId model) const;
    void destroyOne(ElementId id);
    void forget(ElementId id);
    void endOrphanedEffects();
    void endEffect(CustomContext context, bool destroyIcon);
    EffectInstance &makeEffect(const EffectType &type, ElementId icon);
    SaaStatus callEntry(CustomContext context, EntryPoint EffectEntryPoints::*entry);
    void applyAnimation(std::vector<UpdateListEntry> &updates);
    void runCurveCallbacks();
    void rebuildEvaluatedGeometry();
    void updateEffects(std::vector<UpdateListEntry> &updates);
    void applyRelation(const Relation &relation);
    void indexRelation(std::size_t index);
    // Takes the model out of every relation. A relation left without a side
    // is gone: it leaves the index at once and the list later.
    void dropFromRelations(ElementId model);
    // Removes the gone relations from the list and indexes it again.
    void compactRelations();

    uint32_t serial_;
    ElementId nextId_ = 1;
    int32_t nextRelationId_ = 1;
    std::map<ElementId, std::unique_ptr<Element>> elements_;  // ids grow: creation order
    // The same elements by identity, for lookups in constant time; null
    // where an element went.
    std::vector<Element *> elementById_;
    // The selected elements, in the order they were selected. An element
    // that goes only leaves the set; the list drops it when it is next read,
    // so that deleting many elements does not scan the list for each.
    mutable std::vector<ElementId> selection_;
    std::unordered_set<ElementId> selected_;
    mutable bool selectionHasHoles_ = false;
    int32_t currentFrame_ = 1;
    double framesPerSecond_ = 24;
    std::vector<Relation> relations_;
    // relationsWith's answers: by model, on the active side and on the
    // passive side. A relation that lost a side leaves them at once and the
    // list once as many are gone as remain (or when the list is read whole),
    // so that destroying n constrained models costs n steps, not n lists.
    std::unordered_map<ElementId, std::vector<std::size_t>> relationsByActive_, relationsByPassive_;
    std::size_t goneRelations_ = 0;
    std::optional<std::vector<UpdateListEntry>> updateList_;
    std::map<CustomContext, std::unique_ptr<EffectInstance>> effects_;
    // The names in use among the elements of one kind and one owner, so that
    // naming a new element does not look at every other one.
    struct NameGroup {
        std::unordered_map<std::string, int> uses;  // elements that have the name
        // For a name, the number the last unique name made from it ended
        // in: while no name of the group goes, smaller ones stay taken.
        std::unordered_map<std::string, long> lastNumber;
    };
    std::map<std::pair<int, int64_t>, NameGroup> names_;  // by kind and owner
    int destroyDepth_ = 0;
    DestroyOrder destroyOrder_ = DestroyOrder::ChildrenFirst;
    int evaluationDepth_ = 0;
    bool updatingEffects_ = false;
    // The evaluation the last operator-curve callback asked for, if it asked
    // for one: its frame, and the SDK call count when it ended.
    bool callbackEvaluated_ = false;
    int32_t callbackEvaluatedFrame_ = 0;
    uint64_t callbackEvaluatedCalls_ = 0;
};

}  // namespace saahost
