// diag_win: the diagnostics writer's system duties on Windows (see diag_system.h).
#include <fcntl.h>
#include <io.h>

#include <thread>

#include "diag.h"
#include "diag_system.h"

// _write takes at most an unsigned int at a time; a failed stream loses the text quietly.
bool system_write_all(int fd, const char *text, size_t length) {
    while (length > 0) {
        unsigned part = length > 0x10000 ? 0x10000 : unsigned(length);
        int n = _write(fd, text, part);
        if (n <= 0) return false;
        text += n;
        length -= size_t(n);
    }
    return true;
}

// Binary, so that a line ends in "\n" alone, as on Linux.
int system_open_without_waiting(const char *path) {
    return _open(path, _O_WRONLY | _O_BINARY);
}

// Windows has no SIGPIPE, and a process started without a stream has none to reuse: its
// writes fail and are lost quietly.
void system_prepare_standard_streams() {}

// Console control events reach no ordinary thread.
void system_start_quiet_thread(void (*body)(int), int argument) {
    std::thread(body, argument).detach();
}

// The console's end events are taken by the program's own handler (signals_win.cpp).
void diag_drain_on_end_signals() {}
