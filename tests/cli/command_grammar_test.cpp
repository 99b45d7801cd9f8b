/*
 * Checks the program's full command grammar end to end. Every parse builds a fresh parser from
 * mordaxel_parser_settings() and either inspects the ParsedArgs it returns or catches the
 * ParserExit it throws. Parameterized suites pair word lists with the expected command and field
 * values, rendered through show, or with the exact two-line usage error. Further tests pin the
 * main, command and version screens. A global environment sets COLUMNS to 80 before any test runs,
 * so wrapped help text can be compared as literal strings.
 */
#include "cli/command_grammar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/parsed_args_text.hpp"

namespace mordaxel::detail {
namespace {

using Words = std::vector<std::string>;

// Help screens follow the terminal width; pin it so layouts are comparable.
class FixedColumns : public ::testing::Environment {
public:
    // The overwrite flag 1 replaces any COLUMNS inherited from the shell that runs the tests.
    // Without it, every help comparison below would depend on the terminal it ran in.
    void SetUp() override { ::setenv("COLUMNS", "80", 1); }
};
// Initialising a namespace-scope variable registers the environment before main runs. gtest takes
// ownership of the object and calls SetUp before the first test.
const auto* const fixed_columns = ::testing::AddGlobalTestEnvironment(new FixedColumns);

using mordaxel::testing::show;

// A new parser per call, so nothing from one case can carry into the next. A ParserExit is not
// caught here and propagates to the caller.
ParsedArgs parse(const Words& args) {
    const MordaxelArgumentParser parser(mordaxel_parser_settings());
    return parser.parse_args(args);
}

// Runs a parse that must end the program, and returns how it ends.
ParserExit parse_exit(const Words& args) {
    // On a normal return the accepted command goes into the failure message. The final return
    // gives an exit with status -1, so callers always receive a value.
    try {
        const ParsedArgs parsed = parse(args);
        ADD_FAILURE() << "the parse did not end the program; command: " << parsed.command;
    } catch (const ParserExit& exit) {
        return exit;
    }
    return ParserExit(-1, "", false);
}

// Quotes each word and joins them with single spaces: {"a", "my app"} gives "'a' 'my app'". This
// keeps empty words and words with spaces visible in SCOPED_TRACE output.
std::string joined(const Words& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + ("'" + a + "'");
    return text;
}

// The complete field set of a convert record. Records are compared against the whole set, so a new
// convert option needs its dest added here.
const std::set<std::string> convert_fields{"input",     "file_list", "input_format",   "output_format", "output",
                                           "recursive", "exclude",   "modified_since", "jobs",          "skip_existing",
                                           "update",    "dry_run",   "output_dir",     "progress"};
// The complete field set of an api record.
const std::set<std::string> api_fields{"endpoint", "field",    "version", "method", "output",
                                       "include",  "beautify", "app",     "token",  "fail"};
// The complete field set of a config record.
const std::set<std::string> config_fields{"list", "unset", "pairs"};

// Only the names are kept. The set sorts them, so the comparison ignores the order of
// parsed.fields.
std::set<std::string> field_names(const ParsedArgs& parsed) {
    std::set<std::string> names;
    for (const auto& [name, value] : parsed.fields) names.insert(name);
    return names;
}

// ------------------------------------------------------------ records ----

struct RecordCase {
    // The words passed to parse, without the program name.
    Words args;
    // The command name the record must carry.
    std::string command;
    std::vector<std::pair<std::string, std::string>> fields;  // destination -> show()
};

class ParsesToRecord : public ::testing::TestWithParam<RecordCase> {};

// Each record must name the expected command, carry a handler, and hold exactly that command's
// field names. The listed fields are then compared one by one, and any field not listed is only
// checked for presence.
TEST_P(ParsesToRecord, FieldsHoldValuesOrDefaults) {
    const RecordCase& c = GetParam();
    SCOPED_TRACE(joined(c.args));
    const ParsedArgs parsed = parse(c.args);
    EXPECT_EQ(parsed.command, c.command);
    EXPECT_TRUE(parsed.func) << "the record carries the command's handler";
    // Any command other than convert or api is compared against config's names.
    const std::set<std::string>& expected_names = c.command == "convert" ? convert_fields
                                                  : c.command == "api"   ? api_fields
                                                                         : config_fields;
    EXPECT_EQ(field_names(parsed), expected_names) << "exactly the chosen command's fields";
    for (const auto& [dest, expected] : c.fields) {
        // ASSERT stops this case at the first missing dest, so fields.at below never throws.
        ASSERT_TRUE(parsed.contains(dest)) << dest;
        EXPECT_EQ(show(parsed.fields.at(dest)), expected) << dest;
    }
}

// Convert records. Worked cases: "--jobs=007" stores "7", so jobs holds normalised text, not the
// raw word. In "-nj1", -n is a flag, so the cluster goes on to j, which takes the rest "1".
// "--exclude *.tmp a.docx" takes a.docx as a second pattern, leaving input as []. "--exclude=a b"
// gives one pattern, so b becomes an input. "--output==x" stores "=x" because only the first "="
// splits name from value.
INSTANTIATE_TEST_SUITE_P(
    Convert, ParsesToRecord,
    ::testing::Values(
        // Nothing but the target format: every other field holds its default.
        RecordCase{{"convert", "-t", "pdf"},
                   "convert",
                   {{"input", "[]"},
                    {"file_list", "absent"},
                    {"input_format", "absent"},
                    {"output_format", "\"pdf\""},
                    {"output", "absent"},
                    {"recursive", "false"},
                    {"exclude", "absent"},
                    {"modified_since", "absent"},
                    {"jobs", "\"2\""},
                    {"skip_existing", "false"},
                    {"update", "false"},
                    {"dry_run", "false"},
                    {"output_dir", "absent"},
                    {"progress", "\"dashboard\""}}},
        RecordCase{
            {"convert", "x", "-t", "pdf", "-j", "64", "--skip-existing", "--update", "-n", "--output-dir", "out"},
            "convert",
            {{"jobs", "\"64\""},
             {"skip_existing", "true"},
             {"update", "true"},
             {"dry_run", "true"},
             {"output_dir", "\"out\""}}},
        // Leading zeros are the same number; -j clusters like any short option.
        RecordCase{{"convert", "x", "-t", "pdf", "--jobs=007"}, "convert", {{"jobs", "\"7\""}}},
        RecordCase{{"convert", "x", "-t", "pdf", "-nj1"}, "convert", {{"jobs", "\"1\""}, {"dry_run", "true"}}},
        RecordCase{{"convert", "a.docx", "b.docx", "-f", "docx", "--to", "pdf"},
                   "convert",
                   {{"input", R"(["a.docx", "b.docx"])"}, {"input_format", "\"docx\""}}},
        // Inputs may stand on both sides of options that take one value.
        RecordCase{{"convert", "a.docx", "-t", "pdf", "b.docx"}, "convert", {{"input", R"(["a.docx", "b.docx"])"}}},
        // --exclude takes every word up to the next option: the file becomes a pattern.
        RecordCase{{"convert", "--exclude", "*.tmp", "a.docx", "-t", "pdf"},
                   "convert",
                   {{"exclude", R"(["*.tmp", "a.docx"])"}, {"input", "[]"}}},
        RecordCase{{"convert", "--exclude", "*.tmp", "-t", "pdf", "a.docx"},
                   "convert",
                   {{"exclude", R"(["*.tmp"])"}, {"input", R"(["a.docx"])"}}},
        // "--" ends the patterns and the options.
        RecordCase{{"convert", "-t", "pdf", "--exclude", "a", "--", "b", "-c.docx"},
                   "convert",
                   {{"exclude", R"(["a"])"}, {"input", R"(["b", "-c.docx"])"}}},
        // A single dash is standard input, also as an option's value.
        RecordCase{{"convert", "-", "-f", "md", "-t", "pdf", "--output", "-"},
                   "convert",
                   {{"input", R"(["-"])"}, {"output", "\"-\""}}},
        // Unambiguous prefixes, --opt=value, attached short values and flag clusters.
        RecordCase{{"convert", "--rec", "--to=pdf", "--file=list.txt", "--mod", "2024-01-31", "x"},
                   "convert",
                   {{"recursive", "true"},
                    {"output_format", "\"pdf\""},
                    {"file_list", "\"list.txt\""},
                    {"modified_since", "\"2024-01-31\""}}},
        RecordCase{{"convert", "-tpdf", "-f=docx", "x"},
                   "convert",
                   {{"output_format", "\"pdf\""}, {"input_format", "\"docx\""}}},
        RecordCase{{"convert", "-rt", "pdf", "x"}, "convert", {{"recursive", "true"}, {"output_format", "\"pdf\""}}},
        // A value that itself starts with "=" keeps it.
        RecordCase{{"convert", "-t", "pdf", "--output==x"}, "convert", {{"output", "\"=x\""}}},
        // A repeated option of one value keeps its last value; every --exclude adds its patterns, in order.
        RecordCase{{"convert", "-t", "doc", "-t", "pdf", "--exclude", "a", "b", "--exclude", "c"},
                   "convert",
                   {{"output_format", "\"pdf\""}, {"exclude", R"(["a", "b", "c"])"}}},
        RecordCase{{"convert", "x", "--exclude", "*.tmp", "-r", "--exclude=^raw/", "-t", "pdf", "--exclude", "b/"},
                   "convert",
                   {{"exclude", R"(["*.tmp", "^raw/", "b/"])"}, {"input", R"(["x"])"}}},
        // With "=" an option that takes one or more values takes just that one.
        RecordCase{
            {"convert", "-t", "pdf", "--exclude=a", "b"}, "convert", {{"exclude", R"(["a"])"}, {"input", R"(["b"])"}}},
        // The progress modes are choices.
        RecordCase{{"convert", "x", "-t", "pdf", "--progress", "json"}, "convert", {{"progress", "\"json\""}}},
        RecordCase{{"convert", "x", "-t", "pdf", "--prog=none"}, "convert", {{"progress", "\"none\""}}},
        // Options end at the top level with "--" too.
        RecordCase{{"--", "convert", "-t", "pdf"}, "convert", {{"output_format", "\"pdf\""}}}));

// Api records. With only an endpoint, method defaults to "POST" and the flags to false. -X is
// upper-cased before the choice check: "delete" gives "DELETE" and "Get" gives "GET". Each -F
// appends its words in order. "--bea" works as a prefix because command parsers allow
// abbreviations. "-v -1" keeps -1 as the version value, and an empty word is accepted as the
// endpoint.
INSTANTIATE_TEST_SUITE_P(
    Api, ParsesToRecord,
    ::testing::Values(
        RecordCase{{"api", "/jobs"},
                   "api",
                   {{"endpoint", "\"/jobs\""},
                    {"field", "absent"},
                    {"version", "absent"},
                    {"method", "\"POST\""},
                    {"output", "absent"},
                    {"include", "false"},
                    {"beautify", "false"},
                    {"app", "absent"},
                    {"token", "absent"},
                    {"fail", "false"}}},
        // Inside api, -v is the service API's version, as text.
        RecordCase{{"api", "-v", "1", "/jobs"}, "api", {{"version", "\"1\""}, {"endpoint", "\"/jobs\""}}},
        RecordCase{{"api", "/jobs", "--version", "2"}, "api", {{"version", "\"2\""}}},
        // -X is upper-cased before the choice test.
        RecordCase{{"api", "/jobs", "-X", "delete"}, "api", {{"method", "\"DELETE\""}}},
        RecordCase{{"api", "/jobs", "-X", "Get"}, "api", {{"method", "\"GET\""}}},
        RecordCase{{"api", "/jobs", "--method=put"}, "api", {{"method", "\"PUT\""}}},
        // Several fields go after one -F; every further -F adds its own, in order.
        RecordCase{{"api", "/jobs", "-F", "a=1", "b=2"}, "api", {{"field", R"(["a=1", "b=2"])"}}},
        RecordCase{{"api", "/jobs", "-F", "a=1", "-F", "b=2", "c=3"}, "api", {{"field", R"(["a=1", "b=2", "c=3"])"}}},
        RecordCase{{"api", "/jobs", "-F", "a=1", "--field=b=2", "-i", "-F", "c=3"},
                   "api",
                   {{"field", R"(["a=1", "b=2", "c=3"])"}, {"include", "true"}}},
        RecordCase{{"api", "/jobs", "-F", "file=@in.txt", "-o", "out.json"},
                   "api",
                   {{"field", R"(["file=@in.txt"])"}, {"output", "\"out.json\""}}},
        RecordCase{{"api", "-i", "--bea", "--app", "id", "--token", "secret", "/jobs"},
                   "api",
                   {{"include", "true"},
                    {"beautify", "true"},
                    {"app", "\"id\""},
                    {"token", "\"secret\""},
                    {"endpoint", "\"/jobs\""}}},
        RecordCase{{"api", "/jobs", "--fail"}, "api", {{"fail", "true"}}},
        // Negative numbers are values, not options.
        RecordCase{{"api", "-v", "-1", "/jobs"}, "api", {{"version", "\"-1\""}}},
        // An empty endpoint is still an endpoint.
        RecordCase{{"api", ""}, "api", {{"endpoint", "\"\""}}}));

// Config records: pairs collects every free word. "-5" and "-x y" stay values. After "--",
// "--list" is only a pair, so list stays false. "--un" resolves to --unset by prefix.
INSTANTIATE_TEST_SUITE_P(
    Config, ParsesToRecord,
    ::testing::Values(
        RecordCase{{"config"}, "config", {{"list", "false"}, {"unset", "false"}, {"pairs", "[]"}}},
        RecordCase{{"config", "api.app"}, "config", {{"pairs", R"(["api.app"])"}}},
        RecordCase{{"config", "--list", "--unset", "a.b", "c"},
                   "config",
                   {{"list", "true"}, {"unset", "true"}, {"pairs", R"(["a.b", "c"])"}}},
        RecordCase{{"config", "--un", "api.token"}, "config", {{"unset", "true"}, {"pairs", R"(["api.token"])"}}},
        RecordCase{{"config", "connection_settings.retries", "-5", "api.app", "my app"},
                   "config",
                   {{"pairs", R"(["connection_settings.retries", "-5", "api.app", "my app"])"}}},
        // A word with a space is a value even when it starts with a dash.
        RecordCase{{"config", "a.b", "-x y"}, "config", {{"pairs", R"(["a.b", "-x y"])"}}},
        RecordCase{
            {"config", "--", "a.b", "--list"}, "config", {{"list", "false"}, {"pairs", R"(["a.b", "--list"])"}}}));

// ------------------------------------------------------- usage errors ----

struct ErrorCase {
    // The words that must end the parse with a usage error.
    Words args;
    std::string usage;    // first line of the error text
    std::string message;  // second line
};

class RefusedWithUsageError : public ::testing::TestWithParam<ErrorCase> {};

// Every refusal exits with status 2 on standard error. The text is exactly the usage line prefixed
// by "usage: " with the program (and command) named as the message shows, then the message, each
// ended by a newline.
TEST_P(RefusedWithUsageError, UsageLineAndMessageOnStandardErrorWithStatusTwo) {
    const ErrorCase& c = GetParam();
    SCOPED_TRACE(joined(c.args));
    const ParserExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status(), 2);
    EXPECT_TRUE(exit.to_stderr());
    EXPECT_EQ(exit.text(), "usage: " + c.usage + "\n" + c.message + "\n");
}

// Usage lines are fixed text per parser, not generated from the declarations as the generic
// parser's are. They are shared by the error suites and the help tests.
const std::string top_usage = "mordaxel [options] <command> [<args>]";
const std::string convert_usage = "mordaxel convert [options] <input> [<args>]";
const std::string api_usage = "mordaxel api [options] <endpoint> [<args>]";
const std::string config_usage = "mordaxel config [options] [<args>]";

// Top-level refusals. "--vers" and "--he" are prefixes of real options, but the top level matches
// only whole names. "--version=2" is refused because --version takes no value. "--bogus config"
// fails on the unknown option although a command follows it. "conv" must match a command name
// exactly, so it is an invalid choice and no suggestion is offered.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, RefusedWithUsageError,
    ::testing::Values(
        ErrorCase{{}, top_usage, "mordaxel: error: the following arguments are required: <command>"},
        // No abbreviations at the top level.
        ErrorCase{{"--vers"}, top_usage, "mordaxel: error: unrecognized arguments: --vers"},
        ErrorCase{{"--he"}, top_usage, "mordaxel: error: unrecognized arguments: --he"},
        ErrorCase{{"-v"}, top_usage, "mordaxel: error: unrecognized arguments: -v"},
        ErrorCase{{"--version=2"}, top_usage, "mordaxel: error: argument --version: ignored explicit argument '2'"},
        ErrorCase{{"--bogus", "config"}, top_usage, "mordaxel: error: unrecognized arguments: --bogus"},
        ErrorCase{{"frobnicate"},
                  top_usage,
                  "mordaxel: error: argument <command>: invalid choice: 'frobnicate' (choose from 'convert', 'api', "
                  "'config', 'help')"},
        // Command names are not abbreviated either.
        ErrorCase{{"conv", "-t", "pdf"},
                  top_usage,
                  "mordaxel: error: argument <command>: invalid choice: 'conv' (choose from 'convert', 'api', "
                  "'config', 'help')"}));

