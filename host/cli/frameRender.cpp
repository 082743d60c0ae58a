#include "frameRender.h"

#include "wholeFile.h"

// OSMesa is linked ahead of libOpenGL (CMakeLists.txt), so these GL calls
// reach the offscreen context.
#include <GL/osmesa.h>

#include <GL/gl.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace saahost::cli {

namespace {

// Each picture is drawn at twice its size and averaged down: OSMesa has no
// multisampling, and thin lines need the smoothing.
constexpr int kSupersample = 2;

// Camera: looking at the middle of the bounds from the front, a little from
// the right and from above.
constexpr double kAzimuthDegrees = 30.0;
constexpr double kElevationDegrees = 20.0;
constexpr double kFieldOfViewDegrees = 35.0;  // the narrower of the two sides
constexpr double kFill = 0.9;                 // share of the picture the bounds may take

using Rgb = std::array<float, 3>;

Rgb rgb(const uint8_t (&c)[3]) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f}; }

// Meshes and surfaces, in the order they first appear in the recording.
const Rgb kModelColours[] = {rgb(kRenderFirstModel),        {0.31f, 0.67f, 0.63f}, {0.59f, 0.47f, 0.82f},
                             {0.51f, 0.71f, 0.35f},         {0.82f, 0.43f, 0.63f}, {0.78f, 0.71f, 0.43f}};
const Rgb kReferenceCurve = {0.98f, 0.80f, 0.22f};
const Rgb kOtherCurve = {0.82f, 0.84f, 0.88f};
const Rgb kVolume = {0.55f, 0.78f, 1.0f};

struct Bounds {
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    double hi[3] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
                    std::numeric_limits<double>::lowest()};
    bool empty() const { return lo[0] > hi[0]; }
    void add(const std::vector<float> &p) {
        for (std::size_t i = 0; i + 2 < p.size(); i += 3)
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], double(p[i + k])), hi[k] = std::max(hi[k], double(p[i + k]));
    }
};

// The rotation of the view, applied to a point relative to the centre.
void viewRotate(const double in[3], double out[3]) {
    const double a = -kAzimuthDegrees * M_PI / 180, e = kElevationDegrees * M_PI / 180;
    const double x = in[0] * std::cos(a) + in[2] * std::sin(a), z = -in[0] * std::sin(a) + in[2] * std::cos(a);
    out[0] = x;
    out[1] = in[1] * std::cos(e) - z * std::sin(e);
    out[2] = in[1] * std::sin(e) + z * std::cos(e);
}

// The camera of the whole recording: centre, distance and clipping planes.
struct Camera {
    double centre[3] = {0, 0, 0};
    double distance = 5, nearPlane = 0.1, farPlane = 100;
    double tanX = 1, tanY = 1;  // half the field of view, as tangents
};

