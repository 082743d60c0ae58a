// Reading back the PNG pictures the programs write.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // top row first, three bytes a pixel
    const uint8_t *at(int x, int y) const { return &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3]; }
    bool operator==(const Picture &o) const { return width == o.width && height == o.height && rgb == o.rgb; }
    // Pixels of exactly this colour.
    int count(uint8_t r, uint8_t g, uint8_t b) const {
        int n = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b;
        return n;
    }
};

// The picture as RGB; an empty picture and libpng's message in *error when it
// cannot be read.
inline Picture readPng(const std::filesystem::path &path, std::string *error = nullptr) {
    Picture picture;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        if (error != nullptr) *error = image.message;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
        if (error != nullptr) *error = image.message;
        return picture;
    }
    picture.width = int(image.width);
    picture.height = int(image.height);
    picture.rgb = std::move(rgb);
    return picture;
}

}  // namespace testsupport
