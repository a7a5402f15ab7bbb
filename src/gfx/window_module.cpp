// window_module: the program's window backend on X11 and Wayland, loaded only when a window
// is opened. The SDL backend (window_sdl.cpp) is built as a module of its own that takes the
// drawing layer and the diagnostics from the program; a run with no window (--headless) then
// loads neither SDL nor anything SDL needs. Each function of window.h and initwindow is
// passed on to the module. The module is looked for beside the program (the build tree), then
// where the installation puts it, relative to the program.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "gfx.h"
#include "image.h"
#include "window.h"

static struct {
    void *handle = nullptr;
    std::string failure;  // why it could not be loaded, once tried
    bool tried = false;
} module;

static std::string program_directory() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string program(path, size_t(length));
    return program.substr(0, program.rfind('/'));
}

static void *loaded_module() {
    if (module.tried) return module.handle;
    module.tried = true;
    std::string directory = program_directory();
    for (const std::string &place : {directory, directory + "/../" CLAVIMO_MODULE_DIR}) {
        std::string path = place + "/" CLAVIMO_WINDOW_MODULE;
        module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module.handle) return module.handle;
        const char *why = dlerror();
        if (module.failure.empty() || access(path.c_str(), F_OK) == 0)
            module.failure = why ? why : path + ": cannot be loaded";
    }
    return nullptr;
}

// The module's own definition of a function this file also defines, found by its linker
// name; null when the module is missing.
template <typename Function>
static Function in_module(const char *name) {
    void *handle = loaded_module();
    return handle ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
}

int initwindow(int width, int height, const char *title, int left, int top, bool double_buffer,
               bool close_ends_program) {
    using Open = int (*)(int, int, const char *, int, int, bool, bool);
    if (Open open = in_module<Open>("_Z10initwindowiiPKciibb"))
        return open(width, height, title, left, top, double_buffer, close_ends_program);
    std::string reason = "no window backend: " + module.failure;
    image_set_failure(reason.c_str());
    return -1;
}

void hide_console() {
    if (auto hide = in_module<void (*)()>("_Z12hide_consolev")) hide();
}

void idle_until_window_closes() {
    if (auto idle = in_module<void (*)()>("_Z24idle_until_window_closesv")) idle();
    // No window opened: the first drawing operation has ended the program before this.
    for (;;) pause();
}

void window_set_scale(int scale) {
    if (auto set = in_module<void (*)(int)>("_Z16window_set_scalei")) set(scale);
}

void window_on_close(void (*end)()) {
    if (auto set = in_module<void (*)(void (*)())>("_Z15window_on_closePFvvE")) set(end);
}

void window_on_display_lost(void (*end)(int status)) {
    using Set = void (*)(void (*)(int));
    if (auto set = in_module<Set>("_Z22window_on_display_lostPFviE")) set(end);
}
