// record: the run as an animated GIF, for a learner to watch what a program did without
// reading a trace. Depends on image.h (the pixels and the palette) and diag.h.
//
// | call          | duty                                                                   |
// |---------------|------------------------------------------------------------------------|
// | gif_record_to | creates the file at start-up and starts taking frames once the image   |
// |               | is open                                                                |
// | gif_finish    | takes the last frame and completes the file; from any end path, safe   |
// |               | to call more than once; false (and one line said) when a write failed  |
// | gif_record_capped | gif_record_to with another cap than GIF_SIZE_CAP, for the tests    |
//
// The frames: the sixteen colours as they are, at most one per GIF_FRAME_INTERVAL_MS of
// changes, each only the rectangle that changed since the one before, shown for as long as it
// stood (a pause longer than GIF_LONGEST_PAUSE_MS is shown that long). The file stops growing
// at GIF_SIZE_CAP bytes: later frames are left out, with a note on standard error and in the
// file's comment.
#pragma once

#include <cstddef>
#include <string>

constexpr int GIF_FRAME_INTERVAL_MS = 40;
constexpr int GIF_LONGEST_PAUSE_MS = 1000;
constexpr size_t GIF_SIZE_CAP = 10 * 1000 * 1000;

// False with a one-line reason where the file cannot be created, is no regular file or device
// (a FIFO would hold the run until read).
bool gif_record_to(const std::string &path, std::string *error);
bool gif_finish();
// gif_record_to with the cap given, so that a test reaches it in a few frames. A recording
// that has not finished is given up: only one runs at a time.
bool gif_record_capped(const std::string &path, size_t cap, std::string *error);
