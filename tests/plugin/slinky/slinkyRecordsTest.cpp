// The curve volume's records: HVNRefModelData and HVNSelFrames on the icon.
#include "slinkyScene.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <map>

using namespace slinkytest;
using saahost::geom::SplineType;

namespace {

// Mirrors the 40-byte reference record (4 + 4 + 16 + 16) so that tests can build and read it with
// memcpy. The first two fields alone make up the older 8-byte form, which is why tests can store
// just the first 8 bytes of this struct.
struct RefModelData {
    int32_t version;
    int32_t frameCount;
    // The fourth component works as a flag: it is 1 once the rest shape has been captured and 0
    // when a loaded record held no reference vectors.
    float tangent[4];
    float normal[4];
};
static_assert(sizeof(RefModelData) == 40, "the stored layout");

class SlinkyRecords : public SlinkyScene {
protected:
    // The tests on this curve expect 26 frames while HVN_PLOVENSTRAND_NB_FRAMES is unset, and
    // several buffer sizes are written out from that number.
    ElementId bentCurve() {
        return addSpline(SplineType::Cardinal,
                         {at(0, -2, 0), at(0, 0, 0), at(2, 3, 1), at(1, 7, -1), at(3, 9, 0), at(3, 12, 0)});
    }
    // Returns the live map of the icon, so edits here are what the next load sees. The icon must
    // exist first; building a volume creates it.
    std::map<std::string, saahost::UserDataRecord> &records() { return scene->find(icon)->userData; }
    // Puts bytes on the icon without going through saveUserData, replacing any record under the
    // same tag, so malformed records can be planted. The flag only labels the record: the caller
    // must already have reversed the bytes.
    void store(const char *tag, const void *data, size_t size, bool otherByteOrder = false) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        records()[tag] = saahost::UserDataRecord{std::vector<uint8_t>(bytes, bytes + size), otherByteOrder};
    }
    // Every field of both records is 4 bytes wide.
    static std::vector<uint8_t> reversedWords(const void *data, size_t size) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        std::vector<uint8_t> out(bytes, bytes + size);
        // Bytes 0 1 2 3 of each word become 3 2 1 0. The bound i + 4 <= size keeps the swap inside
        // the buffer and would leave a trailing partial word untouched.
        for (size_t i = 0; i + 4 <= size; i += 4) std::swap(out[i], out[i + 3]), std::swap(out[i + 1], out[i + 2]);
        return out;
    }
    // An ASSERT in a helper ends only the helper, not the calling test. Both arrays must hold at
    // least count frames.
    static void expectSameFrames(const SaaMatrix *a, const SaaMatrix *b, int count, double tolerance) {
        for (int k = 0; k < count; ++k)
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) ASSERT_NEAR(a[k][i][j], b[k][i][j], tolerance) << k << " " << i << j;
    }
    // A second volume on the same curve and icon, as at a restored Init.
    std::unique_ptr<TestSlinky> restoredVolume(ElementId curve, const char *framesVariable = "3") {
        // The variable must be set before the volume is built, because the frame count is fixed
        // then: "3" gives 4 frames. That differs from the 26 of a saved volume, so a load has to
        // change the count.
        setFrames(framesVariable);
        auto volume = volumeOn(curve);
        // Cleared at once so that volumes built later in the same test get the default count
        // again.
        unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        return volume;
    }
    // Passed to loadUserData where no change of coordinates is wanted, and used as a valid, finite
    // frame when filling records.
    SaaMatrix identity_ = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

