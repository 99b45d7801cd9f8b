/*
 * Maps each ANSIEscapeCode to its name and sequence through one table indexed by the member's
 * value, fills the "{name}" placeholders of template sequences, writes sequences to streams, and
 * gives the names of the task states. Every lookup goes through entry(), so value(), name(),
 * format() and write() all agree on the same table.
 */
#include "ui/enums.hpp"

#include <array>
#include <iostream>
#include <ostream>

#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {

namespace {

struct EscapeEntry {
    std::string_view name;
    std::string_view value;
};

// Entries must stay in the enum's declaration order, since entry() indexes this table by the
// member's numeric value.
constexpr std::array<EscapeEntry, ANSI_ESCAPE_CODE_COUNT> kEscapeTable{{
    {"CURSOR_SAVE",
     "\x1b"
     "7"},
    {"CURSOR_RESTORE",
     "\x1b"
     "8"},
    {"CURSOR_UP_N", "\x1b[{n}A"},
    {"CURSOR_DOWN_N", "\x1b[{n}B"},
    {"CURSOR_RIGHT_N", "\x1b[{n}C"},
    {"CURSOR_LEFT_N", "\x1b[{n}D"},
    {"CURSOR_NEXT_LINE_N", "\x1b[{n}E"},
    {"CURSOR_PREV_LINE_N", "\x1b[{n}F"},
    {"CURSOR_MOVE_TO_COLUMN_N", "\x1b[{n}G"},
    {"CURSOR_ERASE_LINE", "\x1b[K"},
    {"CURSOR_ERASE_TO_END", "\x1b[0K"},
    {"CURSOR_ERASE_TO_START", "\x1b[1K"},
    {"CURSOR_ERASE_TO_COMPLETE", "\x1b[2K"},
    {"CURSOR_INVISIBLE", "\x1b[?25l"},
    {"CURSOR_VISIBLE", "\x1b[?25h"},
}};

// at() throws std::out_of_range for a value outside the table, such as an integer cast to the
// enum.
const EscapeEntry& entry(ANSIEscapeCode code) { return kEscapeTable.at(static_cast<std::size_t>(code)); }

}  // namespace

std::string_view value(ANSIEscapeCode code) { return entry(code).value; }

std::string_view name(ANSIEscapeCode code) { return entry(code).name; }

// Copies the template character by character; each "{key}" is replaced by the value given under
// key, a "{" with no closing "}" copies the rest unchanged, and a key with no value throws. The
// template of CURSOR_PREV_LINE_N with n = "18" yields that template with "18" in place of "{n}".
std::string format(ANSIEscapeCode code, const EscapeValues& values) {
    const std::string_view templ = value(code);
    std::string out;
    out.reserve(templ.size() + 8);
    std::size_t i = 0;
    while (i < templ.size()) {
        const char c = templ[i];
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        const std::size_t close = templ.find('}', i + 1);
        if (close == std::string_view::npos) {
            out.append(templ.substr(i));
            break;
        }
        const std::string_view key = templ.substr(i + 1, close - i - 1);
        const auto found = values.find(key);
        if (found == values.end())
            throw InvalidValueError("No value given for the placeholder '" + std::string(key) + "' of " +
                                    std::string(name(code)));
        out += found->second;
        i = close + 1;
    }
    return out;
}

// The count is written with std::to_string, so a negative n puts its minus sign into the sequence.
std::string format(ANSIEscapeCode code, long long n) { return format(code, EscapeValues{{"n", std::to_string(n)}}); }

void write(ANSIEscapeCode code, std::ostream& stream, bool flush, const EscapeValues& values) {
    // With no values the raw template is written, so a template member keeps its literal "{n}" in
    // that case.
    if (values.empty())
        stream << value(code);
    else
        stream << format(code, values);
    if (flush) stream.flush();
}

void write(ANSIEscapeCode code, bool flush, const EscapeValues& values) { write(code, std::cout, flush, values); }

std::string to_string(ANSIEscapeCode code) { return std::string(value(code)); }

std::ostream& operator<<(std::ostream& stream, ANSIEscapeCode code) { return stream << value(code); }

// Each of the three states has a case; "UNKNOWN" is returned only for a value outside the enum.
std::string_view name(ProgressUnitStateType state) {
    switch (state) {
        case ProgressUnitStateType::PENDING:
            return "PENDING";
        case ProgressUnitStateType::RUNNING:
            return "RUNNING";
        case ProgressUnitStateType::ENDED:
            return "ENDED";
    }
    return "UNKNOWN";
}

std::ostream& operator<<(std::ostream& stream, ProgressUnitStateType state) { return stream << name(state); }

}  // namespace mordaxel::detail
