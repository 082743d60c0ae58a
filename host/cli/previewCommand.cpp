#include "previewCommand.h"

#include "exitCodes.h"
#include "falloff.h"
#include "frameRender.h"
#include "runCommand.h"
#include "sceneBuilder.h"
#include "scene/Host.h"

// The drawing area is an OSMesa context. The program links OSMesa ahead of
// anything that brings libOpenGL, so the GL calls of the plug-in and of GLU,
// loaded later with the plug-in, reach this context.
#include <GL/osmesa.h>

#include <GL/gl.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

namespace saahost::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char *kPluginFile = "libplovenstrand_d101.so";
constexpr const char *kDescriptionFile = "effects/plovenstrand.json";

// Dialog items the host works as the user would.
enum : int32_t {
    itemOrthographic = 65,
    itemPerspective = 66,
    itemShaded = 67,
    itemWireGrid = 68,
    itemRevert = 71,
};

// The dialog's own background, around what the viewer draws.
constexpr uint8_t kDialogGrey = 212;
// Background kept around the viewer's pictures in the file.
constexpr int kMargin = 8;

// A square drawing area, current until it goes.
class DrawingArea {
public:
    explicit DrawingArea(int size) : size_(size), rgba_(std::size_t(size) * size * 4) {
        context_ = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
        if (context_ == nullptr || !OSMesaMakeCurrent(context_, rgba_.data(), GL_UNSIGNED_BYTE, size, size)) return;
        glViewport(0, 0, size, size);
        glClearColor(kDialogGrey / 255.0f, kDialogGrey / 255.0f, kDialogGrey / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        ready_ = true;
    }
    ~DrawingArea() {
        if (context_ != nullptr) OSMesaDestroyContext(context_);
    }
    DrawingArea(const DrawingArea &) = delete;
    DrawingArea &operator=(const DrawingArea &) = delete;

    bool ready() const { return ready_; }
    // RGBA rows, bottom row first.
    const std::vector<uint8_t> &pixels() {
        glFinish();
        return rgba_;
    }
    int size() const { return size_; }

private:
    int size_;
    std::vector<uint8_t> rgba_;
    OSMesaContext context_ = nullptr;
    bool ready_ = false;
};

// Where the picture is: what differs from the dialog's background, with a
// margin. False when nothing was drawn.
struct Crop {
    int left = 0, bottom = 0, width = 0, height = 0;
};
bool findPicture(const std::vector<uint8_t> &rgba, int size, Crop &crop) {
    int left = size, right = -1, bottom = size, top = -1;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const uint8_t *p = &rgba[(std::size_t(y) * size + x) * 4];
            if (p[0] == kDialogGrey && p[1] == kDialogGrey && p[2] == kDialogGrey) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            bottom = std::min(bottom, y);
            top = std::max(top, y);
        }
    }
    if (right < 0) return false;
    crop.left = std::max(0, left - kMargin);
    crop.bottom = std::max(0, bottom - kMargin);
    crop.width = std::min(size - 1, right + kMargin) - crop.left + 1;
    crop.height = std::min(size - 1, top + kMargin) - crop.bottom + 1;
    return true;
}

