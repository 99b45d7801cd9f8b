// End-to-end tests of the program's entry: the built mordaxel binary, run with
// a temporary home directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace mordaxel::testing {
namespace {

using Words = std::vector<std::string>;

// Each test gets a new fixture object, and so a fresh empty TempDir as its home, so configuration
// written by one test cannot leak into another.
class Mordaxel : public ::testing::Test {
protected:
    // Runs the binary with HOME and the working directory both set to the temporary home, so the
    // user's real configuration is never read or written. COLUMNS is mapped to no value, so the
    // caller's own setting of it does not reach the program. The checks use EXPECT rather than
    // ASSERT, so a timeout or signal is recorded but the result is still returned and the calling
    // test keeps going.
    RunResult run(const Words& args) {
        RunOptions options;
        options.env = {{"HOME", home.path().string()}, {"COLUMNS", std::nullopt}};
        options.cwd = home.path();
        options.timeout = std::chrono::seconds(60);
        RunResult result = run_mordaxel(args, options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.term_signal, 0) << "the program must never die of a signal";
        return result;
    }

    // Points the service at a closed loopback port, so a command that reaches
    // the network fails at once and stays on this machine.
    void use_closed_local_endpoint() { home.write(".mordaxel", "[api]\nendpoint = http://127.0.0.1:1\n"); }

