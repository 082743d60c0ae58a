// The damping-spline viewer drawn offscreen through the dialog's callbacks:
// the graph against known damping curves in both layouts, the 3-D view's
// heights in the orthographic camera, the shaded and perspective views, and
// the cases that must draw nothing.
#include "dialogFixture.h"

#include <GL/gl.h>

#include <cmath>
#include <functional>

namespace plovenstrand::testing {
namespace {

// Checks the dialog's damping viewer by reading pixels back from an offscreen OpenGL context. The
// tests change dialog items, the callbacks redraw, and a copy of the buffer is compared with
// positions computed here from curve formulas and window mappings. The rectangles belong to two
// dialog widths, so an area of the matching width must be current before the dialog draws. Grey is
// background, black a line, white an outline, and the host's colour marks what was left alone.
// Other tests compare pictures taken before and after a change, or look at the GL state and the
// status log.
struct Rect {
    int x, y, width, height;
};

struct Layout {
    int width;
    Rect view3d;
    Rect graph;
};
// In both layouts the graph lies wholly below the 3-D view: in the small one it ends at row 241 +
// 79 - 1 = 319 and the view starts at row 368. A pixel just outside one rectangle therefore does
// not fall into the other.
const Layout kSmall{521, {231, 368, 195, 143}, {334, 241, 79, 79}};
const Layout kLarge{652, {288, 460, 244, 179}, {417, 301, 99, 99}};

// Alpha is left out here, while isHostColour goes through Rgba's == and so compares all four
// channels.
bool isBlack(Rgba p) { return p.r == 0 && p.g == 0 && p.b == 0; }
bool isWhite(Rgba p) { return p.r == 255 && p.g == 255 && p.b == 255; }
// The viewer's grey, 0.7.
bool isGrey(Rgba p) { return p.r == p.g && p.g == p.b && p.r >= 177 && p.r <= 180; }
bool isHostColour(Rgba p) { return p == OffscreenContext::kHostColour; }

// Graph coordinates: the graph shows -0.1 .. 1.1 in both directions.
double graphX(const Rect &g, int column) { return (column + 0.5 - g.x) / g.width * 1.2 - 0.1; }
// Inverse of the same mapping for heights, as a fractional row. In the small graph y = 0 gives 241
// + 0.1 / 1.2 * 79 = 247.6 and y = 1 gives 313.4.
double graphRow(const Rect &g, double y) { return g.y + (y + 0.1) / 1.2 * g.height; }

struct GraphCase {
    const char *name;
    int32_t curveItem;  // damping-curve radio item
    float power, startDamping;
    int16_t invertY;
    std::function<double(double)> curve;
    std::vector<double> kinks;  // columns near these are not checked
};

// Along each column of the graph, black within two rows of the expected curve
// and grey everywhere else but on the x axis.
void expectGraph(const Picture &picture, const Rect &g, const GraphCase &c) {
    const double axisRow = graphRow(g, 0.0);
    int checked = 0;
    for (int column = g.x; column < g.x + g.width; ++column) {
        const double x = graphX(g, column);
        // The ends are left out, which still keeps about three quarters of the columns, since 0.9
        // of the 1.2 shown is checked.
        if (x < 0.05 || x > 0.95) continue;
        bool nearKink = false;
        for (double kink : c.kinks) nearKink = nearKink || std::abs(x - kink) < 0.04;
        if (nearKink) continue;
        const double expectedRow = graphRow(g, c.curve(x));
        bool blackOnCurve = false;
        for (int row = g.y; row < g.y + g.height; ++row) {
            const Rgba p = picture.at(column, row);
            // A row's centre lies at row + 0.5. One black pixel inside the band is enough, and the
            // other pixels of the band may have any colour, so line width and rounding do not
            // matter.
            if (std::abs(row + 0.5 - expectedRow) <= 2.0) {
                blackOnCurve = blackOnCurve || isBlack(p);
            } else if (std::abs(row + 0.5 - axisRow) > 1.0) {
                // A failure here leaves this function only; the caller goes on with its next case.
                // The grey 0.7 * 255 = 178.5 may round either way, which isGrey allows for.
                ASSERT_TRUE(isGrey(p)) << c.name << ": column " << column << " row " << row << " x " << x;
            }
        }
        EXPECT_TRUE(blackOnCurve) << c.name << ": column " << column << " x " << x << " expected row " << expectedRow;
        ++checked;
    }
    // Guards against a pass with hardly any column looked at. The small graph must have more than
    // 39 checked columns; a kink costs about 5 of its roughly 59.
    EXPECT_GT(checked, g.width / 2) << c.name;
}

class ViewerLayout : public DialogTest, public ::testing::WithParamInterface<Layout> {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        // The base class has already made an area of the small width. It is replaced before the
        // effect is created, so that the dialog draws into the size under test from the start.
        useDrawingArea(GetParam().width, GetParam().width);
        create();
        openEditDialog();
    }
};

TEST_P(ViewerLayout, GraphShowsTheDampingWithoutPower) {
    // Power 100 and Power 0 expect the same line, because the graph shows the damping alone. With
    // Start Damping 40 the curve stays at 1 up to x = 0.4 and then falls to 0 at x = 1, so x = 0.7
    // gives 0.3 / 0.6 = 0.5.
    const GraphCase cases[] = {
        {"linear", 52, 100, 0, 0, [](double x) { return 1 - x; }, {}},
        {"linear, Power 0", 52, 0, 0, 0, [](double x) { return 1 - x; }, {}},
        {"linear, Start Damping 40", 52, 100, 40, 0,
         [](double x) { return x < 0.4 ? 1.0 : (1 - x) / 0.6; }, {0.4}},
        {"linear, invert Y", 52, 100, 0, 1, [](double x) { return x; }, {}},
        // Typed 150, reset to 100 before the viewer reads it: no damping at all.
        {"Start Damping 150", 53, 100, 150, 0, [](double) { return 1.0; }, {}},
        {"user curve", 58, 100, 0, 0, [](double) { return 0.0; }, {}},
    };
    const Rect &g = GetParam().graph;
    for (const GraphCase &c : cases) {
        ASSERT_EQ(press(72), 0);
        // The four items a case describes are all set again, even where the value is the usual
        // one, so that no setting of the previous row carries over. The picture is read after the
        // last of them.
        ASSERT_EQ(changeState(c.curveItem, 1), 0);
        ASSERT_EQ(changeFloat(45, c.power), 0);
        ASSERT_EQ(changeFloat(49, c.startDamping), 0);
        ASSERT_EQ(changeState(60, c.invertY), 0);
        expectGraph(area_->picture(), g, c);
    }
}

TEST_P(ViewerLayout, DrawsOnlyItsRectanglesAndRestoresTheViewportAndShadeModel) {
    glShadeModel(GL_SMOOTH);
    // Any redraw would do here. It has to come after glShadeModel, so that the viewer finds a
    // known shade model to put back.
    ASSERT_EQ(changeFloat(45, 80.0f), 0);
    const Picture picture = area_->picture();
    const Layout &layout = GetParam();
    for (const Rect &r : {layout.view3d, layout.graph}) {
        // Cleared to the edge of the rectangle, and not one pixel beyond.
        for (auto [x, y] : {std::pair{r.x, r.y}, std::pair{r.x + r.width - 1, r.y + r.height - 1}})
            EXPECT_TRUE(isGrey(picture.at(x, y))) << x << "," << y;
        for (auto [x, y] : {std::pair{r.x - 1, r.y}, std::pair{r.x, r.y - 1}, std::pair{r.x + r.width, r.y},
                            std::pair{r.x, r.y + r.height}})
            EXPECT_TRUE(isHostColour(picture.at(x, y))) << x << "," << y;
    }
    EXPECT_TRUE(isHostColour(picture.at(0, 0)));
    GLint viewport[4];
    // The context was created with its viewport over the whole square buffer, so width and height
    // are both the layout's width again if the viewer restored it.
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[0], 0);
    EXPECT_EQ(viewport[1], 0);
    EXPECT_EQ(viewport[2], layout.width);
    EXPECT_EQ(viewport[3], layout.width);
    GLint shadeModel = 0;
    glGetIntegerv(GL_SHADE_MODEL, &shadeModel);
    EXPECT_EQ(shadeModel, GL_SMOOTH);
    // openEditDialog cleared the log, so an empty one means that the change made in this test
    // reported nothing.
    EXPECT_TRUE(statusLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialog, ViewerLayout, ::testing::Values(kSmall, kLarge),
                         [](const ::testing::TestParamInfo<Layout> &row) { return "Width" + std::to_string(row.param.width); });

// The orthographic camera looks along -x: a grid row r appears at screen x = r,
// heights upwards, so the highest black pixel above a row is its height.
class OrthographicView : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        create();
        openEditDialog();
        ASSERT_EQ(changeState(65, 1), 0);
        ASSERT_EQ(changeState(52, 1), 0);  // straight line: damping 1 - |r| / 4.5
    }
    // Height in scene units that the view covers: 20 * 143 / 195 = 14.67, which makes 143 / 14.67
    // = 9.75 rows per unit.
    static double aspectHeight() { return 20.0 * kSmall.view3d.height / kSmall.view3d.width; }
    // The view spans -9.5 to 9.5 across its 195 columns. Screen x = 3 gives 231 + 12.5 / 19 * 195
    // = 359.3, so column 359.
    static int column(double screenX) {
        const Rect &v = kSmall.view3d;
        return static_cast<int>(std::floor(v.x + (screenX + 9.5) / 19.0 * v.width));
    }
    // The bottom edge lies at height -0.5, so the flat grid at height 0 appears near row 372.9 and
    // not on the edge itself.
    static double row(double height) {
        const Rect &v = kSmall.view3d;
        return v.y + (height + 0.5) / aspectHeight() * v.height;
    }
    // The highest black pixel of a column of the 3-D view, as a row.
    int highestBlack(int x) const {
        const Picture picture = area_->picture();
        const Rect &v = kSmall.view3d;
        for (int y = v.y + v.height - 1; y >= v.y; --y)
            if (isBlack(picture.at(x, y))) return y;
        // No row of the view is near -1, so a column without black fails the comparison instead of
        // passing as flat.
        return -1;
    }
};

