// A fresh host scene per test with one effect instance whose custom values
// and dialog items are the "Affected Elements" options, and a small concrete
// volume (a sphere) to drive the selection-volume base.
#pragma once

#include "frame/messages.h"
#include "saaSdk.h"
#include "scene/Host.h"
#include "volume/SelVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace plovenstrand::testing {

// Everything within half the volume size of the centre is inside; the ratio
// is the distance over that radius, the frame is always 0.
class SphereVolume : public SelVolume {
public:
    // The base constructor reports through status, which makeVolume checks.
    SphereVolume(CustomContext context, const SceneHandle &scene, const ElementHandle &icon, SaaStatus &status)
        : SelVolume(context, scene, icon, status) {}

    void showClamped(SaaBoolean) override {}
    // Tests set captureStatus to make the capture fail, and read captureCount to see how often it
    // was asked for.
    SaaStatus captureRest() override {
        ++captureCount;
        return captureStatus;
    }
    // Only the first three coordinates count for the distance, but all four are copied out. With
    // size 5 the radius is 2.5, so a point 1.5 from the centre is inside with ratio 0.6.
    SaaBoolean containsPoint(const double point[4], SelPoint &out) override {
        ++testedPoints;
        const double dx = point[0] - centre[0], dy = point[1] - centre[1], dz = point[2] - centre[2];
        const double radius = 0.5 * selVolumeSize_;
        const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        // A point exactly on the radius is still inside, with ratio 1. For a point outside, out is
        // left untouched.
        if (distance > radius) return 0;
        for (int i = 0; i < 4; ++i) out.point[i] = point[i];
        out.ratio = static_cast<float>(distance / radius);
        out.frame = 0;
        return 1;
    }
    // Counting the calls lets a test check that a successful option read refreshes the shape and a
    // failed one does not.
    SaaStatus updateShape() override {
        ++shapeUpdates;
        return 0;
    }

    double centre[3] = {0, 0, 0};
    SaaStatus captureStatus = 0;
    int captureCount = 0;
    int testedPoints = 0;
    int shapeUpdates = 0;
};

// Custom-value names and dialog items of the options, as the effect's
// description gives them.
struct OptionEntry {
    const char *value;
    int32_t item;
    saahost::ValueType type;
    // States that share a group name are radio buttons. In each named group the table starts with
    // one state on.
    const char *group;
    // Held as a float for both types; settingOf narrows it to int16_t for a state.
    float initial;
};

inline const std::vector<OptionEntry> &optionEntries() {
    using saahost::ValueType;
    // Built once and shared by all callers. The three transform states that start at 1 correspond
    // to the flags 0x1C, and StDamp is a percentage, so 20 means a damping of 0.2.
    static const std::vector<OptionEntry> entries = {
        {"targetScene", 19, ValueType::State, "scope", 1},      {"targetSelected", 21, ValueType::State, "scope", 0},
        {"visibleOnly", 20, ValueType::State, "", 1},           {"rememberSel", 22, ValueType::State, "", 0},
        {"targetVertices", 25, ValueType::State, "kind", 1},    {"targetCluster", 27, ValueType::State, "kind", 0},
        {"targetObject", 28, ValueType::State, "kind", 0},      {"taggedOnly", 26, ValueType::State, "", 0},
        {"transformStoS", 31, ValueType::State, "", 0},         {"transformRtoR", 34, ValueType::State, "", 0},
        {"transformStoT", 32, ValueType::State, "", 1},         {"transformRtoT", 35, ValueType::State, "", 1},
        {"transformTtoT", 37, ValueType::State, "", 1},         {"selVolumeSize", 16, ValueType::Float, "", 5},
        {"argDeformOption", 62, ValueType::State, "", 1},       {"StDamp", 49, ValueType::Float, "", 20},
    };
    return entries;
}