Camera frameBounds(const Bounds &b, int width, int height) {
    Camera c;
    const double half = std::tan(kFieldOfViewDegrees * M_PI / 360);
    c.tanX = width >= height ? half * width / height : half;
    c.tanY = width >= height ? half : half * height / width;
    double extent[3] = {1, 1, 1};
    if (!b.empty())
        for (int k = 0; k < 3; ++k) {
            c.centre[k] = (b.lo[k] + b.hi[k]) / 2;
            extent[k] = (b.hi[k] - b.lo[k]) / 2;
        }
    // A point or a flat box still needs some room around it.
    const double largest = std::max({extent[0], extent[1], extent[2]});
    for (double &e : extent) e = std::max(e, largest > 0 ? largest * 1e-3 : 1.0);
    // Far enough that every corner of the box projects inside the picture.
    double distance = 0, radius = 0;
    for (int corner = 0; corner < 8; ++corner) {
        const double p[3] = {corner & 1 ? extent[0] : -extent[0], corner & 2 ? extent[1] : -extent[1],
                             corner & 4 ? extent[2] : -extent[2]};
        double v[3];
        viewRotate(p, v);
        distance = std::max({distance, v[2] + std::fabs(v[0]) / (c.tanX * kFill), v[2] + std::fabs(v[1]) / (c.tanY * kFill)});
        radius = std::max(radius, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
    }
    c.distance = distance;
    c.nearPlane = std::max(distance - radius * 1.1, distance * 1e-3);
    c.farPlane = distance + radius * 1.1;
    return c;
}

// Area-weighted vertex normals of triangles; lighting is two-sided, so the
// winding does not matter.
std::vector<float> vertexNormals(const std::vector<float> &p, const std::vector<uint32_t> &indices) {
    std::vector<float> n(p.size(), 0.0f);
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        const std::size_t a = 3 * std::size_t(indices[t]), b = 3 * std::size_t(indices[t + 1]),
                          c = 3 * std::size_t(indices[t + 2]);
        const float ux = p[b] - p[a], uy = p[b + 1] - p[a + 1], uz = p[b + 2] - p[a + 2];
        const float vx = p[c] - p[a], vy = p[c + 1] - p[a + 1], vz = p[c + 2] - p[a + 2];
        const float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
        for (std::size_t v : {a, b, c}) n[v] += nx, n[v + 1] += ny, n[v + 2] += nz;
    }
    for (std::size_t v = 0; v + 2 < n.size(); v += 3) {
        const float len = std::sqrt(n[v] * n[v] + n[v + 1] * n[v + 1] + n[v + 2] * n[v + 2]);
        if (len > 0) n[v] /= len, n[v + 1] /= len, n[v + 2] /= len;
        else n[v + 1] = 1.0f;  // a vertex of no face, or of degenerate faces only
    }
    return n;
}

// The lines of a surface grid: the recorder splits each cell (a, b, e, d) into
// the triangles (a, b, e) and (a, e, d), so each six indices give one cell's
// four sides. Sides shared by two cells are drawn once, so that the
// translucent lines keep one strength.
std::vector<uint32_t> gridLines(const std::vector<uint32_t> &indices) {
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (std::size_t i = 0; i + 5 < indices.size(); i += 6) {
        const uint32_t a = indices[i], b = indices[i + 1], e = indices[i + 2], d = indices[i + 5];
        for (auto edge : {std::make_pair(a, b), std::make_pair(b, e), std::make_pair(e, d), std::make_pair(d, a)})
            edges.push_back(std::minmax(edge.first, edge.second));
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<uint32_t> out;
    out.reserve(edges.size() * 2);
    for (const auto &e : edges) out.insert(out.end(), {e.first, e.second});
    return out;
}

// The offscreen context and its pixels, current until it goes.
class Canvas {
public:
    Canvas(int width, int height) : rgba_(std::size_t(width) * height * 4) {
        context_ = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
        ready_ = context_ != nullptr && OSMesaMakeCurrent(context_, rgba_.data(), GL_UNSIGNED_BYTE, width, height);
    }
    ~Canvas() {
        if (context_ != nullptr) OSMesaDestroyContext(context_);
    }
    Canvas(const Canvas &) = delete;
    Canvas &operator=(const Canvas &) = delete;

    bool ready() const { return ready_; }
    // RGBA rows, bottom row first.
    const std::vector<uint8_t> &pixels() {
        glFinish();
        return rgba_;
    }

private:
    std::vector<uint8_t> rgba_;
    OSMesaContext context_ = nullptr;
    bool ready_ = false;
};

// Averages each block of kSupersample² pixels and writes an 8-bit RGB PNG,
// top row first (GL's rows go upwards).
bool writePng(const std::vector<uint8_t> &rgba, int width, int height, const std::string &path, std::string &error) {
    const int big = width * kSupersample;
    std::vector<uint8_t> out(std::size_t(width) * height * 3);
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 3; ++k) {
                int sum = 0;
                for (int dy = 0; dy < kSupersample; ++dy)
                    for (int dx = 0; dx < kSupersample; ++dx) {
                        const int y = (height - 1 - row) * kSupersample + dy;
                        sum += rgba[(std::size_t(y) * big + std::size_t(x) * kSupersample + dx) * 4 + k];
                    }
                out[(std::size_t(row) * width + x) * 3 + k] = uint8_t((sum + kSupersample * kSupersample / 2) /
                                                                      (kSupersample * kSupersample));
            }
    return writeRgbPng(out, width, height, path, error);
}

