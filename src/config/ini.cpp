/*
 * Reads and writes the INI dialect described in ini.hpp. A Parser works in two passes: read_lines
 * splits the text into raw sections and keys, keeping continuation lines and source line numbers,
 * then resolve merges the DEFAULT keys into each section and expands percent references. Faults
 * raise ConfigFileError naming the offending line. format_ini checks names and values, escapes
 * line breaks and percent signs, and parses each text value back through parse_ini to refuse any
 * that a round trip would change.
 */
#include "config/ini.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {

namespace {

// The reader merges this section's keys into every other section, so format_ini refuses it as a
// name.
constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// ASCII only; every other byte, UTF-8 ones included, stays as it is, so "ÄB" becomes "Äb".
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One key as read, before the DEFAULT merge and the percent rules.
struct RawEntry {
    std::string key;
    std::vector<std::string> parts;  // the first line's value and its continuations
    // The number of the key's own line, used in errors about its value.
    std::size_t line = 0;
};

// Keeps the keys in file order; index serves only to catch repeated keys.
struct RawSection {
    std::string name;
    std::vector<RawEntry> entries;
    std::unordered_map<std::string, std::size_t> index;  // key -> position in entries
};

// A key of a section after the DEFAULT merge, with its unresolved value.
struct MergedEntry {
    std::string key;
    std::string raw;
    std::size_t line = 0;
};

// Single use: parse consumes text_, and source_ is a reference, so the path must outlive the
// parser.
class Parser {
public:
    Parser(std::string_view text, const std::filesystem::path& source) : text_(text), source_(source) {}

    ConfigLayer parse() {
        check_encoding();
        // The encoding is checked while the mark is still in place, so the offset of a bad byte
        // still maps onto the file's lines.
        if (text_.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) text_.remove_prefix(BYTE_ORDER_MARK.size());
        read_lines();
        return resolve();
    }

private:
    [[noreturn]] void fail(std::size_t line, const std::string& detail) const {
        throw ConfigFileError(
            fmt::format("Cannot load configuration file '{}', line {}: {}", source_.string(), line, detail), source_,
            line);
    }