// A mistyped command or option: the closest name, when one is close.
INSTANTIATE_TEST_SUITE_P(
    Suggestions, RefusedWithUsageError,
    ::testing::Values(
        ErrorCase{{"convrt", "a.md", "-t", "pdf"},
                  top_usage,
                  "mordaxel: error: argument <command>: invalid choice: 'convrt' (choose from 'convert', 'api', "
                  "'config', 'help'); did you mean 'convert'?"},
        ErrorCase{{"cnofig", "--list"},
                  top_usage,
                  "mordaxel: error: argument <command>: invalid choice: 'cnofig' (choose from 'convert', 'api', "
                  "'config', 'help'); did you mean 'config'?"},
        ErrorCase{{"Api", "/jobs"},
                  top_usage,
                  "mordaxel: error: argument <command>: invalid choice: 'Api' (choose from 'convert', 'api', "
                  "'config', 'help'); did you mean 'api'?"},
        ErrorCase{
            {"--verison"}, top_usage, "mordaxel: error: unrecognized arguments: --verison; did you mean '--version'?"},
        ErrorCase{{"convert", "a.md", "--exlude", "*.tmp", "-t", "pdf"},
                  convert_usage,
                  "mordaxel convert: error: unrecognized arguments: --exlude; did you mean '--exclude'?"},
        ErrorCase{{"convert", "a.md", "-t", "pdf", "--recursve=yes"},
                  convert_usage,
                  "mordaxel convert: error: unrecognized arguments: --recursve=yes; did you mean '--recursive'?"},
        ErrorCase{{"convert", "a.md", "-T", "pdf"},
                  convert_usage,
                  "mordaxel convert: error: unrecognized arguments: -T; did you mean '-t'?"},
        ErrorCase{{"api", "/jobs", "-X", "PSOT"},
                  api_usage,
                  "mordaxel api: error: argument -X/--method: invalid choice: 'PSOT' (choose from 'GET', 'POST', "
                  "'PUT', 'DELETE'); did you mean 'POST'?"},
        ErrorCase{{"help", "convrt"},
                  "mordaxel help [<command>]",
                  "mordaxel help: error: argument <command>: invalid choice: 'convrt' (choose from 'convert', 'api', "
                  "'config', 'help'); did you mean 'convert'?"},
        // Nothing close: no guess.
        ErrorCase{{"zzz"},
                  top_usage,
                  "mordaxel: error: argument <command>: invalid choice: 'zzz' (choose from 'convert', 'api', "
                  "'config', 'help')"},
        ErrorCase{{"convert", "a.md", "-t", "pdf", "--everything"},
                  convert_usage,
                  "mordaxel convert: error: unrecognized arguments: --everything"}));

