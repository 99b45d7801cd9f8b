// Brace and bracket expansion of input patterns, produced lazily.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "select/expansion.hpp"
#include "core/text.hpp"
#include "select/wildcard.hpp"

namespace mordaxel::detail {

namespace {

// Every occurrence of `from` in `text` replaced by `to`, left to right, without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        // Skipping past the whole match keeps replacements from overlapping: replacing "aa" by "b"
        // in "aaa" finds a hit at 0, appends "b", resumes at 2, finds nothing more and appends
        // "a", giving "ba".
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

// The result always holds at least one part, and adjacent or trailing separators give empty parts:
// "1....3" split on ".." gives "1", "" and "3". A text without the separator is its own single
// part.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(separator, pos);
        if (hit == std::string_view::npos) break;
        parts.push_back(text.substr(pos, hit - pos));
        pos = hit + separator.size();
    }
    parts.push_back(text.substr(pos));
    return parts;
}

// A whole decimal number of any size: sign and magnitude without leading zeros.
struct Decimal {
    // Invariant kept by parse and increment: the magnitude has no leading zeros, and zero is never
    // negative.
    bool negative = false;
    std::string magnitude = "0";

    // An optional sign and one or more digits, surrounded by optional white space.
    static std::optional<Decimal> parse(std::string_view text) {
        text = trim(text);
        Decimal d;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            d.negative = text.front() == '-';
            text.remove_prefix(1);
        }
        if (text.empty()) return std::nullopt;
        for (char c : text)
            if (c < '0' || c > '9') return std::nullopt;
        // Leading zeros are dropped so "-007" becomes negative "7". An all-zero text such as
        // "-000" becomes "0" with the sign cleared, which the memberwise operator== below relies
        // on to treat -0 and 0 as equal.
        const std::size_t first = text.find_first_not_of('0');
        d.magnitude = first == std::string_view::npos ? "0" : std::string(text.substr(first));
        if (d.magnitude == "0") d.negative = false;
        return d;
    }

    std::string text() const { return negative ? "-" + magnitude : magnitude; }

    friend bool operator==(const Decimal&, const Decimal&) = default;

    // Magnitudes carry no leading zeros, so a longer one is larger. At equal length, the character
    // order of digits matches their numeric order.
    static int compare_magnitudes(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        const int c = a.compare(b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

    // Any negative value is below any non-negative one. Among negatives, the larger magnitude is
    // the smaller number.
    friend bool operator<(const Decimal& a, const Decimal& b) {
        if (a.negative != b.negative) return a.negative;
        const int c = compare_magnitudes(a.magnitude, b.magnitude);
        return a.negative ? c > 0 : c < 0;
    }

    // Adds one in place on the digit text, so ranges of any length never overflow. For a
    // non-negative "199", the trailing nines become zeros and the '1' becomes '2', giving "200".
    // For "99", every digit carries, so a '1' is prepended, giving "100".
    void increment() {
        if (!negative) {
            std::size_t i = magnitude.size();
            while (i > 0 && magnitude[i - 1] == '9') magnitude[--i] = '0';
            if (i == 0)
                magnitude.insert(magnitude.begin(), '1');
            else
                ++magnitude[i - 1];
        } else {
            // -(m) + 1 = -(m - 1); m >= 1 here.
            std::size_t i = magnitude.size();
            while (i > 0 && magnitude[i - 1] == '0') magnitude[--i] = '9';
            // The loop turns trailing zeros into nines and then borrows one from the first
            // non-zero digit: -10 becomes "09", is stripped to "9" and so gives -9. -1 becomes
            // "0", which loses its sign below.
            --magnitude[i - 1];
            const std::size_t first = magnitude.find_first_not_of('0');
            magnitude = first == std::string::npos ? "0" : magnitude.substr(first);
            if (magnitude == "0") negative = false;
        }
    }
};

// True for a letter of any script (the general category L).
bool is_letter(char32_t c) {
    // ASCII is answered directly. Values past the last code point are never letters.
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    if (c > 0x10FFFF) return false;
    // The anchored single-character pattern is compiled once, on first use; function-local static
    // initialisation is thread-safe. If compiling fails, every non-ASCII character counts as a
    // non-letter.
    static pcre2_code* const letter = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        const auto* pattern = reinterpret_cast<PCRE2_SPTR>("\\A\\p{L}\\z");
        return pcre2_compile(pattern, PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error, &offset, nullptr);
    }();
    if (letter == nullptr) return false;
    std::string text;
    append_utf8(text, c);
    // Match data is made and freed on each call, so the shared compiled pattern is the only state.
    // Only a positive return code counts as a match.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(letter, nullptr);
    if (data == nullptr) return false;
    const int rc = pcre2_match(letter, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc > 0;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The values of one group, visited one at a time.
class ValueCursor {
public:
    // An empty list makes an empty cursor. Brace contents never give one, because split returns at
    // least one part.
    static ValueCursor list(std::vector<std::string> values) {
        ValueCursor v;
        v.kind_ = Kind::list;
        v.values_ = std::move(values);
        v.empty_ = v.values_.empty();
        v.reset();
        return v;
    }

    static ValueCursor decimal(Decimal first, Decimal last) {
        ValueCursor v;
        v.kind_ = Kind::decimal;
        // Ranges only ascend: in {5..1}, last is below first, so the cursor is empty and the whole
        // pattern expands to nothing.
        v.empty_ = last < first;
        v.first_decimal_ = std::move(first);
        v.last_decimal_ = std::move(last);
        v.reset();
        return v;
    }

    static ValueCursor code_points(char32_t first, char32_t last) {
        ValueCursor v;
        v.kind_ = Kind::code_points;
        v.empty_ = last < first;
        v.first_code_point_ = first;
        v.last_code_point_ = last;
        v.reset();
        return v;
    }

    bool empty() const { return empty_; }

    // An empty cursor keeps no position, so value() must not be read from it.
    void reset() {
        if (empty_) return;
        switch (kind_) {
            case Kind::list:
                index_ = 0;
                break;
            case Kind::decimal:
                current_decimal_ = first_decimal_;
                break;
            case Kind::code_points:
                current_code_point_ = first_code_point_;
                break;
        }
        refresh();
    }

    // Moves to the next value; false when the current one was the last.
    bool advance() {
        if (empty_) return false;
        switch (kind_) {
            case Kind::list:
                if (index_ + 1 >= values_.size()) return false;
                ++index_;
                break;
            case Kind::decimal:
                // Counting up by one from first reaches last exactly, because an empty cursor
                // (last below first) never gets here. Equality therefore ends the range.
                if (current_decimal_ == last_decimal_) return false;
                current_decimal_.increment();
                break;
            case Kind::code_points:
                // Surrogate code points cannot be written as UTF-8, so they are stepped over: a
                // range crossing U+D7FF goes straight on to U+E000.
                do {
                    if (current_code_point_ >= last_code_point_) return false;
                    ++current_code_point_;
                } while (current_code_point_ >= 0xD800 && current_code_point_ <= 0xDFFF);
                break;
        }
        refresh();
        return true;
    }

    // List values are read in place; numbers and code points are read from text_, which refresh
    // rebuilt. The reference holds until the next advance or reset.
    const std::string& value() const { return kind_ == Kind::list ? values_[index_] : text_; }

private:
    enum class Kind {
        list,
        decimal,
        code_points
    };

    // Lists need no text; their value is read from values_ directly.
    void refresh() {
        if (kind_ == Kind::decimal) {
            text_ = current_decimal_.text();
        } else if (kind_ == Kind::code_points) {
            text_.clear();
            append_utf8(text_, current_code_point_);
        }
    }

    Kind kind_ = Kind::list;
    bool empty_ = true;
    std::vector<std::string> values_;
    std::size_t index_ = 0;
    Decimal first_decimal_, last_decimal_, current_decimal_;
    char32_t first_code_point_ = 0, last_code_point_ = 0, current_code_point_ = 0;
    std::string text_;
};

// The groups of a pattern: an opening character, one or more characters other
// than the closing one, and the closing character; left to right, no overlap.
std::vector<std::string> find_groups(std::string_view pattern, char open, char close) {
    std::vector<std::string> groups;
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = pattern.find(open, pos);
        if (start == std::string_view::npos) break;
        // The close is searched right after the open, so groups do not nest: in "{a{b}c}", the
        // group found is "{a{b}".
        const std::size_t end = pattern.find(close, start + 1);
        if (end == std::string_view::npos) break;
        // The search resumes one character after the open, so in "{}{a}", "{a}" is still found.
        if (end == start + 1) {  // "{}" is not a group
            pos = start + 1;
            continue;
        }
        groups.emplace_back(pattern.substr(start, end - start + 1));
        pos = end + 1;
    }
    return groups;
}

// A content holding ".." becomes a numeric range only when it splits into exactly two decimals.
// Otherwise the whole content becomes the single value, so "{a..z}" expands to "a..z" with its
// braces dropped.
ValueCursor brace_values(std::string_view content) {
    if (content.find("..") != std::string_view::npos) {
        const auto parts = split(content, "..");
        if (parts.size() == 2) {
            auto first = Decimal::parse(parts[0]);
            auto last = Decimal::parse(parts[1]);
            if (first && last) return ValueCursor::decimal(std::move(*first), std::move(*last));
        }
        return ValueCursor::list({std::string(content)});
    }
    std::vector<std::string> values;
    // Comma pieces are trimmed, so "{a, b}" gives "a" and "b". Content without a comma, as in
    // "{abc}", gives the one value "abc".
    for (std::string_view piece : split(content, ",")) values.emplace_back(trim(piece));
    return ValueCursor::list(std::move(values));
}

ValueCursor bracket_values(std::string_view content) {
    // Characters are code points; a stray byte counts as one character.
    std::vector<std::pair<char32_t, std::string_view>> chars;
    for (std::size_t pos = 0; pos < content.size();) {
        const auto [c, length] = decode_utf8(content, pos);
        chars.emplace_back(c, content.substr(pos, length));
        pos += length;
    }
    // A range needs exactly three characters with a "-" somewhere among them, and both ends digits
    // or both letters. The range runs by code point, so "[Z-a]" also yields the punctuation
    // between them, "[a-Z]" is empty, and "[0-z]" or "[-ab]" stay as their literal text with the
    // brackets dropped.
    if (chars.size() == 3 && (chars[0].first == U'-' || chars[1].first == U'-' || chars[2].first == U'-')) {
        const char32_t first = chars[0].first;
        const char32_t last = chars[2].first;
        if ((is_ascii_digit(first) && is_ascii_digit(last)) || (is_letter(first) && is_letter(last)))
            return ValueCursor::code_points(first, last);
        return ValueCursor::list({std::string(content)});
    }
    // Any other set gives each of its characters in turn: "[ab]" gives "a", then "b".
    std::vector<std::string> values;
    values.reserve(chars.size());
    for (const auto& c : chars) values.emplace_back(c.second);
    return ValueCursor::list(std::move(values));
}

}  // namespace

