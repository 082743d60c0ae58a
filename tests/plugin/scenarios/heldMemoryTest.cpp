// What the effect keeps allocated: while clamped, the points inside the
// volume and one working copy of each gathered model; once unclamped, none of
// it; and callback data the host kept after a failed removal only until the
// host calls it. This program counts the bytes still allocated in the whole
// process, host and plug-in (countingAllocator.cpp).
#include "countingAllocator.h"
#include "scenarioFixture.h"

#include "scene/Host.h"

#include <regex>

namespace plovenstrand::scenarios {
namespace {

using testsupport::allocations::blocksSinceMark;
using testsupport::allocations::bytesSinceMark;
using testsupport::allocations::heldBytes;
using testsupport::allocations::mark;

constexpr long long kPointBytes = 48;       // a gathered point
constexpr long long kVertexBytes = 32;      // a vertex of the working copy
constexpr long long kWeightBytes = 4;       // a point's damping value
constexpr long long kTableBytes = 1 << 18;  // the damping's table, for many points
// The host's and the effect's other allocations of a frame (results,
// frames, messages) stay well below this.
constexpr long long kSlack = 64 * 1024;

class HeldMemory : public Scenario {
protected:
    // side x side vertices over [0.5, 3.5] x [-1.05, 1.05]: along the spine,
    // and a little wider than a volume of diameter 2.
    ElementId grid(int side) {
        std::vector<Point4> vertices;
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i)
                vertices.push_back({0.5 + 3.0 * i / (side - 1), -1.05 + 2.1 * j / (side - 1), 0, 1});
        return mesh("grid", vertices);
    }

    // The vertex count of the clamp's message.
    static long long clampedVertices() {
        const std::regex clamped("(\\d+) vertice\\(s\\) from 1 model\\(s\\) clamped\\.");
        std::smatch match;
        for (const auto &entry : saahost::Host::instance().statusLog())
            if (std::regex_match(entry.text, match, clamped)) return std::stoll(match[1].str());
        return 0;
    }
};

TEST_F(HeldMemory, AClampHoldsTheInsidePointsAndAnUnclampGivesEverythingBack) {
    constexpr int kSide = 300;
    constexpr long long kVertices = kSide * kSide;
    grid(kSide);
    const CustomContext context = create(spine(), fullWeight({number("selVolumeSize", 2.0f)}));
    keyClamp(context, 1, 0.0f);
    keyClamp(context, 2, 1.0f);
    keyClamp(context, 3, 0.0f);

    scene_->setCurrentFrame(1);
    const long long unclamped = heldBytes();
    scene_->setCurrentFrame(2);
    const long long clamped = heldBytes();
    const long long inside = clampedVertices();
    // Most vertices are inside, but not all: the gathering's array of every
    // vertex has room to spare.
    ASSERT_GT(inside, kVertices * 7 / 8);
    ASSERT_LT(inside, kVertices);
    EXPECT_LE(clamped - unclamped,
              inside * (kPointBytes + kWeightBytes) + kVertices * kVertexBytes + kTableBytes + kSlack);

    scene_->setCurrentFrame(3);
    EXPECT_LE(heldBytes() - unclamped, kSlack);
    EXPECT_EQ(errorsShown(), 0);
}

// A destroy callback the host would not remove keeps its data until the host
// calls it; then the data goes, and nothing of the selection stays.
TEST_F(HeldMemory, CallbackDataTheHostKeptGoesWhenItsCallbackComes) {
    const ElementId square = mesh("square", {{1, 0, 0, 1}, {2, 0, 0, 1}, {2, 0.5, 0, 1}, {1, 0.5, 0, 1}});
    const CustomContext context = create(spine(), fullWeight());
    keyClamp(context, 1, 1.0f);
    keyClamp(context, 2, 0.0f);
    // The host's own logs reach their size before the window, so that only
    // what the effect leaves behind counts in it.
    saahost::Host &host = saahost::Host::instance();
    for (int i = 0; i < 64; ++i) host.showStatus(SAA_STATUSBAR_INFO, "");
    host.clearStatusLog();
    host.faults().failCall("SAA_elementRemoveCallback", 1, statusBadArgument);
    host.faults().clear();

    mark();
    scene_->setCurrentFrame(1);
    ASSERT_EQ(clampedVertices(), 4);
    host.faults().failCall("SAA_elementRemoveCallback", 1, statusBadArgument);
    scene_->setCurrentFrame(2);
    EXPECT_EQ(errorsShown(), 1);  // the failed removal
    scene_->destroyBranch(square);
    host.closeScene();
    host.clearStatusLog();
    host.faults().clear();
    EXPECT_EQ(blocksSinceMark(), 0) << bytesSinceMark() << " bytes";
}

}  // namespace
}  // namespace plovenstrand::scenarios
