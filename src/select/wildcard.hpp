#pragma once

// File-name wildcards ("*", "?", "[...]", "[!...]") matched character by
// character (UTF-8 code points), with the platform's rules for letter case and
// separators.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.hpp"

namespace mordaxel::detail {

// How the names of a file system compare.
struct NameRules {
    bool fold_case = false;      // letters compare without regard to case
    bool any_separator = false;  // "/" and "\" are the same character

    // The rules of this platform: exact on POSIX systems; on Windows letter case
    // does not count and both separators are equal.
    static NameRules native();
};

// A wildcard pattern, compiled once and matched against many texts.
//
// "*" matches any run of characters (separators too), "?" exactly one
// character, "[...]" one character of the set and "[!...]" one character
// outside it. In a set, a "]" right after the opening bracket (or after the "!")
// is a member, "a-z" is the range of code points from a to z (empty when the
// first is greater), and a "-" at either end is a member. A "[" without a
// closing "]" is an ordinary character. There is no escape character: "\" is
// ordinary (or a separator, with any_separator). Names that begin with a dot get
// no special treatment.
class Wildcard {
public:
    explicit Wildcard(std::string_view pattern, NameRules rules = NameRules::native());

    // True when the pattern matches the whole text.
    bool matches(std::string_view text) const;

    const std::string& pattern() const { return pattern_; }

private:
    struct Token {
        enum class Kind {
            literal,
            any_one,
            star,
            set
        } kind = Kind::literal;
        char32_t ch = 0;      // literal: the character (already folded)
        bool negate = false;  // set: matches characters outside it
        std::size_t first_range = 0;
        std::size_t range_count = 0;
    };

    bool token_matches(const Token& token, char32_t c) const;
    bool general_match(std::string_view text) const;
    char32_t fold(char32_t c) const;

    // Common shapes answered by plain comparison: an ASCII text alone, after
    // one "*", or before one "*" (only where names compare exactly).
    enum class Shape {
        general,
        exact,
        suffix,
        prefix
    };
    Shape shape_ = Shape::general;
    std::string fixed_;

    std::string pattern_;
    NameRules rules_;
    std::vector<Token> tokens_;
    std::vector<std::pair<char32_t, char32_t>> ranges_;  // members of all sets, as inclusive ranges
};

// True when the text holds "*", "?" or "[" (a wildcard component of a path).
bool has_wildcard_characters(std::string_view text);

}  // namespace mordaxel::detail
