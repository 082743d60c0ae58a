// Relations (constraints) and the update list.
#include "sdkCall.h"

#include <algorithm>
#include <deque>

using namespace saahost;
using namespace saahost::sdk;

namespace {

// Maps the three supported relation types; any other number is refused, so callers convert the
// type before they touch the scene.
ConstraintType constraintType(int32_t relationType) {
    switch (relationType) {
    case SAA_RELATION_CNS_POSITION: return ConstraintType::Position;
    case SAA_RELATION_CNS_ORIENTATION: return ConstraintType::Orientation;
    case SAA_RELATION_CNS_SCALING: return ConstraintType::Scaling;
    default: fail(statusBadArgument);
    }
}

// Resolves handles to ids in the order given, keeping duplicates. The result is never empty, which
// SAA_relationSetActive relies on when it takes the first id.
std::vector<ElementId> modelIds(Scene &s, int32_t count, const ElementHandle *handles) {
    if (count < 1) fail(statusBadArgument);
    need(handles);
    std::vector<ElementId> ids;
    for (int32_t i = 0; i < count; ++i) ids.push_back(model(s, &handles[i]).id());
    return ids;
}

// Tests for a subset regardless of order: {1, 2, 3} contains all of {3, 1}. Further members of set
// do not matter.
bool containsAll(const std::vector<ElementId> &set, const std::vector<ElementId> &wanted) {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](ElementId id) { return std::find(set.begin(), set.end(), id) != set.end(); });
}

// Answers of SAA_relationGetNbElementsExtended kept for the fetch that
// follows; the oldest go first.
struct RelationAnswer {
    // Ties the count call to its fetch. The fetch has to repeat the scene, element and type as
    // well, so a cookie can't be used for a different question.
    int32_t cookie;
    uint32_t scene;
    ElementId element;
    int32_t type;
    std::vector<ElementId> elements;
};
// One queue for all scenes, in the order the questions were asked, which is why each answer
// carries its scene's serial.
std::deque<RelationAnswer> answers;
int32_t nextCookie = 1;
constexpr size_t kKeptAnswers = 64;

// The update list as SAA_updatelistGet captured it.
struct CapturedList {
    // Serial of the scene the entries came from.
    uint32_t scene = 0;
    std::vector<UpdateListEntry> entries;
};
// There is a single slot, so capturing the list of one scene replaces that of another.
std::optional<CapturedList> captured;

// Entries are given out only to the scene they were captured from. The reference stays good until
// the next SAA_updatelistGet or SAA_updatelistClear.
const std::vector<UpdateListEntry> &capturedEntries(Scene &s) {
    if (!captured || captured->scene != s.serial()) fail(statusNoUpdateList);
    return captured->entries;
}

}  // namespace

extern "C" {

SaaStatus SAA_relationCreate(const SceneHandle *scene, int32_t nbActive, const ElementHandle *active,
                             int32_t nbPassive, const ElementHandle *passive, int32_t relationType, int32_t options) {
    (void)options;  // constraints take no options
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const ConstraintType type = constraintType(relationType);
        // Both lists are resolved before createRelation runs, so a bad handle on either side
        // creates nothing.
        s.createRelation(type, modelIds(s, nbActive, active), modelIds(s, nbPassive, passive));
    });
}

SaaStatus SAA_relationSetActive(const SceneHandle *scene, int32_t nbActive, const ElementHandle *active,
                                int32_t nbPassive, const ElementHandle *passive, int32_t relationType,
                                const int32_t *isActive) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const ConstraintType type = constraintType(relationType);
        const std::vector<ElementId> actives = modelIds(s, nbActive, active);
        const std::vector<ElementId> passives = modelIds(s, nbPassive, passive);
        // isActive points to one value that applies to all matching relations; zero switches them
        // off.
        const bool on = need(isActive) != 0;
        bool found = false;
        // Only relations led by the first active model can hold them all.
        static const std::vector<size_t> none;
        // The scene may have no list for this model and give a null pointer; the empty vector then
        // stands in, so the loop simply does not run.
        const std::vector<size_t> *places = s.relationsWith(actives.front(), true);
        for (size_t place : places != nullptr ? *places : none) {
            Relation &relation = s.relationAt(place);
            // A relation matches when it holds at least the given models. With actives A and B it
            // is found by asking for A alone, and all relations that match are changed, not just
            // the first.
            if (relation.type == type && containsAll(relation.active, actives) && containsAll(relation.passive, passives)) {
                relation.isActive = on;
                found = true;
            }
        }
        if (!found) fail(statusNotFound);
    });
}

