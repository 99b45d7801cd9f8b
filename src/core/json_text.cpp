/*
 * Parses JSON text into nlohmann ordered_json and renders values back either as indented JSON or
 * as Python-style repr and str text. Parsing goes through DomBuilder, an event handler for the
 * library's SAX parser. parse_json throws on bad input. parse_json_exact returns nullopt instead,
 * and keeps integer literals too large for 64 bits as binary values of a private subtype, which
 * both writers then print as their original digits. Floats are printed by float_repr as the
 * shortest round-trip digits, laid out in fixed or exponent notation, and json_truthy applies
 * Python's truthiness rules to a value.
 */
#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/utf8.hpp"

namespace mordaxel::detail {

using json = nlohmann::ordered_json;

namespace {

// Subtype of the binary values that stand for an integer literal too large
// for 64 bits; the bytes are the literal's digits.
constexpr std::uint8_t RAW_NUMBER_SUBTYPE = 0x6e;

// A raw number is recognised only by this subtype; a binary value without a subtype, or with
// another one, prints through dump.
bool is_raw_number(const json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == RAW_NUMBER_SUBTYPE;
}

// Returns the stored digits unchanged: the bytes kept for 18446744073709551616 give back that same
// text.
std::string raw_number_text(const json& value) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

// Builds the document from parser events. Members are appended in the order
// they come, found again through an index per open object (the ordered
// object type itself looks names up one by one, which made decoding an
// object of n members take n*n/2 comparisons). A duplicate name keeps its
// first position and takes the last value, as the library's own decoder
// does. With `exact`, integer literals too large for 64 bits keep their
// digits (see RAW_NUMBER_SUBTYPE); otherwise they become doubles.
class DomBuilder {
public:
    // root is a reference that place assigns when the first value arrives, so it must outlive the
    // builder.
    DomBuilder(json& root, bool exact) : root_(root), exact_(exact) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool value) { return put(json(value)); }
    bool number_integer(json::number_integer_t value) { return put(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
    // The library reports an integer literal too large for 64 bits as a float together with its
    // raw text. A raw text with no '.', 'e' or 'E' was such an integer, so 18446744073709551616
    // (2^64) keeps its digits instead of becoming 1.8446744073709552e+19.
    bool number_float(json::number_float_t value, const json::string_t& raw) {
        if (exact_ && raw.find_first_of(".eE") == json::string_t::npos) {
            std::vector<std::uint8_t> digits(raw.begin(), raw.end());
            return put(json::binary(std::move(digits), RAW_NUMBER_SUBTYPE));
        }
        return put(json(value));
    }
    bool string(json::string_t& value) { return put(json(std::move(value))); }
    // Returning false stops the parse, so text that yields a binary event is refused.
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        // Opening a level beyond MAX_JSON_DEPTH stops the parse by returning false; parse_json
        // also checks this limit up front.
        if (stack_.size() >= MAX_JSON_DEPTH) return false;
        stack_.push_back(Open{place(json::object()), {}});
        return true;
    }
    bool key(json::string_t& name) {
        // The name is held until the member's value arrives and place consumes it.
        key_ = std::move(name);
        return true;
    }
    bool end_object() {
        // Pops without checking for an empty stack, relying on the parser to emit end events only
        // for containers it has opened.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= MAX_JSON_DEPTH) return false;
        stack_.push_back(Open{place(json::array()), {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        // Without exact, the library's exception reaches the caller. With exact, returning false
        // makes sax_parse report failure instead.
        if (!exact_) throw error;
        return false;
    }

private:
    struct Open {
        json* node;
        std::unordered_map<std::string, std::size_t> members;  // name -> position, objects only
    };

    // Stores the value at the current place and returns where it now lives.
    // Containers that are still open are never touched by their children, so
    // the pointers on the stack stay valid.
    json* place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Open& parent = stack_.back();
        if (parent.node->is_array()) {
            auto& elements = parent.node->get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        auto& members = parent.node->get_ref<json::object_t&>();
        // try_emplace copies key_ into the index before emplace_back below moves it into the
        // object, so these two steps must stay in this order. Example: {"a":1,"b":2,"a":3} puts a
        // at position 0 and b at 1, then finds a again and overwrites position 0 with 3.
        const auto [found, added] = parent.members.try_emplace(key_, members.size());
        if (!added) {
            json& slot = (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
            slot = std::move(value);
            return &slot;
        }
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }

    json& root_;
    bool exact_;
    std::vector<Open> stack_;
    std::string key_;
};

void append_escaped_json_string(std::string& out, const std::string& text) {
    out += json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

void append_indent(std::string& out, int indent, int level) {
    // Writes indent times level spaces: an indent of 2 at level 3 gives six.
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

void write_indented(std::string& out, const json& value, int indent, int level) {
    switch (value.type()) {
        case json::value_t::object: {
            // An empty container stays on one line as {} or [], with no inner newline.
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            // Members come out in ordered_json insertion order, which is the order of the source
            // text.
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ",\n";
                first = false;
                append_indent(out, indent, level + 1);
                append_escaped_json_string(out, name);
                out += ": ";
                write_indented(out, member, indent, level + 1);
            }
            out += '\n';
            append_indent(out, indent, level);
            out += '}';
            return;
        }
        case json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ",\n";
                first = false;
                append_indent(out, indent, level + 1);
                write_indented(out, element, indent, level + 1);
            }
            out += '\n';
            append_indent(out, indent, level);
            out += ']';
            return;
        }
        case json::value_t::string:
            append_escaped_json_string(out, value.get_ref<const std::string&>());
            return;
        case json::value_t::number_float: {
            const double number = value.get<double>();
            // NaN and the infinities have no JSON spelling, so the tokens NaN, Infinity and
            // -Infinity are written; a strict JSON reader refuses them.
            if (std::isnan(number))
                out += "NaN";
            else if (std::isinf(number))
                out += number > 0 ? "Infinity" : "-Infinity";
            else
                out += float_repr(number);
            return;
        }
        case json::value_t::binary:
            // A raw integer prints as its bare digits, without quotes, so the output reads back as
            // the same number.
            if (is_raw_number(value)) {
                out += raw_number_text(value);
                return;
            }
            out += value.dump();
            return;
        default:
            out += value.dump();
            return;
    }
}

bool is_unprintable(char32_t cp) {
    // repr_string escapes code points in these ranges instead of copying them out.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
           cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

std::string repr_string(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double quote, so it's
    // becomes "it's". A text with both kinds of quote is wrapped in single quotes, and its single
    // quotes are escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const Utf8Char ch = decode_utf8(text, i);
        const char32_t cp = ch.value;
        i += ch.length;
        // The first byte of an invalid sequence is printed as a \x escape with two hex digits.
        if (!ch.valid()) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(text[start])));
            out += buffer;
            continue;
        }
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (is_unprintable(cp)) {
            char buffer[16];
            if (cp <= 0xFF)
                std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
            else
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            // A printable character is copied as its original bytes, not re-encoded.
            out.append(text.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

// Offset of the bracket that opens the first level deeper than `max_depth`,
// or npos. Exact for JSON text; for other text any answer will do, since the
// decoder refuses it anyway.
std::size_t find_excess_nesting(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

}  // namespace

json parse_json(std::string_view text) {
    // The decoder takes a NUL byte for the end of the text; JSON has no place
    // for one, so the text is refused rather than cut there.
    if (const std::size_t at = text.find('\0'); at != std::string_view::npos)
        throw json::parse_error::create(101, at + 1, "a NUL byte is not JSON text", nullptr);
    // Checked before decoding, so over-deep text is refused with the offset of the first bracket
    // past the limit.
    if (const std::size_t at = find_excess_nesting(text, MAX_JSON_DEPTH); at != std::string_view::npos)
        throw json::parse_error::create(
            101, at + 1, "arrays and objects nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep",
            nullptr);
    try {
        json root;
        DomBuilder builder(root, false);
        json::sax_parse(text.data(), text.data() + text.size(), &builder);
        return root;
    } catch (const json::out_of_range& error) {
        std::string_view message = error.what();
        // Strips the library's bracketed exception prefix, so the message is not labelled twice
        // when rethrown as a parse_error; the position is 0 because none is known.
        if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
        throw json::parse_error::create(error.id, 0, std::string(message), nullptr);
    }
}

std::optional<json> parse_json_exact(std::string_view text) {
    // Every failure yields nullopt here instead of an exception: a parse error, a binary event or
    // nesting past the limit.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;  // see parse_json
    json root;
    DomBuilder builder(root, true);
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (!json::sax_parse(begin, end, &builder)) return std::nullopt;
    return root;
}

std::string dump_json_indented(const json& value, int indent) {
    std::string out;
    write_indented(out, value, indent, 0);
    return out;
}

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // With no precision given, to_chars produces the shortest digits that read back as the same
    // double; 123.0 gives "1.23e+02".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    if (!text.empty() && text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    // Trace of 123.0: digits "123" and exponent 2 give point 3, which equals the digit count, so
    // the result is "123" followed by ".0". For 0.0001 ("1e-04"), point is -3, giving "0." then
    // three zeros then "1".
    const int point = exponent + 1;  // position of the decimal point within the digits
    // Fixed notation is used only for point from -3 to 16. 1e16 (point 17) prints as 1e+16 and
    // 0.00001 (point -4) as 1e-05, with at least two exponent digits.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char buffer2[16];
        std::snprintf(buffer2, sizeof buffer2, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += buffer2;
    }
    return out;
}

std::string python_repr(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "None";
        case json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case json::value_t::number_float:
            return float_repr(value.get<double>());
        case json::value_t::string:
            return repr_string(value.get_ref<const std::string&>());
        case json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                out += python_repr(element);
            }
            return out + "]";
        }
        case json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += repr_string(name);
                out += ": ";
                out += python_repr(member);
            }
            return out + "}";
        }
        case json::value_t::binary:
            if (is_raw_number(value)) return raw_number_text(value);
            return value.dump();
        default:
            return value.dump();
    }
}

std::string python_str(const json& value) {
    // A string converts to its own text, without quotes; every other value uses its repr.
    if (value.is_string()) return value.get<std::string>();
    return python_repr(value);
}

bool json_truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !value.empty();
        default:
            // Every remaining type, binary included, counts as true.
            return true;
    }
}

}  // namespace mordaxel::detail
