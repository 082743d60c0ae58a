// The clamping-state record around a scene save and at the restore of an
// effect, in every size it was written, and the "Effect 2" settings block.
#include "effectFixture.h"

#include <cstdio>
#include <map>

namespace plovenstrand::testing {
namespace {

// Checks how an effect's clamping state travels through bytes: written to a record on the icon
// while the scene is saved, taken off afterwards, and read back at a restore. Save tests copy the
// icon's records from inside the save and inspect them at fixed offsets. Load tests go the other
// way: they build a record with put and putFloats, hang it on the icon with putRecord and call
// loadClampState. The restore tests join both halves on a new icon, then move the curve to see
// whether the mesh still deforms. The last test does the same for the text block of settings,
// through a temporary file.
class EffectPersistence : public EffectTest {
protected:
    // The base set-up has to come first, because mesh() builds in the scene it prepares. The
    // mesh's first vertex starts at y 0.5, the value later tests compare with to tell a moved
    // vertex from one left alone.
    void SetUp() override {
        EffectTest::SetUp();
        near_ = mesh("near", 1.0, 0.5);
    }

    // Puts a record on the icon as a scene file would bring it back.
    void putRecord(const std::vector<uint8_t> &bytes, bool otherByteOrder = false) {
        // Replaces a record already stored under the tag. The flag merely states the byte order,
        // so the caller must have swapped the fields beforehand.
        scene_->find(icon_)->userData[kTagClampState] = saahost::UserDataRecord{bytes, otherByteOrder};
    }
    // The record must already be large enough, since nothing here grows it or checks the offset.
    // The value is taken by copy, so swapping it leaves the caller's variable as it was.
    template <typename T>
    static void put(std::vector<uint8_t> &record, size_t offset, T value, bool swap = false) {
        if (swap) {
            // Swapping covers fields of two and four bytes, the widths these records use. A field
            // of another width would be written unswapped even with swap set.
            if (sizeof value == 2) swapBytes2(&value);
            if (sizeof value == 4) swapBytes4(&value);
        }
        std::memcpy(record.data() + offset, &value, sizeof value);
    }
    // Floats lie four bytes apart without gaps: 16 of them from offset 8 fill bytes 8 to 71, so
    // the next matrix can begin at 72.
    static void putFloats(std::vector<uint8_t> &record, size_t offset, const float *values, int count,
                          bool swap = false) {
        for (int i = 0; i < count; ++i) put(record, offset + 4 * size_t(i), values[i], swap);
    }
    template <typename T>
    static T get(const std::vector<uint8_t> &record, size_t offset) {
        // Copying the bytes out avoids reading through a pointer that may not be aligned for T. No
        // swap is done, so this suits records written in the machine's own order.
        T value;
        std::memcpy(&value, record.data() + offset, sizeof value);
        return value;
    }

