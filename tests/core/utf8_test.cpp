/*
 * Tests the UTF-8 helpers. decode_utf8 yields a code point and byte length, mapping a malformed
 * byte to RAW_BYTE_BASE plus that byte so that append_utf8 writes it back unchanged.
 * find_invalid_utf8, utf8_length and the slice, prefix and offset helpers count such a raw byte as
 * one character, which keeps slicing lossless on bad input. Trimming and blank checks close the
 * file.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace mordaxel::detail {
namespace {

TEST(DecodeUtf8, TakesCodePointsAndCarriesBadBytes) {
    // Decodes only the character at offset 0 and pairs value with length, so a mismatch prints
    // both.
    const auto decoded = [](std::string_view s) {
        const Utf8Char c = decode_utf8(s, 0);
        return std::pair<char32_t, std::size_t>{c.value, c.length};
    };
    EXPECT_EQ(decoded("a"), (std::pair<char32_t, std::size_t>{U'a', 1}));
    EXPECT_EQ(decoded("\xc3\xa9"), (std::pair<char32_t, std::size_t>{U'\u00e9', 2}));
    EXPECT_EQ(decoded("\xf0\x9d\x94\xb7"), (std::pair<char32_t, std::size_t>{U'\U0001d537', 4}));
    // Overlong, surrogate, truncated, beyond U+10FFFF: one raw byte each.
    for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80", "\xff"}) {
        const Utf8Char c = decode_utf8(bad, 0);
        EXPECT_FALSE(c.valid()) << bad;
        EXPECT_EQ(c.length, 1U) << bad;
        EXPECT_EQ(c.value, RAW_BYTE_BASE + static_cast<unsigned char>(bad[0])) << bad;
    }
    // The round trips include a raw byte, showing the raw mapping is reversible.
    for (std::string_view s : {"\xff", "\xc3\xa9", "\xf0\x9d\x94\xb7", "\x7f"}) {
        std::string round_trip;
        append_utf8(round_trip, decode_utf8(s, 0).value);
        EXPECT_EQ(round_trip, s);
    }
}

struct ValidityCase {
    std::string text;
    std::size_t first_invalid;  // npos when valid
    std::size_t length;         // characters, a raw byte counting one
};

class Utf8Validity : public ::testing::TestWithParam<ValidityCase> {};

// For every character index k from 0 to the length, joining the slice before k with the slice from
// k must rebuild the text, and prefix(k) must equal slice(0, k).
TEST_P(Utf8Validity, FindsTheFirstBadByteAndCountsCharacters) {
    const auto& c = GetParam();
    EXPECT_EQ(find_invalid_utf8(c.text), c.first_invalid);
    EXPECT_EQ(utf8_length(c.text), c.length);
    // Slices at every index put the text back together.
    for (std::size_t k = 0; k <= c.length; ++k) {
        EXPECT_EQ(utf8_slice(c.text, 0, k) + utf8_slice(c.text, k), c.text) << k;
        EXPECT_EQ(utf8_prefix(c.text, k), utf8_slice(c.text, 0, k)) << k;
    }
}

constexpr std::size_t npos = std::string_view::npos;

// For example, "ok" followed by four bytes that form no valid sequence has its first invalid byte
// at 2 and a length of 6: two letters plus four raw bytes of one character each.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Validity,
                         ::testing::Values(ValidityCase{"", npos, 0}, ValidityCase{"plain", npos, 5},
                                           ValidityCase{"\xc3\xa9t\xc3\xa9", npos, 3},
                                           ValidityCase{"\xef\xbf\xbf\xf4\x8f\xbf\xbf", npos, 2},
                                           // a stray continuation byte is a character of its own
                                           ValidityCase{"a\x80z", 1, 3}, ValidityCase{"\xc3\xa9\xa9", 2, 2},
                                           // overlong forms, surrogates, past U+10FFFF, truncated
                                           ValidityCase{"x\xc1\xbf", 1, 3}, ValidityCase{"\xe0\x9f\xbf", 0, 3},
                                           ValidityCase{"\xed\xb0\x80", 0, 3}, ValidityCase{"ok\xf5\x80\x80\x80", 2, 6},
                                           ValidityCase{"\xf0\x9f\x98", 0, 3}));

// Counts past the end clamp: offset 9 in a 3-byte text gives 3, and a start past the end gives an
// empty slice.
TEST(Utf8Slice, ClampsToTheEnd) {
    EXPECT_EQ(utf8_slice("\xc3\xa9t\xc3\xa9", 1, 99), "t\xc3\xa9");
    EXPECT_EQ(utf8_slice("abc", 5), "");
    EXPECT_EQ(utf8_offset("\xc3\xa9t", 1), 2U);
    EXPECT_EQ(utf8_offset("\xc3\xa9t", 9), 3U);
}

// Without a second argument, trim strips space, tab, CR, LF, VT and FF. With " \t" only those two
// go, so a leading vertical tab stays.
TEST(Trim, RemovesTheGivenBlanksAtBothEnds) {
    EXPECT_EQ(trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\x0b"
                   "a",
                   " \t"),
              "\x0b"
              "a");
    EXPECT_EQ(trim("\t a \t", " \t"), "a");
    EXPECT_EQ(trim_end("  a  "), "  a");
    EXPECT_TRUE(is_blank(" \n\t"));
    EXPECT_FALSE(is_blank(" x "));
}

}  // namespace
}  // namespace mordaxel::detail
