/* A learner's program for the Windows checks under Wine (tests/wine_check_test.py), built by
   the MinGW build.
   "hang TOKEN": starts a second copy of itself ("hang-child TOKEN") and then both wait for ever
   without connecting; a check must end both at its limit.
   "arguments ARG...": writes each argument between brackets, one a line, on standard output.
   "flood": writes 3 MiB on standard output and on standard error, then ends with status 0; a
   check keeps 1 MiB of each and never blocks it. */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int hang(const char *token, int child) {
    if (!child) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(NULL, self, MAX_PATH);
        wchar_t line[2 * MAX_PATH];
        _snwprintf(line, sizeof line / sizeof line[0], L"\"%ls\" hang-child %hs", self, token);
        STARTUPINFOW startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started;
        if (!CreateProcessW(self, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &started))
            return 3;
        printf("started a child\n");
        fflush(stdout);
    }
    Sleep(INFINITE);
    return 0;
}

int main(int argc, char **argv) {
    /* "\n" as it is: the test compares the bytes. */
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc == 3 && strcmp(argv[1], "hang") == 0) return hang(argv[2], 0);
    if (argc == 3 && strcmp(argv[1], "hang-child") == 0) return hang(argv[2], 1);
    if (argc >= 2 && strcmp(argv[1], "arguments") == 0) {
        for (int i = 2; i < argc; i++) printf("[%s]\n", argv[i]);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "flood") == 0) {
        static char block[65536];
        memset(block, 'x', sizeof block);
        for (int i = 0; i < 48; i++) {
            fwrite(block, 1, sizeof block, stdout);
            fwrite(block, 1, sizeof block, stderr);
        }
        return 0;
    }
    fprintf(stderr, "usage: %s hang TOKEN | arguments ARG... | flood\n", argv[0]);
    return 2;
}