    // Shared by run() and use_closed_local_endpoint(): the file written by the latter lands in the
    // directory the former passes as HOME.
    TempDir home;
};

// Builds the label that SCOPED_TRACE shows when a case fails: each argument is quoted and
// separated by one space. For example, {"convert", "-h"} gives 'convert' '-h' and an empty list
// gives an empty string.
std::string joined(const Words& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + ("'" + a + "'");
    return text;
}

TEST_F(Mordaxel, NoArgumentsShowTheMainHelpExactlyAsHelpDoes) {
    // A bare invocation must act as a help request and not as a usage error: it must exit 0 with
    // an empty stderr.
    const RunResult bare = run({});
    const RunResult help = run({"--help"});
    EXPECT_EQ(bare.exit_code, 0);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(bare.out, help.out);
    EXPECT_EQ(bare.err, "");
    EXPECT_TRUE(
        bare.out.starts_with("usage: mordaxel [options] <command> [<args>]\n\n"
                             "A small, yet powerful command-line utility for converting digital files to a\n"
                             "variety of file formats using Mordaxel public API.\n"))
        << bare.out;
    EXPECT_TRUE(bare.out.ends_with("\nConvert utility by Mordaxel - https://www.mordaxel.com\n")) << bare.out;
    // The short form -h must print the same text as --help.
    EXPECT_EQ(run({"-h"}).out, help.out);
}

TEST_F(Mordaxel, VersionPrintsTheVersionLine) {
    const RunResult r = run({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "mordaxel version 2.2.0\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Mordaxel, CommandHelpGoesToStandardOutputWithStatusZero) {
    struct Case {
        Words args;
        std::string first_line;
    };
    // The config case uses "--he", an unambiguous prefix of --help, so abbreviated long options
    // are expected to work here too.
    for (const Case& c : {Case{{"convert", "-h"}, "usage: mordaxel convert [options] <input> [<args>]"},
                          Case{{"api", "--help"}, "usage: mordaxel api [options] <endpoint> [<args>]"},
                          Case{{"config", "--he"}, "usage: mordaxel config [options] [<args>]"}}) {
        SCOPED_TRACE(joined(c.args));
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.out.starts_with(c.first_line + "\n\n")) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Mordaxel, UsageErrorsGoToStandardErrorWithStatusTwoAndNothingOnStandardOutput) {
    struct Case {
        Words args;
        std::string err;
    };
    // Each expected error begins with the usage line of the level that failed. This is the top
    // level for an unknown option or command, and the subcommand's own line for errors after the
    // command.
    const std::string top = "usage: mordaxel [options] <command> [<args>]\n";
    const std::string convert = "usage: mordaxel convert [options] <input> [<args>]\n";
    const std::string api = "usage: mordaxel api [options] <endpoint> [<args>]\n";
    for (const Case& c : {
             // "--vers" is an incomplete prefix and is rejected at the top level. "--verbose"
             // placed before the command is also a top-level error. "convrt" and "--exlude" are
             // close enough to a real name to get a suggestion, while "translate" gets none. "--f"
             // matches two options, so it is reported as ambiguous rather than picked.
             Case{{"--vers"}, top + "mordaxel: error: unrecognized arguments: --vers\n"},
             Case{{"--verbose", "config"}, top + "mordaxel: error: unrecognized arguments: --verbose\n"},
             Case{{"translate"},
                  top + "mordaxel: error: argument <command>: invalid choice: 'translate' (choose from 'convert', "
                        "'api', 'config', 'help')\n"},
             Case{{"convrt", "a.md", "-t", "pdf"},
                  top + "mordaxel: error: argument <command>: invalid choice: 'convrt' (choose from 'convert', "
                        "'api', 'config', 'help'); did you mean 'convert'?\n"},
             Case{{"convert", "a.md", "--exlude", "*.tmp", "-t", "pdf"},
                  convert + "mordaxel convert: error: unrecognized arguments: --exlude; did you mean '--exclude'?\n"},
             Case{{"help", "convert", "api"},
                  "usage: mordaxel help [<command>]\nmordaxel help: error: at most one command: convert api\n"},
             Case{{"convert", "a.docx"},
                  convert + "mordaxel convert: error: the following arguments are required: -t/--to\n"},
             Case{{"convert", "--f", "docx", "-t", "pdf"},
                  convert + "mordaxel convert: error: ambiguous option: --f could match --file-list, --from\n"},
             Case{{"convert", "-t"}, convert + "mordaxel convert: error: argument -t/--to: expected one argument\n"},
             Case{{"api"}, api + "mordaxel api: error: the following arguments are required: endpoint\n"},
             // -v inside api is the service API's version: no program version here.
             Case{{"api", "-v", "1"}, api + "mordaxel api: error: the following arguments are required: endpoint\n"},
             Case{{"api", "/jobs", "-X", "patch"},
                  api + "mordaxel api: error: argument -X/--method: invalid choice: 'patch' (choose from 'GET', "
                        "'POST', 'PUT', 'DELETE')\n"},
         }) {
        SCOPED_TRACE(joined(c.args));
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Mordaxel, HelpCommandPrintsExactlyWhatHelpOptionsPrint) {
    // Each pair runs the help command and the option form, and their output must match byte for
    // byte. The pair for "help help" also covers the help command describing itself.
    for (const auto& [command, option] : std::vector<std::pair<Words, Words>>{
             {{"help"}, {"--help"}},
             {{"help", "convert"}, {"convert", "--help"}},
             {{"help", "api"}, {"api", "-h"}},
             {{"help", "config"}, {"config", "--help"}},
             {{"help", "help"}, {"help", "--help"}},
         }) {
        SCOPED_TRACE(joined(command));
        const RunResult by_command = run(command);
        const RunResult by_option = run(option);
        EXPECT_EQ(by_command.exit_code, 0);
        EXPECT_EQ(by_option.exit_code, 0);
        EXPECT_EQ(by_command.err, "");
        EXPECT_FALSE(by_command.out.empty());
        EXPECT_EQ(by_command.out, by_option.out);
    }
}

// With no arguments, config must not be treated as a usage error. It must reach its handler, exit
// 0, and print something other than a usage line.
TEST_F(Mordaxel, ConfigWithoutArgumentsReachesItsHandler) {
    const RunResult r = run({"config"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
    EXPECT_FALSE(r.out.starts_with("usage:")) << r.out;
}

// The <input> positional is optional: giving only -t must still parse and succeed.
TEST_F(Mordaxel, ConvertWithOnlyItsTargetFormatReachesItsHandler) {
    const RunResult r = run({"convert", "-t", "pdf"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(Mordaxel, ApiOptionsThatLookLikeTopLevelOnesReachTheApiHandler) {
    // The endpoint is set before any run, so whichever of these lines reaches the network fails
    // quickly and locally.
    use_closed_local_endpoint();
    // Inside api, -v, "--vers" and "-X" belong to the subcommand. They must not be taken as the
    // top-level version option, so no version line and no usage error may appear.
    for (const Words& args : {Words{"api", "-v", "1", "/jobs"}, Words{"api", "/jobs", "-X", "delete"},
                              Words{"api", "--vers", "2", "-X", "get", "/jobs"}}) {
        SCOPED_TRACE(joined(args));
        const RunResult r = run(args);
        // Whatever the command then reports, the parse accepted the line.
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code;
        EXPECT_FALSE(r.err.starts_with("usage:")) << r.err;
        EXPECT_EQ(r.out.find("mordaxel version"), std::string::npos) << r.out;
    }
}

TEST_F(Mordaxel, AnErrorEscapingAHandlerIsDescribedOnStandardErrorWithStatusOne) {
    // A home directory that is a regular file: saving the configuration cannot work.
    const auto file_home = home.write("not-a-directory", "");
    // The fixture's run() is bypassed, because HOME must point at a regular file. That is also why
    // the signal check is repeated below.
    RunOptions options;
    options.env = {{"HOME", file_home.string()}};
    options.cwd = home.path();
    const RunResult r = run_mordaxel({"config", "api.app", "someone"}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(r.err.starts_with("usage:")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
}

TEST_F(Mordaxel, OutputThatCannotBeWrittenIsNotReportedAsSuccess) {
    // A shell runs the binary with stdout redirected to /dev/full, where every write fails with
    // "No space left on device". The binary's path is passed as $0. The program must notice the
    // failed write, exit 1 and name the error on stderr, even though --version would otherwise
    // succeed.
    const RunResult r =
        testing::run({"/bin/sh", "-c", "exec \"$0\" --version > /dev/full", mordaxel_binary().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mordaxel: error writing to standard output: No space left on device\n");
}

}  // namespace
}  // namespace mordaxel::testing
