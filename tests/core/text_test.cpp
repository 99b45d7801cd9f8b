/*
 * Checks the text helpers with expected outputs on edge cases: greedy wrapping by
 * split_into_lines, masking by mask_secret and extension extraction by get_extension.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace mordaxel::detail {
namespace {

// One wrapping case: the input, the width limit and the expected lines. An empty vector means no
// lines at all.
struct WrapCase {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
};

class SplitIntoLines : public ::testing::TestWithParam<WrapCase> {};

TEST_P(SplitIntoLines, WrapsGreedily) {
    const auto& c = GetParam();
    EXPECT_EQ(split_into_lines(c.text, c.width), c.lines);
}

// Greedy example: "alpha beta" is exactly 10 characters and fits, but adding " gamma" would exceed
// 10, so gamma starts a new line. Other cases keep an over-long word whole on its own line, give
// no lines for blank-only input, keep 11 characters at width 11 on one line, and collapse runs of
// blanks to single spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitIntoLines,
    ::testing::Values(WrapCase{"alpha beta gamma delta", 10, {"alpha beta", "gamma", "delta"}},
                      WrapCase{"a verylongwordhere b", 5, {"a", "verylongwordhere", "b"}}, WrapCase{"", 79, {}},
                      WrapCase{" \t\n ", 79, {}}, WrapCase{"exactly ten", 11, {"exactly ten"}},
                      WrapCase{"  line\nbreaks\tand   runs  ", 79, {"line breaks and runs"}},
                      // Widths count characters, not bytes.
                      WrapCase{"\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", 7, {"\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9"}},
                      WrapCase{
                          "A small, yet powerful command-line utility for converting digital files to a variety of "
                          "file formats using Mordaxel public API.",
                          79,
                          {"A small, yet powerful command-line utility for converting digital files to a",
                           "variety of file formats using Mordaxel public API."}}));

// At most the first three characters are kept, and "***" is always appended, even to an empty
// input.
TEST(MaskSecret, ShowsAtMostThreeCharacters) {
    EXPECT_EQ(mask_secret("GUEST-PASS"), "GUE***");
    EXPECT_EQ(mask_secret("ab"), "ab***");
    EXPECT_EQ(mask_secret(""), "***");
}

}  // namespace
}  // namespace mordaxel::detail

namespace mordaxel::detail {
namespace {

// Everything before the first hyphen is returned unchanged: case and surrounding spaces stay, and
// a leading hyphen gives an empty result.
TEST(GetExtension, TakesTextBeforeFirstHyphen) {
    EXPECT_EQ(get_extension("txt-markdown"), "txt");
    EXPECT_EQ(get_extension("pdf"), "pdf");
    EXPECT_EQ(get_extension("PDF"), "PDF");
    EXPECT_EQ(get_extension("a-b-c"), "a");
    EXPECT_EQ(get_extension("-x"), "");
    EXPECT_EQ(get_extension(" pdf "), " pdf ");
}

}  // namespace
}  // namespace mordaxel::detail