// Fills either number or state, depending on the type; the other keeps its default.
inline saahost::Setting settingOf(const OptionEntry &entry) {
    saahost::Setting setting;
    setting.type = entry.type;
    setting.group = entry.group;
    if (entry.type == saahost::ValueType::Float)
        setting.number = entry.initial;
    else
        setting.state = static_cast<int16_t>(entry.initial);
    return setting;
}

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        saahost::Host &host = saahost::Host::instance();
        // Drops whatever an earlier test left in the singleton, before the new scene is created in
        // it.
        host.reset();
        scene_ = &host.newScene();
        sceneHandle_ = scene_->handle();

        saahost::EffectDescription description;
        description.name = "volumeFx";
        // Each option is registered twice, as a custom value and as a dialog item, with separate
        // settings. A test can therefore change one side and check which side a read used.
        for (const OptionEntry &entry : optionEntries()) {
            description.values.push_back({entry.value, settingOf(entry)});
            saahost::DialogItemDefinition item;
            item.item = entry.item;
            item.setting = settingOf(entry);
            item.value = entry.value;
            description.items.push_back(item);
        }
        const saahost::EffectType &type = host.registerEffectType(description, saahost::EffectEntryPoints{});
        // A fatal failure leaves SetUp at once. GoogleTest then skips the test body but still runs
        // TearDown, which copes with an empty volume_.
        ASSERT_EQ(scene_->createEffect(type, &context_), 0);
        effect_ = scene_->findEffect(context_);
        iconId_ = effect_->icon;
        icon_ = scene_->handleOf(iconId_);
        // The effect's own placeholders at the head of the three result lists.
        for (int32_t list = 0; list < 3; ++list) ASSERT_EQ(SAA_customContextAddResult(context_, list, &icon_), 0);
        // This is a global, so it is set here and again in TearDown to keep one test's choice from
        // reaching the next.
        traceMode = 'N';
        // Done last, so that messages from the setup do not count in tests that expect an empty
        // log.
        host.clearStatusLog();
    }

    void TearDown() override {
        traceMode = 'N';
        // The volume's callbacks must be gone before the scene is.
        if (volume_) {
            volume_->releaseSelectedElements(context_, 1);
            // Destroyed while the host still has its scene; the reset below would otherwise come
            // first, as volume_ is a member.
            volume_.reset();
        }
        saahost::Host::instance().reset();
    }

    SphereVolume &makeVolume() {
        // Starts as an error, so a constructor that never sets the status fails the check below.
        SaaStatus status = 6;
        // The new volume is built before the old one is destroyed, and references from an earlier
        // call are invalid afterwards.
        volume_ = std::make_unique<SphereVolume>(context_, sceneHandle_, icon_, status);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_EQ(status, 0);
        return *volume_;
    }

    // ---- Options -------------------------------------------------------------
    saahost::CustomValue &value(const std::string &name) { return *effect_->findValue(name); }
    // The number must be in optionEntries(), since the result is dereferenced unchecked.
    saahost::DialogItem &item(int32_t number) { return *effect_->findItem(number); }
    void setValue(const std::string &name, float number) { value(name).setting.number = number; }
    // Goes through the effect instead of writing the field. Tests that need a radio group with
    // nothing on write setting.state directly.
    void setValueState(const std::string &name, int16_t state) { effect_->setValueState(value(name), state); }
    void setItem(int32_t number, float value) { item(number).setting.number = value; }
    void setItemState(int32_t number, int16_t state) { effect_->setItemState(item(number), state); }

    // ---- Scene -----------------------------------------------------------------
    // A mesh whose points are `points` (x, y, z), placed at `offset`.
    ElementHandle mesh(const std::string &name, const std::vector<std::array<double, 3>> &points,
                       std::array<float, 3> offset = {0, 0, 0}) {
        saahost::Mesh shape;
        // The fourth coordinate is 1, as for a position in homogeneous coordinates.
        for (const auto &p : points) shape.vertices.push_back(saahost::geom::Point4{p[0], p[1], p[2], 1});
        saahost::Model &model = scene_->createModel(name, shape);
        model.local.translation = {offset[0], offset[1], offset[2]};
        return scene_->handleOf(model.id());
    }
    // A mesh of `inside` points near the origin and `outside` points far away.
    ElementHandle meshWith(const std::string &name, int inside, int outside) {
        std::vector<std::array<double, 3>> points;
        // The points lie at x = 0, 0.1, 0.2 and so on. With the default size 5 the radius is 2.5,
        // so up to 25 of them stay inside a sphere at the origin.
        for (int i = 0; i < inside; ++i) points.push_back({0.1 * i, 0, 0});
        for (int i = 0; i < outside; ++i) points.push_back({100.0 + i, 0, 0});
        return mesh(name, points);
    }
    ElementHandle null(const std::string &name, std::array<float, 3> position) {
        // The monostate stands for a model without geometry.
        saahost::Model &model = scene_->createModel(name, std::monostate{});
        model.local.translation = {position[0], position[1], position[2]};
        return scene_->handleOf(model.id());
    }
    // The third word of a handle carries the element id; sameId relies on this too.
    saahost::Model &model(const ElementHandle &handle) { return scene_->model(handle.word[2]); }
    std::string nameOf(const ElementHandle &handle) { return scene_->find(handle.word[2])->name(); }

    // ---- Results ---------------------------------------------------------------
    const std::vector<saahost::ElementId> &results(int list) { return effect_->results[list]; }

    // ---- Status bar ------------------------------------------------------------
    const std::vector<saahost::StatusBarEntry> &statusLog() { return saahost::Host::instance().statusLog(); }
    // The texts shown at `level`, in order.
    std::vector<std::string> messages(int32_t level) {
        std::vector<std::string> texts;
        for (const auto &entry : statusLog())
            if (entry.level == level) texts.push_back(entry.text);
        return texts;
    }
    // Compares the start of the text only, so tests need not know the source line number that ends
    // the error messages. A text shorter than the prefix does not match.
    bool shown(int32_t level, const std::string &prefix) {
        return std::any_of(statusLog().begin(), statusLog().end(), [&](const saahost::StatusBarEntry &entry) {
            return entry.level == level && entry.text.compare(0, prefix.size(), prefix) == 0;
        });
    }
    saahost::Faults &faults() { return saahost::Host::instance().faults(); }

    // Not owned: scene_ and effect_ point into the host and are stale once it is reset.
    saahost::Scene *scene_ = nullptr;
    SceneHandle sceneHandle_{};
    CustomContext context_ = 0;
    saahost::EffectInstance *effect_ = nullptr;
    saahost::ElementId iconId_ = saahost::kNoElement;
    ElementHandle icon_{};
    // Stays null until makeVolume is called, and TearDown then has nothing to release.
    std::unique_ptr<SphereVolume> volume_;
};

inline bool sameId(const ElementHandle &handle, saahost::ElementId id) { return handle.word[2] == id; }

}  // namespace plovenstrand::testing