// Convert refusals. "--f" prefixes both --file-list and --from, and both are named. An option-like
// word is never taken as a value, so "-t --output x" and "--exclude -r" lack their values.
// "--bogus x -z" lists both unknown options, while x goes to input. Every --jobs word outside 1 to
// 64 gives one message quoting the raw word: 0, 65, -1, 2.5, an eleven-digit number, and the empty
// word after "=".
INSTANTIATE_TEST_SUITE_P(
    Convert, RefusedWithUsageError,
    ::testing::Values(
        ErrorCase{{"convert"}, convert_usage, "mordaxel convert: error: the following arguments are required: -t/--to"},
        ErrorCase{{"convert", "a.docx", "-f", "docx"},
                  convert_usage,
                  "mordaxel convert: error: the following arguments are required: -t/--to"},
        ErrorCase{{"convert", "--f", "docx", "-t", "pdf"},
                  convert_usage,
                  "mordaxel convert: error: ambiguous option: --f could match --file-list, --from"},
        ErrorCase{{"convert", "-t"}, convert_usage, "mordaxel convert: error: argument -t/--to: expected one argument"},
        // An option is not taken as another option's value.
        ErrorCase{{"convert", "-t", "--output", "x"},
                  convert_usage,
                  "mordaxel convert: error: argument -t/--to: expected one argument"},
        ErrorCase{{"convert", "-t", "pdf", "--exclude"},
                  convert_usage,
                  "mordaxel convert: error: argument --exclude: expected at least one argument"},
        ErrorCase{{"convert", "-t", "pdf", "--exclude", "-r"},
                  convert_usage,
                  "mordaxel convert: error: argument --exclude: expected at least one argument"},
        ErrorCase{{"convert", "-t", "pdf", "--bogus", "x", "-z"},
                  convert_usage,
                  "mordaxel convert: error: unrecognized arguments: --bogus -z"},
        ErrorCase{{"convert", "-t", "pdf", "--recursive=yes"},
                  convert_usage,
                  "mordaxel convert: error: argument -r/--recursive: ignored explicit argument 'yes'"},
        ErrorCase{{"convert", "-rx", "-t", "pdf"},
                  convert_usage,
                  "mordaxel convert: error: argument -r/--recursive: ignored explicit argument 'x'"},
        // The top-level option means nothing inside convert.
        ErrorCase{{"convert", "-t", "pdf", "--version"},
                  convert_usage,
                  "mordaxel convert: error: unrecognized arguments: --version"},
        ErrorCase{{"convert", "x", "-t", "pdf", "--progress", "fancy"},
                  convert_usage,
                  "mordaxel convert: error: argument --progress: invalid choice: 'fancy' (choose from 'dashboard', "
                  "'plain', 'json', 'none')"},
        // --jobs takes a whole number from 1 to 64.
        ErrorCase{{"convert", "-t", "pdf", "-j", "0"},
                  convert_usage,
                  "mordaxel convert: error: argument -j/--jobs: invalid value: '0' (a whole number from 1 to 64)"},
        ErrorCase{{"convert", "-t", "pdf", "--jobs", "65"},
                  convert_usage,
                  "mordaxel convert: error: argument -j/--jobs: invalid value: '65' (a whole number from 1 to 64)"},
        ErrorCase{{"convert", "-t", "pdf", "-j", "-1"},
                  convert_usage,
                  "mordaxel convert: error: argument -j/--jobs: invalid value: '-1' (a whole number from 1 to 64)"},
        ErrorCase{{"convert", "-t", "pdf", "-j", "2.5"},
                  convert_usage,
                  "mordaxel convert: error: argument -j/--jobs: invalid value: '2.5' (a whole number from 1 to 64)"},
        ErrorCase{{"convert", "-t", "pdf", "-j", "99999999999"},
                  convert_usage,
                  "mordaxel convert: error: argument -j/--jobs: invalid value: '99999999999' (a whole number from 1 "
                  "to 64)"},
        ErrorCase{{"convert", "-t", "pdf", "--jobs="},
                  convert_usage,
                  "mordaxel convert: error: argument -j/--jobs: invalid value: '' (a whole number from 1 to 64)"}));

