/*
 * Exercises a selected object that is moved through a null: the element writes the null's
 * transformation, and constraints make the object follow. Construction takes the object's
 * transformation as the rest state, puts the null there and creates the constraints;
 * setConstraintsActive then chooses the channels, and move works from the rest state, the sample
 * point and the damping weight. The move tests therefore set the flags before each move and read
 * the null back from the scene. The record tests save an element to the icon, or build older
 * records by hand, and load them through the null, whose constraint leads back to the object.
 */
#include "elements/SelElemObject.h"

#include "elementsFixture.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace plovenstrand::testing {
namespace {

using saahost::ConstraintType;
using saahost::geom::Vec3;

// The absolute tolerance of 1e-4 absorbs the rounding of float matrices and of angles converted to
// degrees and back. The text names the case, since most callers run in a loop.
void expectVec(const Vec3 &actual, double x, double y, double z, const std::string &what) {
    EXPECT_NEAR(actual.x, x, 1e-4) << what;
    EXPECT_NEAR(actual.y, y, 1e-4) << what;
    EXPECT_NEAR(actual.z, z, 1e-4) << what;
}

// Takes arrays by reference so that the tests can write the four components of each part as a
// braced list in the call.
SaaStatus compose(const std::array<float, 4> &s, const std::array<float, 4> &r, const std::array<float, 4> &t,
                  SaaMatrix m) {
    return SAA_matrixCreateTransformations(s.data(), r.data(), t.data(), m);
}

// A mesh object at scaling (1, 2, 1), rotation (0, 0, 30) and translation
// (3, 4, 5), and its constraint null.
class ObjectTest : public ElementsTest {
protected:
    // The three channels differ from each other and from the identity, so a channel that is
    // skipped or mixed up with another shows in the results.
    const saahost::Transform kObjectTransform{{1, 2, 1}, {0, 0, 30}, {3, 4, 5}};

    void SetUp() override {
        // The base set-up creates the scene in which the two models below are made, so it has to
        // run first.
        ElementsTest::SetUp();
        saahost::Mesh mesh;
        mesh.vertices = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
        mesh.polygonSizes = {3};
        mesh.polygonVertices = {0, 1, 2};
        saahost::Model &cube = scene_->createModel("cube", mesh);
        cube.local = kObjectTransform;
        objectId_ = cube.id();
        object_ = scene_->handleOf(objectId_);
        nullId_ = scene_->createModel("C_cube", std::monostate{}).id();
        null_ = scene_->handleOf(nullId_);
    }

    // Each build starts from the object's own transformation: an earlier
    // move may have carried the object along with its null.
    std::unique_ptr<SelElemObject> build(int32_t frame = 1, SaaStatus expected = 0) {
        scene_->model(objectId_).local = kObjectTransform;
        // The sample lies at the object's own translation, with vertex index -1 and ratio 0.5. The
        // frame selects the entry of the motion table that the element follows; -1 selects none.
        const SelPoint sample{-1, 0, {3, 4, 5, 1}, 0.5f, frame};
        // Starts as an error, so a constructor that forgot to set the status would fail the check
        // below.
        SaaStatus status = 6;
        auto element = std::make_unique<SelElemObject>(sceneHandle_, icon_, object_, null_, sample, status);
        EXPECT_EQ(status, expected);
        return element;
    }

    // Gives the scene's own transformation and not a copy: the tests write through it to disturb
    // the null before a move and read the outcome from it afterwards.
    saahost::Transform &nullLocal() { return scene_->model(nullId_).local; }

    // The constraints between the null and the object, by type.
    std::vector<saahost::Relation *> constraints(ConstraintType type) {
        std::vector<saahost::Relation *> found;
        for (saahost::Relation &relation : scene_->relations())
            if (relation.type == type && relation.active == std::vector<saahost::ElementId>{nullId_} &&
                relation.passive == std::vector<saahost::ElementId>{objectId_})
                found.push_back(&relation);
        return found;
    }