SaaStatus SAA_relationGetNbElementsExtended(const SceneHandle *scene, const ElementHandle *element, int32_t side,
                                            int32_t relationType, int32_t reserved1, int32_t reserved2,
                                            int32_t *cookie, int32_t *count) {
    (void)reserved1, (void)reserved2;
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const ElementId id = model(s, element).id();
        const ConstraintType type = constraintType(relationType);
        need(cookie), need(count);
        // Side 1 means the element is the active one and its passive partners are wanted; side 0
        // is the reverse.
        if (side != 0 && side != 1) fail(statusBadArgument);
        // Inactive relations count too: they still tie the two elements.
        std::vector<ElementId> others;
        static const std::vector<size_t> none;
        const std::vector<size_t> *places = s.relationsWith(id, side == 1);
        for (size_t place : places != nullptr ? *places : none) {
            const Relation &relation = s.relationAt(place);
            if (relation.type != type) continue;
            const auto &mine = side == 1 ? relation.active : relation.passive;
            const auto &theirs = side == 1 ? relation.passive : relation.active;
            // The element must really stand on the requested side of the relation before its
            // partners are counted.
            if (std::find(mine.begin(), mine.end(), id) == mine.end()) continue;
            for (ElementId other : theirs) {
                // A partner tied by several relations is listed once, at the place where it was
                // first met, so the count is of distinct elements.
                if (std::find(others.begin(), others.end(), other) == others.end()) others.push_back(other);
            }
        }
        // The 65th answer pushes out the oldest, and a fetch with that one's cookie then ends in
        // statusNotFound.
        if (answers.size() == kKeptAnswers) answers.pop_front();
        // The type is stored as the caller's raw number, because the fetch compares it with the
        // number it is given.
        answers.push_back(RelationAnswer{nextCookie++, s.serial(), id, relationType, others});
        *cookie = answers.back().cookie;
        *count = static_cast<int32_t>(others.size());
    });
}

SaaStatus SAA_relationGetElementsExtended(const SceneHandle *scene, const ElementHandle *element,
                                          int32_t relationType, int32_t reserved1, int32_t reserved2, int32_t cookie,
                                          int32_t count, ElementHandle *elements) {
    (void)reserved1, (void)reserved2;
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const ElementId id = model(s, element).id();
        // An answer stays in the queue after a fetch, so it can be read again until newer ones
        // push it out. Changes to the relations in between do not show in it.
        const auto answer = std::find_if(answers.begin(), answers.end(), [&](const RelationAnswer &a) {
            return a.cookie == cookie && a.scene == s.serial() && a.element == id && a.type == relationType;
        });
        if (answer == answers.end()) fail(statusNotFound);
        // The caller may ask for fewer elements than were counted and gets the first ones.
        checkRange(0, count, answer->elements.size());
        if (count > 0) need(elements);
        for (int32_t i = 0; i < count; ++i) elements[i] = s.handleOf(answer->elements[static_cast<size_t>(i)]);
    });
}

SaaStatus SAA_updatelistGet(const SceneHandle *scene) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // Fails before the assignment below, so an earlier capture survives when the scene has no
        // list.
        if (!s.updateList()) fail(statusNoUpdateList);
        // The entries are copied, so the reads that follow agree with each other even if the
        // scene's own list changes meanwhile.
        captured = CapturedList{s.serial(), *s.updateList()};
    });
}

SaaStatus SAA_updatelistGetNbElements(const SceneHandle *scene, int32_t *count) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(count) = static_cast<int32_t>(capturedEntries(s).size());
    });
}

// Index i means the same entry here as in the relation and active-count calls, so the caller can
// use their results as parallel arrays.
SaaStatus SAA_updatelistGetElements(const SceneHandle *scene, int32_t count, ElementHandle *elements) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const auto &entries = capturedEntries(s);
        checkRange(0, count, entries.size());
        if (count > 0) need(elements);
        for (int32_t i = 0; i < count; ++i) elements[i] = s.handleOf(entries[static_cast<size_t>(i)].element);
    });
}

SaaStatus SAA_updatelistGetRelations(const SceneHandle *scene, int32_t count, int32_t *relationIds) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const auto &entries = capturedEntries(s);
        checkRange(0, count, entries.size());
        if (count > 0) need(relationIds);
        for (int32_t i = 0; i < count; ++i) relationIds[i] = entries[static_cast<size_t>(i)].relation;
    });
}

// These counts are what SAA_updatelistGetActiveElements expects back, and their sum is the room
// its output needs.
SaaStatus SAA_updatelistGetNbActiveElements(const SceneHandle *scene, int32_t count, int32_t *activeCounts) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const auto &entries = capturedEntries(s);
        checkRange(0, count, entries.size());
        if (count > 0) need(activeCounts);
        for (int32_t i = 0; i < count; ++i) {
            activeCounts[i] = static_cast<int32_t>(entries[static_cast<size_t>(i)].active.size());
        }
    });
}

SaaStatus SAA_updatelistGetActiveElements(const SceneHandle *scene, int32_t count, const int32_t *activeCounts,
                                          ElementHandle *activeElements) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const auto &entries = capturedEntries(s);
        checkRange(0, count, entries.size());
        if (count == 0) return;
        need(activeCounts);
        size_t total = 0;
        // A first pass checks each count and adds them up, so a bad count is found before anything
        // is written.
        for (int32_t i = 0; i < count; ++i) {
            checkRange(0, activeCounts[i], entries[static_cast<size_t>(i)].active.size());
            total += static_cast<size_t>(activeCounts[i]);
        }
        if (total > 0) need(activeElements);
        // The active elements are packed one after another without gaps. Counts of 2, 0 and 3 fill
        // slots 0 and 1, then none, then 2 to 4.
        size_t next = 0;
        for (int32_t i = 0; i < count; ++i) {
            const auto &active = entries[static_cast<size_t>(i)].active;
            for (int32_t k = 0; k < activeCounts[i]; ++k) activeElements[next++] = s.handleOf(active[static_cast<size_t>(k)]);
        }
    });
}

SaaStatus SAA_updatelistClear(const SceneHandle *scene) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // The scene's list and the captured copy are both dropped, so the reading calls fail with
        // statusNoUpdateList until a new list has been captured.
        s.clearUpdateList();
        captured.reset();
    });
}

}  // extern "C"