// Writes the cropped picture as an 8-bit RGB PNG, top row first (GL's rows
// go upwards). False, with libpng's reason, when the file cannot be written.
// Each pixel becomes scale x scale pixels: the viewer's thin lines stay sharp.
bool writePng(const std::vector<uint8_t> &rgba, int size, const Crop &crop, int scale, const std::string &path,
              std::string &error) {
    const int width = crop.width * scale, height = crop.height * scale;
    std::vector<uint8_t> rgb(std::size_t(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        const int y = crop.bottom + crop.height - 1 - row / scale;
        for (int x = 0; x < width; ++x) {
            const uint8_t *p = &rgba[(std::size_t(y) * size + crop.left + x / scale) * 4];
            std::memcpy(&rgb[(std::size_t(row) * width + x) * 3], p, 3);
        }
    }
    return writeRgbPng(rgb, width, height, path, error);
}

// Prints the status-bar entries shown since `from`; returns how many were errors.
int printStatus(std::ostream &out, std::size_t &from) {
    const auto &log = Host::instance().statusLog();
    int errors = 0;
    for (; from < log.size(); ++from) {
        const StatusBarEntry &e = log[from];
        const char *level = e.level == SAA_STATUSBAR_ERROR ? "error" : e.level == SAA_STATUSBAR_WARNING ? "warning" : "info";
        out << level << ": " << e.text << '\n';
        errors += e.level == SAA_STATUSBAR_ERROR;
    }
    return errors;
}

Setting floatSetting(float value) {
    Setting setting;
    setting.type = ValueType::Float;
    setting.number = value;
    return setting;
}

Setting stateSetting(bool on) {
    Setting setting;
    setting.type = ValueType::State;
    setting.state = on ? 1 : 0;
    return setting;
}

// The damping options of the command line as the effect's custom values.
std::vector<CustomValue> dampingValues(const PreviewOptions &options) {
    const std::string curve = options.curve == "user" ? "dampingSplUser" : "dampingSpl" + options.curve;
    return {{"Power", floatSetting(options.power)},
            {"StDamp", floatSetting(options.startDamping)},
            {curve, stateSetting(true)},
            {"dampingInvertX", stateSetting(options.invertX)},
            {"dampingInvertY", stateSetting(options.invertY)}};
}

// The viewer draws the bump's profile and the volume's section (with the
// start-damping circle) over its wire grid only; over the lit surface the
// host draws them the same way: the viewer's documented camera, 3-D view
// rectangle and shapes, in white.
void drawShadedOutline(int dialogWidth, bool perspective, float startDamping) {
    static const float kBump[12] = {9.002f, 8.596f, 7.541f, 6.08f, 4.457f, 2.915f, 1.691f, 0.866f, 0.365f, 0.108f, 0.014f, 0.0f};
    static const float kInner[9][2] = {{0, -4.5f}, {3.182f, -3.182f}, {4.5f, 0},  {3.182f, 3.182f}, {0, 4.5f},
                                       {-3.182f, 3.182f}, {-4.5f, 0}, {-3.182f, -3.182f}, {0, -4.5f}};
    static const float kOuter[9][2] = {{0, -4.5f}, {-3.182f, -3.182f}, {-4.5f, 0}, {-3.182f, 3.182f}, {0, 4.5f},
                                       {3.182f, 3.182f}, {4.5f, 0},   {3.182f, -3.182f}, {0, -4.5f}};
    const int view[4] = {dialogWidth == 652 ? 288 : 231, dialogWidth == 652 ? 460 : 368, dialogWidth == 652 ? 244 : 195,
                         dialogWidth == 652 ? 179 : 143};
    glViewport(view[0], view[1], view[2], view[3]);
    const double aspect = double(view[2]) / view[3];
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    double eye[3], centre[3];
    if (perspective) {
        const double nearPlane = 0.1, top = nearPlane * std::tan(41.5 * M_PI / 360.0);
        glFrustum(-top * aspect, top * aspect, -top, top, nearPlane, 32768.0);
        eye[0] = 18, eye[1] = 16, eye[2] = 17, centre[0] = 0, centre[1] = 3, centre[2] = 0;
    } else {
        glOrtho(-9.5, 9.5, -0.5, -0.5 + 20.0 / aspect, -12.5, 12.5);
        eye[0] = 12.5, eye[1] = 0, eye[2] = 0, centre[0] = centre[1] = centre[2] = 0;
    }
    // The look-at camera, up along Y.
    double f[3] = {centre[0] - eye[0], centre[1] - eye[1], centre[2] - eye[2]};
    const double fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (double &c : f) c /= fl;
    double side[3] = {-f[2], 0, f[0]};  // f x up
    const double sl = std::sqrt(side[0] * side[0] + side[2] * side[2]);
    side[0] /= sl, side[2] /= sl;
    const double up[3] = {side[1] * f[2] - side[2] * f[1], side[2] * f[0] - side[0] * f[2], side[0] * f[1] - side[1] * f[0]};
    const double look[16] = {side[0], up[0], -f[0], 0, side[1], up[1], -f[1], 0, side[2], up[2], -f[2], 0, 0, 0, 0, 1};
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glMultMatrixd(look);
    glTranslated(-eye[0], -eye[1], -eye[2]);

    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glColor3f(1.0f, 1.0f, 1.0f);
    glBegin(GL_LINE_STRIP);
    for (int x = 11; x >= -11; --x) glVertex3f(float(x), kBump[x < 0 ? -x : x], 0.0f);
    glEnd();
    glBegin(GL_LINE_LOOP);
    for (const auto &p : kInner) glVertex3f(0.0f, 9.0f + startDamping * p[0], startDamping * p[1]);
    for (const auto &p : kOuter) glVertex3f(0.0f, 9.0f + p[0], p[1]);
    glEnd();
}

}  // namespace

// Mesa's OSMesa never frees the framebuffers it makes for a context; leak
// checks of sanitizer builds are told so instead of failing every preview.
extern "C" const char *__lsan_default_suppressions() { return "leak:libOSMesa.so\n"; }