    saahost::ElementId objectId_ = saahost::kNoElement, nullId_ = saahost::kNoElement;
    ElementHandle object_, null_;
};

TEST_F(ObjectTest, ConstructionPutsTheNullAtTheObjectAndConstrainsTheObjectToIt) {
    auto element = build();
    expectVec(nullLocal().scaling, 1, 2, 1, "null scaling");
    expectVec(nullLocal().rotation, 0, 0, 30, "null rotation");
    expectVec(nullLocal().translation, 3, 4, 5, "null translation");
    EXPECT_NEAR(element->restScaling()[1], 2.0f, 1e-5);
    EXPECT_NEAR(element->restRotation()[2], 30.0f, 1e-4);
    EXPECT_EQ(element->restTranslation()[0], 3.0f);
    // No channel is chosen after construction, which is why the move tests call
    // setConstraintsActive first.
    EXPECT_EQ(element->transformFlags(), 0);
    ASSERT_EQ(scene_->relations().size(), 3u);
    // The order of creation is fixed as scaling, orientation, position. The next test relies on it
    // when it makes the second creation fail and expects the orientation constraint to be named.
    EXPECT_EQ(scene_->relations()[0].type, ConstraintType::Scaling);
    EXPECT_EQ(scene_->relations()[1].type, ConstraintType::Orientation);
    EXPECT_EQ(scene_->relations()[2].type, ConstraintType::Position);
    for (ConstraintType type : {ConstraintType::Scaling, ConstraintType::Orientation, ConstraintType::Position})
        EXPECT_EQ(constraints(type).size(), 1u);
}

TEST_F(ObjectTest, ConstructionStopsAtAFailedConstraintAndNamesIt) {
    // The first creation, for scaling, succeeds and the second, for orientation, fails.
    faults().failCall("SAA_relationCreate", 2, statusBadArgument);
    build(1, statusBadArgument);
    EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR,
                       "SOFTIMAGE|SDK function SAA_modelRelationCreateCnsOri returned error 22 (SelElemObject line "));
    // The scaling constraint made before the failure stays in the scene, even though the element
    // is already gone at the end of the build statement. The position constraint is not attempted.
    EXPECT_EQ(scene_->relations().size(), 1u);
}

