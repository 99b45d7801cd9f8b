#pragma once

// Enumerations of the terminal presentation: the escape sequences that move
// the cursor and erase lines, and the states of a dashboard task.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

namespace mordaxel::detail {

// Cursor movement, line erasing and cursor visibility. Each member carries a
// fixed sequence or a template with the placeholder "{n}" for a count.
enum class ANSIEscapeCode : std::uint8_t {
    CURSOR_SAVE,
    CURSOR_RESTORE,
    CURSOR_UP_N,
    CURSOR_DOWN_N,
    CURSOR_RIGHT_N,
    CURSOR_LEFT_N,
    CURSOR_NEXT_LINE_N,
    CURSOR_PREV_LINE_N,
    CURSOR_MOVE_TO_COLUMN_N,
    CURSOR_ERASE_LINE,
    CURSOR_ERASE_TO_END,
    CURSOR_ERASE_TO_START,
    CURSOR_ERASE_TO_COMPLETE,
    CURSOR_INVISIBLE,
    CURSOR_VISIBLE,
};

inline constexpr int ANSI_ESCAPE_CODE_COUNT = 15;

// Named values for the placeholders of a template, such as {{"n", "3"}}.
using EscapeValues = std::map<std::string, std::string, std::less<>>;

// The member's raw value (its text form).
std::string_view value(ANSIEscapeCode code);

// The member's name, such as "CURSOR_PREV_LINE_N".
std::string_view name(ANSIEscapeCode code);

// The value with every placeholder "{name}" replaced by the text given under
// that name; names the value does not mention are ignored. A placeholder
// without a value throws InvalidValueError.
std::string format(ANSIEscapeCode code, const EscapeValues& values);

// The value with its count placeholder "{n}" filled with n in decimal.
std::string format(ANSIEscapeCode code, long long n);

// Writes format(values) when at least one value is given, else the raw value,
// and flushes the stream afterwards when `flush` is true.
void write(ANSIEscapeCode code, std::ostream& stream, bool flush = false, const EscapeValues& values = {});

// Same, to standard output.
void write(ANSIEscapeCode code, bool flush = false, const EscapeValues& values = {});

std::string to_string(ANSIEscapeCode code);
std::ostream& operator<<(std::ostream& stream, ANSIEscapeCode code);

// The three states of a dashboard task, in this order.
enum class ProgressUnitStateType : std::uint8_t {
    PENDING,
    RUNNING,
    ENDED,
};

std::string_view name(ProgressUnitStateType state);
std::ostream& operator<<(std::ostream& stream, ProgressUnitStateType state);

}  // namespace mordaxel::detail