    std::size_t line_of_offset(std::size_t offset) const {
        return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + static_cast<long>(offset), '\n'));
    }

    void check_encoding() const {
        const std::size_t bad = find_invalid_utf8(text_);
        if (bad != std::string_view::npos) fail(line_of_offset(bad), "not valid UTF-8 text");
    }

    void read_lines() {
        std::size_t pos = 0;
        std::size_t line_number = 0;
        RawSection* section = nullptr;
        RawEntry* entry = nullptr;  // the key that an indented line would continue
        // Indent of the last line that was not a continuation; a line must be indented deeper than
        // this to continue entry. Each header or key line resets it.
        std::size_t indent_level = 0;
        while (pos < text_.size()) {
            std::size_t end = text_.find('\n', pos);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos, end - pos);
            // Moves past the "\n"; on a last line without one, pos passes the end and the loop
            // stops.
            pos = end + 1;
            ++line_number;
            // Strips the "\r" of a "\r\n" ending so that it reaches neither keys nor values.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

            const std::string_view content = trim(line);
            // A comment line does not end a continued value: an indented line after it still
            // continues the key above.
            const bool comment = !content.empty() && (content.front() == '#' || content.front() == ';');
            if (content.empty() || comment) {
                // A blank line may separate two parts of a continued value;
                // empty parts at the end are dropped when the value is joined.
                if (!comment && entry != nullptr) entry->parts.emplace_back();
                continue;
            }

            // content is nonblank here, so indent is a real position, never npos.
            const std::size_t indent = line.find_first_not_of(" \t\r\v\f");
            // Example: "path = a" at column 0 followed by "  b" at column 2 gives parts {"a",
            // "b"}. Any deeper line counts as continuation text, even one that starts with "[" or
            // holds "=".
            if (entry != nullptr && indent > indent_level) {
                entry->parts.emplace_back(content);
                continue;
            }
            indent_level = indent;

            if (content.front() == '[') {
                section = start_section(content, line_number);
                // A new section ends any continued value; entry points into the old section's
                // entries.
                entry = nullptr;
                continue;
            }
            // Keys that come before any header are refused.
            if (section == nullptr) fail(line_number, "expected a section header such as '[api]' before this line");
            entry = add_entry(*section, content, line_number);
        }
    }

    // DEFAULT is kept apart in defaults_ so that it is not returned as a section. Each name,
    // compared with its case, may appear once; "[]" fails as empty, while "[a" and "[" fail as
    // malformed.
    RawSection* start_section(std::string_view content, std::size_t line_number) {
        if (content.size() < 2 || content.back() != ']')
            fail(line_number, "malformed section header (expected '[name]')");
        std::string name(content.substr(1, content.size() - 2));
        if (name.empty()) fail(line_number, "empty section name");
        if (name == DEFAULT_SECTION) {
            if (defaults_) fail(line_number, fmt::format("section '{}' occurs twice", name));
            defaults_.emplace();
            defaults_->name = std::move(name);
            return &*defaults_;
        }
        if (!section_names_.emplace(name, sections_.size()).second)
            fail(line_number, fmt::format("section '{}' occurs twice", name));
        // The returned pointer stays valid only until the next push_back; read_lines replaces it
        // when the next header arrives.
        sections_.push_back(RawSection{std::move(name), {}, {}});
        return &sections_.back();
    }

    RawEntry* add_entry(RawSection& section, std::string_view content, std::size_t line_number) {
        const std::size_t delimiter = content.find_first_of("=:");
        if (delimiter == std::string_view::npos) fail(line_number, "expected '[section]', 'key = value' or a comment");
        const std::string_view key_text = trim_end(content.substr(0, delimiter));
        if (key_text.empty()) fail(line_number, fmt::format("missing key name before '{}'", content[delimiter]));
        std::string key = ascii_lower(key_text);
        if (section.index.contains(key))
            fail(line_number, fmt::format("key '{}' occurs twice in section '{}'", key, section.name));
        section.index.emplace(key, section.entries.size());
        section.entries.push_back(
            RawEntry{std::move(key), {std::string(trim(content.substr(delimiter + 1)))}, line_number});
        return &section.entries.back();
    }

    // Trimming the end drops the empty parts that trailing blank lines added: {"a", "", "b", ""}
    // gives "a\n\nb".
    static std::string join_parts(const std::vector<std::string>& parts) {
        std::string value;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) value += '\n';
            value += parts[i];
        }
        return std::string(trim_end(value));
    }

    // Sections come out in file order; a file holding only DEFAULT gives an empty layer.
    ConfigLayer resolve() const {
        ConfigLayer layer;
        layer.reserve(sections_.size());
        for (const RawSection& section : sections_) {
            // DEFAULT's keys first, in its order, each replaced by the section's
            // own value where it sets one; then the section's other keys.
            std::vector<MergedEntry> merged;
            std::unordered_map<std::string, std::size_t> positions;
            if (defaults_) {
                for (const RawEntry& e : defaults_->entries) {
                    positions.emplace(e.key, merged.size());
                    merged.push_back(MergedEntry{e.key, join_parts(e.parts), e.line});
                }
            }
            for (const RawEntry& e : section.entries) {
                MergedEntry m{e.key, join_parts(e.parts), e.line};
                if (auto it = positions.find(e.key); it != positions.end()) {
                    // The section's own value takes DEFAULT's place in the order and carries the
                    // section's line number.
                    merged[it->second] = std::move(m);
                } else {
                    positions.emplace(e.key, merged.size());
                    merged.push_back(std::move(m));
                }
            }

            ConfigSection values;
            values.reserve(merged.size());
            for (const MergedEntry& m : merged) {
                std::string out;
                // Each key resolves against the whole merged section, so it may refer to a key set
                // later or set only in DEFAULT.
                Resolution r{section.name, m.key, m.line, merged, positions};
                interpolate(r, out, m.raw, m.key, m.line, 1);
                values.emplace_back(m.key, SettingValue(std::move(out)));
            }
            layer.emplace_back(section.name, std::move(values));
        }
        return layer;
    }

    // Bundles what interpolate needs; it lives only while one key is resolved in resolve, where
    // every object it refers to outlives it.
    struct Resolution {
        const std::string& section;
        const std::string& key;  // the key being resolved
        std::size_t line;        // its line
        const std::vector<MergedEntry>& entries;
        const std::unordered_map<std::string, std::size_t>& positions;
    };

    // Appends `text` with its percent signs resolved. `text` is the raw value
    // of key `holder` (defined on line `holder_line`): the key being resolved
    // or one that it refers to. Faults are reported at the key that holds them.
    void interpolate(const Resolution& r, std::string& out, std::string_view text, const std::string& holder,
                     std::size_t holder_line, int depth) const {
        // Depth is 1 for the key itself, so at most MAX_REFERENCE_DEPTH nested values expand. A
        // key that refers to itself, directly or through a cycle, ends here, and this fault is
        // reported at the line of the key being resolved.
        if (depth > MAX_REFERENCE_DEPTH)
            fail(r.line,
                 fmt::format("references in the value of key '{}' in section '{}' nest more than {} levels deep", r.key,
                             r.section, MAX_REFERENCE_DEPTH));
        while (!text.empty()) {
            const std::size_t p = text.find('%');
            if (p == std::string_view::npos) {
                out += text;
                return;
            }
            out += text.substr(0, p);
            text.remove_prefix(p);
            const char next = text.size() > 1 ? text[1] : '\0';
            if (next == '%') {
                out += '%';
                text.remove_prefix(2);
            } else if (next == '(') {
                // The name runs from after "%(" to the first ")", which must be followed by "s":
                // "%(host)s" is accepted, while "%()s", "%(host)" and "%(host)d" fail.
                const std::size_t close = text.find(')', 2);
                if (close == std::string_view::npos || close == 2 || close + 1 >= text.size() || text[close + 1] != 's')
                    fail(holder_line, fmt::format("malformed reference in the value of key '{}' in section '{}' "
                                                  "(expected '%(name)s'; write '%%' for a literal '%')",
                                                  holder, r.section));
                // Names are lower-cased like keys, so "%(Host)s" finds key "host".
                const std::string name = ascii_lower(text.substr(2, close - 2));
                text.remove_prefix(close + 2);
                const auto it = r.positions.find(name);
                if (it == r.positions.end())
                    fail(holder_line,
                         fmt::format("the value of key '{}' in section '{}' refers to '{}', which is not set", holder,
                                     r.section, name));
                const MergedEntry& target = r.entries[it->second];
                // A target without "%" is copied raw; one with "%" is expanded in turn, one level
                // deeper. Example: a = "%(b)s/x" with b = "y" gives "y/x".
                if (target.raw.find('%') != std::string::npos)
                    interpolate(r, out, target.raw, target.key, target.line, depth + 1);
                else
                    out += target.raw;
            } else {
                // A "%" followed by any other character, or ending the value, is refused.
                fail(holder_line, fmt::format("invalid '%' in the value of key '{}' in section '{}' "
                                              "(write '%%' for a literal '%' or '%(name)s' for a reference)",
                                              holder, r.section));
            }
        }
    }

    std::string_view text_;
    const std::filesystem::path& source_;
    std::vector<RawSection> sections_;
    std::unordered_map<std::string, std::size_t> section_names_;
    // Empty when the file has no DEFAULT section; set at most once.
    std::optional<RawSection> defaults_;
};

