// screenshot_stb: the PNG encoder of the Windows build, stb's image writer (Debian's
// libstb-dev, header only, so that the cross build needs no library of its own).
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <string>
#include <vector>

#include "app.h"

static void append_to(void *context, void *data, int size) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(data), size_t(size));
}

std::string encode_png(const std::vector<uint8_t> &rgb, int width, int height, std::string *error) {
    std::string png;
    if (!stbi_write_png_to_func(append_to, &png, width, height, 3, rgb.data(), width * 3)) {
        *error = "PNG encoding failed";
        png.clear();
    }
    return png;
}
