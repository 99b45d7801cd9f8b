// The styled-text tag pass and the width and layout helpers over arbitrary
// text. The first bytes pick a width and a length limit; the rest is a text
// and a style, parted by a NUL byte. Beyond "no fault", the widths the
// helpers promise are checked on valid UTF-8.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "core/utf8.hpp"
#include "core/text.hpp"
#include "ui/prism.hpp"
#include "ui/text_layout.hpp"

using namespace mordaxel;
using namespace mordaxel::detail;
using mordaxel::fuzz::check;

// Reads one byte as the width, one as the signed limit and eight as the seconds, in that order. It
// splits the rest at its first NUL into text and style. Every check below then runs on that one
// text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t width = input.byte();
    // The byte is read as signed, so limits run from -128 to 127. For example, 0xFF gives -1,
    // which reaches the negative-limit paths of shorten_filename and truncate_description.
    const auto limit = static_cast<long long>(static_cast<std::int8_t>(input.byte()));
    double seconds = 0;
    {
        unsigned char bytes[sizeof seconds] = {};
        for (unsigned char& b : bytes) b = input.byte();
        // Copying the raw bytes lets any bit pattern reach format_duration, including NaN, the
        // infinities and subnormals.
        std::memcpy(&seconds, bytes, sizeof seconds);
    }
    const std::string_view rest = input.rest();
    const std::size_t nul = rest.find('\0');
    const std::string text(rest.substr(0, nul));
    // Without a NUL the style is empty. Otherwise everything after the first NUL, further NULs
    // included, is the style.
    const std::string style(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
    // The width, slice and encoding checks below hold only for well-formed UTF-8, so this flag
    // gates them.
    const bool valid = find_invalid_utf8(text) == std::string::npos;

    // The tag pass.
    const std::string styled = Prism::get_text(text, style);
    const std::string reset(Prism::RESET);
    // The size test comes first so that the start position passed to compare cannot wrap around
    // when styled is shorter than two resets.
    check(styled.size() >= 2 * reset.size() &&
              styled.compare(styled.size() - 2 * reset.size(), std::string::npos, reset + reset) == 0,
          "a styled text does not end with two resets", text);
    // A text with neither '[' nor an ESC byte can hold no tag or escape sequence, so with no style
    // only the two resets may be added.
    if (text.find_first_of("[\x1b") == std::string::npos && style.empty())
        check(styled == text + reset + reset, "a text without tags changed", text);

    // Widths.
    const std::size_t visible = visible_length(text);
    const std::string plain = strip_sgr(text);
    if (valid) check(visible == utf8_length(plain), "visible length differs from the stripped text's length", text);
    for (const char* align : {"center", "left", "right"}) {
        const std::string padded = pad_visible(text, width, align);
        // Padding never shortens the text. A visible length of 3 padded to width 10 gives 10;
        // padded to width 2 it stays 3.
        check(visible_length(padded) == std::max(visible, width), "pad_visible gives the wrong width", text);
        check(padded.find(text) != std::string::npos, "pad_visible lost the text", text);
    }
    const std::size_t length = utf8_length(text);
    check(utf8_length(center_text(text, width)) == std::max(length, width), "center_text gives the wrong width", text);
    check(utf8_length(align_left(text, width)) == std::max(length, width), "align_left gives the wrong width", text);
    check(utf8_length(align_right(text, width)) == std::max(length, width), "align_right gives the wrong width", text);

    // Slices and prefixes.
    const std::string head = utf8_slice(text, 0, width);
    if (valid) {
        // Cutting at the width and joining the two pieces must give back the text. For example,
        // "héllo" at width 2 gives "hé" and "llo".
        check(head + utf8_slice(text, width) == text, "two slices do not make the text", text);
        check(utf8_length(head) == std::min(width, length), "a slice has the wrong length", text);
        check(find_invalid_utf8(head) == std::string::npos, "a slice of valid text is not valid", text);
        check(utf8_prefix(text, width) == head, "utf8_prefix differs from utf8_slice", text);
    }
    (void)mask_secret(text);
    (void)get_extension(text);
    (void)is_blank(text);

    // Shortening.
    const std::string shortened = shorten_filename(text, limit);
    // The length is compared as a signed number, so a negative limit never holds here rather than
    // turning into a huge unsigned bound.
    if (static_cast<long long>(length) <= limit) check(shortened == text, "a short name was shortened", text);
    const std::string truncated = truncate_description(text, limit);
    if (static_cast<long long>(visible) > limit) {
        check(truncated.size() >= 3 && truncated.compare(truncated.size() - 3, 3, "...") == 0,
              "a cut description does not end with '...'", text);
        if (valid)
            check(static_cast<long long>(utf8_length(truncated)) <= std::max(limit, 3LL),
                  "a cut description is too long", text);
    }
    (void)format_count_with_plural(limit, text, style);
    (void)format_duration(seconds);

    // One screen line.
    const std::string line = to_single_line(text);
    for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above pass, so multibyte UTF-8 survives; only C0 controls and DEL
        // fail.
        check(b >= 0x20 && b != 0x7F, "to_single_line left a control character", text);
    }
    if (valid) check(find_invalid_utf8(line) == std::string::npos, "to_single_line broke valid UTF-8", text);

    // Word wrap: no line over the limit unless it is a single word.
    for (const std::string& wrapped : split_into_lines(text, width)) {
        check(!wrapped.empty(), "an empty wrapped line", text);
        // A line is allowed to be wider than the width only when it holds no space, that is, when
        // it is one word too long to break.
        if (utf8_length(wrapped) > width)
            check(wrapped.find(' ') == std::string::npos, "a wrapped line is too long", text);
    }
    return 0;
}
