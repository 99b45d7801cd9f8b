#pragma once

// Text from the outside world (a service's error message, a name it chose)
// made safe to print on a terminal.

#include <string>
#include <string_view>

namespace mordaxel::detail {

// The text with every control character neutralised, so that it can neither
// move the cursor, retitle the window nor clear the screen: tabs, carriage
// returns and (unless `keep_line_breaks`) line feeds become spaces; every
// other C0 control, DEL, and the C1 controls U+0080 to U+009F (as UTF-8, or as
// single bytes that an 8-bit terminal would obey) become "?".
std::string printable_text(std::string_view text, bool keep_line_breaks = false);

}  // namespace mordaxel::detail