    ElementId near_ = saahost::kNoElement;
};

// A pose as scaling, rotation (degrees) and translation, and its matrix.
struct Pose {
    // Each part takes four floats, 16 bytes, as in the older records; the fourth is 0. Scaling,
    // turn and shift all differ from the identity, so a part that is skipped or read from the
    // wrong offset changes the matrix.
    float scaling[4] = {2, 2, 2, 0};
    float rotation[4] = {0, 0, 90, 0};
    float translation[4] = {1, 2, 3, 0};
};

TEST_F(EffectPersistence, SaveWritesTheRecordForTheSaveOnly) {
    const ElementId holder = null("holder");
    // The parent is shifted so that the matrix saved for it differs from the identity.
    scene_->model(holder).local.translation = saahost::geom::Vec3{0, 0, 5};
    scene_->setParent(curve_, holder, true);
    Effect &effect = create();
    setClamp(1.0f);
    // Reparented since clamping: saved as -1.
    scene_->setParent(curve_, saahost::kNoElement, true);
    scene_->evaluate();
    // The live state is still 0 after the change of parent, so the -1 expected in the record below
    // is worked out by the save itself.
    ASSERT_EQ(effect.hierarchyState(), 0);

    std::map<std::string, std::vector<uint8_t>> saved;
    // The callback runs while the records are on the icon. They are copied here because the end of
    // the save takes them away again.
    ASSERT_EQ(scene_->saveEffects([&] {
        for (const auto &[tag, record] : scene_->find(icon_)->userData) saved[tag] = record.bytes;
    }),
              0);
    ASSERT_EQ(saved.count(kTagClampState), 1u);
    const std::vector<uint8_t> &record = saved[kTagClampState];
    // The 140 bytes are an int32 at 0, an int16 at 6, two matrices of 64 bytes at 8 and 72, and an
    // int32 at 136.
    ASSERT_EQ(record.size(), 140u);
    EXPECT_EQ(get<int32_t>(record, 0), 5);
    EXPECT_NE(get<int16_t>(record, 6), 0);
    EXPECT_EQ(std::memcmp(record.data() + 8, effect.clampInverse(), 64), 0);
    EXPECT_EQ(std::memcmp(record.data() + 72, effect.clampParentMatrix(), 64), 0);
    EXPECT_EQ(get<int32_t>(record, 136), -1);
    // The volume's records and those of the selected mesh (result index 1) go with it.
    EXPECT_EQ(saved.count(kTagRefModelData), 1u);
    EXPECT_EQ(saved.count(kTagSelFrames), 1u);
    EXPECT_EQ(saved.count(elementTag(1, kTagSelElemVData).c_str()), 1u);
    EXPECT_EQ(saved.count(elementTag(1, kTagSelVertices).c_str()), 1u);
    // After the save none of them is left on the icon; the markers stay.
    for (const auto &[tag, bytes] : saved) {
        // The comparison below works both ways: a marker must still have bytes on the icon, and a
        // record with another tag must have none.
        const bool marker = tag == kTagEffectPtr || tag == kTagEffectClamped || tag == kTagEffectLocked;
        EXPECT_EQ(recordSize(icon_, tag) > 0, marker) << tag;
    }
    EXPECT_EQ(effect.savingScene(), 0);
}

TEST_F(EffectPersistence, FailedBeginningIsStillFollowedByAnEnd) {
    Effect &effect = create();
    // The first attempt to put a record on the icon fails, so the beginning of the save breaks
    // off.
    saahost::Host::instance().faults().failCall("SAA_elementSetUserData", 1, statusBadArgument);
    EXPECT_EQ(effect.save(context_), statusBadArgument);
    // The effect counts as saving in spite of the error. That is what makes the next call to save
    // the end; if the flag were dropped here, that call would begin a second save.
    EXPECT_NE(effect.savingScene(), 0);
    EXPECT_EQ(effect.save(context_), 0);  // the end
    EXPECT_EQ(effect.savingScene(), 0);
    EXPECT_EQ(recordSize(icon_, kTagClampState), 0);
}

TEST_F(EffectPersistence, CurrentRecordReadsBackInEitherByteOrder) {
    Effect &effect = create();
    SaaMatrix inverse, parent;
    for (int i = 0; i < 16; ++i) {
        // The values, -1 to 6.5 here and 0.25 to 225.25 for the parent, are exact in a float and
        // differ within each matrix. The comparisons can therefore use a tolerance of 0, and
        // swapped cells would show.
        inverse[i / 4][i % 4] = 0.5f * float(i) - 1.0f;
        parent[i / 4][i % 4] = float(i * i) + 0.25f;
    }
    for (bool swap : {false, true}) {
        std::vector<uint8_t> record(140, 0);
        put<int32_t>(record, 0, 5, swap);
        put<int16_t>(record, 6, 1, swap);
        putFloats(record, 8, &inverse[0][0], 16, swap);
        putFloats(record, 72, &parent[0][0], 16, swap);
        put<int32_t>(record, 136, -1, swap);
        putRecord(record, swap);
        ASSERT_EQ(effect.loadClampState(), 0) << swap;
        // A 1 whose two bytes were left unswapped would read as 256, which is still nonzero. Only
        // the exact value proves that the field was turned round.
        EXPECT_EQ(effect.clamped(), 1) << swap;  // the same value, not just nonzero
        expectMatrixNear(effect.clampInverse(), inverse, 0.0f);
        expectMatrixNear(effect.clampParentMatrix(), parent, 0.0f);
        EXPECT_EQ(effect.hierarchyState(), -1) << swap;
        // This test never clamps the effect, so the two-byte marker on the icon comes from the
        // load.
        EXPECT_EQ(recordSize(icon_, kTagEffectClamped), 2) << swap;
        EXPECT_EQ(effect.clampParent().word[2], -1) << swap;  // the curve is a root
    }
}

TEST_F(EffectPersistence, OlderRecordsReadBySize) {
    Effect &effect = create();
    const Pose pose;
    SaaMatrix poseMatrix, poseInverse;
    // The expected inverse is computed from the same pose that goes into the records, so the test
    // compares two routes to one matrix.
    ASSERT_EQ(SAA_matrixCreateTransformations(pose.scaling, pose.rotation, pose.translation, poseMatrix), 0);
    ASSERT_EQ(SAA_matrixInvert(poseMatrix, poseInverse), 0);
    SaaMatrix parent;
    for (int i = 0; i < 16; ++i) parent[i / 4][i % 4] = float(i) + 0.5f;
    const char *upgrade = "Automatically upgrading plovenstrand from Vexholt.v107 to Vexholt.v111 could alter the "
                          "applied deformations. Review the latest Vexholt Release Notes for details.";

    // The size alone tells the layouts apart. Records of 72 and 120 bytes hold no parent matrix
    // and give state -2, and of these just the 72-byte one brings the upgrade warning. Those of
    // 136 and 152 bytes hold a parent matrix and give state 1.
    const struct {
        int size;
        bool swap;
        bool hasParent;
        int32_t hierarchyState;
        bool warns;
    } cases[] = {
        {72, false, false, -2, true},  {72, true, false, -2, true},   {120, false, false, -2, false},
        {136, false, true, 1, false},  {136, true, true, 1, false},    {152, false, true, 1, false},
        {152, true, true, 1, false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> record(size_t(c.size), 0xEE);  // unread fields hold rubbish
        put<int16_t>(record, 22, 1, c.swap);
        // The 152-byte layout stores the inverse ready made at 24 and the parent at 88. The others
        // store the pose in bytes 24 to 71, and at 136 bytes the parent follows at 72, ending at
        // 72 + 64 = 136.
        if (c.size == 152) {
            putFloats(record, 24, &poseInverse[0][0], 16, c.swap);
            putFloats(record, 88, &parent[0][0], 16, c.swap);
        } else {
            putFloats(record, 24, pose.scaling, 4, c.swap);
            putFloats(record, 40, pose.rotation, 4, c.swap);
            putFloats(record, 56, pose.translation, 4, c.swap);
            if (c.size == 136) putFloats(record, 72, &parent[0][0], 16, c.swap);
        }
        putRecord(record, c.swap);
        // Log and marker are cleared in each round, so that the warning and the two-byte marker
        // checked below belong to this load and not to the case before.
        saahost::Host::instance().clearStatusLog();
        effect.setIconMarker(kTagEffectClamped, 0);
        ASSERT_EQ(effect.loadClampState(), 0) << c.size;
        EXPECT_EQ(effect.clamped(), 1) << c.size;
        EXPECT_EQ(recordSize(icon_, kTagEffectClamped), 2) << c.size;
        // The small tolerance allows for the layouts where the load has to compose the pose and
        // invert it.
        expectMatrixNear(effect.clampInverse(), poseInverse, 1e-6f);
        if (c.hasParent) {
            expectMatrixNear(effect.clampParentMatrix(), parent, 0.0f);
        } else {
            expectIdentity(effect.clampParentMatrix());
        }
        EXPECT_EQ(effect.hierarchyState(), c.hierarchyState) << c.size;
        EXPECT_EQ(shown(SAA_STATUSBAR_WARNING, upgrade), c.warns) << c.size;
    }

    // No layout has 100 bytes, so the load must refuse the record rather than guess its fields.
    putRecord(std::vector<uint8_t>(100, 0));
    EXPECT_EQ(effect.loadClampState(), statusInternalError);
    EXPECT_TRUE(shownStarting("Halvane effect internal error (Effect line "));
}

TEST_F(EffectPersistence, OlderVersionRefusesTheAdditiveDeformation) {
    const char *older = "plovenstrand cannot apply an additive deformation since it was clamped with an older "
                        "version of the custom effect. Unclamp then reclamp plovenstrand to use the \"Additive "
                        "Deformation\" option.";
    Effect &effect = create({{"additiveFx", state(1)}});
    setClamp(1.0f);
    std::vector<uint8_t> record(72, 0);
    // With an identity pose the clamp inverse is the identity too, which leaves the curve's later
    // shift as the sole source of movement.
    const Pose identityPose{{1, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    put<int16_t>(record, 22, 1);
    putFloats(record, 24, identityPose.scaling, 4);
    putFloats(record, 40, identityPose.rotation, 4);
    putFloats(record, 56, identityPose.translation, 4);
    putRecord(record);
    ASSERT_EQ(effect.loadClampState(), 0);
    scene_->model(curve_).local.translation = saahost::geom::Vec3{0, 1, 0};
    // Loading a 72-byte record has already put its own warning in the log. Clearing it limits the
    // check to what the evaluation reports.
    saahost::Host::instance().clearStatusLog();
    scene_->evaluate();
    EXPECT_TRUE(shown(SAA_STATUSBAR_WARNING, older));
    EXPECT_EQ(effect.hierarchyState(), -2);
    // The curve went up by 1, so an applied deformation would have lifted this vertex. It stays at
    // exactly 0.5 because the effect refuses and leaves the mesh alone.
    EXPECT_EQ(evaluatedVertices(near_)[0].y, 0.5);
}

// A clamped effect saved, then restored on a new icon from the saved records
// and results: it comes back clamped and keeps deforming.
TEST_F(EffectPersistence, RestoredEffectComesBackClamped) {
    const ElementId holder = null("holder");
    scene_->setParent(curve_, holder, true);
    Effect &effect = create();
    setClamp(1.0f);
    scene_->setParent(curve_, saahost::kNoElement, true);  // reparented: saved as -1
    scene_->evaluate();
    SaaMatrix clampInverse;
    // The matrix is copied because the effect that owns it is destroyed before the comparison.
    copyMatrix(clampInverse, effect.clampInverse());

    std::map<std::string, saahost::UserDataRecord> records;
    ASSERT_EQ(scene_->saveEffects([&] { records = scene_->find(icon_)->userData; }), 0);
    // Results and curve keys are not among the icon's records, so they are taken separately, and
    // before destroyEffect, after which instance_ may no longer be used.
    const auto results = instance_->results;
    const auto clampKeys = scene_->findCurve(instance_->findOperatorCurve("Clamp"))->keys();
    const ElementId oldIcon = icon_;
    scene_->destroyEffect(context_);

    // The scene as a reader would rebuild it: a new icon with the records.
    saahost::geom::NurbsSurface surface;
    surface.degreeU = surface.degreeV = 1;
    surface.countU = surface.countV = 2;
    // Gives the corners (0, 0), (1, 0), (0, 1) and (1, 1) in the XZ plane, two points in each
    // direction for a surface of degree 1.
    for (int i = 0; i < 4; ++i) surface.points.push_back(Point4{double(i % 2), 0, double(i / 2), 1});
    const ElementId icon = scene_->createModel("plovenstrand", surface).id();
    scene_->find(icon)->userData = records;
    saahost::EffectRestore restore;
    restore.icon = icon;
    restore.arguments = {icon, curve_, saahost::kNoElement};
    restore.results = results;
    restore.curveKeys = {{"Clamp", clampKeys}};
    // The saved results still name the old icon. Each such entry must be turned to the new one, or
    // the restored effect would list an element that is not its icon.
    for (auto &list : restore.results)
        for (ElementId &result : list)
            if (result == oldIcon) result = icon;
    CustomContext restored = 0;
    ASSERT_EQ(scene_->restoreEffect(*type_, restore, &restored), 0);
    // The fixture's members must follow to the restored effect, since instance_ still points to
    // the one destroyed above and is read again below.
    instance_ = scene_->findEffect(restored);
    icon_ = icon;

    // No results were added, the state is back, the save records are gone.
    EXPECT_EQ(instance_->results, restore.results);
    Effect *back = nullptr;
    ASSERT_EQ(Effect::findEffect(sceneHandle_, handle(icon), back), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back->clamped(), 0);
    EXPECT_EQ(back->hierarchyState(), -1);
    expectMatrixNear(back->clampInverse(), clampInverse, 0.0f);
    for (const char *tag : {kTagClampState, kTagRefModelData, kTagSelFrames}) EXPECT_EQ(recordSize(icon, tag), 0) << tag;
    EXPECT_EQ(recordSize(icon, elementTag(1, kTagSelVertices).c_str()), 0);
    EXPECT_EQ(recordSize(icon, kTagEffectClamped), 2);
    ASSERT_NE(back->volume()->selectedAt(1), nullptr);

    scene_->model(curve_).local.translation = saahost::geom::Vec3{0, 1, 0};
    scene_->evaluate();
    // The opposite of the refused case: the same shift of the curve by 1 now lifts the vertex
    // above 0.5.
    EXPECT_GT(evaluatedVertices(near_)[0].y, 0.5);
}

TEST_F(EffectPersistence, RestoredEffectWithoutARecordStartsUnclamped) {
    const ElementId icon = null("plovenstrand");
    // A clamped marker saved without the clamping state does not hold.
    scene_->find(icon)->userData[kTagEffectClamped] = saahost::UserDataRecord{{1, 0}, false};
    saahost::EffectRestore restore;
    restore.icon = icon;
    restore.arguments = {icon, curve_, saahost::kNoElement};
    // Each of the three result lists holds the icon alone, so no affected mesh comes back with the
    // effect.
    restore.results = {{{icon}, {icon}, {icon}}};
    CustomContext restored = 0;
    ASSERT_EQ(scene_->restoreEffect(*type_, restore, &restored), 0);
    Effect *effect = nullptr;
    ASSERT_EQ(Effect::findEffect(sceneHandle_, handle(icon), effect), 0);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->clamped(), 0);
    EXPECT_EQ(scene_->findEffect(restored)->results, restore.results);
    EXPECT_EQ(recordSize(icon, kTagEffectClamped), 0);
    // So the dialog leaves the choice of affected elements open.
    ASSERT_EQ(scene_->editEffect(restored), 0);
    EXPECT_TRUE(scene_->findEffect(restored)->findItem(19)->enabled);
}

TEST_F(EffectPersistence, SettingsFileBlocks) {
    create();
    auto setState = [&](int32_t item, int16_t value) { instance_->setItemState(*instance_->findItem(item), value); };
    auto itemState = [&](int32_t item) { return instance_->findItem(item)->setting.state; };
    setState(14, 1);
    setState(42, 0);
    setState(43, 1);
    std::FILE *file = std::tmpfile();
    ASSERT_EQ(Effect::saveBlock(context_, file), 0);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    EXPECT_EQ(text.rfind("SelVolume 3\n", 0), 0u) << text;
    const size_t damping = text.find("DampingSpl 1\n");
    const size_t own = text.find("Effect 2\n1\n0\n1\n");
    EXPECT_NE(damping, std::string::npos) << text;
    EXPECT_NE(own, std::string::npos) << text;
    EXPECT_LT(damping, own);
    // The effect's own block must be the last in the file. The cases below depend on it: they keep
    // the text before it and put another block in its place.
    EXPECT_EQ(own + std::strlen("Effect 2\n1\n0\n1\n"), text.size());

    // The same block loaded back, then changed to versions 1 and 3.
    const std::string head = text.substr(0, own);
    // An unknown version is reported, and its defaults written like any values.
    const struct {
        const char *block;
        bool unknownVersion;
        int16_t immediate, additive, lock;
    } cases[] = {
        {"Effect 2\n1\n0\n1\n", false, 1, 0, 1},
        {"Effect 2\n0\n1\n0\n", false, 0, 1, 0},
        {"Effect 1\n1\n1\n", false, 1, 0, 1},
        {"Effect 3\n1\n1\n1\n", true, 0, 0, 0},
        {"Effect 2\n1\n", false, 1, 0, 0},
    };
    for (const auto &c : cases) {
        // All three items are switched on first, so a 0 found after the load was written by the
        // load and is not left over.
        setState(14, 1);
        setState(42, 1);
        setState(43, 1);
        instance_->findItem(13)->setting.text = "";
        std::FILE *in = std::tmpfile();
        std::fputs((head + c.block).c_str(), in);
        std::rewind(in);
        saahost::Host::instance().clearStatusLog();
        // The load returns 0 in every case, also for the unknown version and the short block. An
        // unknown version shows up in the status bar instead.
        EXPECT_EQ(Effect::loadBlock(context_, in, sceneHandle_, handle(icon_)), 0) << c.block;
        std::fclose(in);
        EXPECT_EQ(itemState(14) != 0, c.immediate != 0) << c.block;
        EXPECT_EQ(itemState(42) != 0, c.additive != 0) << c.block;
        EXPECT_EQ(itemState(43) != 0, c.lock != 0) << c.block;
        EXPECT_EQ(instance_->findItem(13)->setting.text, "plovenstrand") << c.block;
        EXPECT_EQ(shownStarting("Halvane effect internal error (Effect line "), c.unknownVersion) << c.block;
    }
    std::fclose(file);
}

}  // namespace
}  // namespace plovenstrand::testing
