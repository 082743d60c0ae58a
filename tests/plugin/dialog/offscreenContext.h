// An OpenGL context without a display (Mesa's OSMesa), made current with its
// viewport over the whole buffer, as the host's dialog drawing area would be.
// The test programs link OSMesa before anything that brings libOpenGL, so
// that every GL call of the process (the plug-in's and GLU's too) reaches it.
#pragma once

#include <GL/osmesa.h>

#include <GL/gl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plovenstrand::testing {

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// A copy of the buffer; (x, y) in window pixels, y upwards.
class Picture {
public:
    Picture(int width, int height, std::vector<uint8_t> bytes)
        : width_(width), height_(height), bytes_(std::move(bytes)) {}
    int width() const { return width_; }
    int height() const { return height_; }
    Rgba at(int x, int y) const {
        const uint8_t *p = &bytes_[(static_cast<std::size_t>(y) * width_ + x) * 4];
        return Rgba{p[0], p[1], p[2], p[3]};
    }
    bool operator==(const Picture &o) const { return width_ == o.width_ && bytes_ == o.bytes_; }

private:
    int width_, height_;
    std::vector<uint8_t> bytes_;
};

class OffscreenContext {
public:
    // Cleared to the host's own colour, so that what the viewer leaves alone
    // can be told from what it draws.
    static constexpr Rgba kHostColour{40, 90, 160, 255};

    OffscreenContext(int width, int height) : width_(width), height_(height), bytes_(std::size_t(width) * height * 4) {
        context_ = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
        if (context_ == nullptr) return;
        if (!OSMesaMakeCurrent(context_, bytes_.data(), GL_UNSIGNED_BYTE, width, height)) return;
        current_ = true;
        glViewport(0, 0, width, height);
        glClearColor(kHostColour.r / 255.0f, kHostColour.g / 255.0f, kHostColour.b / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glFinish();
    }
    ~OffscreenContext() {
        if (context_ != nullptr) OSMesaDestroyContext(context_);
    }
    OffscreenContext(const OffscreenContext &) = delete;
    OffscreenContext &operator=(const OffscreenContext &) = delete;

    // Current, and the GL calls of this process really reach it.
    bool usable() const {
        GLint viewport[4] = {0, 0, 0, 0};
        if (current_) glGetIntegerv(GL_VIEWPORT, viewport);
        return current_ && viewport[2] == width_ && viewport[3] == height_;
    }

    Picture picture() const {
        glFinish();
        return Picture(width_, height_, bytes_);
    }

private:
    int width_, height_;
    std::vector<uint8_t> bytes_;
    OSMesaContext context_ = nullptr;
    bool current_ = false;
};

}  // namespace plovenstrand::testing