// Api refusals. "-X get" passes the choice check after upper-casing, so the missing endpoint is
// what fails. A second positional word is unrecognized. "-F a=1 /jobs" lets -F take /jobs as a
// field, so endpoint is missing.
INSTANTIATE_TEST_SUITE_P(
    Api, RefusedWithUsageError,
    ::testing::Values(
        ErrorCase{{"api"}, api_usage, "mordaxel api: error: the following arguments are required: endpoint"},
        ErrorCase{
            {"api", "-X", "get"}, api_usage, "mordaxel api: error: the following arguments are required: endpoint"},
        ErrorCase{{"api", "/jobs", "-X", "patch"},
                  api_usage,
                  "mordaxel api: error: argument -X/--method: invalid choice: 'patch' (choose from 'GET', 'POST', "
                  "'PUT', 'DELETE')"},
        ErrorCase{
            {"api", "/jobs", "-v"}, api_usage, "mordaxel api: error: argument -v/--version: expected one argument"},
        ErrorCase{{"api", "/jobs", "-F"},
                  api_usage,
                  "mordaxel api: error: argument -F/--field: expected at least one argument"},
        ErrorCase{{"api", "/jobs", "/more"}, api_usage, "mordaxel api: error: unrecognized arguments: /more"},
        // -F takes the word meant as the endpoint.
        ErrorCase{{"api", "-F", "a=1", "/jobs"},
                  api_usage,
                  "mordaxel api: error: the following arguments are required: endpoint"}));

