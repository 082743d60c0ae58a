// A fresh host scene per test, with an icon element that carries the saved
// records, and helpers to build and inspect what the selected elements touch.
#pragma once

#include "damping/DampingSpl.h"
#include "frame/messages.h"
#include "saaSdk.h"
#include "scene/Host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace plovenstrand::testing {

class ElementsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saahost::Host::instance().reset();
        scene_ = &saahost::Host::instance().newScene();
        sceneHandle_ = scene_->handle();
        iconId_ = scene_->createModel("icon", std::monostate{}).id();
        icon_ = scene_->handleOf(iconId_);
        traceMode = 0;
    }
    void TearDown() override {
        traceMode = 0;
        saahost::Host::instance().reset();
    }

    saahost::Model &model(const ElementHandle &handle) { return scene_->model(handle.word[2]); }
    saahost::Model &iconModel() { return scene_->model(iconId_); }
    std::map<std::string, saahost::UserDataRecord> &iconRecords() { return iconModel().userData; }
    const std::vector<saahost::StatusBarEntry> &statusLog() { return saahost::Host::instance().statusLog(); }
    saahost::Faults &faults() { return saahost::Host::instance().faults(); }

    // True when one status-bar line at `level` starts with `prefix`.
    bool logged(int32_t level, const std::string &prefix) {
        return std::any_of(statusLog().begin(), statusLog().end(), [&](const saahost::StatusBarEntry &entry) {
            return entry.level == level && entry.text.compare(0, prefix.size(), prefix) == 0;
        });
    }

    // Damping whose weight is `weight` at every distance: Start Damping 100 %
    // makes the linear curve 1 everywhere, so the weight is the power.
    static DampingSpl constantWeight(float weight) {
        DampingSpl damping;
        damping.setOptions(weight, 1.0f, dampingLinear, 0, 0);
        return damping;
    }

    saahost::Scene *scene_ = nullptr;
    SceneHandle sceneHandle_;
    saahost::ElementId iconId_ = saahost::kNoElement;
    ElementHandle icon_;
};

inline void translation(SaaMatrix m, double x, double y, double z) {
    setIdentity(m);
    m[3][0] = static_cast<float>(x);
    m[3][1] = static_cast<float>(y);
    m[3][2] = static_cast<float>(z);
}

// Raw record bytes: a writer of fields, and the byte reversal a machine of the
// other order would have given each field.
struct RecordBytes {
    std::vector<uint8_t> bytes;
    template <class T>
    void put(const T &value) {
        const auto *p = reinterpret_cast<const uint8_t *>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
    }
    void pad(size_t count) { bytes.insert(bytes.end(), count, 0xEE); }
    // Reverses `count` consecutive values of `width` bytes from `offset`.
    void reverse(size_t offset, size_t width, size_t count = 1) {
        for (size_t i = 0; i < count; ++i)
            std::reverse(bytes.begin() + offset + i * width, bytes.begin() + offset + (i + 1) * width);
    }
};

}  // namespace plovenstrand::testing
