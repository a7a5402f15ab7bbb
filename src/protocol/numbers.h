// numbers: the one reading of a whole number on a command line, shared by the option tables
// of clavimo and clavimo-send, and the notations a person writes a byte or a value in, shared
// by clavimo-send and clavimo-check. Header only, the standard library only.
#pragma once

#include <charconv>
#include <climits>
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

// As a byte is written to clavimo-send: 0x hex, 0b binary, else decimal (leading zeros stay
// decimal, never octal); a '-' in front only where the range has negative numbers.
inline bool parse_number_in_notation(std::string_view text, long long min, long long max,
                                     long long *value) {
    bool negative = min < 0 && text.starts_with('-');
    if (negative) text.remove_prefix(1);
    int base = 10;
    std::string_view prefix = text.substr(0, 2);
    if (prefix == "0x" || prefix == "0X") base = 16;
    if (prefix == "0b" || prefix == "0B") base = 2;
    if (base != 10) text.remove_prefix(2);
    long long magnitude = 0;
    // from_chars takes a sign of its own: one here is never part of the digits.
    if (text.starts_with('-') || !parse_whole_number(text, 0, LLONG_MAX, &magnitude, base))
        return false;
    long long number = negative ? -magnitude : magnitude;
    if (number < min || number > max) return false;
    *value = number;
    return true;
}
