/*
 * Reads back a program run through its output file, wait status and PNG, and builds the same kind
 * of Picture from this process's own image so that the two can be compared.
 */
#include "run_outputs.h"

#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "image.h"

std::string temp_path(const std::string &name) {
    return temp_dir() + "/clavimo-run-" + std::to_string(getpid()) + "-" + name;
}

bool file_exists(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

int announced_port(const ChildProcess &child, const std::string &address, int timeout_ms) {
    std::string prefix = "listening on " + address + ":";
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::string out = read_file(child.out_path);
        size_t end = out.find('\n');
        if (end != std::string::npos) {
            if (out.compare(0, prefix.size(), prefix) != 0) return -1;
            return atoi(out.substr(prefix.size(), end - prefix.size()).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int exit_code(int status) {
    // wait_for_exit gives -1 for a child still running; death by a signal ends up as -1 too.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Picture picture_of_image() {
    Picture picture{image_width(), image_height(), {}};
    std::vector<uint8_t> colours(size_t(picture.width) * size_t(picture.height));
    // The snapshot holds one palette index a pixel, which the loop expands to three bytes.
    image_snapshot(colours.data());
    for (uint8_t c : colours)
        picture.rgb.insert(picture.rgb.end(), {PALETTE[c].r, PALETTE[c].g, PALETTE[c].b});
    return picture;
}

bool decode_png(const std::string &path, Picture *picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    picture->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    // A row stride of 0 means rows packed without padding, the layout Picture::at relies on.
    if (!png_image_finish_read(&image, nullptr, picture->rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    picture->width = int(image.width);
    picture->height = int(image.height);
    return true;
}