// "--lis=1" is first resolved by prefix to --list, and is then refused because --list takes no
// value. Once the name is resolved, the message uses the full name.
INSTANTIATE_TEST_SUITE_P(Config, RefusedWithUsageError,
                         ::testing::Values(ErrorCase{{"config", "--lis=1"},
                                                     config_usage,
                                                     "mordaxel config: error: argument --list: ignored explicit "
                                                     "argument '1'"},
                                           ErrorCase{{"config", "--get", "a.b"},
                                                     config_usage,
                                                     "mordaxel config: error: unrecognized arguments: --get"}));

// ------------------------------------------------------ help and version ----

const std::string main_help =
    "usage: mordaxel [options] <command> [<args>]\n"
    "\n"
    "A small, yet powerful command-line utility for converting digital files to a\n"
    "variety of file formats using Mordaxel public API.\n"
    "\n"
    "options:\n"
    "  --version   Output version information and exit\n"
    "  -h, --help  Display this help message and exit\n"
    "\n"
    "commands:\n"
    "  <command>\n"
    "    convert   convert files or read from stdin\n"
    "    api       send requests to the Mordaxel API\n"
    "    config    configure user-specific config file\n"
    "    help      show the help of mordaxel or of a command\n"
    "\n"
    "Convert utility by Mordaxel - https://www.mordaxel.com\n";

