/*
 * Compiles a wildcard pattern once into tokens: literal characters folded by the platform's name
 * rules, single-character wildcards, collapsed stars, and bracket sets kept as inclusive
 * code-point ranges in one shared array. Text is then matched against these tokens. When names
 * compare exactly and the pattern is only ASCII literals, optionally with one leading or trailing
 * star, a shape is chosen that plain string comparison answers. All other patterns go to a
 * backtracking matcher that folds each text character the same way the pattern was folded.
 */
#include "select/wildcard.hpp"

namespace mordaxel::detail {

NameRules NameRules::native() {
#ifdef _WIN32
    return NameRules{true, true};
#else
    return NameRules{false, false};
#endif
}

// A "[" counts here even without a closing "]", although the compiled pattern then treats it as an
// ordinary character.
bool has_wildcard_characters(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Only ASCII A to Z are folded; other letters compare exactly even with fold_case.
char32_t Wildcard::fold(char32_t c) const {
    if (rules_.any_separator && c == U'\\') return U'/';
    if (rules_.fold_case && c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
    return c;
}

Wildcard::Wildcard(std::string_view pattern, NameRules rules) : pattern_(pattern), rules_(rules) {
    // Decode once; sets need to look ahead for their closing bracket.
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < pattern.size();) {
        const auto [c, length] = decode_utf8(pattern, pos);
        // Set members are folded as well, so under fold_case, "[A-Z]" compiles to the range a to
        // z. The matcher folds text characters the same way.
        chars.push_back(fold(c));
        pos += length;
    }
    const std::size_t n = chars.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = chars[i];
        if (c == U'*') {
            // Consecutive stars collapse into one token, which matches the same texts with fewer
            // backtracking points.
            if (tokens_.empty() || tokens_.back().kind != Token::Kind::star) tokens_.push_back({Token::Kind::star});
            continue;
        }
        if (c == U'?') {
            tokens_.push_back({Token::Kind::any_one});
            continue;
        }
        if (c == U'[') {
            std::size_t j = i + 1;
            const bool negate = j < n && chars[j] == U'!';
            if (negate) ++j;
            const std::size_t members_start = j;
            // In "[]a]", the members are "]" and "a". A lone "[]" has no later "]", so its "[" is
            // ordinary.
            if (j < n && chars[j] == U']') ++j;  // a leading "]" is a member
            while (j < n && chars[j] != U']') ++j;
            if (j < n) {
                Token token{Token::Kind::set};
                token.negate = negate;
                token.first_range = ranges_.size();
                for (std::size_t k = members_start; k < j; ++k) {
                    // A range needs a member on both sides of the "-" inside the set: "[a-]" and
                    // "[-a]" each give the members "a" and "-".
                    if (k + 2 < j && chars[k + 1] == U'-') {
                        ranges_.emplace_back(chars[k], chars[k + 2]);
                        k += 2;
                    } else {
                        ranges_.emplace_back(chars[k], chars[k]);
                    }
                }
                token.range_count = ranges_.size() - token.first_range;
                tokens_.push_back(token);
                // The loop's increment then moves past the closing "]".
                i = j;
                continue;
            }
            // No closing bracket: an ordinary "[".
        }
        Token token{Token::Kind::literal};
        token.ch = c;
        tokens_.push_back(token);
    }

    // Under folding, texts must be folded before comparing, so such patterns always stay general.
    if (rules_.fold_case || rules_.any_separator) return;
    const auto literal_run = [&](std::size_t from, std::size_t to) {
        std::string run;
        for (std::size_t i = from; i < to; ++i) {
            // fixed_ keeps one byte per token, which only ASCII code points fit.
            if (tokens_[i].kind != Token::Kind::literal || tokens_[i].ch >= 0x80) return false;
            run.push_back(static_cast<char>(tokens_[i].ch));
        }
        fixed_ = std::move(run);
        return true;
    };
    const std::size_t count = tokens_.size();
    const auto is_star = [&](std::size_t i) { return tokens_[i].kind == Token::Kind::star; };
    // "abc" is exact, "*.txt" is suffix ".txt" and "log*" is prefix "log". A lone "*" becomes a
    // suffix with an empty fixed_, which matches every text; "a*b" stays general.
    if (literal_run(0, count))
        shape_ = Shape::exact;
    else if (count >= 1 && is_star(0) && literal_run(1, count))
        shape_ = Shape::suffix;
    else if (count >= 1 && is_star(count - 1) && literal_run(0, count - 1))
        shape_ = Shape::prefix;
}

bool Wildcard::token_matches(const Token& token, char32_t c) const {
    switch (token.kind) {
        case Token::Kind::literal:
            return token.ch == c;
        case Token::Kind::any_one:
            return true;
        case Token::Kind::set: {
            bool inside = false;
            for (std::size_t k = token.first_range; k < token.first_range + token.range_count; ++k) {
                if (c >= ranges_[k].first && c <= ranges_[k].second) {
                    inside = true;
                    break;
                }
            }
            // The character is inside when any range of the set holds it; negate flips the answer.
            // Stars never match here, because general_match handles them.
            return inside != token.negate;
        }
        case Token::Kind::star:
            break;
    }
    return false;
}

bool Wildcard::matches(std::string_view text) const {
    switch (shape_) {
        case Shape::exact:
            return text == fixed_;
        case Shape::suffix:
            return text.size() >= fixed_.size() && text.substr(text.size() - fixed_.size()) == fixed_;
        case Shape::prefix:
            // substr clamps to the text's length, so a text shorter than fixed_ compares unequal.
            return text.substr(0, fixed_.size()) == fixed_;
        case Shape::general:
            break;
    }
    return general_match(text);
}

namespace {

// ASCII bytes skip the decoder, which is the common case for file names.
inline std::pair<char32_t, std::size_t> next_character(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return {byte, 1};
    const Utf8Char c = decode_utf8(text, pos);
    return {c.value, c.length};
}

}  // namespace

bool Wildcard::general_match(std::string_view text) const {
    // Every token but "*" takes exactly one character, so backtracking to the
    // most recent "*" is enough: the match costs at most text length times
    // pattern length steps.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t ti = 0;
    std::size_t pi = 0;
    std::size_t star_pi = none;
    std::size_t star_ti = 0;
    const std::size_t n = tokens_.size();
    while (ti < text.size()) {
        // A star first matches nothing; its position and the text offset are remembered for
        // backtracking.
        if (pi < n && tokens_[pi].kind == Token::Kind::star) {
            star_pi = pi++;
            star_ti = ti;
            continue;
        }
        const auto [c, length] = next_character(text, ti);
        if (pi < n && token_matches(tokens_[pi], fold(c))) {
            ti += length;
            ++pi;
            continue;
        }
        // On a mismatch, the last star absorbs one more character and matching restarts just after
        // it. With no star to fall back on, the match fails.
        if (star_pi == none) return false;
        pi = star_pi + 1;
        star_ti += next_character(text, star_ti).second;
        ti = star_ti;
    }
    while (pi < n && tokens_[pi].kind == Token::Kind::star) ++pi;
    return pi == n;
}

}  // namespace mordaxel::detail
