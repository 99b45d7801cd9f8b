/*
 * Tests the generic ArgumentParser without the program's own grammar. The tests cover the
 * generated usage line, help laid out for a given width, how positional arguments split the words
 * between them, when a dash-led number counts as an option, and which declarations add_argument
 * refuses with std::logic_error. exit_of turns a parse that must end the program into the
 * ParserExit it threw, so tests can compare its text.
 */
#include "cli/argument_parser.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/parsed_args_text.hpp"

namespace mordaxel::detail {
namespace {

using Words = std::vector<std::string>;

using mordaxel::testing::show;

// Returns the ParserExit that parse_args throws. If the parse returns normally, the test is marked
// failed and an exit with status -1 and empty text is returned, so every path still yields a
// value.
ParserExit exit_of(const ArgumentParser& parser, const Words& args) {
    try {
        (void)parser.parse_args(args);
        ADD_FAILURE() << "the parse did not end the program";
    } catch (const ParserExit& exit) {
        return exit;
    }
    return ParserExit(-1, "", false);
}

// --------------------------------------------------- generic machinery ----

// At 40 columns the text is 38 wide and the help column may start no
// further right than 18: longer invocations put their help on the next line.
TEST(ArgumentParser, GeneratesUsageAndLaysOutHelpForItsWidth) {
    // The description holds a doubled space and a newline, yet the help shows it as one line with
    // single spaces. The generic parser reflows description text to the width it is given.
    ArgumentParser parser({.prog = "tool", .description = "Copies  the given files\nsomewhere else."});
    parser.add_argument({.names = {"files"}, .nargs = Nargs::ZeroOrMore, .help = "files to copy"});
    parser.add_argument({.names = {"target"}, .help = "where the copies go"});
    parser.add_argument({.names = {"-n", "--count"}, .required = true, .help = "how many"});
    parser.add_argument({.names = {"--tag"}, .nargs = Nargs::OneOrMore, .metavar = "T", .help = "tags"});
    parser.add_argument({.names = {"-q"}, .action = ArgAction::StoreTrue, .help = "be quiet"});
    // Options come before positionals in declaration order. Required -n is unbracketed. ZeroOrMore
    // prints as "[files ...]" and OneOrMore with metavar T as "T [T ...]". The automatic -h is
    // listed first.
    EXPECT_EQ(parser.format_usage(), "usage: tool [-h] -n COUNT [--tag T [T ...]] [-q] [files ...] target\n");
    EXPECT_EQ(parser.format_help(40),
              "usage: tool [-h] -n COUNT [--tag T [T ...]] [-q] [files ...] target\n"
              "\n"
              "Copies the given files somewhere else.\n"
              "\n"
              "positional arguments:\n"
              "  files           files to copy\n"
              "  target          where the copies go\n"
              "\n"
              "options:\n"
              "  -h, --help      show this help\n"
              "                  message and exit\n"
              "  -n, --count COUNT\n"
              "                  how many\n"
              "  --tag T [T ...]\n"
              "                  tags\n"
              "  -q              be quiet\n");
}

TEST(ArgumentParser, PositionalsShareTheWordsSoEachGetsWhatItNeeds) {
    ArgumentParser parser({.prog = "tool"});
    parser.add_argument({.names = {"files"}, .nargs = Nargs::ZeroOrMore});
    parser.add_argument({.names = {"target"}});
    // Positionals are matched together. Target needs exactly one word, so from {"a","b","c"} it
    // takes "c" and files takes ["a","b"]. From {"c"} files gets [] and target gets "c". With no
    // words, only target is reported as required.
    ParsedArgs parsed = parser.parse_args({"a", "b", "c"});
    EXPECT_EQ(show(parsed.fields.at("files")), R"(["a", "b"])");
    EXPECT_EQ(show(parsed.fields.at("target")), "\"c\"");
    parsed = parser.parse_args({"c"});
    EXPECT_EQ(show(parsed.fields.at("files")), "[]");
    EXPECT_EQ(show(parsed.fields.at("target")), "\"c\"");
    EXPECT_EQ(exit_of(parser, {}).text(),
              "usage: tool [-h] [files ...] target\ntool: error: the following arguments are required: target\n");
}

TEST(ArgumentParser, NegativeNumbersAreOptionsWhenTheParserHasSuchOptions) {
    ArgumentParser parser({.prog = "tool"});
    // The declared option "-1" makes "-1" parse as that flag rather than a value. So the
    // undeclared "-2" is reported as unrecognized instead of becoming a value.
    parser.add_argument({.names = {"-1"}, .dest = "one", .action = ArgAction::StoreTrue});
    parser.add_argument({.names = {"value"}, .nargs = Nargs::ZeroOrMore});
    const ParsedArgs parsed = parser.parse_args({"-1", "x"});
    EXPECT_EQ(show(parsed.fields.at("one")), "true");
    EXPECT_EQ(show(parsed.fields.at("value")), R"(["x"])");
    EXPECT_EQ(exit_of(parser, {"-2"}).text(),
              "usage: tool [-h] [-1] [value ...]\ntool: error: unrecognized arguments: -2\n");
}

TEST(ArgumentParser, RefusesContradictoryDeclarations) {
    ArgumentParser parser({.prog = "tool"});
    // Each declaration below throws: a second -h, a single-dash name with more than one character,
    // ZeroOrMore on an option, StoreTrue with an explicit nargs, and a declaration with no names
    // at all.
    EXPECT_THROW(parser.add_argument({.names = {"-h"}, .action = ArgAction::StoreTrue}), std::logic_error);
    EXPECT_THROW(parser.add_argument({.names = {"-long"}}), std::logic_error);
    EXPECT_THROW(parser.add_argument({.names = {"--x"}, .nargs = Nargs::ZeroOrMore}), std::logic_error);
    EXPECT_THROW(parser.add_argument({.names = {"--y"}, .action = ArgAction::StoreTrue, .nargs = Nargs::One}),
                 std::logic_error);
    EXPECT_THROW(parser.add_argument({}), std::logic_error);
}

}  // namespace
}  // namespace mordaxel::detail