int runPreview(const PreviewOptions &options, std::ostream &out, std::ostream &err) {
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    std::size_t shown = 0;

    // The effect: the scene file's, or one made on a straight curve with the
    // command line's damping options.
    io::SceneFile file;
    io::BuiltScene built;
    std::string description = options.descriptionPath, plugin = options.pluginPath;
    if (!options.scenePath.empty()) {
        try {
            file = io::readSceneFile(options.scenePath);
            for (const io::Diagnostic &w : file.warnings) err << w.text() << '\n';
            built = io::buildScene(file, scene);
        } catch (const io::SceneFileError &e) {
            for (const io::Diagnostic &w : e.warnings) err << w.text() << '\n';
            err << e.what() << '\n';
            return kExitBadInput;
        } catch (const std::exception &e) {
            err << options.scenePath << ": error: " << e.what() << '\n';
            return kExitBadInput;
        }
        if (!file.scene.effect) {
            err << options.scenePath << ": error: the scene has no effect to preview\n";
            return kExitBadInput;
        }
        if (description.empty()) description = file.scene.effect->description;
        if (plugin.empty()) plugin = file.scene.effect->plugin;
    }
    if (description.empty()) description = (fs::path(programDirectory()) / kDescriptionFile).string();
    if (plugin.empty()) plugin = (fs::path(programDirectory()) / kPluginFile).string();
    std::string error;
    const EffectType *type = host.loadEffectType(description, error, plugin);
    if (type == nullptr) {
        err << "error: cannot load the effect plug-in: " << error << '\n';
        return kExitPluginNotLoaded;
    }

    // The drawing area exists before the effect, as the host's dialog window would.
    DrawingArea area(options.width);
    if (!area.ready()) {
        err << "error: cannot make an offscreen OpenGL context of " << options.width << " pixels\n";
        return kExitInternalError;
    }

    CustomContext context = 0;
    SaaStatus status = statusSuccess;
    if (!options.scenePath.empty()) {
        try {
            status = io::createEffect(file, built, scene, *type, &context);
        } catch (const io::SceneFileError &e) {
            printStatus(out, shown);
            err << e.what() << '\n';
            return kExitBadInput;
        }
    } else {
        geom::SplineCurve line;
        line.type = geom::SplineType::Linear;
        for (int i = 0; i < 4; ++i) line.vertices.push_back(geom::Point4{double(i), 0, 0, 1});
        scene.select({scene.createModel("curve", line).id()});
        EffectCreation creation;
        creation.values = dampingValues(options);
        status = scene.createEffect(*type, &context, creation);
    }
    // Errors shown while the effect was made count as those shown while drawing.
    int errorsShown = printStatus(out, shown);
    if (context == 0 || status != statusSuccess) {
        err << "error: the effect was not created (status " << status << ")\n";
        return status == statusDeclined ? kExitDeclined : kExitRunFailed;
    }

    // The user opens the dialog, picks the view and brings the effect's own
    // values into it: the viewer draws each time, the last picture stays.
    const struct {
        const char *what;
        std::function<SaaStatus()> step;
    } steps[] = {
        {"open the dialog", [&] { return scene.editEffect(context); }},
        {"choose the camera",
         [&] { return scene.changeItem(context, options.orthographic ? itemOrthographic : itemPerspective, stateSetting(true)); }},
        {"choose the shading",
         [&] { return scene.changeItem(context, options.shaded ? itemShaded : itemWireGrid, stateSetting(true)); }},
        {"show the effect's values", [&] { return scene.pressItem(context, itemRevert); }},
    };
    for (const auto &step : steps) {
        status = step.step();
        if (status != statusSuccess) {
            printStatus(out, shown);
            err << "error: the dialog failed to " << step.what << " (status " << status << ")\n";
            return kExitRunFailed;
        }
    }
    if (printStatus(out, shown) > 0) {
        err << "error: the effect reported errors while drawing; no picture written\n";
        return kExitRunFailed;
    }
    if (errorsShown > 0) {
        err << "error: the effect reported errors while it was made; no picture written\n";
        return kExitRunFailed;
    }

    if (options.shaded) {
        const EffectInstance *instance = scene.findEffect(context);
        drawShadedOutline(options.width, !options.orthographic,
                          instance != nullptr ? effect::falloffOptionsOf(*instance).startDamping : 0.0f);
    }
    const std::vector<uint8_t> &rgba = area.pixels();
    Crop crop;
    if (!findPicture(rgba, area.size(), crop)) {
        err << "error: the effect's viewer drew nothing\n";
        return kExitRunFailed;
    }
    if (!writePng(rgba, area.size(), crop, options.scale, options.outPath, error)) {
        err << "error: cannot write " << options.outPath << ": " << error << '\n';
        return kExitOutputFailed;
    }
    out << "wrote " << options.outPath << " (" << crop.width * options.scale << " x " << crop.height * options.scale
        << ")\n";
    return kExitSuccess;
}

}  // namespace saahost::cli