// Expansion of one kind of group. The results are the cross product of the
// groups' values, the first group varying slowest; each result is the pattern
// with every occurrence of each group's text replaced by the chosen value, the
// groups replaced one after the other in order.
class PatternExpansion::Engine {
public:
    Engine(std::string_view pattern, bool brackets) {
        const auto groups = brackets ? find_groups(pattern, '[', ']') : find_groups(pattern, '{', '}');
        for (const std::string& group : groups) {
            const std::string_view content = std::string_view(group).substr(1, group.size() - 2);
            cursors_.push_back(brackets ? bracket_values(content) : brace_values(content));
            group_texts_.push_back(group);
        }
        // There is one level per group plus the untouched pattern. Each level is built from the
        // previous one, so a change in group k only rebuilds levels k+1 onwards.
        levels_.resize(groups.size() + 1);
        levels_[0] = pattern;
    }

    bool next(std::string& out) {
        if (state_ == State::finished) return false;
        std::size_t changed = 0;
        if (state_ == State::fresh) {
            state_ = State::running;
            // A single empty group ends the expansion before any result. A pattern without groups
            // has no cursors, so it is returned unchanged once; the next call finds k equal to 0
            // and finishes.
            if (std::any_of(cursors_.begin(), cursors_.end(), [](const ValueCursor& c) { return c.empty(); })) {
                state_ = State::finished;
                return false;
            }
        } else {
            // This steps like an odometer: the last group advances fastest, and each group that
            // runs out is reset before the one to its left advances. In "{a,b}{1..2}", the step
            // from "a2" to "b1" resets group 1, advances group 0 and rebuilds levels 1 and 2.
            std::size_t k = cursors_.size();
            while (k > 0 && !cursors_[k - 1].advance()) {
                cursors_[k - 1].reset();
                --k;
            }
            if (k == 0) {
                state_ = State::finished;
                return false;
            }
            changed = k - 1;
        }
        for (std::size_t i = changed; i < cursors_.size(); ++i)
            levels_[i + 1] = replace_all(levels_[i], group_texts_[i], cursors_[i].value());
        out = levels_.back();
        return true;
    }

private:
    enum class State {
        fresh,
        running,
        finished
    };
    State state_ = State::fresh;
    std::vector<std::string> group_texts_;
    std::vector<ValueCursor> cursors_;
    std::vector<std::string> levels_;  // levels_[i]: the pattern with groups 0..i-1 replaced
};

