// signals_win: the end requests of Windows, and the standard streams' line ends. Ctrl+C,
// Ctrl+Break and closing the console end the program as a signal does on POSIX; Windows runs
// the handler on a thread of its own, so the writing it starts runs as ordinary code. Windows
// has no request for a snapshot.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "app.h"

static BOOL WINAPI take_request(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            end_program(0);
    }
    return FALSE;
}

void watch_end_requests() {
    SetConsoleCtrlHandler(take_request, TRUE);
}

// Binary mode: messages end in "\n" as on the other platforms, not "\r\n".
void prepare_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}