TEST_F(ObjectTest, ConstraintsFollowTheTransformFlags) {
    auto element = build();
    struct FlagCase {
        int32_t flags;
        bool scaling, orientation, position;
    };
    // Bit 0x01 switches scaling and 0x02 orientation. The position constraint goes on with 0x04 or
    // 0x10 alone as well as with combinations such as 0x18, because scaling or turning the sample
    // about the origin shifts it just as a translation does.
    for (const FlagCase &c :
         {FlagCase{0x1C, false, false, true}, FlagCase{0x18, false, false, true}, FlagCase{0x01, true, false, false},
          FlagCase{0x02, false, true, false}, FlagCase{0x04, false, false, true}, FlagCase{0x10, false, false, true},
          FlagCase{0x1F, true, true, true}, FlagCase{0x00, false, false, false}}) {
        element->setConstraintsActive(c.flags);
        EXPECT_EQ(element->transformFlags(), c.flags);
        EXPECT_EQ(constraints(ConstraintType::Scaling)[0]->isActive, c.scaling) << std::hex << c.flags;
        EXPECT_EQ(constraints(ConstraintType::Orientation)[0]->isActive, c.orientation) << std::hex << c.flags;
        EXPECT_EQ(constraints(ConstraintType::Position)[0]->isActive, c.position) << std::hex << c.flags;
    }
    // A failure is reported and the other constraints are still switched.
    faults().failCall("SAA_relationSetActive", 1, statusElementNotValid);
    // The last case of the table, 0x00, left all three constraints off. So the scaling constraint
    // found off below is the one whose switch failed, while the other two were turned on after it.
    element->setConstraintsActive(0x1F);
    EXPECT_TRUE(
        logged(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_modelRelationSetCnsSclActive returned error 13"));
    EXPECT_FALSE(constraints(ConstraintType::Scaling)[0]->isActive);
    EXPECT_TRUE(constraints(ConstraintType::Orientation)[0]->isActive);
    EXPECT_TRUE(constraints(ConstraintType::Position)[0]->isActive);
}

// The deformation of frame 1: scaling 2, rotation 90 degrees about Z,
// translation (1, 0, 0); the sample (3, 4, 5) and w = 0.5. The null's
// scaling and rotation are disturbed before the move so that any write to
// them shows.
struct PositionCase {
    // The components of the deformation that move the position: 0x04 scaling, 0x08 rotation, 0x10
    // translation.
    int32_t flags;
    double expected[3];
};

TEST_F(ObjectTest, PositionFollowsTheChosenComponentsWeighted) {
    SaaMatrix frames[2], identity;
    setIdentity(identity);
    // Frame 0 and the curve motion are both the identity, which would leave the null at (3, 4, 5).
    // The expected values can therefore come from frame 1 alone.
    setIdentity(frames[0]);
    ASSERT_EQ(compose({2, 2, 2, 1}, {0, 0, 90, 1}, {1, 0, 0, 1}, frames[1]), 0);
    const DampingSpl damping = constantWeight(0.5f);
    // For 0x1C the sample (3, 4, 5) is scaled to (6, 8, 10), turned to (-8, 6, 10) and shifted to
    // (-7, 6, 10); halfway back to the rest gives (-2, 5, 7.5). For 0x18 it is turned to (-4, 3,
    // 5) and shifted to (-3, 3, 5), and halfway is (0, 3.5, 5).
    for (const PositionCase &c :
         {PositionCase{0x1C, {-2, 5, 7.5}}, PositionCase{0x10, {3.5, 4, 5}}, PositionCase{0x04, {4.5, 6, 7.5}},
          PositionCase{0x08, {-0.5, 3.5, 5}}, PositionCase{0x18, {0, 3.5, 5}}}) {
        auto element = build();
        element->setConstraintsActive(c.flags);
        nullLocal().scaling = {5, 5, 5};
        nullLocal().rotation = {1, 2, 3};
        ASSERT_EQ(element->move(identity, FrameMotions{frames, 2}, damping, 0, identity), 0);
        const std::string what = "flags " + std::to_string(c.flags);
        expectVec(nullLocal().translation, c.expected[0], c.expected[1], c.expected[2], what);
        // With none of the bits 0x01 and 0x02 set, the move must leave these two channels of the
        // null exactly as they were disturbed.
        expectVec(nullLocal().scaling, 5, 5, 5, what);
        expectVec(nullLocal().rotation, 1, 2, 3, what);
    }
}

TEST_F(ObjectTest, ScalingFollowsWithTheWeightAsExponentKeepingSigns) {
    struct ScalingCase {
        // The weight is an exponent on the size of each factor and the sign is put back after it.
        // For (4, 9, 0.25) and weight 0.5 the factors are 2, 3 and 0.5, which times the rest (1,
        // 2, 1) give (2, 6, 0.5).
        std::array<float, 4> scaling;
        double expected[3];  // rest (1, 2, 1) times the added scaling
    };
    // The host splits the mirror diag(2, -2, 1) as scaling (-2, 2, 1) with a
    // half turn about Z, so the sign arrives on X.
    for (const ScalingCase &c : {ScalingCase{{2, -2, 1, 1}, {-std::sqrt(2.0), 2 * std::sqrt(2.0), 1}},
                                 ScalingCase{{4, 9, 0.25f, 1}, {2, 6, 0.5}}}) {
        SaaMatrix deformation;
        setIdentity(deformation);
        for (int axis = 0; axis < 3; ++axis) deformation[axis][axis] = c.scaling[axis];
        // With frame -1 the element follows the curve motion, the matrix passed first to move, so
        // these tests need no table.
        auto element = build(-1);
        element->setConstraintsActive(0x01);
        // The result must start from the rest scaling and not from this one. Were the 5 used, the
        // second case would give 10 on X instead of 2.
        nullLocal().scaling = {5, 5, 5};
        nullLocal().rotation = {1, 2, 3};
        nullLocal().translation = {7, 8, 9};
        ASSERT_EQ(element->move(deformation, FrameMotions{nullptr, 0}, constantWeight(0.5f), 0, deformation), 0);
        expectVec(nullLocal().scaling, c.expected[0], c.expected[1], c.expected[2], "scaling");
        expectVec(nullLocal().rotation, 1, 2, 3, "rotation untouched");
        expectVec(nullLocal().translation, 7, 8, 9, "translation untouched");
    }
}

TEST_F(ObjectTest, RotationIsResetToRestThenTurnedByTheWeightedRotation) {
    SaaMatrix deformation;
    ASSERT_EQ(compose({1, 1, 1, 1}, {0, 0, 90, 1}, {0, 0, 0, 1}, deformation), 0);
    // Weight 0 shows the reset alone, back to the rest angle of 30 degrees. Weight 0.5 adds half
    // of the 90 degrees, which gives 75.
    for (float weight : {0.0f, 0.5f}) {
        auto element = build(-1);
        element->setConstraintsActive(0x02);
        // The disturbed angles on X and Y must be 0 again afterwards. Without the reset, each
        // evaluation would turn the null further from where the last one left it.
        nullLocal().rotation = {1, 2, 3};
        nullLocal().translation = {7, 8, 9};
        ASSERT_EQ(element->move(deformation, FrameMotions{nullptr, 0}, constantWeight(weight), 0, deformation), 0);
        expectVec(nullLocal().rotation, 0, 0, 30 + 90 * weight, "weight " + std::to_string(weight));
        expectVec(nullLocal().translation, 7, 8, 9, "translation untouched");
    }
}

TEST_F(ObjectTest, SampleWithoutAFrameOfTheTableFollowsTheCurveMotion) {
    SaaMatrix frames[2], curve;
    // Each motion shifts along its own axis, so the result tells which matrix was used: frame 0
    // gives (4, 4, 5), frame 1 gives (3, 6, 5) and the curve gives (3, 4, 8).
    translation(frames[0], 1, 0, 0);
    translation(frames[1], 0, 2, 0);
    translation(curve, 0, 0, 3);
    struct FrameCase {
        int32_t frame;
        int32_t tableSize;
        bool table;
        double expected[3];
    };
    // The frame must lie between 0 and the table size less one. Frame 1 of a table of one, frame
    // -1, and a null table that still claims two entries all fall back to the curve motion.
    for (const FrameCase &c :
         {FrameCase{1, 2, true, {3, 6, 5}}, FrameCase{0, 2, true, {4, 4, 5}}, FrameCase{1, 1, true, {3, 4, 8}},
          FrameCase{-1, 2, true, {3, 4, 8}}, FrameCase{1, 2, false, {3, 4, 8}}}) {
        auto element = build(c.frame);
        element->setConstraintsActive(0x10);
        const FrameMotions motions{c.table ? frames : nullptr, c.tableSize};
        ASSERT_EQ(element->move(curve, motions, constantWeight(1.0f), 0, curve), 0);
        expectVec(nullLocal().translation, c.expected[0], c.expected[1], c.expected[2],
                  "frame " + std::to_string(c.frame) + " of " + std::to_string(c.tableSize));
    }
}

TEST_F(ObjectTest, MoveStopsAtTheFirstFailure) {
    auto element = build();
    // All channels are switched on so that a move gets as far as each of the calls listed below.
    element->setConstraintsActive(0x1F);
    SaaMatrix identity;
    setIdentity(identity);
    for (const char *call : {"SAA_matrixGetTransformations", "SAA_modelAddScaling", "SAA_modelSetRotation",
                             "SAA_matrixCreateTransformations", "SAA_modelSetTranslation"}) {
        faults().failCall(call, 1, statusElementNotValid);
        EXPECT_EQ(element->move(identity, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, identity),
                  statusElementNotValid)
            << call;
        // Clears the fault before the next round, which expects a different call to be the one
        // that stops the move.
        faults().clear();
    }
}

// A motion or a rest transformation that would put the null beyond the float
// range leaves that channel of the null as it was, finite, and says so: the
// object that follows the null never receives an infinity.
TEST_F(ObjectTest, MoveBeyondTheFloatRangeLeavesTheNullFiniteAndSaysSo) {
    struct RangeCase {
        const char *name;
        saahost::Transform object;
        int32_t flags;
        std::array<float, 4> scaling, rotation, translation;
        float weight;
    };
    // A float ends near 3.4e38. The translation would reach 3.3e38 + 2e37 = 3.5e38, the scaling
    // 3e38 * 4 = 1.2e39 and the rotation 3e38 + 90 * 1e37 = 1.2e39. The rest values and the
    // motions each fit by themselves; it is their combination that does not.
    const RangeCase cases[] = {
        {"translation", {{1, 1, 1}, {0, 0, 0}, {3.3e38, 4, 5}}, 0x10, {1, 1, 1, 1}, {0, 0, 0, 1}, {2e37f, 0, 0, 1}, 1.0f},
        {"scaling", {{1, 3e38, 1}, {0, 0, 0}, {3, 4, 5}}, 0x01, {1, 4, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, 1.0f},
        {"rotation", {{1, 1, 1}, {0, 0, 3e38}, {3, 4, 5}}, 0x02, {1, 1, 1, 1}, {0, 0, 90, 1}, {0, 0, 0, 1}, 1e37f},
    };
    for (const RangeCase &c : cases) {
        saahost::Host::instance().clearStatusLog();
        scene_->model(objectId_).local = c.object;
        const SelPoint sample{-1, 0, {c.object.translation.x, c.object.translation.y, c.object.translation.z, 1},
                              0.0f, -1};
        SaaStatus status = 6;
        SelElemObject element(sceneHandle_, icon_, object_, null_, sample, status);
        // Construction must succeed, since the rest transformation still fits in a float. The
        // refusal belongs to the move.
        ASSERT_EQ(status, 0) << c.name;
        element.setConstraintsActive(c.flags);
        SaaMatrix motion;
        ASSERT_EQ(compose(c.scaling, c.rotation, c.translation, motion), 0) << c.name;
        EXPECT_EQ(element.move(motion, FrameMotions{nullptr, 0}, constantWeight(c.weight), 0, motion), 6) << c.name;
        EXPECT_TRUE(logged(3, model(icon_).name() + " cannot move cube: its coordinates are out of range."))
            << c.name;
        // All three channels are checked, not just the one the case moves, because the object
        // takes its transformation from the null as a whole.
        for (const Vec3 *channel : {&nullLocal().scaling, &nullLocal().rotation, &nullLocal().translation})
            EXPECT_TRUE(std::isfinite(channel->x) && std::isfinite(channel->y) && std::isfinite(channel->z)) << c.name;
    }
}

// --- findConstrainedModel ---

TEST_F(ObjectTest, FindConstrainedModelTakesTheFirstConstraintFound) {
    ElementHandle found{{0, 0, -1, 0, 0}};
    // An orientation constraint alone is enough. The search asks for scaling first, finds no
    // element there and goes on to orientation.
    scene_->createRelation(ConstraintType::Orientation, {nullId_}, {objectId_});
    EXPECT_EQ(findConstrainedModel(sceneHandle_, icon_, null_, found), 0);
    EXPECT_EQ(found.word[2], objectId_);

    // The scaling constraint has no elements to fetch, so the first fetch is the one for
    // orientation and the message names it.
    faults().failCall("SAA_relationGetElementsExtended", 1, statusElementNotValid);
    EXPECT_EQ(findConstrainedModel(sceneHandle_, icon_, null_, found), statusElementNotValid);
    EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_modelRelationGetCnsOriElements returned"));
    // The count is asked for scaling before the other types, so a failure of the first count call
    // is reported for scaling. The error ends the search, although the orientation constraint
    // would have given the object.
    faults().failCall("SAA_relationGetNbElementsExtended", 1, statusElementNotValid);
    EXPECT_EQ(findConstrainedModel(sceneHandle_, icon_, null_, found), statusElementNotValid);
    EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_modelRelationGetCnsSclNbElements returned"));
}

TEST_F(ObjectTest, FindConstrainedModelWithoutConstraintEmptiesTheModel) {
    // The handle starts with a real object in it, so the -1 found at the end shows that the search
    // emptied it.
    ElementHandle found = object_;
    traceMode = 'A';
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(findConstrainedModel(sceneHandle_, icon_, null_, found), statusNotFound);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "EFFECT icon: No model constrained to selected null C_cube\n");
    EXPECT_EQ(found.word[2], -1);
    // A null without a constraint is an ordinary outcome: it gives a status and, with tracing on,
    // a line on stderr, but nothing in the status bar.
    EXPECT_TRUE(statusLog().empty());
}

// --- Saved records ---

// The record whose removal failed stays known until a removal succeeds.
TEST_F(ObjectTest, ARecordThatCouldNotBeRemovedIsRemovedAtTheNextSaveEnd) {
    SaaStatus status = 6;
    SelElemObject element(sceneHandle_, icon_, object_, null_, SelPoint{-1, 0, {3, 4, 5, 1}, 0.5f, 0}, status);
    ASSERT_EQ(status, 0);
    element.saveUserData(2);
    faults().failCall("SAA_elementDestroyUserData", 1, statusInternalError);
    element.destroyUserData(2);
    // The tag starts with the index as eight hexadecimal digits. The record is still on the icon
    // because its removal failed.
    ASSERT_EQ(iconRecords().count("00000002HVNSelElemOData"), 1u);
    // This save writes nothing, yet the end that follows must still remove the record left from
    // the first one. An element that noted just the outcome of its latest save would leave it
    // behind.
    faults().failCall("SAA_elementSetUserData", 1, statusAllocationFailure);
    element.saveUserData(2);
    element.destroyUserData(2);
    EXPECT_TRUE(iconRecords().empty());
}

TEST_F(ObjectTest, SaveAndLoadRoundTripTheEightyByteRecord) {
    // The value 3.1 has no exact float, which shows below that this record keeps the position in
    // single precision. Ratio and frame are exact and must come back unchanged.
    const SelPoint sample{-1, 0, {3.1, 4, 5, 1}, 0.625f, 6};
    SaaStatus status = 6;
    SelElemObject element(sceneHandle_, icon_, object_, null_, sample, status);
    ASSERT_EQ(status, 0);
    element.setConstraintsActive(0x0B);
    element.saveUserData(2);
    ASSERT_EQ(iconRecords().count("00000002HVNSelElemOData"), 1u);
    // Four bytes at the start, three rest vectors of 16, a position of four floats and then ratio,
    // frame and flags: 4 + 48 + 16 + 12 = 80.
    EXPECT_EQ(iconRecords()["00000002HVNSelElemOData"].bytes.size(), 80u);

    // The load is given the null and not the object. It finds the object through the constraints
    // that construction made, and the caller owns the element it returns.
    std::unique_ptr<SelElem> loaded(loadSelElemObject(sceneHandle_, icon_, 2, null_));
    ASSERT_NE(loaded, nullptr);
    auto *object = static_cast<SelElemObject *>(loaded.get());
    EXPECT_EQ(object->movedElement().word[2], objectId_);
    EXPECT_EQ(object->null().word[2], nullId_);
    EXPECT_EQ(object->transformFlags(), 0x0B);
    EXPECT_EQ(object->sample().point[0], static_cast<double>(3.1f));
    EXPECT_EQ(object->sample().ratio, 0.625f);
    EXPECT_EQ(object->sample().frame, 6);
    EXPECT_EQ(object->sample().vertexIndex, -1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(object->restScaling()[k], element.restScaling()[k]);
        EXPECT_EQ(object->restRotation()[k], element.restRotation()[k]);
        EXPECT_EQ(object->restTranslation()[k], element.restTranslation()[k]);
    }
    // Loading takes the record off the icon, so the loaded element needs no call to
    // destroyUserData.
    EXPECT_TRUE(iconRecords().empty());

    element.saveUserData(2);
    element.destroyUserData(2);
    EXPECT_TRUE(iconRecords().empty());
}

// Older records, hand-made in either byte order. Every layout holds rest
// scaling (1, 2, 3), rotation (10, 20, 30), translation (-1, -2, -3), ratio
// 0.75, frame 4 (76 bytes: none) and flags 0x1C.
struct OldRecordCase {
    int32_t size;
    bool swapped;
};

class ObjectRecordTable : public ObjectTest, public ::testing::WithParamInterface<OldRecordCase> {};

TEST_P(ObjectRecordTable, ReadsEveryRecordSize) {
    const OldRecordCase &c = GetParam();
    // The older records do not name the object, so the null needs at least one constraint to it
    // before the load.
    scene_->createRelation(ConstraintType::Position, {nullId_}, {objectId_});
    // These values lose digits in a float: 1e10 + 0.5 becomes 1e10. They tell the layouts that
    // store the position as doubles from those that store floats.
    const double position[4] = {0.1, -2.000000001, 1e10 + 0.5, 1};
    RecordBytes r;
    auto vectors = [&r] {
        // Three vectors of four floats, 48 bytes in the same order in every layout. The fourth
        // float of each is 0.
        for (float v : {1.0f, 2.0f, 3.0f, 0.0f, 10.0f, 20.0f, 30.0f, 0.0f, -1.0f, -2.0f, -3.0f, 0.0f}) r.put(v);
    };
    if (c.size == 96) {
        r.put(position);
        r.pad(4);
        vectors();
        r.put(0.75f);
        r.put(int32_t{4});
        r.put(int32_t{0x1C});
        // Each field is reversed by its own width: four doubles from 0, twelve floats from 36,
        // after the four filler bytes, then ratio, frame and flags from 84. Reversing the doubles
        // as pairs of four bytes would leave their halves in the wrong order.
        if (c.swapped) {
            r.reverse(0, 8, 4);
            r.reverse(36, 4, 12);
            r.reverse(84, 4, 3);
        }
    } else if (c.size == 104) {
        r.pad(4);
        vectors();
        r.pad(4);
        r.put(position);
        r.put(0.75f);
        r.put(int32_t{4});
        r.pad(4);
        r.put(int32_t{0x1C});
        // The filler at 0, 52 and 96 moves the fields: vectors from 4, doubles from 56, ratio and
        // frame from 88, and the flags by themselves at 100.
        if (c.swapped) {
            r.reverse(4, 4, 12);
            r.reverse(56, 8, 4);
            r.reverse(88, 4, 2);
            r.reverse(100, 4);
        }
    } else {
        r.put(int32_t{3});
        vectors();
        for (double v : position) r.put(static_cast<float>(v));
        r.put(0.75f);
        // The 76-byte layout has no frame, so the flags follow the ratio directly, and the load
        // must supply -1 for the frame.
        if (c.size == 80) r.put(int32_t{4});
        r.put(int32_t{0x1C});
        // Each field here is four bytes wide, so the whole record can be reversed as one run: 19
        // values for 76 bytes, 20 for 80.
        if (c.swapped) r.reverse(0, 4, c.size / 4);
    }
    ASSERT_EQ(r.bytes.size(), static_cast<size_t>(c.size));
    // Index 11 is written as 0000000B, which also checks that the tag uses hexadecimal digits with
    // capital letters.
    iconRecords()["0000000BHVNSelElemOData"] = {r.bytes, c.swapped};

    std::unique_ptr<SelElem> loaded(loadSelElemObject(sceneHandle_, icon_, 11, null_));
    ASSERT_NE(loaded, nullptr);
    auto *object = static_cast<SelElemObject *>(loaded.get());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(object->restScaling()[k], 1.0f + k);
        EXPECT_EQ(object->restRotation()[k], 10.0f * (k + 1));
        EXPECT_EQ(object->restTranslation()[k], -1.0f - k);
    }
    const bool doubles = c.size == 96 || c.size == 104;
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(object->sample().point[k],
                  doubles ? position[k] : static_cast<double>(static_cast<float>(position[k])));
    EXPECT_EQ(object->sample().vertexIndex, -1);
    EXPECT_EQ(object->sample().ratio, 0.75f);
    EXPECT_EQ(object->sample().frame, c.size == 76 ? -1 : 4);
    EXPECT_EQ(object->transformFlags(), 0x1C);
    EXPECT_TRUE(iconRecords().empty());
    EXPECT_TRUE(statusLog().empty());
}

// The 80-byte record in the machine's own order is left out because the round trip above covers
// it.
INSTANTIATE_TEST_SUITE_P(Sizes, ObjectRecordTable,
                         ::testing::Values(OldRecordCase{76, false}, OldRecordCase{76, true}, OldRecordCase{80, true},
                                           OldRecordCase{96, false}, OldRecordCase{96, true}, OldRecordCase{104, false},
                                           OldRecordCase{104, true}),
                         [](const ::testing::TestParamInfo<OldRecordCase> &row) {
                             // Test names may hold letters and digits only, so the case is spelled
                             // as one word, such as Bytes96OtherByteOrder.
                             return "Bytes" + std::to_string(row.param.size) +
                                    (row.param.swapped ? "OtherByteOrder" : "");
                         });

// An 80-byte record damaged after a sound save is refused with the internal
// error, and removed.
TEST_F(ObjectTest, DamagedRecordsAreRefused) {
    struct Damage {
        const char *name;
        size_t offset;
        float value;
    };
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    // The offsets follow the 80-byte layout: scaling from 4, rotation from 20, translation from
    // 36, position from 52 and ratio at 68. Adding 8 or 4 picks the third or second component, so
    // the checks cannot stop at the first. The ratio has to lie from 0 to 1, and 1.01 is already
    // refused.
    const std::vector<Damage> damages = {
        {"rest scaling not a number", 4, nan},     {"rest rotation infinite", 20 + 8, inf},
        {"rest translation infinite", 36 + 4, -inf}, {"position not a number", 52, nan},
        {"ratio below 0", 68, -0.5f},              {"ratio above 1", 68, 1.01f},
        {"ratio not a number", 68, nan},
    };
    for (const Damage &damage : damages) {
        saahost::Host::instance().clearStatusLog();
        // The element is gone at the end of this statement, but its record stays on the icon,
        // where it can be damaged and then loaded.
        build()->saveUserData(2);
        std::vector<uint8_t> &record = iconRecords()["00000002HVNSelElemOData"].bytes;
        ASSERT_EQ(record.size(), 80u);
        std::memcpy(record.data() + damage.offset, &damage.value, sizeof damage.value);
        EXPECT_EQ(loadSelElemObject(sceneHandle_, icon_, 2, null_), nullptr) << damage.name;
        // A refusal has to be reported as well as returned, since the null pointer alone is also
        // what a null without an object gives.
        EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR, "Halvane effect internal error (SelElemObject line ")) << damage.name;
        EXPECT_TRUE(iconRecords().empty()) << damage.name;
    }
}

