// The damping-spline viewer: a sample deformation in 3-D (wire grid or lit
// surface) and the damping curve as a graph, in OpenGL 1.x fixed function.
#include "DialogViewer.h"

#include "frame/messages.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <array>
#include <cstdlib>

namespace plovenstrand {

static const char kModule[] = "DialogViewer";

namespace {

// Rectangles in window pixels: x, y, width, height.
struct Rectangle {
    GLint x, y;
    GLsizei width, height;
};

// The dialog comes in two sizes; the viewport's width tells which.
struct Layout {
    GLint viewportWidth;
    Rectangle view3d;
    Rectangle graph;
};
constexpr Layout kLayouts[] = {
    {521, {231, 368, 195, 143}, {334, 241, 79, 79}},
    {652, {288, 460, 244, 179}, {417, 301, 99, 99}},
};

// The grid runs over -11..11 in both directions: 23 x 23 vertices.
constexpr int kGridHalf = 11;
constexpr int kGridSize = 2 * kGridHalf + 1;
// Within 4.5 grid units of the curve a row carries the damping (radius 4.5
// stands for the normalised distance 1).
constexpr float kVolumeRadius = 4.5f;

// Heights of the sample bump by distance 0..11 along the curve.
constexpr float kBumpProfile[kGridHalf + 1] = {9.002f, 8.596f, 7.541f, 6.08f,  4.457f, 2.915f,
                                               1.691f, 0.866f, 0.365f, 0.108f, 0.014f, 0.0f};

using Vertex = std::array<GLfloat, 3>;

// The bump's profile as a line, x from 11 down to -11.
constexpr std::array<Vertex, kGridSize> makeProfileLine() {
    std::array<Vertex, kGridSize> line{};
    for (int i = 0; i < kGridSize; ++i) {
        const int x = kGridHalf - i;
        line[i] = {static_cast<GLfloat>(x), kBumpProfile[x < 0 ? -x : x], 0.0f};
    }
    return line;
}
constexpr std::array<Vertex, kGridSize> kProfileLine = makeProfileLine();

// The section of the volume as two closed octagons of radius 4.5, (y, z) in the
// plane x = 0, traced in opposite directions so that one line loop shows both.
constexpr int kRingPoints = 9;
constexpr GLfloat kInnerRing[kRingPoints][2] = {{0.0f, -4.5f},     {3.182f, -3.182f}, {4.5f, 0.0f},
                                                {3.182f, 3.182f},  {0.0f, 4.5f},      {-3.182f, 3.182f},
                                                {-4.5f, 0.0f},     {-3.182f, -3.182f}, {0.0f, -4.5f}};
constexpr GLfloat kOuterRing[kRingPoints][2] = {{0.0f, -4.5f},    {-3.182f, -3.182f}, {-4.5f, 0.0f},
                                                {-3.182f, 3.182f}, {0.0f, 4.5f},       {3.182f, 3.182f},
                                                {4.5f, 0.0f},      {3.182f, -3.182f},  {0.0f, -4.5f}};
// The ring sits around the top of the bump.
constexpr GLfloat kRingHeight = 9.0f;

constexpr GLfloat kGraphAxes[3][2] = {{0.0f, 1.0f}, {0.0f, 0.0f}, {1.0f, 0.0f}};
constexpr int kGraphSamples = 99;

constexpr GLfloat kGrey = 0.7f;

void clearRectangle(const Rectangle &area, GLfloat grey) {
    glScissor(area.x, area.y, area.width, area.height);
    glEnable(GL_SCISSOR_TEST);
    glClearColor(grey, grey, grey, 1.0f);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

// The grid as a bilinear NURBS surface through its vertices, lit.
void drawShadedGrid(GLfloat grid[kGridSize][kGridSize][3]) {
    static const GLfloat ambientLight[] = {0.3f, 0.3f, 0.3f, 1.0f};
    static const GLfloat lightPosition[] = {100.0f, 100.0f, 50.0f, 1.0f};
    static const GLfloat ambient[] = {0.5f, 0.5f, 0.5f, 1.0f};
    static const GLfloat diffuse[] = {0.7f, 0.7f, 0.7f, 1.0f};
    static const GLfloat specular[] = {1.0f, 1.0f, 1.0f, 1.0f};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambientLight);
    glLightfv(GL_LIGHT0, GL_POSITION, lightPosition);
    glMaterialfv(GL_FRONT, GL_AMBIENT, ambient);
    glMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse);
    glMaterialfv(GL_FRONT, GL_SPECULAR, specular);
    glMaterialf(GL_FRONT, GL_SHININESS, 64.0f);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_AUTO_NORMAL);
    glEnable(GL_NORMALIZE);

    // Order 2 with the knots 0..24: one control point per grid vertex.
    constexpr int kKnots = kGridSize + 2;
    GLfloat knots[kKnots];
    for (int i = 0; i < kKnots; ++i) knots[i] = static_cast<GLfloat>(i);

    GLUnurbs *nurbs = gluNewNurbsRenderer();
    if (nurbs != nullptr) {
        if (fullTrace()) {
            // GLU wants a callback of no declared arguments; it passes the code.
            gluNurbsCallback(nurbs, GLU_ERROR, reinterpret_cast<_GLUfuncptr>(&nurbsErrorCallback));
        }
        gluNurbsProperty(nurbs, GLU_SAMPLING_METHOD, static_cast<GLfloat>(GLU_DOMAIN_DISTANCE));
        gluNurbsProperty(nurbs, GLU_U_STEP, 1.0f);
        gluNurbsProperty(nurbs, GLU_V_STEP, 1.0f);
        gluBeginSurface(nurbs);
        gluNurbsSurface(nurbs, kKnots, knots, kKnots, knots, kGridSize * 3, 3, &grid[0][0][0], 2, 2,
                        GL_MAP2_VERTEX_3);
        gluEndSurface(nurbs);
        gluDeleteNurbsRenderer(nurbs);
    }

    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_AUTO_NORMAL);
    glDisable(GL_NORMALIZE);
}

