// Whole objects follow the curve through their hidden constraint nulls: with
// the default transform flags under a translation, a quarter turn and half
// the power, and with each flag alone under one motion that scales, turns
// and moves at once.
#include "objectScene.h"

#include <functional>

namespace plovenstrand::testing {
namespace {

class ObjectFollow : public ObjectScene {
protected:
    // Three cubes inside the volume (radius 1 around the X axis from 0 to
    // 4), one of them turned, one scaled, and one far outside.
    void SetUp() override {
        ObjectScene::SetUp();
        a_ = cube("a", {1, 0.5, 0}, {0, 0, 10});
        b_ = cube("b", {2, 0, 0.5});
        c_ = cube("c", {3, -0.25, 0}, {}, {0.5, 0.5, 0.5});
        far_ = cube("far", {2, 5, 0});
    }
    std::vector<ElementId> inside() const { return {a_, b_, c_}; }

    ElementId a_ = saahost::kNoElement, b_ = saahost::kNoElement, c_ = saahost::kNoElement;
    ElementId far_ = saahost::kNoElement;
};

TEST_F(ObjectFollow, EachObjectGetsAHiddenNullUnderTheIconsNull) {
    create();
    clampAt(1, 1);
    EXPECT_EQ(messages(SAA_STATUSBAR_INFO),
              (std::vector<std::string>{"plovenstrand using 26 coordinate frames.", "3 model(s) clamped.",
                                        "plovenstrand clamped."}));
    const ElementId parent = named("C_plovenstrand");
    ASSERT_NE(parent, saahost::kNoElement);
    EXPECT_EQ(model(parent).parent(), saahost::kNoElement);
    std::vector<ElementId> nulls{icon_};
    for (const char *name : {"a", "b", "c"}) {
        const ElementId null = named(std::string("C_") + name);
        ASSERT_NE(null, saahost::kNoElement) << name;
        EXPECT_EQ(model(null).parent(), parent) << name;
        nulls.push_back(null);
    }
    EXPECT_EQ(named("C_far"), saahost::kNoElement);
    // The nulls are the list-1 results, after the placeholder, in scene order.
    EXPECT_EQ(effect().results[1], nulls);
    EXPECT_EQ(effect().results[0], std::vector<ElementId>{icon_});
    nulls[0] = parent;
    for (ElementId null : nulls) {
        EXPECT_FALSE(model(null).nodeVisible) << model(null).name();
        EXPECT_FALSE(model(null).selectable) << model(null).name();
        EXPECT_EQ(model(null).type(), saahost::ModelType::Null);
    }
    // Default flags: only the position constraint is on.
    for (ElementId object : inside()) {
        ASSERT_EQ(constraintsOf(object).size(), 3u);
        for (const saahost::Relation *relation : constraintsOf(object))
            EXPECT_EQ(relation->isActive, relation->type == saahost::ConstraintType::Position);
    }
    EXPECT_TRUE(constraintsOf(far_).empty());
}

TEST_F(ObjectFollow, ApplyingTheDialogSwitchesTheConstraintsAtOnce) {
    // Whole objects chosen in the creation dialog, as a user does, so that
    // the dialog shows them when it is opened again.
    create({}, [&](CustomContext context) {
        EXPECT_EQ(scene_->changeItem(context, 28, stateSetting(1)), 0);
        EXPECT_EQ(scene_->changeItem(context, 16, floatSetting(2.0f)), 0);
        EXPECT_EQ(scene_->changeItem(context, 49, floatSetting(100.0f)), 0);
    });
    clampAt(1, 1);
    ASSERT_FALSE(effect().results[1].empty());
    // The user turns "rotation to rotation" on and "translation to
    // translation" off while the objects are clamped, and applies.
    ASSERT_EQ(scene_->editEffect(context_), 0);
    ASSERT_EQ(scene_->changeItem(context_, 34, stateSetting(1)), 0);
    ASSERT_EQ(scene_->changeItem(context_, 37, stateSetting(0)), 0);
    ASSERT_EQ(scene_->pressItem(context_, 1), 0);
    for (ElementId object : inside()) {
        for (const saahost::Relation *relation : constraintsOf(object))
            EXPECT_EQ(relation->isActive, relation->type != saahost::ConstraintType::Scaling)
                << model(object).name() << " " << int(relation->type);
    }

    // A quarter turn and a move: a turns with the curve, its position
    // follows the turn but not the move.
    model(curve_).local.rotation = {0, 0, 90};
    model(curve_).local.translation = {1, 2, 3};
    scene_->evaluate();
    expectVec(global(a_).rotation, {0, 0, 100}, "a rotation");
    expectVec(global(a_).translation, {-0.5, 1, 0}, "a translation");
    // (The dialog's damping picture has no drawing area here, so only SDK
    // failures are looked for.)
    for (const std::string &error : messages(SAA_STATUSBAR_ERROR))
        EXPECT_EQ(error.rfind("SOFTIMAGE|SDK", 0), std::string::npos) << error;
}

// Default flags (the position follows the deformation's scaling, rotation
// and translation), one curve motion per row. Positions are at clamp
// (x, y, z); the weight is 1 unless the row sets Power.
struct Motion {
    const char *name;
    Vec3 curveRotation, curveTranslation;
    float power;
    std::function<Vec3(Vec3)> moved;
};

void PrintTo(const Motion &motion, std::ostream *out) { *out << motion.name; }

class DefaultFlags : public ObjectFollow, public ::testing::WithParamInterface<Motion> {};

TEST_P(DefaultFlags, CarryThePositionsAndKeepTheOrientation) {
    const Motion &motion = GetParam();
    create({{"Power", floatSetting(motion.power)}});
    std::vector<saahost::Transform> rest;
    for (ElementId object : inside()) rest.push_back(global(object));
    clampAt(1, 1);

    model(curve_).local.rotation = motion.curveRotation;
    model(curve_).local.translation = motion.curveTranslation;
    scene_->evaluate();
    for (size_t k = 0; k < rest.size(); ++k) {
        const saahost::Transform now = global(inside()[k]);
        const std::string what = model(inside()[k]).name();
        expectVec(now.translation, motion.moved(rest[k].translation), what + " translation");
        expectVec(now.rotation, rest[k].rotation, what + " rotation");
        expectVec(now.scaling, rest[k].scaling, what + " scaling");
    }
    expectVec(global(far_).translation, {2, 5, 0}, "far");

    // Back at the clamped pose, every object is back where it was.
    model(curve_).local = saahost::Transform{};
    scene_->evaluate();
    for (size_t k = 0; k < rest.size(); ++k) expectVec(global(inside()[k]).translation, rest[k].translation, "back");
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
    EXPECT_TRUE(messages(SAA_STATUSBAR_WARNING).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Motions, DefaultFlags,
    ::testing::Values(
        Motion{"Translation", {}, {1, 2, 3}, 100, [](Vec3 p) { return Vec3{p.x + 1, p.y + 2, p.z + 3}; }},
        // A right-handed quarter turn about Z through the curve's first
        // point, the origin: (x, y) goes to (-y, x).
        Motion{"QuarterTurn", {0, 0, 90}, {}, 100, [](Vec3 p) { return Vec3{-p.y, p.x, p.z}; }},
        Motion{"HalfPower", {}, {1, 2, 3}, 50, [](Vec3 p) { return Vec3{p.x + 0.5, p.y + 1, p.z + 1.5}; }}),
    [](const ::testing::TestParamInfo<Motion> &row) { return std::string(row.param.name); });

// One transform flag per row, under one motion: the icon's X scaling 2
// stretches the volume along the frames' normal (the world Y axis here,
// about the curve), then the curve turns a quarter about Z and moves by
// (1, 2, 3). Each frame's motion is then scaling (1, 2, 1), rotation
// (0, 0, 90) and translation (1, 2, 3), applied in that order.
struct FlagCase {
    const char *name;
    const char *value;  // the one transform option on
    std::function<Vec3(Vec3)> position;
    Vec3 addedRotation;
    Vec3 scalingFactor;
};

void PrintTo(const FlagCase &flag, std::ostream *out) { *out << flag.name; }

class OneFlag : public ObjectFollow, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(OneFlag, TakesItsComponentOfTheMotion) {
    const FlagCase &flag = GetParam();
    std::vector<saahost::CustomValue> values;
    for (const char *option : {"transformStoS", "transformRtoR", "transformStoT", "transformRtoT", "transformTtoT"})
        values.push_back({option, stateSetting(std::string(option) == flag.value ? 1 : 0)});
    create(values);
    std::vector<saahost::Transform> rest;
    for (ElementId object : inside()) rest.push_back(global(object));
    clampAt(1, 1);

    model(icon_).local.scaling = {2, 1, 1};
    model(curve_).local.rotation = {0, 0, 90};
    model(curve_).local.translation = {1, 2, 3};
    scene_->evaluate();
    for (size_t k = 0; k < rest.size(); ++k) {
        const saahost::Transform now = global(inside()[k]);
        const saahost::Transform &then = rest[k];
        const std::string what = model(inside()[k]).name();
        expectVec(now.translation, flag.position(then.translation), what + " translation");
        expectVec(now.rotation,
                  {then.rotation.x + flag.addedRotation.x, then.rotation.y + flag.addedRotation.y,
                   then.rotation.z + flag.addedRotation.z},
                  what + " rotation");
        expectVec(now.scaling,
                  {then.scaling.x * flag.scalingFactor.x, then.scaling.y * flag.scalingFactor.y,
                   then.scaling.z * flag.scalingFactor.z},
                  what + " scaling");
    }
    EXPECT_TRUE(messages(SAA_STATUSBAR_ERROR).empty());
}

Vec3 unchanged(Vec3 p) { return p; }

INSTANTIATE_TEST_SUITE_P(
    Flags, OneFlag,
    ::testing::Values(
        FlagCase{"ScalingToScaling", "transformStoS", unchanged, {}, {1, 2, 1}},
        FlagCase{"RotationToRotation", "transformRtoR", unchanged, {0, 0, 90}, {1, 1, 1}},
        FlagCase{"ScalingToTranslation", "transformStoT", [](Vec3 p) { return Vec3{p.x, 2 * p.y, p.z}; }, {},
                 {1, 1, 1}},
        FlagCase{"RotationToTranslation", "transformRtoT", [](Vec3 p) { return Vec3{-p.y, p.x, p.z}; }, {},
                 {1, 1, 1}},
        FlagCase{"TranslationToTranslation", "transformTtoT",
                 [](Vec3 p) { return Vec3{p.x + 1, p.y + 2, p.z + 3}; }, {}, {1, 1, 1}}),
    [](const ::testing::TestParamInfo<FlagCase> &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace plovenstrand::testing