TEST_F(SlinkyRecords, SaveLoadAndDestroy) {
    const ElementId curve = bentCurve();
    auto saved = volumeOn(curve);
    ASSERT_EQ(saved->updateShape(), 0);
    ASSERT_EQ(saved->captureRest(), 0);
    ASSERT_EQ(saved->saveUserData(), 0);
    ASSERT_EQ(records().count("HVNRefModelData"), 1u);
    // The reference stays valid while other tags are looked up, since a std::map does not move its
    // elements.
    const auto &reference = records()["HVNRefModelData"].bytes;
    ASSERT_EQ(reference.size(), 40u);
    RefModelData head;
    std::memcpy(&head, reference.data(), 40);
    EXPECT_EQ(head.version, 4);
    EXPECT_EQ(head.frameCount, 26);
    EXPECT_EQ(head.tangent[3], 1.0f);
    // A frame is 16 four-byte floats, 64 bytes, so 26 frames take 1664. The size is asserted first
    // because the memcmp below would otherwise read past a shorter record.
    ASSERT_EQ(records()["HVNSelFrames"].bytes.size(), 26u * 64);
    EXPECT_EQ(std::memcmp(records()["HVNSelFrames"].bytes.data(), saved->selFrames(), 26 * 64), 0);

    // A restored volume with another frame count takes the stored ones.
    auto restored = restoredVolume(curve);
    // Confirms that the counts really differ before the load; with equal counts the message and
    // the resizing below would not be exercised.
    ASSERT_EQ(restored->frameCount(), 4);
    saahost::Host::instance().clearStatusLog();
    ASSERT_EQ(restored->loadUserData(identity_), 0);
    EXPECT_TRUE(logHas("icon using 26 coordinate frames.", SAA_STATUSBAR_INFO));
    ASSERT_EQ(restored->frameCount(), 26);
    EXPECT_EQ(std::memcmp(restored->selFrames(), saved->selFrames(), 26 * 64), 0);
    EXPECT_EQ(std::memcmp(restored->referenceTangent(), saved->referenceTangent(), 16), 0);
    EXPECT_EQ(std::memcmp(restored->referenceNormal(), saved->referenceNormal(), 16), 0);
    // The current frames and motion matrices must follow the new count too, or later updates would
    // index arrays still sized for 4 frames.
    ASSERT_NE(restored->curFrames(), nullptr);
    EXPECT_EQ(restored->motionMatrixCount(), 26);

    // The same count again: no message.
    saahost::Host::instance().clearStatusLog();
    ASSERT_EQ(restored->loadUserData(identity_), 0);
    EXPECT_TRUE(saahost::Host::instance().statusLog().empty());

    restored->destroyUserData();
    EXPECT_EQ(records().count("HVNRefModelData"), 0u);
    EXPECT_EQ(records().count("HVNSelFrames"), 0u);
    // Nothing left: nothing to do, nothing reported.
    restored->destroyUserData();
    EXPECT_TRUE(saahost::Host::instance().statusLog().empty());
}

TEST_F(SlinkyRecords, VersionThreeFramesAreTakenToWorldCoordinates) {
    // Rest frames taken in the curve's own coordinates (the curve at rest)...
    const ElementId curve = bentCurve();
    auto local = volumeOn(curve);
    ASSERT_EQ(local->captureRest(), 0);
    // The tangent is deliberately a plain Y axis with its captured flag set, so that any
    // transformation applied to it during the load would show.
    RefModelData head{3, local->frameCount(), {0.0f, 1.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 0.0f}};
    // Copies the frames as raw bytes, from the first frame to one past the last, ready to be
    // stored unchanged in several records.
    std::vector<uint8_t> frames(reinterpret_cast<const uint8_t *>(local->selFrames()),
                                reinterpret_cast<const uint8_t *>(local->selFrames() + local->frameCount()));
    // ... and the frames of the curve placed where it stood at clamp.
    setTransform(curve, {1, 1, 1}, {20, -35, 90}, {4, -1, 2.5});
    auto world = volumeOn(curve);
    ASSERT_EQ(world->captureRest(), 0);
    const auto global = scene->globalMatrix(curve);
    SaaMatrix clampInverse, globalMatrix;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) globalMatrix[i][j] = global[i][j];
    // loadUserData is given the inverse of the curve's matrix at clamp, while the expected result
    // is the local frames carried through the matrix itself.
    ASSERT_EQ(SAA_matrixInvert(globalMatrix, clampInverse), 0);

    // Both record forms carry version 3 and the same frames, so the frames must come out alike;
    // only the reference vectors differ.
    for (bool shortRecord : {false, true}) {
        store("HVNRefModelData", &head, shortRecord ? 8 : 40);
        store("HVNSelFrames", frames.data(), frames.size());
        auto restored = restoredVolume(curve);
        ASSERT_EQ(restored->loadUserData(clampInverse), 0);
        // The converted frames have been through rounded matrix arithmetic, so they are compared
        // within a tolerance instead of byte for byte.
        expectSameFrames(restored->selFrames(), world->selFrames(), world->frameCount(), 2e-5);
        if (shortRecord) {
            // The older record holds no reference vectors: they are not captured.
            EXPECT_EQ(restored->referenceTangent()[3], 0.0f);
        } else {
            // Y is still exactly 1 although the curve is rotated: the stored tangent is taken as
            // it is, and only the frames are converted.
            EXPECT_EQ(restored->referenceTangent()[1], 1.0f);
            EXPECT_EQ(restored->referenceTangent()[3], 1.0f);
        }
    }

    // Version 4 frames are world frames already.
    head.version = 4;
    store("HVNRefModelData", &head, 40);
    store("HVNSelFrames", frames.data(), frames.size());
    auto restored = restoredVolume(curve);
    // The matrix is the same non-identity one as above, so an exact byte match proves that the
    // version alone decides whether frames are converted.
    ASSERT_EQ(restored->loadUserData(clampInverse), 0);
    EXPECT_EQ(std::memcmp(restored->selFrames(), frames.data(), frames.size()), 0);
}

