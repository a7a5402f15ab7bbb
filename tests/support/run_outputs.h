// run_outputs: what a run of the real program leaves behind, read back for tests: its
// announced port, its exit code, its PNG screenshot (decoded by libpng, apart from the
// program's own encoder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

// A path in the temporary directory, unique to this test process.
std::string temp_path(const std::string &name);
bool file_exists(const std::string &path);

// The port of "listening on ADDR:PORT", the first line of the child's standard output; -1 if
// it does not come within timeout_ms or the line is another.
int announced_port(const ChildProcess &child, const std::string &address = "0.0.0.0",
                   int timeout_ms = 5000);
// The exit code of a wait status; -1 if the program did not exit by itself.
int exit_code(int status);

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // row by row, three bytes a pixel
    uint32_t at(int x, int y) const {
        const uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};
bool decode_png(const std::string &path, Picture *picture);
// The window-less image of this process as RGB, as the program's screenshot gives it.
Picture picture_of_image();