// A destroyed null is no element any more: asking for its object is a failed
// call, reported. The volume forgets such nulls before it would ask.
TEST_F(ObjectTest, FindConstrainedModelOfADestroyedNullIsAFailedCall) {
    auto element = build();
    scene_->destroyBranch(nullId_);
    ElementHandle model = object_;
    // The status differs from the statusNotFound of a null that merely has no constraint, so a
    // caller can tell a lost element from an unconstrained one.
    EXPECT_EQ(findConstrainedModel(sceneHandle_, icon_, null_, model), statusElementNotValid);
    EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR,
                       "SOFTIMAGE|SDK function SAA_modelRelationGetCnsSclNbElements returned error 13"));
}

TEST_F(ObjectTest, LoadRejectsUnknownSizesAndNullsWithoutObject) {
    // No layout has 84 bytes, but the size does not matter yet: as long as the null has no object,
    // the load gives up without an error.
    iconRecords()["00000004HVNSelElemOData"] = {std::vector<uint8_t>(84, 0), false};
    // The null has lost its object: nothing to restore, silently.
    EXPECT_EQ(loadSelElemObject(sceneHandle_, icon_, 4, null_), nullptr);
    EXPECT_TRUE(statusLog().empty());

    // With a constraint in place the object is found, and now the unknown size is what the load
    // refuses, with an error and with the record removed.
    scene_->createRelation(ConstraintType::Scaling, {nullId_}, {objectId_});
    EXPECT_EQ(loadSelElemObject(sceneHandle_, icon_, 4, null_), nullptr);
    EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR, "Halvane effect internal error (SelElemObject line "));
    EXPECT_TRUE(iconRecords().empty());
}

}  // namespace
}  // namespace plovenstrand::testing
