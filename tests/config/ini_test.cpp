/*
 * Exercises parse_ini and format_ini with parameterised cases covering one INI dialect: sections,
 * lower-cased keys, '=' or ':' delimiters, continuation lines, a DEFAULT section merged into every
 * other section, '%%' escapes and '%(name)s' references, UTF-8 checks, and errors that name the
 * file and line. parse_ini takes text plus a source path and returns a ConfigLayer, an ordered
 * list of (section, [(key, value)]) pairs that each test compares whole. The source path shows up
 * only in error messages and in path(). format_ini turns a layer back into text and throws
 * InvalidValueError for any layer that would not read back unchanged, and the round-trip tests pin
 * that contract.
 */
#include "config/ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {
namespace {

// SOURCE is never read from disk; its only role is to appear in ConfigFileError, so the exact text
// matters to the error tests.
const std::filesystem::path SOURCE = "/home/someone/.mordaxel";

// name becomes the generated test name, so it must be a valid gtest identifier and unique within
// the suite.
struct ReadCase {
    std::string name;
    std::string text;
    ConfigLayer expected;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

// ConfigLayer compares in order, so these cases fix the order of sections and keys as well as
// their contents. References resolve after the whole file is read, so a value may name a later
// key. A DEFAULT value is resolved separately in each section, so "%(host)s" takes each section's
// own host. "%%" collapses to one '%' only after references are substituted, as in "c-b 50%-a".
TEST_P(IniRead, GivesSectionsKeysAndValuesInFileOrder) {
    EXPECT_EQ(parse_ini(GetParam().text, SOURCE), GetParam().expected);
}

// "[API]" and "[api]" are distinct sections, but keys are lower-cased. A line splits at whichever
// of '=' or ':' comes first, so "k: a = b" yields "a = b". '#' or ';' starts a comment only as the
// first non-blank character. An indented line after a key continues its value: inner blank lines
// stay, trailing ones go, and comment lines are skipped. Indentation wins even over "[t]". DEFAULT
// keys come first in every section, even when DEFAULT appears later, and an override keeps
// DEFAULT's position ("y" = 9). A file holding only DEFAULT yields no sections.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniRead,
    ::testing::Values(
        ReadCase{"Empty", "", {}}, ReadCase{"OnlyCommentsAndBlanks", "# a\n; b\n\n   # c\n", {}},
        ReadCase{"Basic", "[api]\napp = x\ntoken: y\n", {{"api", {{"app", "x"}, {"token", "y"}}}}},
        ReadCase{"NoFinalLineBreak", "[api]\napp = x", {{"api", {{"app", "x"}}}}},
        ReadCase{"KeysLowerCasedSectionsKeepCase",
                 "[API]\nApp = Mixed Value\n[api]\nTOKEN = t\n",
                 {{"API", {{"app", "Mixed Value"}}}, {"api", {{"token", "t"}}}}},
        ReadCase{"BlanksAroundKeyAndValueDropped",
                 "[s]\n  spaced key   =   a value  \t\n",
                 {{"s", {{"spaced key", "a value"}}}}},
        ReadCase{"EmptyValue", "[s]\nk =\nj:\n", {{"s", {{"k", ""}, {"j", ""}}}}},
        ReadCase{"SplitAtFirstDelimiter",
                 "[s]\nurl = https://host:8080/a=b\nk: a = b\n",
                 {{"s", {{"url", "https://host:8080/a=b"}, {"k", "a = b"}}}}},
        ReadCase{"InlineHashAndSemicolonBelongToValue",
                 "[s]\nk = v # not a comment ; really\n",
                 {{"s", {{"k", "v # not a comment ; really"}}}}},
        ReadCase{"IndentedCommentIsComment", "[s]\nk = v\n    # note\n", {{"s", {{"k", "v"}}}}},
        ReadCase{"ContinuationLines",
                 "[s]\nk = first\n  second\n\n\tthird\n\n\nnext = 1\n",
                 {{"s", {{"k", "first\nsecond\n\nthird"}, {"next", "1"}}}}},
        ReadCase{"CommentInsideContinuationSkipped", "[s]\nk = a\n# between\n  b\n", {{"s", {{"k", "a\nb"}}}}},
        ReadCase{"ContinuationOfEmptyFirstLine", "[s]\nk =\n  a\n  b\n", {{"s", {{"k", "\na\nb"}}}}},
        ReadCase{"IndentedKeysAfterHeaderAreKeys", "[s]\n  a = 1\n  b = 2\n", {{"s", {{"a", "1"}, {"b", "2"}}}}},
        ReadCase{"IndentedHeaderContinuesValue", "[s]\nk = a\n  [t]\n", {{"s", {{"k", "a\n[t]"}}}}},
        ReadCase{"EmptySection", "[empty]\n[s]\nk = v\n", {{"empty", {}}, {"s", {{"k", "v"}}}}},
        ReadCase{"SectionNamesTakenWhole", "[ spaced name ]\n[a]b]\n", {{" spaced name ", {}}, {"a]b", {}}}},
        ReadCase{"DefaultMergedAheadOfOwnKeys",
                 "[DEFAULT]\nx = 1\ny = 2\n[s]\nz = 3\ny = 9\n[t]\n",
                 {{"s", {{"x", "1"}, {"y", "9"}, {"z", "3"}}}, {"t", {{"x", "1"}, {"y", "2"}}}}},
        ReadCase{"OnlyDefault", "[DEFAULT]\nx = 1\n", {}},
        ReadCase{"DefaultAfterSections", "[s]\nk = v\n[DEFAULT]\nd = 1\n", {{"s", {{"d", "1"}, {"k", "v"}}}}},
        ReadCase{"DoublePercent", "[s]\nk = 100%% sure %%%%\n", {{"s", {{"k", "100% sure %%"}}}}},
        ReadCase{"References",
                 "[s]\nhome = /h\npath = %(home)s/x and %(HOME)s\n",
                 {{"s", {{"home", "/h"}, {"path", "/h/x and /h"}}}}},
        ReadCase{"ReferenceToLaterKey", "[s]\na = %(b)s!\nb = B\n", {{"s", {{"a", "B!"}, {"b", "B"}}}}},
        ReadCase{"ReferencesResolvedPerSection",
                 "[DEFAULT]\nurl = https://%(host)s/api\n[a]\nhost = one\n[b]\nhost = two\n",
                 {{"a", {{"url", "https://one/api"}, {"host", "one"}}},
                  {"b", {{"url", "https://two/api"}, {"host", "two"}}}}},
        ReadCase{"NestedReferencesWithPercentInside",
                 "[s]\na = %(b)s-a\nb = %(c)s-b 50%%\nc = c\n",
                 {{"s", {{"a", "c-b 50%-a"}, {"b", "c-b 50%"}, {"c", "c"}}}}},
        ReadCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[api]\napp = x\n", {{"api", {{"app", "x"}}}}},
        ReadCase{"CrLfLineEnds", "[api]\r\napp = x\r\n  y\r\n", {{"api", {{"app", "x\ny"}}}}},
        ReadCase{"Utf8Text",
                 "[s]\nk = gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\n",
                 {{"s", {{"k", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"}}}}}),
    [](const auto& test_info) { return test_info.param.name; });

// Traces the merge. api has no host of its own, so DEFAULT's host comes first there.
// connection_settings overrides host, which keeps first place with other.test, ahead of retries.
// endpoint resolves %(host)s to DEFAULT's value. The comment inside notes is dropped, but the
// blank line before it stays. "%%" in token reads back as one '%'. The byte order mark and the
// comment before the first header are accepted.
TEST(IniRead, EveryConstructAtOnce) {
    const std::string text =
        "\xEF\xBB\xBF"
        "; user settings\n"
        "[DEFAULT]\n"
        "host = example.test\n"
        "\n"
        "[api]\n"
        "App = my-app\n"
        "token: s3cr%%t\n"
        "endpoint = https://%(host)s/v\n"
        "notes = first line\n"
        "    second line\n"
        "\n"
        "    # not part of it\n"
        "    third line\n"
        "\n"
        "[connection_settings]\n"
        "# whole numbers stay text\n"
        "retries=7\n"
        "host = other.test\n";
    const ConfigLayer expected{
        {"api",
         {{"host", "example.test"},
          {"app", "my-app"},
          {"token", "s3cr%t"},
          {"endpoint", "https://example.test/v"},
          {"notes", "first line\nsecond line\n\nthird line"}}},
        {"connection_settings", {{"host", "other.test"}, {"retries", "7"}}},
    };
    EXPECT_EQ(parse_ini(text, SOURCE), expected);
}

// detail is compared after a fixed prefix that names SOURCE and the line, so each case pins both
// the line number and the wording.
struct ErrorCase {
    std::string name;
    std::string text;
    std::size_t line;
    std::string detail;  // the message after "..., line N: "
};

class IniReadError : public ::testing::TestWithParam<ErrorCase> {};

// The error exposes line() and path() separately as well as inside the message, and all three are
// checked against each other.
TEST_P(IniReadError, NamesFileAndLine) {
    const auto& c = GetParam();
    try {
        parse_ini(c.text, SOURCE);
        ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const ConfigFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot load configuration file '/home/someone/.mordaxel', line " +
                                             std::to_string(c.line) + ": " + c.detail);
        EXPECT_EQ(e.line(), c.line);
        EXPECT_EQ(e.path(), SOURCE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, IniReadError,
    ::testing::Values(
        ErrorCase{"KeyBeforeSection", "\n# c\nk = v\n[s]\n", 3,
                  "expected a section header such as '[api]' before this line"},
        ErrorCase{"TextBeforeSection", "hello\n", 1, "expected a section header such as '[api]' before this line"},
        ErrorCase{"LineWithoutDelimiter", "[s]\nk = v\njust words\n", 3,
                  "expected '[section]', 'key = value' or a comment"},
        ErrorCase{"MissingKeyName", "[s]\n = v\n", 2, "missing key name before '='"},
        ErrorCase{"MissingKeyNameColon", "[s]\n: v\n", 2, "missing key name before ':'"},
        ErrorCase{"UnclosedHeader", "[s]\n[t\n", 2, "malformed section header (expected '[name]')"},
        ErrorCase{"TextAfterHeader", "[s] x = 1\n", 1, "malformed section header (expected '[name]')"},
        ErrorCase{"EmptySectionName", "[]\n", 1, "empty section name"},
        ErrorCase{"DuplicateSection", "[s]\na = 1\n[t]\n[s]\n", 4, "section 's' occurs twice"},
        ErrorCase{"DuplicateDefault", "[DEFAULT]\n[DEFAULT]\n", 2, "section 'DEFAULT' occurs twice"},
        ErrorCase{"DuplicateKeyAfterLowerCasing", "[s]\nkey = 1\nother = 2\nKEY = 3\n", 4,
                  "key 'key' occurs twice in section 's'"},
        ErrorCase{"DuplicateKeyInDefault", "[DEFAULT]\na = 1\na: 2\n", 3, "key 'a' occurs twice in section 'DEFAULT'"},
        ErrorCase{"StrayPercent", "[s]\nk = 50%\n", 2,
                  "invalid '%' in the value of key 'k' in section 's' "
                  "(write '%%' for a literal '%' or '%(name)s' for a reference)"},
        ErrorCase{"StrayPercentOnContinuation", "[s]\nk = a\n  b % c\n", 2,
                  "invalid '%' in the value of key 'k' in section 's' "
                  "(write '%%' for a literal '%' or '%(name)s' for a reference)"},
        ErrorCase{"UnclosedReference", "[s]\nk = %(x\n", 2,
                  "malformed reference in the value of key 'k' in section 's' "
                  "(expected '%(name)s'; write '%%' for a literal '%')"},
        ErrorCase{"EmptyReference", "[s]\nk = %()s\n", 2,
                  "malformed reference in the value of key 'k' in section 's' "
                  "(expected '%(name)s'; write '%%' for a literal '%')"},
        ErrorCase{"ReferenceWithoutS", "[s]\nx = 1\nk = %(x)d\n", 3,
                  "malformed reference in the value of key 'k' in section 's' "
                  "(expected '%(name)s'; write '%%' for a literal '%')"},
        ErrorCase{"MissingReference", "[s]\n\nk = %(nowhere)s\n", 3,
                  "the value of key 'k' in section 's' refers to 'nowhere', which is not set"},
        ErrorCase{"SelfReference", "[s]\nk = %(k)s\n", 2,
                  "references in the value of key 'k' in section 's' nest more than 10 levels deep"},
        ErrorCase{"FaultInReferencedDefault", "[DEFAULT]\nbad = 5%\n[s]\nk = 1\n", 2,
                  "invalid '%' in the value of key 'bad' in section 's' "
                  "(write '%%' for a literal '%' or '%(name)s' for a reference)"},
        ErrorCase{"FaultReachedThroughReference", "[s]\nk = %(r)s\nr = 5%\n", 3,
                  "invalid '%' in the value of key 'r' in section 's' "
                  "(write '%%' for a literal '%' or '%(name)s' for a reference)"},
        ErrorCase{"InvalidByte", "[s]\nk = \xFF\n", 2, "not valid UTF-8 text"},
        ErrorCase{"Latin1Text", "[s]\n\nk = gr\xFC\xDF\n", 3, "not valid UTF-8 text"},
        ErrorCase{"OverlongEncoding", "[s]\nk = \xC0\xAF\n", 2, "not valid UTF-8 text"},
        ErrorCase{"EncodedSurrogate", "[s]\nk = \xED\xA0\x80\n", 2, "not valid UTF-8 text"},
        ErrorCase{"BeyondUnicode", "[s]\nk = \xF4\x90\x80\x80\n", 2, "not valid UTF-8 text"},
        ErrorCase{"TruncatedAtEnd", "[s]\nk = \xE2\x82", 2, "not valid UTF-8 text"},
        ErrorCase{"LoneContinuationByte", "\x80[s]\n", 1, "not valid UTF-8 text"}),
    [](const auto& test_info) { return test_info.param.name; });

// Builds a section in which the value of a0 reaches through `levels` keys
// holding references before it reaches plain text.
std::string reference_chain(int levels) {
    std::string text = "[s]\n";
    // Each key refers to the next one. For example, levels 2 gives "[s]\na0 = %(a1)s\na1 =
    // %(a2)s\na2 = end\n".
    for (int i = 0; i < levels; ++i) text += "a" + std::to_string(i) + " = %(a" + std::to_string(i + 1) + ")s\n";
    text += "a" + std::to_string(levels) + " = end\n";
    return text;
}

TEST(IniRead, ReferencesNestUpToTheLimit) {
    const ConfigLayer layer = parse_ini(reference_chain(MAX_REFERENCE_DEPTH), SOURCE);
    ASSERT_EQ(layer.size(), 1U);
    // a0 is at the front of the section because keys keep file order.
    EXPECT_EQ(layer[0].second.front(), (std::pair<std::string, SettingValue>{"a0", "end"}));

    try {
        parse_ini(reference_chain(MAX_REFERENCE_DEPTH + 1), SOURCE);
        ADD_FAILURE() << "accepted references nested beyond the limit";
    } catch (const ConfigFileError& e) {
        EXPECT_EQ(e.line(), 2U);
        EXPECT_NE(std::string(e.what()).find("nest more than 10 levels deep"), std::string::npos) << e.what();
    }
}

// The cycle a -> b -> a is stopped by the depth limit, so parsing ends in an error rather than
// running forever.
TEST(IniRead, MutualReferencesFailInsteadOfLooping) {
    EXPECT_THROW(parse_ini("[s]\na = %(b)s\nb = %(a)s\n", SOURCE), ConfigFileError);
}

// format_ini lower-cases keys ("App" becomes "app") and writes "key = value". An empty value keeps
// the space after '=', and a number is written as its decimal text. Every section, even an empty
// one, is followed by one empty line. Continuation lines start with a tab, so an empty inner line
// becomes a lone tab. Every '%' is doubled: "100%%" becomes "100%%%%" and "%(app)s" becomes
// "%%(app)s". "api" and "API" are both written because section names keep their case.
TEST(IniWrite, WritesSectionsKeysAndAnEmptyLineEach) {
    const ConfigLayer layer{
        {"api", {{"App", "my-app"}, {"token", "t0k"}, {"empty", ""}}},
        {"connection_settings", {{"retries", 7}}},
        {"nothing", {}},
        {"API", {{"notes", "one\ntwo\n\nthree"}, {"pct", "100%% %(app)s"}}},
    };
    EXPECT_EQ(format_ini(layer),
              "[api]\napp = my-app\ntoken = t0k\nempty = \n\n"
              "[connection_settings]\nretries = 7\n\n"
              "[nothing]\n\n"
              "[API]\nnotes = one\n\ttwo\n\t\n\tthree\npct = 100%%%% %%(app)s\n\n");
}

// Every value reads back as it was set, however often the text is written
// and read again: the reader resolves "%%" and references, so the writer
// doubles every "%".
TEST(IniWrite, PercentSignsAndLineBreaksSurviveRepeatedRoundTrips) {
    // "50% off", "%" and "%(x" would be refused as reader input, and "%(app)s" would need a key;
    // the doubling on write makes all of them literal text.
    const ConfigLayer layer{
        {"api",
         {{"token", "abc%%%%def"},
          {"single", "50% off"},
          {"lone", "%"},
          {"reference", "%(app)s and %(x)s"},
          {"broken", "%(x"},
          {"lines", "first %\n%% second\n\n%(third)s"}}},
    };
    ConfigLayer current = layer;
    // Three write-read rounds show the mapping stays fixed, so repeated saves neither multiply nor
    // consume '%' signs.
    for (int round = 0; round < 3; ++round) {
        current = parse_ini(format_ini(current), SOURCE);
        EXPECT_EQ(current, layer) << "after " << round + 1 << " saves";
    }
}

// An empty layer writes no text at all, not even a line break.
TEST(IniWrite, EmptyLayerGivesNoText) { EXPECT_EQ(format_ini({}), ""); }

// Values holding '#', ';', '=' and ':' mid-line read back unchanged. So do an empty inner line and
// a line that looks like "[not a section]", which stays part of the value because continuation
// lines are indented. A section name with blanks and ']' also reads back unchanged.
TEST(IniWrite, WhatIsWrittenReadsBack) {
    const ConfigLayer layer{
        {"api", {{"app", "x"}, {"token", "a#b;c = d: e"}, {"notes", "line 1\n\nline 3\n[not a section]"}}},
        {" odd ] name ", {{"spaced key", ""}, {"n", 5}}},
        {"s", {}},
    };
    ConfigLayer expected = layer;
    // An integer is written as digits but read back as a string, so the expected layer has "5" in
    // place of 5.
    expected[1].second[1].second = "5";  // numbers read back as text
    EXPECT_EQ(parse_ini(format_ini(layer), SOURCE), expected);
}

struct RefusalCase {
    std::string name;
    ConfigLayer layer;
    std::string message;
};

class IniWriteRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(IniWriteRefusal, FailsWithInvalidValueError) {
    try {
        const std::string text = format_ini(GetParam().layer);
        ADD_FAILURE() << "wrote:\n" << text;
    } catch (const InvalidValueError& e) {
        // Every refusal message begins with the same fixed prefix.
        EXPECT_EQ(std::string(e.what()), "Cannot write the configuration file: " + GetParam().message);
    }
}

// format_ini refuses values with blanks at either end of a line or an empty last line, since the
// reader trims and drops these. It also refuses lines whose first non-blank is '#' or ';', and an
// absent SettingValue. It refuses keys that are empty, hold '=', ':' or a line break, begin with
// '[', '#' or ';', or have blanks at either end. It refuses section names that are empty,
// 'DEFAULT', or hold a line break, any non-UTF-8 text, and keys equal after lower-casing.
// AbsentValue shows that a valid section before the bad one does not prevent refusal.
INSTANTIATE_TEST_SUITE_P(
    Unwritable, IniWriteRefusal,
    ::testing::Values(
        RefusalCase{"AbsentValue",
                    {{"ok", {{"a", "1"}}}, {"s", {{"k", SettingValue{}}}}},
                    "the value of key 'k' in section 's' is absent"},
        RefusalCase{"LeadingBlank",
                    {{"s", {{"k", " v"}}}},
                    "the value of key 'k' in section 's' would not read back as it is (blanks at the start or end "
                    "of a line, or empty lines at its end)"},
        RefusalCase{"BlankAtTheEndOfALine",
                    {{"s", {{"k", "a \nb"}}}},
                    "the value of key 'k' in section 's' would not read back as it is (blanks at the start or end "
                    "of a line, or empty lines at its end)"},
        RefusalCase{"EmptyLastLine",
                    {{"s", {{"k", "a\n"}}}},
                    "the value of key 'k' in section 's' would not read back as it is (blanks at the start or end "
                    "of a line, or empty lines at its end)"},
        RefusalCase{"CommentLineInValue",
                    {{"s", {{"k", "a\n# b"}}}},
                    "the value of key 'k' in section 's' has a line that starts with '#' or ';', which would read "
                    "back as a comment and be lost"},
        RefusalCase{"IndentedSemicolonLineInValue",
                    {{"s", {{"k", "a\nb\n  ;c"}}}},
                    "the value of key 'k' in section 's' has a line that starts with '#' or ';', which would read "
                    "back as a comment and be lost"},
        RefusalCase{"EmptySectionName", {{"", {{"k", "v"}}}}, "a section name must not be empty"},
        RefusalCase{"DefaultSection", {{"DEFAULT", {{"k", "v"}}}}, "the section name 'DEFAULT' is reserved"},
        RefusalCase{"SectionWithLineBreak", {{"a\nb", {}}}, "the section name 'a\nb' holds a line break"},
        RefusalCase{"EmptyKey", {{"s", {{"", "v"}}}}, "the key '' in section 's' is empty"},
        RefusalCase{"KeyWithEquals", {{"s", {{"a=b", "v"}}}}, "the key 'a=b' in section 's' holds '=' or ':'"},
        RefusalCase{"KeyWithColon", {{"s", {{"a:b", "v"}}}}, "the key 'a:b' in section 's' holds '=' or ':'"},
        RefusalCase{"KeyWithLineBreak", {{"s", {{"a\nb", "v"}}}}, "the key 'a\nb' in section 's' holds a line break"},
        RefusalCase{"KeyLikeHeader", {{"s", {{"[k", "v"}}}}, "the key '[k' in section 's' begins with '[', '#' or ';'"},
        RefusalCase{
            "KeyLikeComment", {{"s", {{"#k", "v"}}}}, "the key '#k' in section 's' begins with '[', '#' or ';'"},
        RefusalCase{
            "KeyLikeComment2", {{"s", {{";k", "v"}}}}, "the key ';k' in section 's' begins with '[', '#' or ';'"},
        RefusalCase{
            "KeyWithLeadingBlank", {{"s", {{" k", "v"}}}}, "the key ' k' in section 's' begins or ends with a blank"},
        RefusalCase{"KeyWithTrailingBlank",
                    {{"s", {{"k\t", "v"}}}},
                    "the key 'k\t' in section 's' begins or ends with a blank"},
        RefusalCase{
            "ValueNotUtf8", {{"s", {{"k", "caf\xE9"}}}}, "the value of key 'k' in section 's' is not valid UTF-8 text"},
        RefusalCase{"KeyNotUtf8", {{"s", {{"caf\xE9", "v"}}}}, "a key in section 's' is not valid UTF-8 text"},
        RefusalCase{"SectionNotUtf8", {{"caf\xE9", {}}}, "a section name is not valid UTF-8 text"},
        RefusalCase{"KeysEqualOnceLowerCased",
                    {{"api", {{"app", "a"}, {"APP", "b"}}}},
                    "the key 'app' occurs twice in section 'api' once written in lower case"}),
    [](const auto& test_info) { return test_info.param.name; });

// A '%' is valid only when doubled or when it opens "%(name)s" with a non-empty name, and that
// name may contain blanks. "%%(x)s" counts as a literal '%' followed by plain text. "%%%" fails
// because its third sign stands alone.
TEST(IniPercentSigns, AcceptsOnlyDoubledSignsAndCompleteReferences) {
    struct Case {
        std::string text;
        bool valid;
    };
    for (const auto& c :
         {Case{"", true}, Case{"plain", true}, Case{"%%", true}, Case{"a%%b%%", true}, Case{"%(name)s", true},
          Case{"x%(a b)sy%%z", true}, Case{"%%(x)s", true}, Case{"%", false}, Case{"50%", false}, Case{"%%%", false},
          Case{"%()s", false}, Case{"%(x)", false}, Case{"%(x", false}, Case{"%x", false}, Case{"%(x)d", false}}) {
        EXPECT_EQ(has_valid_percent_signs(c.text), c.valid) << c.text;
    }
}

}  // namespace
}  // namespace mordaxel::detail