TEST_F(OrthographicView, GridHeightIsDampingTimesPowerTimesBump) {
    // Row 3: damping 1 - 3/4.5 = 1/3 of the bump's 9.002; row 6 lies outside
    // the volume and stays flat.
    struct Case {
        float power;
        double row3, row6;
    };
    // Power scales the height linearly and is not cut off at 100: 150 gives 1.5 * 9.002 / 3 =
    // 9.002 / 2. The expected rows for Power 0, 50, 100 and 150 are about 373, 388, 402 and 417,
    // far enough apart for a tolerance of two rows.
    for (const Case &c : {Case{100, 9.002 / 3, 0}, Case{50, 9.002 / 6, 0}, Case{0, 0, 0}, Case{150, 9.002 / 2, 0}}) {
        ASSERT_EQ(changeFloat(45, c.power), 0);
        EXPECT_NEAR(highestBlack(column(3.0)), row(c.row3), 2.0) << "Power " << c.power;
        EXPECT_NEAR(highestBlack(column(6.0)), row(c.row6), 2.0) << "Power " << c.power;
    }
    EXPECT_TRUE(statusLog().empty());
}

TEST_F(OrthographicView, InnerRingShowsTheStartDamping) {
    // The inner ring's top lies at height 9 + 4.5 s above the curve.
    auto whiteNear = [&](double screenX, double height) {
        // A new copy is taken on each call, so the lambda sees the drawing made by the latest
        // change.
        const Picture picture = area_->picture();
        const int x = column(screenX), y = static_cast<int>(row(height));
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                if (isWhite(picture.at(x + dx, y + dy))) return true;
        return false;
    };
    // With s = 0.5 the inner top is at 9 + 2.25 = 11.25, near row 482. With s = 0 it drops to 9,
    // some 22 rows lower and well outside the window of two pixels around the point, while the
    // outer ring stays at 13.5.
    ASSERT_EQ(changeFloat(49, 50.0f), 0);
    EXPECT_TRUE(whiteNear(0.0, 11.25));
    EXPECT_TRUE(whiteNear(0.0, 13.5));  // the outer ring
    ASSERT_EQ(changeFloat(49, 0.0f), 0);
    EXPECT_FALSE(whiteNear(0.0, 11.25));
    EXPECT_TRUE(whiteNear(0.0, 13.5));
}