// The grid's rows and columns in black, the bump's profile and the volume's
// section with its start-damping circle in white.
void drawWireGrid(const GLfloat grid[kGridSize][kGridSize][3], float startDamping) {
    glColor3f(0.0f, 0.0f, 0.0f);
    for (int row = 0; row < kGridSize; ++row) {
        glBegin(GL_LINE_STRIP);
        for (int column = 0; column < kGridSize; ++column) glVertex3fv(grid[row][column]);
        glEnd();
    }
    for (int column = 0; column < kGridSize; ++column) {
        glBegin(GL_LINE_STRIP);
        for (int row = 0; row < kGridSize; ++row) glVertex3fv(grid[row][column]);
        glEnd();
    }

    glColor3f(1.0f, 1.0f, 1.0f);
    glBegin(GL_LINE_STRIP);
    for (const Vertex &point : kProfileLine) glVertex3fv(point.data());
    glEnd();

    glBegin(GL_LINE_LOOP);
    for (const auto &point : kInnerRing) {
        const GLfloat vertex[3] = {0.0f, kRingHeight + startDamping * point[0], startDamping * point[1]};
        glVertex3fv(vertex);
    }
    for (const auto &point : kOuterRing) {
        const GLfloat vertex[3] = {0.0f, kRingHeight + point[0], point[1]};
        glVertex3fv(vertex);
    }
    glEnd();
}

}  // namespace

DialogViewer::DialogViewer(SaaStatus &status) { status = 0; }

void DialogViewer::draw(CustomContext context) {
    SceneHandle scene;
    const SaaStatus sceneStatus = SAA_sceneGetCurrent(&scene);
    if (sceneStatus != 0) {
        SDK_ERROR("SAA_sceneGetCurrent", sceneStatus);
        return;
    }
    if (damping_.readDialog(context) != 0) return;  // reported

    // The sample deformation: rows r (across the curve) and columns c (along
    // it) over -11..11, vertex (-c, h, -r), stored from r = -11 and c = -11.
    const float power = damping_.power();
    GLfloat grid[kGridSize][kGridSize][3];
    for (int r = -kGridHalf; r <= kGridHalf; ++r) {
        const int distance = std::abs(r);
        const bool inside = distance <= kVolumeRadius;
        const float damping = inside ? damping_.evaluate(&scene, static_cast<float>(distance) / kVolumeRadius) : 0.0f;
        for (int c = -kGridHalf; c <= kGridHalf; ++c) {
            GLfloat *vertex = grid[r + kGridHalf][c + kGridHalf];
            vertex[0] = static_cast<GLfloat>(-c);
            vertex[1] = inside ? damping * power * kBumpProfile[std::abs(c)] : 0.0f;
            vertex[2] = static_cast<GLfloat>(-r);
        }
    }

    // The damping curve without Power; 98 steps of the float nearest 1/98
    // end exactly at 1.
    const float step = 1.0f / 98.0f;
    GLfloat samples[kGraphSamples][2];
    for (int k = 0; k < kGraphSamples; ++k) {
        const float x = static_cast<float>(k) * step;
        samples[k][0] = x;
        samples[k][1] = damping_.evaluate(&scene, x);
    }

    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    const Layout *layout = nullptr;
    for (const Layout &candidate : kLayouts)
        if (candidate.viewportWidth == viewport[2]) layout = &candidate;
    if (layout == nullptr) {
        INTERNAL_ERROR();
        return;
    }

    // 3-D view: camera and projection.
    const Rectangle &view = layout->view3d;
    glViewport(view.x, view.y, view.width, view.height);
    const double aspect = static_cast<double>(view.width) / static_cast<double>(view.height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    if (perspective_)
        gluPerspective(41.5, aspect, 0.1, 32768.0);
    else
        glOrtho(-9.5, 9.5, -0.5, -0.5 + 20.0 / aspect, -12.5, 12.5);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    if (perspective_)
        gluLookAt(18.0, 16.0, 17.0, 0.0, 3.0, 0.0, 0.0, 1.0, 0.0);
    else
        gluLookAt(12.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);

    GLint savedShadeModel = GL_SMOOTH;
    glGetIntegerv(GL_SHADE_MODEL, &savedShadeModel);
    glShadeModel(shaded_ ? GL_SMOOTH : GL_FLAT);
    clearRectangle(view, shaded_ ? 0.0f : kGrey);
    if (shaded_)
        drawShadedGrid(grid);
    else
        drawWireGrid(grid, damping_.startDamping());

    // Graph of the damping against the normalised distance.
    const Rectangle &graph = layout->graph;
    glViewport(graph.x, graph.y, graph.width, graph.height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-0.1f, 1.1f, -0.1f, 1.1f, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glShadeModel(GL_FLAT);
    clearRectangle(graph, kGrey);
    glColor3f(0.0f, 0.0f, 0.0f);
    glBegin(GL_LINE_STRIP);
    for (const auto &sample : samples) glVertex2fv(sample);
    glEnd();
    glBegin(GL_LINE_STRIP);
    for (const auto &point : kGraphAxes) glVertex2fv(point);
    glEnd();

    glShadeModel(static_cast<GLenum>(savedShadeModel));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

void nurbsErrorCallback(GLenum errorCode) {
    trace("EFFECT: NURBS rendering error: %s\n", reinterpret_cast<const char *>(gluErrorString(errorCode)));
}

}  // namespace plovenstrand
