/*
 * Tests the JSON helpers. parse_json_exact returns an empty optional on bad input, while
 * parse_json throws nlohmann's parse_error, and both refuse nesting deeper than MAX_JSON_DEPTH.
 * dump_json_indented prints two-space indentation and escapes all non-ASCII. It keeps big integers
 * digit for digit and writes floats in the shortest round-trip form. float_repr, python_repr and
 * python_str render values in Python's layout, and json_truthy applies Python's truth rules.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mordaxel::detail {
namespace {

using json = nlohmann::ordered_json;

// Every input here must parse. A failed parse records a failure and yields an empty string, so the
// following comparison fails as well.
std::string indented(const std::string& text) {
    const auto parsed = parse_json_exact(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? dump_json_indented(*parsed) : std::string();
}

TEST(JsonText, IndentsEveryMemberAndElementOnItsOwnLine) {
    EXPECT_EQ(indented("[1, [2, {}]]"), "[\n  1,\n  [\n    2,\n    {}\n  ]\n]");
    EXPECT_EQ(indented(R"({"b": 1, "a": {"c": [], "d": null, "e": true}})"),
              "{\n  \"b\": 1,\n  \"a\": {\n    \"c\": [],\n    \"d\": null,\n    \"e\": true\n  }\n}");
    EXPECT_EQ(indented("{}"), "{}");
    EXPECT_EQ(indented(R"(  "just text"  )"), "\"just text\"");
    EXPECT_EQ(indented("42"), "42");
    // A repeated name keeps its first position and its last value.
    EXPECT_EQ(indented(R"({"a": 1, "b": 2, "a": 3})"), "{\n  \"a\": 3,\n  \"b\": 2\n}");
}

TEST(JsonText, EscapesEverythingOutsidePrintableAscii) {
    EXPECT_EQ(indented("\"caf\xc3\xa9\""), R"("caf\u00e9")");
    EXPECT_EQ(indented("\"\xf0\x9f\x98\x80\""), R"("\ud83d\ude00")");  // beyond the BMP: two surrogates
    EXPECT_EQ(indented(R"("\u00C9\u0001\u007f\t\"\\/")"), R"("\u00c9\u0001\u007f\t\"\\/")");
    EXPECT_EQ(indented("{\"\xc3\xa9\": 1}"), "{\n  \"\\u00e9\": 1\n}");
}

TEST(JsonText, KeepsNumbersExact) {
    // Integers past 64 bits keep every digit instead of turning into floats.
    EXPECT_EQ(indented("123456789012345678901234567890"), "123456789012345678901234567890");
    EXPECT_EQ(indented("[-98765432109876543210, 18446744073709551615, -9223372036854775808]"),
              "[\n  -98765432109876543210,\n  18446744073709551615,\n  -9223372036854775808\n]");
    // Trailing zeros are dropped and integral floats gain ".0". Exponent form starts at 1e16 and
    // below 1e-4, so 0.0001 stays as is while 1E-5 becomes "1e-05".
    EXPECT_EQ(indented("[1.50, 1E5, 1e15, 1e16, 0.0001, 1E-5, -0.0, 0.1]"),
              "[\n  1.5,\n  100000.0,\n  1000000000000000.0,\n  1e+16,\n  0.0001,\n  1e-05,\n  -0.0,\n  0.1\n]");
}

TEST(JsonText, RefusesTextThatIsNotJson) {
    using namespace std::string_literals;
    // The inputs include embedded NUL bytes, numbers that overflow a double such as 1e999, and two
    // values in one text. Both entry points must reject every one.
    for (const std::string& text : {""s, "   "s, "{"s, "{'a': 1}"s, "[1,]"s, "nan"s, "1 2"s, "\"unterminated"s,
                                    "1e999"s, "[-1e400]"s, "1\0"s, "{}\0{\"error\": 1}"s, "\"a\0b\""s}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json_exact(text).has_value());
        EXPECT_THROW((void)parse_json(text), json::parse_error);
    }
}

// Nested `depth` levels: arrays, and an object inside every other one.
std::string nested(std::size_t depth) {
    std::string open;
    std::string close;
    for (std::size_t level = 0; level < depth; ++level) {
        // Odd levels add an object whose key holds brackets and an escaped quote, and the
        // innermost value is a string full of brackets, so only real structure counts toward the
        // depth. For example, depth 2 gives [{"k[{\"": "[[{{"}].
        open += level % 2 == 0 ? "[" : R"({"k[{\"": )";
        close += level % 2 == 0 ? ']' : '}';
    }
    return open + R"("[[{{")" + std::string(close.rbegin(), close.rend());
}

TEST(JsonText, RefusesNestingBeyondTheLimitInsteadOfOverflowingTheStack) {
    // Brackets inside texts do not count.
    const auto deepest = parse_json_exact(nested(MAX_JSON_DEPTH));
    ASSERT_TRUE(deepest.has_value());
    // At the limit, both parsers return equal values, and printing that depth also succeeds.
    EXPECT_EQ(parse_json(nested(MAX_JSON_DEPTH)), *deepest);
    EXPECT_FALSE(dump_json_indented(*deepest).empty());

    for (const std::size_t depth : {MAX_JSON_DEPTH + 1, std::size_t{1000000}}) {
        SCOPED_TRACE(depth);
        EXPECT_FALSE(parse_json_exact(nested(depth)).has_value());
        try {
            (void)parse_json(nested(depth));
            ADD_FAILURE() << "accepted";
        } catch (const json::parse_error& e) {
            // The message check hard-codes 1000, so it must change along with MAX_JSON_DEPTH.
            EXPECT_NE(std::string(e.what()).find("nested more than 1000 levels deep"), std::string::npos) << e.what();
        }
    }
}

TEST(JsonText, FloatReprMatchesTheShortestRoundTripLayout) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},
        {0.001, "0.001"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    // Python's repr layout uses a two-digit exponent, as in "1.5e-05". 5e-324 is the smallest
    // subnormal double, and 1.7976931348623157e308 is the largest finite double.
    for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.text);
}

TEST(JsonText, PythonForms) {
    const json value = json::parse(R"({"t": "a'b", "q": "say \"hi\"", "both": "'\"", "n": [1, 2.0, null, false],
                                      "ctl": "tab\tnew\nline\u0001", "u": "\u00e9\u00a0"})");
    // A string is quoted with single quotes unless it contains a single quote and no double quote.
    // When it contains both, the single quote is escaped. Control characters become \t, \n or
    // \xNN. The printable U+00E9 stays as raw UTF-8, while the non-printing U+00A0 becomes \xa0.
    EXPECT_EQ(python_repr(value),
              "{'t': \"a'b\", 'q': 'say \"hi\"', 'both': '\\'\"', 'n': [1, 2.0, None, False], "
              "'ctl': 'tab\\tnew\\nline\\x01', 'u': '\xc3\xa9\\xa0'}");
    // python_str prints a string without quotes, prints other values in repr form, and prints null
    // as None.
    EXPECT_EQ(python_str(json("plain")), "plain");
    EXPECT_EQ(python_str(json(7)), "7");
    EXPECT_EQ(python_str(json(nullptr)), "None");
}

// Following Python, null, false, numeric zero, and empty strings, arrays and objects are false. A
// one-blank string, or a container that holds only a falsy value, is true.
TEST(JsonText, TruthValues) {
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(json_truthy(json::parse(falsy))) << falsy;
    for (const char* truthy : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}"})
        EXPECT_TRUE(json_truthy(json::parse(truthy))) << truthy;
}

}  // namespace
}  // namespace mordaxel::detail
