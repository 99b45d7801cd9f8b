/*
 * Measures, pads, shortens and cleans text for terminal output. The SGR scanner in the anonymous
 * namespace is the one definition of a sequence that strip_sgr and visible_length skip, so both
 * agree on what is visible. The alignment helpers measure raw code points, while pad_visible and
 * truncate_description measure visible ones. No function keeps state between calls.
 */
#include "ui/text_layout.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/utf8.hpp"

namespace mordaxel::detail {

namespace {

// Length of an SGR sequence starting at `i`, or 0 when none starts there.
std::size_t sgr_length(std::string_view text, std::size_t i) {
    // The caller must pass i < text.size(), since text[i] is read before any bound check; only ESC
    // followed by '[' can start a sequence.
    if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
    std::size_t j = i + 2;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
    // The final 'm' is required and the parameters may be empty, so "\x1b[m" is 3 bytes long;
    // without the 'm' the result is 0 and the ESC byte counts as ordinary text.
    if (j < text.size() && text[j] == 'm') return j + 1 - i;
    return 0;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

}  // namespace

std::string strip_sgr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t skip = sgr_length(text, i);
        if (skip > 0) {
            i += skip;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

std::size_t visible_length(std::string_view text) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t skip = sgr_length(text, i);
        if (skip > 0) {
            i += skip;
            continue;
        }
        // Each decoded code point counts one however many bytes it takes: "\x1b[31mé\x1b[0m" has
        // visible length 1.
        i += decode_utf8(text, i).length;
        ++n;
    }
    return n;
}

std::string center_text(std::string_view text, std::size_t width) {
    const std::size_t length = utf8_length(text);
    if (length >= width) return std::string(text);
    const std::size_t spare = width - length;
    // The extra left space comes only when spare and width are both odd: length 2 in width 5 gives
    // spare 3, left 2, right 1; length 1 in width 4 gives spare 3 but an even width, so left 1,
    // right 2.
    const std::size_t left = spare / 2 + (spare & width & 1U);
    return spaces(left) + std::string(text) + spaces(spare - left);
}

std::string align_left(std::string_view text, std::size_t width) {
    const std::size_t length = utf8_length(text);
    return length >= width ? std::string(text) : std::string(text) + spaces(width - length);
}

std::string align_right(std::string_view text, std::size_t width) {
    const std::size_t length = utf8_length(text);
    return length >= width ? std::string(text) : spaces(width - length) + std::string(text);
}

std::string pad_visible(std::string_view text, std::size_t width, std::string_view align) {
    const std::size_t length = visible_length(text);
    if (length >= width) return std::string(text);
    const std::size_t spare = width - length;
    // Unlike center_text, an odd spare always puts its extra space on the right: spare 3 gives 1
    // left and 2 right.
    if (align == "center") return spaces(spare / 2) + std::string(text) + spaces(spare - spare / 2);
    if (align == "right") return spaces(spare) + std::string(text);
    return std::string(text) + spaces(spare);
}

std::string shorten_filename(std::string_view filename, long long max_length, std::string_view separator) {
    const std::size_t dot = filename.rfind('.');
    const bool has_dot = dot != std::string_view::npos;
    const std::string_view stem = has_dot ? filename.substr(0, dot) : filename;
    const std::string_view extension = has_dot ? filename.substr(dot + 1) : std::string_view{};

    if (static_cast<long long>(utf8_length(filename)) <= max_length) return std::string(filename);

    // The name's length left after the extension and separator is split between the two ends of
    // the stem: "verylongdocumentname.pdf" with 20 and "..." gives budget 14, keep 7 and
    // "verylon...entname.pdf", 21 code points since the dot is outside the budget.
    const long long budget =
        max_length - static_cast<long long>(utf8_length(extension)) - static_cast<long long>(utf8_length(separator));
    // Floor division, also for a negative budget.
    const long long keep = budget >= 0 ? budget / 2 : -((-budget + 1) / 2);

    std::string out;
    // With keep 0 or below only the separator and extension remain: max_length 5 gives budget -1,
    // keep -1 and "....pdf".
    if (keep > 0) {
        const std::size_t k = static_cast<std::size_t>(keep);
        const std::size_t stem_length = utf8_length(stem);
        out += utf8_slice(stem, 0, k);
        out += separator;
        out += utf8_slice(stem, stem_length > k ? stem_length - k : 0);
    } else {
        out += separator;
    }
    // Only a name that had a dot gets one back, so "README" never gains a trailing dot.
    if (has_dot) {
        out += '.';
        out += extension;
    }
    return out;
}

std::string pluralize(long long count, std::string_view singular, std::string_view plural) {
    if (count == 1) return std::string(singular);
    if (!plural.empty()) return std::string(plural);
    return std::string(singular) + "s";
}

std::string format_count_with_plural(long long count, std::string_view singular, std::string_view plural) {
    return std::to_string(count) + " " + pluralize(count, singular, plural);
}

std::string truncate_description(std::string_view description, long long max_length) {
    // The fit test counts visible code points, but a cut text is built from the text without
    // sequences, so it loses its colour: "Converting files" with 13 becomes "Converting...".
    if (static_cast<long long>(visible_length(description)) <= max_length) return std::string(description);
    const std::string plain = strip_sgr(description);
    const long long keep = max_length - 3;
    return (keep > 0 ? utf8_slice(plain, 0, static_cast<std::size_t>(keep)) : std::string()) + "...";
}

std::string format_duration(double seconds) {
    // A duration is never negative; an absurd one is capped so that its parts
    // stay whole numbers that a long long holds.
    if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
    seconds = std::min(seconds, 1e15);
    if (seconds < 60.0) return std::to_string(static_cast<long long>(seconds)) + "s";
    if (seconds < 3600.0) {
        const auto minutes = static_cast<long long>(std::floor(seconds / 60.0));
        const auto rest = static_cast<long long>(std::fmod(seconds, 60.0));
        if (rest == 0) return std::to_string(minutes) + "m";
        return std::to_string(minutes) + "m " + std::to_string(rest) + "s";
    }
    // fmod by 60 gives the seconds within the minute at any size: 3725 gives hours 1, minutes
    // floor(125 / 60) = 2, rest 5, so "1h 2m 5s"; 3600 gives "1h".
    const auto hours = static_cast<long long>(std::floor(seconds / 3600.0));
    const auto minutes = static_cast<long long>(std::floor(std::fmod(seconds, 3600.0) / 60.0));
    const auto rest = static_cast<long long>(std::fmod(seconds, 60.0));
    if (minutes == 0 && rest == 0) return std::to_string(hours) + "h";
    if (rest == 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
    return std::to_string(hours) + "h " + std::to_string(minutes) + "m " + std::to_string(rest) + "s";
}

std::string to_single_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_break = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char ch = decode_utf8(text, i);
        const char32_t c = ch.value;
        const std::size_t width = ch.length;
        // NEL (U+0085), U+2028 and U+2029 break lines too; the other C0 and C1
        // codes are controls.
        const bool line_break =
            c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
        const bool control = !line_break && (c < 0x20 || (c >= 0x7F && c <= 0x9F));
        if (line_break) {
            // A run such as "\r\n" yields one space, since in_break stays set until a code point
            // that is not a break.
            if (!in_break) out += ' ';
            in_break = true;
        } else {
            in_break = false;
            // The tab test comes first because a tab is also below 0x20. Traced: "a\r\n\tb\x1b[1m"
            // becomes "a  b?[1m", so the escape can no longer start a sequence.
            if (c == '\t')
                out += ' ';
            else if (control)
                out += '?';
            else
                out.append(text.substr(i, width));
        }
        i += width;
    }
    return out;
}

}  // namespace mordaxel::detail