// A copy of the 3-D view's rectangle.
std::vector<Rgba> view3d(const Picture &picture) {
    // Row by row from the small layout's rectangle, so the current area must be the one of width
    // 521 that the fixture makes.
    std::vector<Rgba> pixels;
    const Rect &v = kSmall.view3d;
    for (int y = v.y; y < v.y + v.height; ++y)
        for (int x = v.x; x < v.x + v.width; ++x) pixels.push_back(picture.at(x, y));
    return pixels;
}
std::vector<Rgba> graph(const Picture &picture) {
    std::vector<Rgba> pixels;
    const Rect &g = kSmall.graph;
    for (int y = g.y; y < g.y + g.height; ++y)
        for (int x = g.x; x < g.x + g.width; ++x) pixels.push_back(picture.at(x, y));
    return pixels;
}

TEST_F(DialogTest, ViewSwitchesAndPowerChangeThe3dViewOnly) {
    create();
    openEditDialog();
    const Picture wire = area_->picture();
    ASSERT_EQ(changeFloat(45, 0.0f), 0);
    const Picture flat = area_->picture();
    EXPECT_NE(view3d(wire), view3d(flat));
    EXPECT_EQ(graph(wire), graph(flat));
    ASSERT_EQ(changeFloat(45, 100.0f), 0);
    // Equality with the first picture also shows that a new effect starts with Power 100.
    EXPECT_EQ(view3d(area_->picture()), view3d(wire));

    ASSERT_EQ(changeState(65, 1), 0);
    EXPECT_NE(view3d(area_->picture()), view3d(wire));
    ASSERT_EQ(changeState(66, 1), 0);
    // Going back to the perspective camera must give the first picture pixel for pixel, so nothing
    // of the orthographic view may stay behind in the GL state or the viewer.
    EXPECT_EQ(view3d(area_->picture()), view3d(wire));

    // Shaded: a lit surface on black.
    ASSERT_EQ(changeState(67, 1), 0);
    const Picture shaded = area_->picture();
    const Rect &v = kSmall.view3d;
    EXPECT_TRUE(isBlack(shaded.at(v.x, v.y)));
    EXPECT_TRUE(isBlack(shaded.at(v.x + v.width - 1, v.y + v.height - 1)));
    int lit = 0;
    // Lit means neither black nor the background grey; white lines count too. The limit is a tenth
    // of 195 * 143 pixels, 2788.
    for (Rgba p : view3d(shaded)) lit += !isBlack(p) && !isGrey(p);
    EXPECT_GT(lit, v.width * v.height / 10);
    EXPECT_EQ(graph(shaded), graph(wire));
    // Both start as GL_TRUE, so a query that wrote nothing would fail the test. Lighting or depth
    // testing left on would reach into later drawing in the same context.
    GLboolean lighting = GL_TRUE, depthTest = GL_TRUE;
    glGetBooleanv(GL_LIGHTING, &lighting);
    glGetBooleanv(GL_DEPTH_TEST, &depthTest);
    EXPECT_EQ(lighting, GL_FALSE);
    EXPECT_EQ(depthTest, GL_FALSE);

    ASSERT_EQ(changeState(68, 1), 0);
    EXPECT_EQ(view3d(area_->picture()), view3d(wire));
    EXPECT_TRUE(statusLog().empty());
}