[[noreturn]] void refuse(const std::string& detail) {
    throw InvalidValueError(fmt::format("Cannot write the configuration file: {}", detail));
}

// Refuses names the reader would reject or treat apart: an empty name, the reserved DEFAULT, a
// line break that would split the header line, and bytes that are not UTF-8.
void check_section_name(const std::string& name) {
    if (name.empty()) refuse("a section name must not be empty");
    if (name == DEFAULT_SECTION) refuse("the section name 'DEFAULT' is reserved");
    if (name.find_first_of("\r\n") != std::string::npos)
        refuse(fmt::format("the section name '{}' holds a line break", name));
    if (find_invalid_utf8(name) != std::string::npos) refuse("a section name is not valid UTF-8 text");
}

// Refuses keys that would not read back as the same key: "=" or ":" would move the split, a
// leading "[", "#" or ";" would turn the line into a header or a comment, and outer blanks would
// be trimmed away.
void check_key_name(const std::string& section, const std::string& key) {
    const auto bad = [&](std::string_view why) {
        refuse(fmt::format("the key '{}' in section '{}' {}", key, section, why));
    };
    if (key.empty()) bad("is empty");
    if (key.find_first_of("=:") != std::string::npos) bad("holds '=' or ':'");
    if (key.find_first_of("\r\n") != std::string::npos) bad("holds a line break");
    if (key.front() == '[' || key.front() == '#' || key.front() == ';') bad("begins with '[', '#' or ';'");
    if (trim(key).size() != key.size()) bad("begins or ends with a blank");
    if (find_invalid_utf8(key) != std::string::npos)
        refuse(fmt::format("a key in section '{}' is not valid UTF-8 text", section));
}

}  // namespace