TEST_F(SlinkyRecords, OtherByteOrderReadsBackTheSameValues) {
    const ElementId curve = bentCurve();
    auto saved = volumeOn(curve);
    ASSERT_EQ(saved->updateShape(), 0);
    ASSERT_EQ(saved->captureRest(), 0);
    ASSERT_EQ(saved->saveUserData(), 0);
    // A copy, not a reference, because store() overwrites these same records inside the loop.
    const auto native = records();
    for (const char *tag : {"HVNRefModelData", "HVNSelFrames"}) {
        const auto &bytes = native.at(tag).bytes;
        const auto reversed = reversedWords(bytes.data(), bytes.size());
        store(tag, reversed.data(), reversed.size(), true);
    }
    auto restored = restoredVolume(curve);
    ASSERT_EQ(restored->loadUserData(identity_), 0);
    ASSERT_EQ(restored->frameCount(), saved->frameCount());
    EXPECT_EQ(std::memcmp(restored->selFrames(), saved->selFrames(), 26 * 64), 0);
    EXPECT_EQ(std::memcmp(restored->referenceTangent(), saved->referenceTangent(), 16), 0);
    EXPECT_EQ(std::memcmp(restored->referenceNormal(), saved->referenceNormal(), 16), 0);

    // The older 8-byte form too.
    RefModelData head{4, 26, {}, {}};
    // Only version and count are reversed: on a little-endian machine 04 00 00 00 1A 00 00 00
    // becomes 00 00 00 04 00 00 00 1A. The reversed frames record from above stays in place and is
    // read with it.
    const auto shortReversed = reversedWords(&head, 8);
    store("HVNRefModelData", shortReversed.data(), 8, true);
    auto older = restoredVolume(curve);
    ASSERT_EQ(older->loadUserData(identity_), 0);
    EXPECT_EQ(older->frameCount(), 26);
    EXPECT_EQ(std::memcmp(older->selFrames(), saved->selFrames(), 26 * 64), 0);
}

