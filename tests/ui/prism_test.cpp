/*
 * Tests Prism's styling and the ANSIEscapeCode table. get_text turns a style argument of
 * whitespace-separated names and [name]...[/name] tags inside the text into escape sequences,
 * always ending with two resets; print writes the same text followed by a line feed. ansi_codes
 * gives the ordered table of style names. For ANSIEscapeCode, each member has a name and a raw
 * template with an {n} placeholder where needed; format fills it from named values, and write
 * sends the template or the filled sequence to a stream, flushing when asked.
 */
#include "ui/prism.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "ui/enums.hpp"
#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {
namespace {

// The SGR sequences that the expected strings are built from; R is the reset.
const std::string R = "\x1b[0m";
const std::string BOLD = "\x1b[1m";
const std::string RED = "\x1b[91m";
const std::string BLUE = "\x1b[94m";
const std::string UNDERLINE = "\x1b[4m";

// name becomes the test's name through the instantiation's name generator, so each name must be
// unique and made of identifier characters.
struct StyleCase {
    std::string name;
    std::string text;
    std::string style;
    std::string expected;
};

class PrismGetText : public ::testing::TestWithParam<StyleCase> {};

// get_text is static, so each case needs no Prism object.
TEST_P(PrismGetText, Styles) { EXPECT_EQ(Prism::get_text(GetParam().text, GetParam().style), GetParam().expected); }

// Every expected string ends in two resets, even for empty text and when every tag was closed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrismGetText,
    ::testing::Values(
        StyleCase{"EmptyTextEndsWithTwoResets", "", "", R + R}, StyleCase{"PlainText", "hello", "", "hello" + R + R},
        StyleCase{"StylesInOrder", "x", "underline blue", UNDERLINE + BLUE + "x" + R + R},
        StyleCase{"StyleNamesIgnoreCase", "x", "BOLD Red", BOLD + RED + "x" + R + R},
        StyleCase{"StyleWhiteSpaceRuns", "x", " \t bold \n  ", BOLD + "x" + R + R},
        // An unknown name is a reset at its place: it cancels what came before it only.
        StyleCase{"UnknownStyleIsReset", "x", "bold nosuch red", BOLD + R + RED + "x" + R + R},
        StyleCase{"TagPair", "[red]a[/red]b", "", RED + "a" + R + "b" + R + R},
        StyleCase{"TagsIgnoreCase", "[RED]a[/Red]b", "", RED + "a" + R + "b" + R + R},
        StyleCase{"AliasTags", "[b]x[/b][i]y[/i][s]z[/s][u]w", "",
                  BOLD + "x" + R + "\x1b[3my" + R + "\x1b[9mz" + R + UNDERLINE + "w" + R + R},
        // Bold close while red is innermost is dropped; the red close restores bold.
        StyleCase{"MismatchedCloseIsDropped", "[b]A[red]B[/b]C[/red]D", "",
                  BOLD + "A" + RED + "B" + "C" + R + BOLD + "D" + R + R},
        StyleCase{"SameTagTwice", "[b]a[b]b[/b]c[/b]d", "", BOLD + "a" + BOLD + "b" + R + BOLD + "c" + R + "d" + R + R},
        StyleCase{"UnknownTagsVanish", "[foo]x[42]y[/foo][/bar]", "", "xy" + R + R},
        StyleCase{"CloseWithoutOpenVanishes", "[/red]x", "", "x" + R + R},
        // Word characters of any script make a tag, which vanishes as no style has that name.
        StyleCase{"UnicodeTagNamesVanish",
                  "[gr\xc3\xb6\xc3\x9f"
                  "e]x[\xe5\x90\x8d\xe5\x89\x8d]y",
                  "", "xy" + R + R},
        StyleCase{"PunctuationIsNotATag", "[not a tag] [a.b] [x-y] []", "", "[not a tag] [a.b] [x-y] []" + R + R},
        StyleCase{"OpenTagsEndedByFinalReset", "[u][blue]x", "", UNDERLINE + BLUE + "x" + R + R},
        // Styles from the argument are not on the stack: the first close ends them too.
        StyleCase{"StyleArgumentNotRestored", "[u]a[/u]b", "red", RED + UNDERLINE + "a" + R + "b" + R + R},
        StyleCase{"InvalidUtf8PassesThrough", "\xff[red]x", "", "\xff" + RED + "x" + R + R}),
    [](const ::testing::TestParamInfo<StyleCase>& c) { return c.param.name; });

