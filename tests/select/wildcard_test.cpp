/*
 * Parameterised tests pin down the wildcard matcher's grammar. Each MatchCase pairs a pattern and
 * a text with the expected matches() result, checked under NameRules with both flags off. A
 * separate test turns both flags on, which ignores case and makes "/" and "\" interchangeable. The
 * cases cover "*" crossing separators and leading dots, "?" taking a whole multi-byte character,
 * bracket sets with ranges, "!" negation and a literal "]", unclosed brackets, backslash as an
 * ordinary character, and bytes that are not UTF-8.
 */
#include "select/wildcard.hpp"

#include <gtest/gtest.h>

namespace mordaxel::detail {
namespace {

struct MatchCase {
    std::string pattern;
    std::string text;
    bool matches;
};

// gtest finds this overload by argument-dependent lookup and uses it to name a failing case, such
// as "*.md" vs "b.mdx", instead of dumping raw struct bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.pattern << "\" vs \"" << c.text << '"'; }

class PosixWildcard : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PosixWildcard, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(Wildcard(c.pattern, NameRules{false, false}).matches(c.text), c.matches);
}

// Some cases settle less obvious rules. "f[^a]" shows "^" is a plain set member, not negation.
// "f[z-a]" shows a reversed range matches nothing. "*\x80" fails against "\xc3\x80" because a
// suffix may not start inside a multi-byte character. "*a*a*a*a*b" fails because the text holds no
// "b".
INSTANTIATE_TEST_SUITE_P(
    Cases, PosixWildcard,
    ::testing::Values(
        // "*" runs over anything, separators and leading dots included.
        MatchCase{"*.md", "b.md", true}, MatchCase{"*.md", "docs/sub/deep.md", true}, MatchCase{"*.md", ".md", true},
        MatchCase{"*", "", true}, MatchCase{"*", ".env", true}, MatchCase{"docs*", "docs/sub/x.txt", true},
        MatchCase{"*.md", "b.mdx", false}, MatchCase{"a*b*c", "aXbYbZc", true}, MatchCase{"a*b*c", "aXbYbZ", false},
        MatchCase{"**a", "bba", true}, MatchCase{"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // "?" is one character: a code point, not a byte.
        MatchCase{"?.txt", "a.txt", true}, MatchCase{"?.txt", "ab.txt", false},
        MatchCase{"?.txt", "\xc3\xa9.txt", true}, MatchCase{"??.txt", "\xc3\xa9.txt", false},
        MatchCase{"a?b", "a/b", true},
        // Sets, ranges, negation.
        MatchCase{"f[abc]", "fb", true}, MatchCase{"f[abc]", "fd", false}, MatchCase{"f[a-c]x", "fbx", true},
        MatchCase{"f[!a-c]", "fb", false}, MatchCase{"f[!a-c]", "fz", true}, MatchCase{"f[!a]", "f/", true},
        MatchCase{"f[]]", "f]", true}, MatchCase{"f[!]]", "f]", false}, MatchCase{"f[!]]", "fa", true},
        MatchCase{"f[a-]", "f-", true}, MatchCase{"f[-a]", "f-", true}, MatchCase{"f[z-a]", "fm", false},
        MatchCase{"f[^a]", "f^", true}, MatchCase{"f[^a]", "fb", false},
        MatchCase{"f[\xc3\xa9\xc3\xa8]", "f\xc3\xa8", true},
        // An unclosed "[" is ordinary; "\" is no escape.
        MatchCase{"f[ab", "f[ab", true}, MatchCase{"f[ab", "fa", false}, MatchCase{"a\\*", "a\\xyz", true},
        MatchCase{"a\\b", "a/b", false},
        // Plain texts, prefixes and suffixes.
        MatchCase{"abc", "abc", true}, MatchCase{"abc", "abcd", false}, MatchCase{"", "", true},
        MatchCase{"", "a", false}, MatchCase{"ab*", "a", false}, MatchCase{"ab*", "abX", true},
        MatchCase{"*caf\xc3\xa9", "un caf\xc3\xa9", true}, MatchCase{"*\x80", "\xc3\x80", false},
        // Letter case counts.
        MatchCase{"*.MD", "b.md", false},
        // Bytes that are not UTF-8 are characters of their own.
        MatchCase{"a?c",
                  "a\xff"
                  "c",
                  true},
        MatchCase{"a*", "a\xff\xfe", true}));

TEST(WindowsWildcard, IgnoresCaseAndTreatsBothSeparatorsAlike) {
    const NameRules windows{true, true};
    EXPECT_TRUE(Wildcard("*.MD", windows).matches("Docs\\b.md"));
    EXPECT_TRUE(Wildcard("docs/*.md", windows).matches("DOCS\\B.MD"));
    EXPECT_TRUE(Wildcard("docs\\*", windows).matches("docs/x"));
    EXPECT_TRUE(Wildcard("f[A-C]", windows).matches("fb"));
    // Case folding reaches negated sets too, so "B" counts as inside "A-C" and is excluded.
    EXPECT_FALSE(Wildcard("f[!A-C]", windows).matches("fB"));
}

}  // namespace
}  // namespace mordaxel::detail