// Each help request exits with status 0 on standard output with the main help. In "-h convert" the
// help ends the parse before the command is read. In "--bogus -h" the unknown --bogus is never
// reported, because the help exit comes first.
TEST(MainHelp, HelpOptionsPrintTheMainHelpOnStandardOutput) {
    for (const Words& args : {Words{"--help"}, Words{"-h"}, Words{"-h", "convert"}, Words{"--bogus", "-h"}}) {
        SCOPED_TRACE(joined(args));
        const ParserExit exit = parse_exit(args);
        EXPECT_EQ(exit.status(), 0);
        EXPECT_FALSE(exit.to_stderr());
        EXPECT_EQ(exit.text(), main_help);
    }
}

// At 80 columns the result equals main_help. At 40, the description and epilog lines are kept
// exactly as written instead of being reflowed, although they are wider than 40.
TEST(MainHelp, KeepsItsDescriptionAndEpilogLinesAtAnyWidth) {
    const MordaxelArgumentParser parser(mordaxel_parser_settings());
    EXPECT_EQ(parser.format_help(80), main_help);
    const std::string narrow = parser.format_help(40);
    EXPECT_NE(narrow.find("\nA small, yet powerful command-line utility for converting digital files to a\n"
                          "variety of file formats using Mordaxel public API.\n"),
              std::string::npos)
        << narrow;
    EXPECT_NE(narrow.find("\nConvert utility by Mordaxel - https://www.mordaxel.com\n"), std::string::npos);
}