TEST_F(DialogTest, OtherWidthsDrawNothingAndLeaveTheContextAlone) {
    create();
    // 520 and 653 miss the two known widths by a single pixel, and 600 lies between them.
    for (int width : {600, 520, 653}) {
        useDrawingArea(width, 700);
        // A new context starts in the modelview mode. Choosing the other mode makes a change by
        // the viewer visible, and it must be done after the area is replaced, because each context
        // has its own state.
        glMatrixMode(GL_PROJECTION);
        const Picture before = area_->picture();
        saahost::Host::instance().clearStatusLog();
        // Called directly, since openEditDialog would change further items and clear the log that
        // is counted below.
        ASSERT_EQ(scene_->editEffect(context_), 0);
        ASSERT_EQ(changeFloat(45, 50.0f), 0);
        EXPECT_TRUE(area_->picture() == before) << width;
        ASSERT_EQ(statusLog().size(), 1u) << width;
        EXPECT_TRUE(shownStarting("Halvane effect internal error (DialogViewer line ")) << width;

        GLint viewport[4], matrixMode = 0, shadeModel = 0;
        glGetIntegerv(GL_VIEWPORT, viewport);
        glGetIntegerv(GL_MATRIX_MODE, &matrixMode);
        glGetIntegerv(GL_SHADE_MODEL, &shadeModel);
        EXPECT_EQ(viewport[2], width);
        EXPECT_EQ(matrixMode, GL_PROJECTION);
        EXPECT_EQ(shadeModel, GL_SMOOTH);
        GLfloat projection[16], clearColour[4];
        glGetFloatv(GL_PROJECTION_MATRIX, projection);
        glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColour);
        // Elements 0, 5, 10 and 15 are the diagonal, so this expects the identity matrix that a
        // new context starts with.
        for (int i = 0; i < 16; ++i) EXPECT_EQ(projection[i], i % 5 == 0 ? 1.0f : 0.0f) << width << " " << i;
        EXPECT_FLOAT_EQ(clearColour[0], OffscreenContext::kHostColour.r / 255.0f);
    }
}

