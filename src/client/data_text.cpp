#include "client/data_text.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace mordaxel::detail {

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        append_u_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            continue;
        }
        const Utf8Char ch = decode_utf8(text, i);
        i += ch.length;
        // Malformed sequences are replaced, not dropped, and i still moves past the bytes the
        // decoder consumed.
        const std::uint32_t cp = ch.valid() ? static_cast<std::uint32_t>(ch.value) : 0xFFFDU;
        if (cp >= 0x10000) {
            // Worked example: U+1F600 gives v = 0xF600, a high unit of 0xD800 + 0x3D = 0xD83D and
            // a low unit of 0xDC00 + 0x200 = 0xDE00.
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

void DataObject::begin_member(std::string_view name) {
    // Members are joined by a bare comma, so two adds give {"a": "x","b": "y"}.
    if (!members_.empty()) members_ += ',';
    append_json_string(members_, name);
    members_ += ": ";
}

DataObject& DataObject::add(std::string_view name, std::string_view text) {
    begin_member(name);
    append_json_string(members_, text);
    return *this;
}

DataObject& DataObject::add(std::string_view name, const std::vector<std::string>& texts) {
    begin_member(name);
    members_ += '[';
    for (std::size_t k = 0; k < texts.size(); ++k) {
        if (k > 0) members_ += ", ";
        append_json_string(members_, texts[k]);
    }
    members_ += ']';
    return *this;
}

DataObject& DataObject::add(std::string_view name, const DataObject& object) {
    begin_member(name);
    members_ += object.str();
    return *this;
}

}  // namespace mordaxel::detail
