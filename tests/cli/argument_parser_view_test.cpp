// The read-only view of a parser's declarations (groups, arguments, commands)
// that the manual page and the completions are generated from.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/command_grammar.hpp"

namespace mordaxel::detail {
namespace {

// Group titles in the order groups() yields them.
std::vector<std::string> titles(const ArgumentParser& parser) {
    std::vector<std::string> result;
    for (const auto* group : parser.groups()) result.push_back(group->title());
    return result;
}

// Searches every group's arguments and returns a copy of the first whose dest matches, or nullopt
// when no group has it.
std::optional<ArgumentInfo> find(const ArgumentParser& parser, const std::string& dest) {
    for (const auto* group : parser.groups())
        for (const auto& a : group->arguments())
            if (a.dest == dest) return a;
    return std::nullopt;
}

TEST(ArgumentParserView, ShowsArgumentsAsResolvedByTheParser) {
    ArgumentParser parser({.prog = "tool"});
    // This group is created before any argument is added. Even so, the positional "files", added
    // on the parser itself, lands in the default "positional arguments" group.
    ArgumentGroup& group = parser.add_argument_group("args");
    parser.add_argument({.names = {"files"}, .nargs = Nargs::ZeroOrMore});
    group.add_argument({.names = {"-m", "--max-count"}, .help = "at most this many"});
    group.add_argument({.names = {"--mode"}, .default_value = std::string("fast"), .choices = {"fast", "slow"}});
    group.add_argument({.names = {"-q"}, .action = ArgAction::StoreTrue});
    group.add_argument({.names = {"--tag"}, .nargs = Nargs::OneOrMore, .metavar = "<tag>", .required = true});

    // The two default sections come first and user groups follow. All options here went to "args",
    // so "options" holds only the automatic help.
    EXPECT_EQ(titles(parser), (std::vector<std::string>{"positional arguments", "options", "args"}));
    // The automatic help option is in the default options section.
    const auto options = parser.groups()[1]->arguments();
    ASSERT_EQ(options.size(), 1U);
    EXPECT_EQ(options[0].option_strings, (std::vector<std::string>{"-h", "--help"}));
    EXPECT_EQ(options[0].action, ArgAction::Help);
    // The help action takes no value; its nargs is not what decides this.
    EXPECT_FALSE(options[0].takes_value());

    const auto files = find(parser, "files");
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->positional());
    // Without an explicit metavar, a positional shows its own name.
    EXPECT_EQ(files->metavar, "files");
    EXPECT_EQ(files->nargs, Nargs::ZeroOrMore);
    EXPECT_FALSE(files->required);

    // The dest comes from the long name with dashes turned to underscores: "--max-count" gives
    // "max_count". The metavar is that dest upper-cased, "MAX_COUNT", and nargs defaults to One.
    const auto count = find(parser, "max_count");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->metavar, "MAX_COUNT");
    EXPECT_EQ(count->nargs, Nargs::One);
    EXPECT_EQ(count->help, "at most this many");

    const auto mode = find(parser, "mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->choices, (std::vector<std::string>{"fast", "slow"}));
    EXPECT_EQ(mode->default_value, ArgValue(std::string("fast")));

    // With only a short name, the dest is the letter itself. StoreTrue implies nargs Zero and a
    // default of false.
    const auto quiet = find(parser, "q");
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->nargs, Nargs::Zero);
    EXPECT_EQ(quiet->default_value, ArgValue(false));

    const auto tag = find(parser, "tag");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->nargs, Nargs::OneOrMore);
    EXPECT_TRUE(tag->required);

    // No subcommands were declared, so the view reports none.
    EXPECT_EQ(parser.subcommands(), nullptr);
}

TEST(ArgumentParserView, ListsTheCommandsOfTheProgram) {
    // The program's own parser refuses abbreviations at the top level, while each command's parser
    // allows them, as checked further down.
    const MordaxelArgumentParser parser(mordaxel_parser_settings());
    EXPECT_EQ(parser.settings().prog, "mordaxel");
    EXPECT_FALSE(parser.settings().allow_abbrev);

    // The command slot sits in the "commands" section and is marked as such.
    bool slot_found = false;
    // Scans every group for the argument flagged as the command slot. The flag is set inside the
    // loop so a missing slot fails the final check.
    for (const auto* group : parser.groups())
        for (const auto& a : group->arguments())
            if (a.command_slot) {
                slot_found = true;
                EXPECT_EQ(group->title(), "commands");
                EXPECT_EQ(a.metavar, "<command>");
            }
    EXPECT_TRUE(slot_found);

    ASSERT_NE(parser.subcommands(), nullptr);
    const auto commands = parser.subcommands()->commands();
    // Commands appear in declaration order, and each has its own parser whose prog is the program
    // name followed by the command.
    ASSERT_EQ(commands.size(), 4U);
    EXPECT_EQ(commands[0].name, "convert");
    EXPECT_EQ(commands[0].help, "convert files or read from stdin");
    EXPECT_EQ(commands[0].parser->prog(), "mordaxel convert");
    EXPECT_TRUE(commands[0].parser->settings().allow_abbrev);
    EXPECT_EQ(commands[1].name, "api");
    EXPECT_EQ(commands[2].name, "config");
    EXPECT_EQ(commands[3].name, "help");

    // find works the same on a command's parser as on the top-level one.
    const auto exclude = find(*commands[0].parser, "exclude");
    ASSERT_TRUE(exclude);
    EXPECT_EQ(exclude->option_strings, (std::vector<std::string>{"--exclude"}));
    EXPECT_EQ(exclude->nargs, Nargs::OneOrMore);
    EXPECT_EQ(exclude->metavar, "<pattern>");

    const auto method = find(*commands[1].parser, "method");
    ASSERT_TRUE(method);
    EXPECT_EQ(method->choices, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE"}));
}

}  // namespace
}  // namespace mordaxel::detail
