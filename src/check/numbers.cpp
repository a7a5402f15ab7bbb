// numbers: the numbers and durations of a task file, read from their text.
// Depends on clavimo-send's reading of a byte for the notations, so both tools agree.
#include <charconv>
#include <string_view>

#include "check.h"

static bool whole_in_base(std::string_view digits, int base, long long *value) {
    const char *end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, *value, base);
    return !digits.empty() && error == std::errc() && stop == end;
}

// As clavimo-send reads a byte: 0x hex, 0b binary, else decimal (leading zeros stay decimal,
// never octal), with a '-' allowed in front for the signed state values.
bool parse_task_number(const std::string &text, long long min, long long max, long long *value) {
    std::string_view digits = text;
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    int base = 10;
    std::string_view prefix = digits.substr(0, 2);
    if (prefix == "0x" || prefix == "0X") base = 16;
    if (prefix == "0b" || prefix == "0B") base = 2;
    if (base != 10) digits.remove_prefix(2);
    long long number = 0;
    // from_chars takes a sign of its own: one more after ours is not a number.
    if (digits.empty() || digits[0] == '-' || !whole_in_base(digits, base, &number)) return false;
    if (negative) number = -number;
    if (number < min || number > max) return false;
    *value = number;
    return true;
}

bool parse_duration(const std::string &text, int64_t *ms) {
    struct Unit {
        std::string_view suffix;
        int64_t ms;
    };
    // "min" before "ms" and "s": the longest suffix that fits.
    static const Unit UNITS[] = {{"min", 60000}, {"ms", 1}, {"s", 1000}};
    std::string_view view = text;
    for (const Unit &unit : UNITS) {
        if (view.size() <= unit.suffix.size() || !view.ends_with(unit.suffix)) continue;
        std::string_view digits = view.substr(0, view.size() - unit.suffix.size());
        long long number = 0;
        if (digits[0] == '-' || !whole_in_base(digits, 10, &number)) return false;
        if (number > INT64_MAX / unit.ms / 1000) return false;
        *ms = number * unit.ms;
        return true;
    }
    return false;
}
