#include "core/text.hpp"

namespace mordaxel::detail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

bool is_blank(std::string_view text) {
    for (char c : text)
        if (!is_space(c)) return false;
    return true;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if (!is_continuation(c)) ++n;
    return n;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    std::size_t seen = 0;
    for (; i < text.size(); ++i) {
        if (!is_continuation(text[i])) {
            if (seen == count) break;
            ++seen;
        }
    }
    return std::string(text.substr(0, i));
}

std::string get_extension(std::string_view format_string) {
    return std::string(format_string.substr(0, format_string.find('-')));
}

std::string mask_secret(std::string_view secret) { return utf8_prefix(secret, 3) + "***"; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += separator;
        text += parts[i];
    }
    return text;
}

std::vector<std::string> split_into_lines(std::string_view text, std::size_t max_length) {
    std::vector<std::string> lines;
    std::string current;
    std::size_t current_length = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (start == i) break;
        const std::string_view word = text.substr(start, i - start);
        const std::size_t word_length = utf8_length(word);
        if (!current.empty() && current_length + 1 + word_length > max_length) {
            lines.push_back(std::move(current));
            current.assign(word);
            current_length = word_length;
        } else {
            if (!current.empty()) {
                current += ' ';
                ++current_length;
            }
            current += word;
            current_length += word_length;
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

}  // namespace mordaxel::detail
