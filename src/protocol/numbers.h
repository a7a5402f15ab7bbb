// numbers: the one reading of a whole number on a command line, shared by the option tables
// of clavimo and clavimo-send. Header only, the standard library only.
#pragma once

#include <charconv>
#include <string_view>

// The whole of `text` as a number in `base` within [min, max]: nothing before or after it,
// no '+' and no spaces. *value is set only on success.
inline bool parse_whole_number(std::string_view text, long long min, long long max,
                               long long *value, int base = 10) {
    long long number = 0;
    const char *end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, number, base);
    if (text.empty() || error != std::errc() || stop != end || number < min || number > max)
        return false;
    *value = number;
    return true;
}