// A damaged record is refused with the internal error and changes nothing:
// the count, the arrays and the reference vectors stay as they were.
TEST_F(SlinkyRecords, DamagedRecordsAreRefused) {
    const ElementId curve = bentCurve();
    // One volume serves all the cases, so anything a refused record changed would carry over into
    // the next case.
    auto volume = restoredVolume(curve);
    ASSERT_EQ(volume->frameCount(), 4);
    ASSERT_EQ(volume->updateShape(), 0);
    // The address is kept as well as the contents, so that a reallocation shows even if the count
    // ends up the same.
    const SaaMatrix *arrays = volume->selFrames();
    const std::vector<float> tangent(volume->referenceTangent(), volume->referenceTangent() + 4);
    const float nan = std::nanf(""), inf = INFINITY;

    struct Case {
        const char *name;
        int refSize;
        int32_t frameCount;
        size_t framesSize;
        float tangentX;    // stored reference tangent's x
        int badFrame;      // -1, or a frame whose origin is stored as badValue
        float badValue;
    };
    // A frames record of 640 bytes holds exactly 10 frames, so a count of 10 isolates the other
    // faults, while 9 would need 576 bytes. INT32_MAX / 64 is 33554431, whose byte size 2147483584
    // still fits in an int32_t. The bad-frame cases stand last because the count is not checked
    // for them, and a changed count would fail the check for 4 in a later case.
    const Case cases[] = {
        {"no record", 0, 10, 640, 0, -1, 0},
        {"reference record of another size", 12, 10, 640, 0, -1, 0},
        {"no frames", 40, 0, 0, 0, -1, 0},
        {"negative frame count", 40, -3, 640, 0, -1, 0},
        {"frames of the wrong size", 40, 9, 640, 0, -1, 0},
        // The count is checked against the frames record before anything is
        // allocated for it (it once cost 3.2 GB and 30 s before the error).
        {"count far beyond the frames record", 40, 1000000, 640, 0, -1, 0},
        {"largest count a record could hold", 40, INT32_MAX / 64, 640, 0, -1, 0},
        {"reference tangent not a number", 40, 10, 640, nan, -1, 0},
        {"reference tangent infinite", 40, 10, 640, inf, -1, 0},
        {"frame not a number", 40, 10, 640, 0, 7, nan},
        {"frame infinite", 40, 10, 640, 0, 0, -inf},
        {"older record with a frame not a number", 8, 10, 640, 0, 9, nan},
    };
    for (const Case &c : cases) {
        records().clear();
        RefModelData head{4, c.frameCount, {c.tangentX, 1, 0, 1}, {1, 0, 0, 0}};
        // Zero-filled so that a size other than 40 is still well defined: 12 copies the two
        // leading fields and the tangent's x, 8 just the two fields.
        std::vector<uint8_t> reference(static_cast<size_t>(c.refSize), 0);
        if (c.refSize > 0) {
            std::memcpy(reference.data(), &head, std::min<size_t>(reference.size(), sizeof head));
            store("HVNRefModelData", reference.data(), reference.size());
        }
        std::vector<SaaMatrix> frames(c.framesSize / 64);
        for (auto &frame : frames) std::memcpy(frame, identity_, sizeof frame);
        // Row 3 is the frame's origin, so this spoils its y coordinate.
        if (c.badFrame >= 0) frames[static_cast<size_t>(c.badFrame)][3][1] = c.badValue;
        store("HVNSelFrames", frames.data(), c.framesSize);
        saahost::Host::instance().clearStatusLog();
        EXPECT_EQ(volume->loadUserData(identity_), 6) << c.name;
        EXPECT_TRUE(logContains("Halvane effect internal error (slinkyRecords line")) << c.name;
        // With a bad frame the count and the array address are left unchecked; the loops below
        // then require only finite values for whatever count the volume reports.
        if (c.badFrame < 0) {
            EXPECT_FALSE(logContains("coordinate frames.")) << c.name;
            EXPECT_EQ(volume->frameCount(), 4) << c.name;
            EXPECT_EQ(volume->selFrames(), arrays) << c.name;
        }
        // The arrays always match the count and never keep what was refused.
        ASSERT_NE(volume->selFrames(), nullptr) << c.name;
        for (int k = 0; k < volume->frameCount(); ++k)
            for (int i = 0; i < 16; ++i) ASSERT_TRUE(std::isfinite(volume->selFrames()[k][i / 4][i % 4])) << c.name;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(volume->referenceTangent()[i], tangent[i]) << c.name;
    }
}

TEST_F(SlinkyRecords, FailedWritesAreReturned) {
    auto volume = volumeOn(bentCurve());
    ASSERT_EQ(volume->captureRest(), 0);
    // The call number counts from this point on, so 1 fails the next write. The save must stop
    // there, leaving no frames record without its reference record.
    failCall("SAA_elementSetUserData", 1, 13);
    EXPECT_EQ(volume->saveUserData(), 13);
    EXPECT_TRUE(logContains("SAA_elementSetUserData returned error 13 (slinkyRecords line"));
    EXPECT_TRUE(records().empty());
    // Lets the reference record through and fails the frames write, which leaves a partial save
    // behind.
    failCall("SAA_elementSetUserData", 2, 22);
    EXPECT_EQ(volume->saveUserData(), 22);
    EXPECT_EQ(records().count("HVNRefModelData"), 1u);
    EXPECT_EQ(records().count("HVNSelFrames"), 0u);

    // A failed removal is reported and the second record still goes.
    ASSERT_EQ(volume->saveUserData(), 0);
    failCall("SAA_elementDestroyUserData", 1, 13);
    volume->destroyUserData();
    EXPECT_TRUE(logContains("SAA_elementDestroyUserData returned error 13 (slinkyRecords line"));
    EXPECT_EQ(records().count("HVNSelFrames"), 0u);

    // The rest frames are removed even when their size cannot be asked.
    ASSERT_EQ(volume->saveUserData(), 0);
    // The second size query is the one for the frames record; the first must succeed so that the
    // reference record is removed normally.
    failCall("SAA_elementGetUserDataSize", 2, 13);
    volume->destroyUserData();
    EXPECT_TRUE(records().empty());
}

}  // namespace
