// app: the command line and the program's lifecycle.
//
// | piece            | duty                                                                 |
// |------------------|----------------------------------------------------------------------|
// | options          | the option table: parsing, --help, --version                          |
// | lifecycle        | output files created at start, written on every end and on demand   |
// | screenshot       | the off-screen image as a PNG; encode_png is libspng on Linux        |
// |                  | (screenshot_spng) and stb's writer on Windows (screenshot_stb)       |
// | signals_<system> | the end and snapshot requests of the system (POSIX: signals; Windows: |
// |                  | console control events), and the standard streams' platform duties  |
//
// Exit statuses: 0 served to the end (or help, version, a signal or the window closed),
// 1 no window could be opened or the display was lost, 2 a bad command line or an output file that
// cannot be created, 3 --timeout ran out, 4 an output file that could not be written whole
// (it outweighs 0 and 3; a hang-up still ends the program by its signal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int EXIT_BAD_COMMAND_LINE = 2;
constexpr int EXIT_TIMED_OUT = 3;
constexpr int EXIT_OUTPUT_FAILED = 4;

struct Options {
    int port = -1;                // -1: not given (SERVER_PORT); 0: a free port, kept
    std::string listen;           // dotted form; empty: all local addresses
    uint32_t listen_address = 0;  // network byte order, valid when listen is not empty
    bool headless = false;
    int timeout_s = 0;  // 0: none
    int scale = 1;
    int slow_ms = 0;
    std::string screenshot;  // empty: none, as for the three below
    std::string trace;       // "-": standard output
    std::string vcd;
    std::string state;
    std::string gif;        // the run as an animated GIF
    int control_port = -1;  // -1: no control port; 0: a free one
    int start_phase = 0;
    int start_position = 0;
    bool help = false;
    bool version = false;
};

// ---- options ----
// False with a one-line reason in *error ("--port: ...") for a bad command line.
bool parse_options(int argc, char **argv, Options *options, std::string *error);
std::string usage_text();
std::string version_text();

// ---- lifecycle ----
// True when some option asks for a file to be written.
bool outputs_requested(const Options &options);
// Creates every output file; false with the reason after removing those already made.
bool create_output_files(const Options &options, std::string *error);
// For a program that cannot start: no empty output file is left behind.
void remove_output_files();
// Writes the state and the screenshot while serving goes on.
void write_snapshot_files();
// The one way the program ends once it runs: every output file written, standard output
// flushed if it can be without blocking, then the process ends with `status`. Called from any
// thread; a second caller waits for the first to end the process.
[[noreturn]] void end_program(int status);
// All of end_program but the end itself, for a caller that ends the process its own way (by a
// signal). Returns the status to end with: `status`, or EXIT_OUTPUT_FAILED when an output could
// not be written whole (each such output named on standard error).
int finish_program(int status);
// Ends the program with EXIT_TIMED_OUT after `seconds`.
void start_timeout(int seconds);

// ---- screenshot ----
// The whole image as an RGB PNG, replacing the file whole; false with the reason (without
// the path).
bool write_screenshot(const std::string &path, std::string *error);
// RGB rows as a PNG in memory, by the platform's encoder (screenshot_spng.cpp on Linux,
// screenshot_stb.cpp on Windows); empty with the reason.
std::string encode_png(const std::vector<uint8_t> &rgb, int width, int height, std::string *error);

// ---- signals ----
// Before any thread starts that takes signals (the diagnostic writers take none): from now on,
// the system's end requests call end_program(0) and its snapshot request calls
// write_snapshot_files(); a POSIX hang-up writes the files, then ends by that signal as before.
void watch_end_requests();
// Before anything is written: the standard streams end lines with a plain "\n". (After
// start-up only the diagnostics writer writes to them, straight to the descriptors, so no
// buffer of the C library holds anything that a process ended from another thread would lose.)
void prepare_standard_streams();