void setUpView(const Camera &camera, int width, int height) {
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-camera.tanX * camera.nearPlane, camera.tanX * camera.nearPlane, -camera.tanY * camera.nearPlane,
              camera.tanY * camera.nearPlane, camera.nearPlane, camera.farPlane);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // The light sits with the camera (set before the view's rotation): above
    // and to the left of it.
    const GLfloat light[4] = {-0.4f, 0.6f, 1.0f, 0.0f}, diffuse[4] = {0.75f, 0.75f, 0.75f, 1.0f},
                  ambient[4] = {0.3f, 0.3f, 0.3f, 1.0f};
    glLightfv(GL_LIGHT0, GL_POSITION, light);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
    glEnable(GL_LIGHT0);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
    glEnable(GL_COLOR_MATERIAL);
    glTranslated(0, 0, -camera.distance);
    glRotated(kElevationDegrees, 1, 0, 0);
    glRotated(-kAzimuthDegrees, 0, 1, 0);
    glTranslated(-camera.centre[0], -camera.centre[1], -camera.centre[2]);
}

// One model's shape at the frame being drawn, in world space.
struct Drawn {
    const io::Track *track;
    const io::TrackFrame *frame;
    std::vector<float> positions;
    Rgb colour;
    const std::vector<float> *vertexColours = nullptr;  // RGB per vertex, or null
};

void drawLines(const std::vector<float> &positions, GLenum mode, const std::vector<uint32_t> *indices) {
    glVertexPointer(3, GL_FLOAT, 0, positions.data());
    if (indices != nullptr) glDrawElements(mode, GLsizei(indices->size()), GL_UNSIGNED_INT, indices->data());
    else glDrawArrays(mode, 0, GLsizei(positions.size() / 3));
}

void drawFrame(const std::vector<Drawn> &models, ElementId referenceCurve) {
    glClearColor(kRenderBackground[0] / 255.0f, kRenderBackground[1] / 255.0f, kRenderBackground[2] / 255.0f, 1.0f);
    glDepthMask(GL_TRUE);  // the last frame's overlays left it off, and glClear obeys it
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glEnableClientState(GL_VERTEX_ARRAY);

    // Lit shapes.
    glEnable(GL_LIGHTING);
    glEnableClientState(GL_NORMAL_ARRAY);
    for (const Drawn &m : models) {
        if (m.track->role != io::TrackRole::Mesh && m.track->role != io::TrackRole::Surface) continue;
        const std::vector<uint32_t> &indices = m.track->topologies[m.frame->topology].indices;
        const std::vector<float> normals = vertexNormals(m.positions, indices);
        glColor3f(m.colour[0], m.colour[1], m.colour[2]);
        glNormalPointer(GL_FLOAT, 0, normals.data());
        // Vertex colours (the weights of --weights) replace the model's colour.
        const bool coloured = m.vertexColours != nullptr && m.vertexColours->size() == m.positions.size();
        if (coloured) {
            glEnableClientState(GL_COLOR_ARRAY);
            glColorPointer(3, GL_FLOAT, 0, m.vertexColours->data());
        }
        drawLines(m.positions, GL_TRIANGLES, &indices);
        if (coloured) glDisableClientState(GL_COLOR_ARRAY);
    }
    glDisableClientState(GL_NORMAL_ARRAY);
    glDisable(GL_LIGHTING);

    // Curves other than the reference curve, hidden where shapes cover them.
    glLineWidth(1.5f * kSupersample);
    for (const Drawn &m : models)
        if (m.track->role == io::TrackRole::Curve && m.track->model != referenceCurve) {
            glColor3f(m.colour[0], m.colour[1], m.colour[2]);
            drawLines(m.positions, GL_LINE_STRIP, nullptr);
        }

    // The volume: a faint skin and its grid, over the rest.
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDepthMask(GL_FALSE);
    glLineWidth(1.0f * kSupersample);
    for (const Drawn &m : models) {
        if (m.track->role != io::TrackRole::Volume) continue;
        const std::vector<uint32_t> &indices = m.track->topologies[m.frame->topology].indices;
        glColor4f(m.colour[0], m.colour[1], m.colour[2], 0.08f);
        drawLines(m.positions, GL_TRIANGLES, &indices);
        const std::vector<uint32_t> lines = gridLines(indices);
        glColor4f(m.colour[0], m.colour[1], m.colour[2], 0.4f);
        drawLines(m.positions, GL_LINES, &lines);
    }

    // The reference curve usually runs inside what it deforms: its hidden
    // parts show faintly through, the rest in full.
    glLineWidth(3.0f * kSupersample);
    for (const Drawn &m : models) {
        if (m.track->model != referenceCurve || m.track->role != io::TrackRole::Curve) continue;
        glDisable(GL_DEPTH_TEST);
        glColor4f(m.colour[0], m.colour[1], m.colour[2], 0.35f);
        drawLines(m.positions, GL_LINE_STRIP, nullptr);
        glEnable(GL_DEPTH_TEST);
        glColor4f(m.colour[0], m.colour[1], m.colour[2], 1.0f);
        drawLines(m.positions, GL_LINE_STRIP, nullptr);
    }
    glDisableClientState(GL_VERTEX_ARRAY);
}

}  // namespace