// --version exits with status 0 on standard output with a single line.
TEST(Version, PrintsTheVersionLine) {
    const ParserExit exit = parse_exit({"--version"});
    EXPECT_EQ(exit.status(), 0);
    EXPECT_FALSE(exit.to_stderr());
    EXPECT_EQ(exit.text(), "mordaxel version 2.2.0\n");
}

TEST(CommandHelp, HelpInsideACommandPrintsThatCommandsHelp) {
    struct Case {
        Words args;
        std::string usage;
    };
    // "--he" is accepted inside convert although the top level refused it, because command parsers
    // allow abbreviations. Only the usage line and the blank line after it are compared.
    for (const Case& c :
         {Case{{"convert", "-h"}, convert_usage}, Case{{"convert", "-t", "pdf", "--help"}, convert_usage},
          Case{{"convert", "--he"}, convert_usage}, Case{{"api", "--help"}, api_usage},
          Case{{"config", "-h"}, config_usage}}) {
        SCOPED_TRACE(joined(c.args));
        const ParserExit exit = parse_exit(c.args);
        EXPECT_EQ(exit.status(), 0);
        EXPECT_FALSE(exit.to_stderr());
        EXPECT_TRUE(exit.text().starts_with("usage: " + c.usage + "\n\n")) << exit.text();
    }
}