TEST(Prism, StylesTheTextFormOfOtherValues) {
    // Values other than strings are styled through their text form, so 42 becomes "42".
    EXPECT_EQ(Prism::get_text(42), "42" + R + R);
    EXPECT_EQ(Prism::get_text(-7, "bold"), BOLD + "-7" + R + R);
}

TEST(Prism, PrintWritesOneLineWithoutFlushing) {
    std::ostringstream out;
    Prism::print("[green]ok[/green]", "bold", out);
    Prism::print(3, "", out);
    // The green tag opens and closes inside bold, so the text holds three resets before the line
    // feed: one from the close and two at the end.
    EXPECT_EQ(out.str(), BOLD + "\x1b[92mok" + R + R + R + "\n" + "3" + R + R + "\n");
}

// The table keeps insertion order: black first, gray at index 3, the alias u last.
TEST(Prism, StyleTableHasEighteenNamesInOrder) {
    const auto& codes = Prism::ansi_codes();
    ASSERT_EQ(codes.size(), 18U);
    EXPECT_EQ(codes.front().first, "black");
    EXPECT_EQ(codes.front().second, "\x1b[30m");
    EXPECT_EQ(codes[3].first, "gray");
    EXPECT_EQ(codes[3].second, "\x1b[90m");
    EXPECT_EQ(codes.back().first, "u");
    EXPECT_EQ(codes.back().second, "\x1b[4m");
    // Using each table name as the style argument gives exactly its sequence, so every entry can
    // be reached by name.
    for (const auto& [name, sequence] : codes) EXPECT_EQ(Prism::get_text("", name), std::string(sequence) + R + R);
}

// --- ANSIEscapeCode ---

struct EscapeCase {
    // code is the member, name its expected name text, and raw its template with the {n}
    // placeholder left unfilled.
    ANSIEscapeCode code;
    std::string name;
    std::string raw;
};