bool writeRgbPng(const std::vector<uint8_t> &rgb, int width, int height, const std::string &path, std::string &error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    // Made in memory (asked for its size first), then written as one file.
    png_alloc_size_t size = 0;
    std::vector<uint8_t> bytes;
    if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr) != 0) {
        bytes.resize(size);
        if (png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr) == 0) bytes.clear();
    }
    if (bytes.empty()) {
        error = image.message;
        png_image_free(&image);
        return false;
    }
    try {
        io::writeWholeFile(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), size));
    } catch (const io::WriteFailed &e) {
        error = e.reason;
        return false;
    }
    return true;
}

RenderResult renderFrames(const io::Recording &recording, const RenderOptions &options,
                          const std::function<std::string(int32_t frame)> &pathOf, std::string &error) {
    // Colours per track, and the bounds of every frame: the camera is chosen
    // once for the whole run.
    std::vector<Rgb> colours;
    std::size_t nextShape = 0;
    Bounds bounds;
    for (const io::Track &track : recording.tracks()) {
        switch (track.role) {
        case io::TrackRole::Mesh:
        case io::TrackRole::Surface:
            colours.push_back(kModelColours[nextShape++ % std::size(kModelColours)]);
            break;
        case io::TrackRole::Curve: colours.push_back(track.model == options.referenceCurve ? kReferenceCurve : kOtherCurve); break;
        case io::TrackRole::Volume: colours.push_back(kVolume); break;
        }
        for (const io::TrackFrame &f : track.frames) bounds.add(io::worldPositions(f));
    }

    const int width = options.width * kSupersample, height = options.height * kSupersample;
    Canvas canvas(width, height);
    if (!canvas.ready()) {
        error = "cannot make an offscreen OpenGL context of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels";
        return RenderResult::NoContext;
    }
    setUpView(frameBounds(bounds, options.width, options.height), width, height);

    // Each track's frames are in the recording's order: one cursor each.
    std::vector<std::size_t> cursors(recording.tracks().size(), 0);
    for (std::size_t frameIndex = 0; frameIndex < recording.frames().size(); ++frameIndex) {
        std::vector<Drawn> models;
        for (std::size_t t = 0; t < recording.tracks().size(); ++t) {
            const io::Track &track = recording.tracks()[t];
            std::size_t &at = cursors[t];
            if (at < track.frames.size() && track.frames[at].frameIndex == frameIndex) {
                models.push_back({&track, &track.frames[at], io::worldPositions(track.frames[at]), colours[t],
                                  recording.vertexColours(track.model)});
                ++at;
            }
        }
        drawFrame(models, options.referenceCurve);
        const std::string path = pathOf(recording.frames()[frameIndex]);
        std::string reason;
        if (!writePng(canvas.pixels(), options.width, options.height, path, reason)) {
            error = "cannot write " + path + ": " + reason;
            return RenderResult::WriteFailed;
        }
    }
    return RenderResult::Written;
}

}  // namespace saahost::cli
