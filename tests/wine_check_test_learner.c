/* A learner's program for the Windows checks under Wine (tests/wine_check_test.py), built by
   the MinGW build. "hang TOKEN": starts a second copy of itself ("hang-child TOKEN") and then
   both wait for ever without connecting; a check must end both at its limit. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "hang") == 0) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(NULL, self, MAX_PATH);
        wchar_t line[2 * MAX_PATH];
        _snwprintf(line, sizeof line / sizeof line[0], L"\"%ls\" hang-child %hs", self, argv[2]);
        STARTUPINFOW startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child;
        if (!CreateProcessW(self, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
            return 3;
        printf("started a child\n");
        fflush(stdout);
    }
    if (argc == 3 && strncmp(argv[1], "hang", 4) == 0) Sleep(INFINITE);
    fprintf(stderr, "usage: %s hang TOKEN\n", argv[0]);
    return 2;
}
