// screenshot: the off-screen image as a PNG, encoded by the platform's encoder (encode_png),
// written whole by observe's file writer. Depends on image.h for the pixels and the palette.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "image.h"
#include "observe.h"

// The image's colour numbers as RGB triples, taken in one snapshot so that the file shows one
// moment of the window.
static std::vector<uint8_t> image_rgb() {
    size_t count = size_t(image_width()) * size_t(image_height());
    std::vector<uint8_t> colours(count), rgb(count * 3);
    image_snapshot(colours.data());
    for (size_t i = 0; i < count; i++) {
        const Rgb &c = PALETTE[colours[i] & 15];
        rgb[3 * i] = c.r;
        rgb[3 * i + 1] = c.g;
        rgb[3 * i + 2] = c.b;
    }
    return rgb;
}

bool write_screenshot(const std::string &path, std::string *error) {
    if (image_width() <= 0) {
        *error = "no image";
        return false;
    }
    std::string png = encode_png(image_rgb(), image_width(), image_height(), error);
    if (png.empty()) return false;
    if (write_whole_file(path, png)) return true;
    *error = strerror(errno);
    return false;
}