PatternExpansion::PatternExpansion(std::string_view pattern, Groups groups) {
    // For Groups::both, the outer engine expands braces; brackets are handled per brace result by
    // inner_.
    outer_ = std::make_unique<Engine>(pattern, groups == Groups::brackets);
    both_ = groups == Groups::both;  // inner_ is then made for each brace result in next()
}

PatternExpansion::~PatternExpansion() = default;
PatternExpansion::PatternExpansion(PatternExpansion&&) noexcept = default;
PatternExpansion& PatternExpansion::operator=(PatternExpansion&&) noexcept = default;

// The loop drains the current bracket engine, then builds one for the next brace result. It keeps
// looping past brace results whose brackets give nothing, such as a "[z-a]" set, until a result is
// found or the braces run out.
bool PatternExpansion::next(std::string& out) {
    if (!both_) return outer_->next(out);
    while (true) {
        if (inner_ && inner_->next(out)) return true;
        inner_.reset();
        std::string brace_result;
        if (!outer_->next(brace_result)) return false;
        inner_ = std::make_unique<Engine>(brace_result, true);
    }
}

namespace {

// Unlike the lazy expansion, this holds every result in memory at once, so a huge range costs
// memory here.
std::vector<std::string> collect(PatternExpansion expansion) {
    std::vector<std::string> results;
    std::string item;
    while (expansion.next(item)) results.push_back(item);
    return results;
}

}  // namespace

std::vector<std::string> expand_braces(std::string_view pattern) {
    return collect(PatternExpansion(pattern, PatternExpansion::Groups::braces));
}

std::vector<std::string> expand_brackets(std::string_view pattern) {
    return collect(PatternExpansion(pattern, PatternExpansion::Groups::brackets));
}

std::vector<std::string> expand_all_patterns(std::string_view pattern) {
    return collect(PatternExpansion(pattern, PatternExpansion::Groups::both));
}

}  // namespace mordaxel::detail