TEST(ANSIEscapeCode, FifteenMembersWithTheirSequences) {
    const std::vector<EscapeCase> table{
        {ANSIEscapeCode::CURSOR_SAVE, "CURSOR_SAVE",
         "\x1b"
         "7"},
        {ANSIEscapeCode::CURSOR_RESTORE, "CURSOR_RESTORE",
         "\x1b"
         "8"},
        {ANSIEscapeCode::CURSOR_UP_N, "CURSOR_UP_N", "\x1b[{n}A"},
        {ANSIEscapeCode::CURSOR_DOWN_N, "CURSOR_DOWN_N", "\x1b[{n}B"},
        {ANSIEscapeCode::CURSOR_RIGHT_N, "CURSOR_RIGHT_N", "\x1b[{n}C"},
        {ANSIEscapeCode::CURSOR_LEFT_N, "CURSOR_LEFT_N", "\x1b[{n}D"},
        {ANSIEscapeCode::CURSOR_NEXT_LINE_N, "CURSOR_NEXT_LINE_N", "\x1b[{n}E"},
        {ANSIEscapeCode::CURSOR_PREV_LINE_N, "CURSOR_PREV_LINE_N", "\x1b[{n}F"},
        {ANSIEscapeCode::CURSOR_MOVE_TO_COLUMN_N, "CURSOR_MOVE_TO_COLUMN_N", "\x1b[{n}G"},
        {ANSIEscapeCode::CURSOR_ERASE_LINE, "CURSOR_ERASE_LINE", "\x1b[K"},
        {ANSIEscapeCode::CURSOR_ERASE_TO_END, "CURSOR_ERASE_TO_END", "\x1b[0K"},
        {ANSIEscapeCode::CURSOR_ERASE_TO_START, "CURSOR_ERASE_TO_START", "\x1b[1K"},
        {ANSIEscapeCode::CURSOR_ERASE_TO_COMPLETE, "CURSOR_ERASE_TO_COMPLETE", "\x1b[2K"},
        {ANSIEscapeCode::CURSOR_INVISIBLE, "CURSOR_INVISIBLE", "\x1b[?25l"},
        {ANSIEscapeCode::CURSOR_VISIBLE, "CURSOR_VISIBLE", "\x1b[?25h"},
    };
    // ANSI_ESCAPE_CODE_COUNT must equal the fifteen rows, so adding a member means adding a row
    // here.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(ANSI_ESCAPE_CODE_COUNT));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        // A member's underlying value equals its position in the table.
        EXPECT_EQ(static_cast<std::size_t>(table[i].code), i);
        EXPECT_EQ(name(table[i].code), table[i].name);
        EXPECT_EQ(value(table[i].code), table[i].raw);
        // to_string and operator<< both give the raw template, not the name.
        EXPECT_EQ(to_string(table[i].code), table[i].raw);
        std::ostringstream text;
        text << table[i].code;
        EXPECT_EQ(text.str(), table[i].raw);
    }
}

TEST(ANSIEscapeCode, FormatFillsTheCount) {
    // The integer overload fills n: 13 makes "\x1b[13F".
    EXPECT_EQ(format(ANSIEscapeCode::CURSOR_PREV_LINE_N, 13), "\x1b[13F");
    EXPECT_EQ(format(ANSIEscapeCode::CURSOR_UP_N, EscapeValues{{"n", "2"}, {"unused", "x"}}), "\x1b[2A");
    // Values that the member does not mention are ignored.
    EXPECT_EQ(format(ANSIEscapeCode::CURSOR_ERASE_LINE, EscapeValues{{"n", "3"}}), "\x1b[K");
    // A template that needs n throws InvalidValueError when n is missing, whether no values are
    // given or only other keys.
    EXPECT_THROW(format(ANSIEscapeCode::CURSOR_UP_N, EscapeValues{}), InvalidValueError);
    EXPECT_THROW(format(ANSIEscapeCode::CURSOR_UP_N, EscapeValues{{"m", "1"}}), InvalidValueError);
}

// Counts the flushes that reach the stream.
class FlushCounter : public std::stringbuf {
public:
    // Public so the test can read it; it counts the calls that an ostream flush makes to sync.
    int flushes = 0;

protected:
    int sync() override {
        ++flushes;
        return std::stringbuf::sync();
    }
};

TEST(ANSIEscapeCode, WriteUsesValuesOnlyWhenGivenAndFlushesOnRequest) {
    FlushCounter buffer;
    std::ostream out(&buffer);
    write(ANSIEscapeCode::CURSOR_UP_N, out);  // no values: the raw template
    EXPECT_EQ(buffer.flushes, 0);
    // The true argument requests a flush, which raises the count to one.
    write(ANSIEscapeCode::CURSOR_UP_N, out, true, {{"n", "4"}});
    EXPECT_EQ(buffer.flushes, 1);
    // Erase-line has no placeholder, so the value is ignored; false means no flush, so the count
    // stays at one.
    write(ANSIEscapeCode::CURSOR_ERASE_LINE, out, false, {{"n", "4"}});
    EXPECT_EQ(buffer.flushes, 1);
    // The first write left the template unfilled, with {n} written literally.
    EXPECT_EQ(buffer.str(), "\x1b[{n}A\x1b[4A\x1b[K");
}

}  // namespace
}  // namespace mordaxel::detail
