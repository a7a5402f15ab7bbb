// picture_stb: a PNG read with stb's header-only decoder (Debian's libstb-dev), on Windows,
// where Debian has no libspng. Only its PNG reader is compiled in.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
// File names are UTF-8, as this program's arguments are.
#define STBI_WINDOWS_UTF8
#include <stb_image.h>

#include <cstring>

#include "check.h"

bool decode_png(const std::string &path, std::vector<uint8_t> *rgb, uint32_t *width,
                uint32_t *height) {
    int w = 0, h = 0, channels = 0;
    // Three channels asked for: a palette or grey image comes back as RGB too.
    unsigned char *pixels = stbi_load(path.c_str(), &w, &h, &channels, 3);
    if (!pixels) return false;
    rgb->assign(pixels, pixels + size_t(w) * size_t(h) * 3);
    stbi_image_free(pixels);
    *width = uint32_t(w);
    *height = uint32_t(h);
    return true;
}
