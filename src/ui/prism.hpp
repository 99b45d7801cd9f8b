#pragma once

// Styled terminal text: style names turned into ANSI SGR sequences, either for
// a whole text ("underline blue") or inline through tags ("[red]...[/red]").

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mordaxel {

class Prism {
public:
    // All attributes off.
    static constexpr std::string_view RESET = "\x1b[0m";

    // The style names and their sequences, in table order (names are lower case).
    static const std::vector<std::pair<std::string_view, std::string_view>>& ansi_codes();

    // The pattern of a tag: "[name]" or "[/name]", the name made of word
    // characters of any script.
    static constexpr std::string_view TAG_RE = R"(\[(/?)(\w+)\])";

    // The text styled by the white-space separated style names (an unknown
    // name contributes a reset), with its tags replaced by sequences, followed
    // by a reset. Every styled text ends with two resets. With NO_COLOR set
    // (and not empty) in the environment, the text comes without any
    // sequence: its style tags are removed and nothing is added.
    static std::string get_text(std::string_view text, std::string_view style = {});

    // Any other value is styled through its text form.
    template <typename T>
    requires(!std::is_convertible_v<const T&, std::string_view>) static std::string
        get_text(const T& value, std::string_view style = {}) {
        std::ostringstream text;
        text << value;
        return get_text(std::string_view(text.str()), style);
    }

    // Writes get_text(text, style) and a line feed to the stream, without flushing.
    static void print(std::string_view text, std::string_view style = {}, std::ostream& stream = std::cout);

    template <typename T>
    requires(!std::is_convertible_v<const T&, std::string_view>) static void print(const T& value,
                                                                                   std::string_view style = {},
                                                                                   std::ostream& stream = std::cout) {
        stream << get_text(value, style) << '\n';
    }

private:
    // The sequence of one style name (any case); a reset for an unknown name.
    static std::string_view get_style_(std::string_view name);
    // True, with the sequence, when the name (any case) is a style name.
    static bool find_style_(std::string_view name, std::string_view& sequence);
    // Replaces the tags of a text by sequences and appends a reset.
    static std::string parse_text_(std::string_view text);
};

}  // namespace mordaxel
