// quoting: a Windows program gets one command line, not a list of arguments, and splits it
// itself. Quoted by the rules the C runtime and CommandLineToArgvW read, an argument cannot be
// split or changed, whatever quotes, spaces or backslashes it holds.
#include <string>
#include <vector>

#include "check.h"

std::string quote_windows_argument(const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    for (size_t at = 0;; at++) {
        size_t backslashes = 0;
        while (at < arg.size() && arg[at] == '\\') at++, backslashes++;
        if (at == arg.size()) {
            // Doubled, so that the closing quote stays a quote.
            quoted.append(backslashes * 2, '\\');
            break;
        }
        if (arg[at] == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            // Backslashes before anything but a quote are taken as they are.
            quoted.append(backslashes, '\\');
        }
        quoted += arg[at];
    }
    return quoted + "\"";
}

std::string windows_command_line(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &arg : args) {
        if (!line.empty()) line += ' ';
        line += quote_windows_argument(arg);
    }
    return line;
}