// The full convert help at 80 columns. <input> sits under "positional arguments" while every
// option sits under "args". The help column starts 24 columns in, and invocations too long for it
// put their help on the next line. "(default: 2)" matches the jobs default in the record test.
TEST(CommandHelp, ConvertHelpListsItsArgumentsInOrderWithTheInputOutsideTheGroup) {
    const ParserExit exit = parse_exit({"convert", "-h"});
    EXPECT_EQ(exit.text(),
              "usage: mordaxel convert [options] <input> [<args>]\n"
              "\n"
              "Convert files using flexible input options, including stdin (use `-`),\n"
              "single/multiple files, wildcard patterns, directories, file lists, brace\n"
              "expansion {a,b,c}, ranges {1..5}, and recursive patterns **/*.\n"
              "\n"
              "positional arguments:\n"
              "  <input>               input file(s), directories, wildcard patterns, or '-'\n"
              "                        for stdin. Supports brace expansion {a,b,c}, ranges\n"
              "                        {1..5}, and recursive patterns **/*\n"
              "\n"
              "options:\n"
              "  -h, --help            show this help message and exit\n"
              "\n"
              "args:\n"
              "  --file-list <file>    path to a file containing a list of file paths to\n"
              "                        convert\n"
              "  -f, --from <format[-type]>\n"
              "                        input file format[-type] (required for stdin)\n"
              "  -t, --to <format[-type]>\n"
              "                        output file format[-type] (required)\n"
              "  --output <output>     output file name or path, or '-' for stdout\n"
              "  -r, --recursive       recursively search through directories for files\n"
              "  --exclude <pattern> [<pattern> ...]\n"
              "                        exclude files matching the given pattern(s). Supports\n"
              "                        glob patterns, directory patterns ending with /, and\n"
              "                        regex patterns starting with ^\n"
              "  --modified-since <date>\n"
              "                        filter files modified since the specified date in ISO\n"
              "                        8601 format (YYYY-MM-DD)\n"
              "  -j, --jobs <n>        files converted at once, 1 to 64 (default: 2)\n"
              "  --skip-existing       skip every input whose output file already exists\n"
              "  --update              skip every input whose output file exists and is not\n"
              "                        older than the input\n"
              "  -n, --dry-run         show each input's output path, and which inputs would\n"
              "                        be skipped or refused, without contacting the service\n"
              "                        or writing any file\n"
              "  --output-dir <dir>    write the outputs under this directory, at each\n"
              "                        input's relative path (inputs given as absolute paths\n"
              "                        or with '..' at their base name); missing directories\n"
              "                        are created\n"
              "  --progress <mode>     how a batch shows its progress: a live dashboard\n"
              "                        (default), plain lines, JSON Lines on stdout, or\n"
              "                        nothing\n");
}

// Api help is checked by fragments. The endpoint stays in the positional section, -F shows its
// OneOrMore metavar repeated, and the --token help warns about visibility and names the two other
// ways to give the token.
TEST(CommandHelp, ApiHelpNamesTheSiteAndKeepsTheEndpointOutsideTheGroup) {
    const std::string help = parse_exit({"api", "-h"}).text();
    EXPECT_NE(help.find("\n\npositional arguments:\n  endpoint              the endpoint to the API\n\noptions:\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("\nargs:\n  -F, --field <key=value> [<key=value> ...]\n"
                        "                        add a typed parameter in `key=value` format\n"
                        "  -v, --version <number>\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("  -X, --method <string>\n                        the HTTP method for the request\n"),
              std::string::npos);
    EXPECT_NE(help.find("  --app <app-id>        the Application ID retrieved from mordaxel.com\n"
                        "  --token <token>       the Security Token retrieved from mordaxel.com\n"
                        "                        (visible to other local users; safer: the\n"),
              std::string::npos)
        << help;
    // The safe ways to give the token.
    EXPECT_NE(help.find("MORDAXEL_TOKEN"), std::string::npos) << help;
    EXPECT_NE(help.find("'mordaxel config api.token -'"), std::string::npos) << help;
}

// Here the pairs positional belongs to the "args" group. It is listed there, and no "positional
// arguments" section is printed.
TEST(CommandHelp, ConfigHelpKeepsPairsInsideTheGroup) {
    EXPECT_EQ(parse_exit({"config", "--help"}).text(),
              "usage: mordaxel config [options] [<args>]\n"
              "\n"
              "Set Mordaxel user-specific configuration.\n"
              "\n"
              "options:\n"
              "  -h, --help  show this help message and exit\n"
              "\n"
              "args:\n"
              "  --list      list all user-defined configurations\n"
              "  --unset     unset (remove) a user-defined configuration key\n"
              "  pairs       configuration key-value pairs (section.key value)\n");
}

TEST(CommandHelp, UsageErrorComesBeforeALaterHelpOption) {
    // Words are taken in order: a missing value is reported before -h is reached.
    const ParserExit exit = parse_exit({"convert", "-t", "-h"});
    // Status 2, not 0, shows that -h was neither taken as -t's value nor honoured before the error
    // was found.
    EXPECT_EQ(exit.status(), 2);
}

}  // namespace
}  // namespace mordaxel::detail
