// An effect type whose entry points are functions of the test program: they
// record every call, and each test decides what they do through hooks.
#pragma once

#include "hostFixture.h"

#include <functional>

namespace hosttest {

struct Recording {
    std::vector<std::string> calls;           // entry points in call order
    std::vector<int32_t> updateIndices;       // result index of each Update
    std::function<SaaStatus(CustomContext)> setup, init, update, cleanup;  // default: succeed
};
inline Recording recording;

inline SaaStatus recordCall(const char *step, CustomContext context,
                            const std::function<SaaStatus(CustomContext)> &hook) {
    recording.calls.push_back(step);
    return hook ? hook(context) : statusSuccess;
}

inline SaaStatus recordedSetup(CustomContext c) { return recordCall("Setup", c, recording.setup); }
inline SaaStatus recordedInit(CustomContext c) { return recordCall("Init", c, recording.init); }
inline SaaStatus recordedEdit(CustomContext c) { return recordCall("Edit", c, {}); }
inline SaaStatus recordedUpdate(CustomContext c) {
    int32_t index = -2;
    SAA_customContextGetCurrentResultIndex(c, &index);
    recording.updateIndices.push_back(index);
    return recordCall("Update", c, recording.update);
}
inline SaaStatus recordedSave(CustomContext c) { return recordCall("Save", c, {}); }
inline SaaStatus recordedCleanup(CustomContext c) { return recordCall("Cleanup", c, recording.cleanup); }

// The plug-in's own description file with the recording entry points.
class EffectTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        recording = Recording{};
        type = &Host::instance().registerEffectType(
            loadEffectDescription(HOSTTEST_EFFECT_DESCRIPTION),
            EffectEntryPoints{recordedSetup, recordedInit, recordedEdit, recordedUpdate, recordedSave, recordedCleanup});
    }

    // A new effect on one selected curve; fails the test when it is refused.
    CustomContext createEffect(const EffectCreation &creation = {}) {
        if (scene->selection().empty()) {
            scene->select({addSpline("curve", geom::SplineType::Linear, {{0, 0, 0, 1}, {1, 0, 0, 1}}).id()});
        }
        CustomContext context = 0;
        EXPECT_EQ(scene->createEffect(*type, &context, creation), statusSuccess);
        return context;
    }

    // Registers the icon at the head of the three result lists, as effects do
    // at their first Init.
    static SaaStatus addPlaceholders(CustomContext context) {
        ElementHandle icon{};
        SAA_customContextGetIcon(context, &icon);
        for (int32_t list = 0; list < 3; ++list) SAA_customContextAddResult(context, list, &icon);
        return statusSuccess;
    }

    const EffectType *type = nullptr;
};

}  // namespace hosttest