TEST_F(DialogTest, UnreadableOptionsDrawNothing) {
    struct Case {
        const char *name;
        const char *failingFunction;  // null: none
        int32_t item;
        int16_t state;
        const char *message;
    };
    const Case cases[] = {
        {"no damping curve chosen", nullptr, 53, 0, "Halvane effect internal error (DampingSpl line "},
        {"no current scene", "SAA_sceneGetCurrent", 59, 1, "SOFTIMAGE|SDK function SAA_sceneGetCurrent returned error 3"},
    };
    create();
    for (const Case &c : cases) {
        openEditDialog();
        ASSERT_EQ(press(72), 0);
        // The steps above may draw, so a fresh area comes after them. It holds nothing but the
        // host's colour, and any drawing by the change below would show.
        useDrawingArea(521, 521);
        const Picture before = area_->picture();
        saahost::Host::instance().clearStatusLog();
        // Set up last, so that opening the dialog and pressing the item do not use up the failure.
        if (c.failingFunction != nullptr)
            saahost::Host::instance().faults().failCall(c.failingFunction, 1, statusNotFound);
        // The change itself still returns 0; the viewer's failure shows in the status log and in
        // the untouched picture.
        ASSERT_EQ(changeState(c.item, c.state), 0) << c.name;
        EXPECT_TRUE(area_->picture() == before) << c.name;
        EXPECT_TRUE(shownStarting(c.message)) << c.name;
    }
}

}  // namespace
}  // namespace plovenstrand::testing

// Mesa's OSMesa never frees the framebuffers it makes for a context; leak
// checks of sanitizer builds are told so.
extern "C" const char *__lsan_default_suppressions() { return "leak:libOSMesa.so\n"; }
