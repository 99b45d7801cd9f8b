/*
 * Turns style texts such as "bold cyan" and style tags inside a text into text wrapped in terminal
 * escape sequences, leaving them out when NO_COLOR is set and not empty. get_text() puts the
 * sequence of each whitespace-separated style word before the text, then parse_text_() replaces
 * the tags with a PCRE2 pattern compiled once, keeping a stack of open tags so a closing tag
 * resets and reapplies the outer styles. Style names are matched case-insensitively against
 * ansi_codes().
 */
#include "ui/prism.hpp"

// Must be defined before pcre2.h is included to select the 8-bit code unit functions used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "ui/terminal.hpp"

namespace mordaxel {

namespace {

// Escape sequences are interpreted from the first output on.
const bool kTerminalReady = (detail::enable_virtual_terminal(), true);

// NO_COLOR, set and not empty, asks for text without colour or style sequences.
bool styles_wanted() {
    // Read once on first use; later changes to NO_COLOR have no effect.
    static const bool wanted = [] {
        const char* no_color = std::getenv("NO_COLOR");
        return no_color == nullptr || no_color[0] == '\0';
    }();
    return wanted;
}

// Lowers ASCII letters only; other bytes, including UTF-8 sequences, stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_style_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The compiled tag pattern, shared by all threads (matching only reads it).
const pcre2_code* tag_pattern() {
    // Compiled once by thread-safe static initialisation; with PCRE2_MATCH_INVALID_UTF, invalid
    // UTF-8 in a text is tolerated when matching rather than being an error. A pattern that fails
    // to compile throws std::logic_error on first use.
    static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(Prism::TAG_RE.data()), Prism::TAG_RE.size(),
                                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (compiled == nullptr) throw std::logic_error("the tag pattern does not compile");
        return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
    }();
    return code.get();
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& Prism::ansi_codes() {
    static const std::vector<std::pair<std::string_view, std::string_view>> codes{
        {"black", "\x1b[30m"},    {"blue", "\x1b[94m"},    {"cyan", "\x1b[96m"},         {"gray", "\x1b[90m"},
        {"green", "\x1b[92m"},    {"magenta", "\x1b[95m"}, {"red", "\x1b[91m"},          {"white", "\x1b[97m"},
        {"yellow", "\x1b[93m"},   {"bold", "\x1b[1m"},     {"strong", "\x1b[1m"},        {"b", "\x1b[1m"},
        {"italic", "\x1b[3m"},    {"i", "\x1b[3m"},        {"strikethrough", "\x1b[9m"}, {"s", "\x1b[9m"},
        {"underline", "\x1b[4m"}, {"u", "\x1b[4m"},
    };
    return codes;
}

// Linear search in table order; aliases such as "b" and "strong" map to the same sequence.
bool Prism::find_style_(std::string_view name, std::string_view& sequence) {
    const std::string lower = ascii_lower(name);
    for (const auto& [style, code] : ansi_codes()) {
        if (style == lower) {
            sequence = code;
            return true;
        }
    }
    return false;
}

std::string_view Prism::get_style_(std::string_view name) {
    std::string_view sequence;
    // An unknown name yields RESET instead of nothing.
    return find_style_(name, sequence) ? sequence : RESET;
}

std::string Prism::parse_text_(std::string_view text) {
    const pcre2_code* pattern = tag_pattern();
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(pattern, nullptr));
    if (!match) throw std::bad_alloc();

    std::string out;
    out.reserve(text.size() + 16);
    std::vector<std::string> stack;  // open tag names, lower case, innermost last
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE position = 0;
    while (position <= text.size()) {
        const int rc = pcre2_match(pattern, subject, text.size(), position, 0, match.get(), nullptr);
        if (rc < 0) break;  // no further tag (or a matching failure: the rest stays plain)
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
        const std::size_t start = ovector[0];
        const std::size_t end = ovector[1];
        // A non-empty first capture group marks a closing tag; the second group holds the tag
        // name.
        const bool closing = ovector[3] > ovector[2];
        const std::string name = ascii_lower(text.substr(ovector[4], ovector[5] - ovector[4]));

        // The plain text between the previous tag and this one is copied as it is, and the tag
        // itself is skipped in every case below.
        out.append(text.substr(position, start - position));
        position = end;

        std::string_view sequence;
        if (!find_style_(name, sequence)) continue;  // not a style: the tag vanishes
        if (!styles_wanted()) continue;              // styles are off: so do the tags
        if (closing) {
            if (stack.empty() || stack.back() != name) continue;  // not the innermost open tag
            stack.pop_back();
            out.append(RESET);
            // After the reset the styles still open are applied again, outermost first: with bold
            // and red open, closing red emits RESET and then the bold sequence, so the text that
            // follows stays bold.
            for (const std::string& open : stack) out.append(get_style_(open));
        } else {
            stack.push_back(name);
            out.append(sequence);
        }
    }
    if (position < text.size()) out.append(text.substr(position));
    // A final RESET ends any tags left open, so their styles do not carry into later output.
    if (styles_wanted()) out.append(RESET);
    return out;
}

std::string Prism::get_text(std::string_view text, std::string_view style) {
    (void)kTerminalReady;
    // With NO_COLOR set, `style` is ignored and the text is only stripped of its tags.
    if (!styles_wanted()) return parse_text_(text);
    std::string out;
    std::size_t i = 0;
    while (i < style.size()) {
        while (i < style.size() && is_style_space(style[i])) ++i;
        const std::size_t start = i;
        while (i < style.size() && !is_style_space(style[i])) ++i;
        // Each style word adds its own sequence, an unknown word adds RESET, and an empty style
        // adds nothing: "bold cyan" gives the bold sequence, then the cyan one, then the parsed
        // text and a closing RESET.
        if (i > start) out.append(get_style_(style.substr(start, i - start)));
    }
    out.append(parse_text_(text));
    out.append(RESET);
    return out;
}

void Prism::print(std::string_view text, std::string_view style, std::ostream& stream) {
    // The styled text is always followed by a line feed.
    stream << get_text(text, style) << '\n';
}

}  // namespace mordaxel