// Applies interpolate's grammar without resolving names: "100%%" and "%(a)s" pass, while "50%",
// "%()s" and "%(a)d" fail. Names are not checked against any keys.
bool has_valid_percent_signs(std::string_view text) {
    std::size_t i = 0;
    while ((i = text.find('%', i)) != std::string_view::npos) {
        if (i + 1 < text.size() && text[i + 1] == '%') {
            i += 2;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '(') {
            const std::size_t close = text.find(')', i + 2);
            if (close != std::string_view::npos && close > i + 2 && close + 1 < text.size() && text[close + 1] == 's') {
                i = close + 2;
                continue;
            }
        }
        return false;
    }
    return true;
}

namespace {

// True when a line after the first of a value would be read as a comment.
bool has_comment_continuation(std::string_view text) {
    // Examines each line after the first, with its blanks trimmed: "a\n  # b" gives true, "a # b"
    // gives false.
    for (std::size_t pos = text.find('\n'); pos != std::string_view::npos; pos = text.find('\n', pos + 1)) {
        const std::string_view line = trim(text.substr(pos + 1, text.find('\n', pos + 1) - (pos + 1)));
        if (!line.empty() && (line.front() == '#' || line.front() == ';')) return true;
    }
    return false;
}

// True when `written`, the value as it goes into the file, reads back as
// `text`: the reader drops blanks around each line and empty last lines.
bool reads_back(std::string_view text, std::string_view written) {
    // Wraps the written value as the only key of a one-section file and parses it. With every "%"
    // doubled, the reread value holds no references to resolve, and a parse error counts as a
    // mismatch.
    std::string probe = "[s]\nk = ";
    probe += written;
    probe += '\n';
    try {
        const ConfigLayer layer = parse_ini(probe, "value");
        return layer.size() == 1 && layer[0].second.size() == 1 && layer[0].second[0].second.is_text() &&
               layer[0].second[0].second.text() == text;
    } catch (const ConfigFileError&) {
        return false;
    }
}

}  // namespace

ConfigLayer parse_ini(std::string_view text, const std::filesystem::path& source) {
    return Parser(text, source).parse();
}

// Keys are written lower-cased, as the reader would lower-case them anyway; written_keys catches
// keys such as "Port" and "port" that would then repeat.
std::string format_ini(const ConfigLayer& layer) {
    std::string out;
    for (const auto& [section, entries] : layer) {
        check_section_name(section);
        std::vector<std::string> written_keys;
        written_keys.reserve(entries.size());
        out += '[';
        out += section;
        out += "]\n";
        for (const auto& [key, value] : entries) {
            check_key_name(section, key);
            std::string lowered = ascii_lower(key);
            if (std::find(written_keys.begin(), written_keys.end(), lowered) != written_keys.end())
                refuse(fmt::format("the key '{}' occurs twice in section '{}' once written in lower case", lowered,
                                   section));
            if (value.is_absent()) refuse(fmt::format("the value of key '{}' in section '{}' is absent", key, section));
            // Integer values skip the text checks below, since their decimal form has no "%", line
            // break or non-UTF-8 byte.
            std::string text = value.to_string();
            if (value.is_text() && find_invalid_utf8(text) != std::string::npos)
                refuse(fmt::format("the value of key '{}' in section '{}' is not valid UTF-8 text", key, section));
            if (value.is_text() && has_comment_continuation(text))
                refuse(
                    fmt::format("the value of key '{}' in section '{}' has a line that starts with '#' or ';', "
                                "which would read back as a comment and be lost",
                                key, section));
            // Every "%" is written as "%%", so that the value reads back as it
            // is, "%(name)s" included, however often the file is saved.
            std::string written;
            // Each "\n" is followed by a tab, so the next line is indented deeper than the key
            // line at column 0 and reads back as a continuation. Example: "a\n50%" is written as
            // "a\n\t50%%".
            for (char c : text) {
                written += c;
                if (c == '%') written += '%';
                if (c == '\n') written += '\t';
            }
            // This catches what escaping cannot carry: " x" would read back as "x", and "a\n"
            // would lose its last empty line, so both are refused.
            if (value.is_text() && !reads_back(text, written))
                refuse(
                    fmt::format("the value of key '{}' in section '{}' would not read back as it is (blanks at the "
                                "start or end of a line, or empty lines at its end)",
                                key, section));
            out += lowered;
            out += " = ";
            out += written;
            out += '\n';
            written_keys.push_back(std::move(lowered));
        }
        out += '\n';
    }
    return out;
}

}  // namespace mordaxel::detail
