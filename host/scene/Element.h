// Scene elements: what every model, cluster and function curve has in common.
//
// An element has an identity that is unique in its scene and never reused
// there, a kind, a chapter (the kind's number as the SDK reports it), a name,
// a selectability flag, user-data records by tag and destroy callbacks.
// Elements are created, renamed and destroyed through their Scene.
#pragma once

#include "saaSdk.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace saahost {

using ElementId = int32_t;
inline constexpr ElementId kNoElement = -1;  // the identity of an empty handle

enum class ElementKind { Model, Cluster, FunctionCurve };

// Chapters: SAA_elementGetChapter and the second handle word.
inline constexpr int32_t kChapterModel = SAA_CHAPTER_MODEL;  // 8
inline constexpr int32_t kChapterCluster = 9;
inline constexpr int32_t kChapterFunctionCurve = 12;
int32_t chapterOf(ElementKind kind);

// A user-data record. otherByteOrder marks a record written by a machine of
// the other byte order (the bytes are kept exactly as stored); records
// written through the SDK are in this machine's order.
struct UserDataRecord {
    std::vector<uint8_t> bytes;
    bool otherByteOrder = false;
};

// A destroy callback, removed again by the same five values.
struct ElementCallback {
    int32_t event = 0;
    CustomContext context = 0;
    SaaElementCallback callback = nullptr;
    void *userData = nullptr;
    bool operator==(const ElementCallback &o) const {
        return event == o.event && context == o.context && callback == o.callback && userData == o.userData;
    }
};

class Element {
public:
    virtual ~Element() = default;
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;

    ElementId id() const { return id_; }
    ElementKind kind() const { return kind_; }
    int32_t chapter() const { return chapterOf(kind_); }
    const std::string &name() const { return name_; }  // change with Scene::rename
    // Names are unique among the elements of one kind and one owner: models
    // among models, a model's clusters and curves among themselves, an
    // effect's operator curves among themselves.
    int64_t nameOwner() const { return nameOwner_; }

    bool selectable = true;
    std::map<std::string, UserDataRecord> userData;
    std::vector<ElementCallback> callbacks;  // run in order when destroyed

protected:
    Element(ElementKind kind, ElementId id, int64_t nameOwner) : id_(id), kind_(kind), nameOwner_(nameOwner) {}

private:
    friend class Scene;
    ElementId id_;
    ElementKind kind_;
    int64_t nameOwner_;
    std::string name_;
    bool dying_ = false;  // its destroy callbacks are running
};

}  // namespace saahost
