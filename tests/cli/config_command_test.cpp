/*
 * Tests the `config` command of mordaxel in two ways: in-process, by running a ConfigManager on a
 * hand-built ParsedArgs and capturing its output, and as the built program, run with HOME pointing
 * at a temporary directory. The in-process fixture resets the Config store before, during and
 * after each run, so every run loads the file afresh just as one program run would. The decision
 * table pairs a starting file, an invocation, the expected output and the expected file
 * afterwards. The program tests check exit status, standard output, standard error, file mode and
 * terminal echo.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/config_manager.hpp"
#include "cli/parsed_args.hpp"
#include "mordaxel/config.hpp"
#include "mordaxel/exceptions.hpp"
#include "support/process.hpp"
#include "support/unprivileged.hpp"

namespace mordaxel::detail {
namespace {

namespace fs = std::filesystem;
using testing::PermissionChecks;
using testing::read_file;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// Printed on standard output, once for each write that the file's permissions refuse, in place of
// the usual "Set ..." or "Removed ..." line.
const std::string PERMISSION_MESSAGE = "Permission error writing to configuration file.\n";

// One command line as the parsed record holds it: the positional words, plus the --list and
// --unset flags, both off by default.
struct Invocation {
    Invocation(std::vector<std::string> words, bool list_flag = false, bool unset_flag = false)
        : pairs(std::move(words)), list(list_flag), unset(unset_flag) {}
    std::vector<std::string> pairs;
    bool list;
    bool unset;
};

// Runs the command as one program run would: a fresh store that loads the
// file, a manager on the parsed record, and the captured standard output.
class ConfigCommand : public ::testing::Test {
protected:
    void SetUp() override { Config::reset_for_testing(); }
    void TearDown() override { Config::reset_for_testing(); }

    fs::path file() const { return home_ / ".mordaxel"; }

    std::string run(const Invocation& inv) { return run_at(file(), inv); }

    // Static so that a test can point a run at a path other than the fixture's home file. Output
    // goes to an in-memory stream, so the returned text is exactly what the manager wrote to the
    // stream it was handed.
    static std::string run_at(const fs::path& path, const Invocation& inv) {
        // Clears any store left by an earlier run in the same test; without this the construction
        // below would not pick the file again.
        Config::reset_for_testing();
        Config config(path);  // the first construction decides the file
        ParsedArgs args;
        args.command = "config";
        args.fields["list"] = inv.list;
        args.fields["unset"] = inv.unset;
        args.fields["pairs"] = inv.pairs;

        char* buffer = nullptr;
        std::size_t size = 0;
        // open_memstream updates buffer and size on fflush and on fclose, so both must stay live
        // and be read only after one of these calls.
        std::FILE* out = ::open_memstream(&buffer, &size);
        if (out == nullptr) throw std::runtime_error("open_memstream failed");
        // Closes the stream and then frees the buffer, in that order, because fclose may still
        // move the buffer. It also runs when run() throws, so the exception reaches the test with
        // nothing leaked.
        struct Closer {
            std::FILE* out;
            // Held by reference, since the stream rewrites the pointer and the destructor must
            // free the final one.
            char*& buffer;
            ~Closer() {
                std::fclose(out);
                std::free(buffer);
            }
        };
        std::string text;
        {
            Closer closer{out, buffer};
            ConfigManager(args, out).run();
            // Flushing first makes buffer and size describe everything written so far; the copy is
            // then taken before the stream is closed.
            std::fflush(out);
            text.assign(buffer, size);
        }
        return text;
    }

    TempDir home_;
};

// One row of the decision table. Its name becomes the test name, so every name must be unique and
// a valid identifier.
struct Row {
    Row(std::string row_name, std::optional<std::string> file_before, Invocation inv, std::string out,
        std::optional<std::string> file_after = std::nullopt)
        : name(std::move(row_name)),
          before(std::move(file_before)),
          invocation(std::move(inv)),
          output(std::move(out)),
          after(std::move(file_after)) {}
    std::string name;
    std::optional<std::string> before;  // the file before the run; nullopt: no file
    Invocation invocation;
    std::string output;
    std::optional<std::string> after;  // the file after the run; nullopt: as before
};

class ConfigCommandRows : public ConfigCommand, public ::testing::WithParamInterface<Row> {};

// Writes the starting file only when the row has one; a row that starts with no file and has no
// `after` therefore expects the file still to be absent after the run.
TEST_P(ConfigCommandRows, PrintsAndSaves) {
    const Row& row = GetParam();
    if (row.before) write_file(file(), *row.before);
    EXPECT_EQ(run(row.invocation), row.output);
    // A row with no `after` expects the file unchanged, for example the row for three words, which
    // leaves SAMPLE exactly as written, comment line included.
    const std::optional<std::string> expected = row.after ? row.after : row.before;
    if (expected) {
        EXPECT_EQ(read_file(file()), *expected);
    } else {
        EXPECT_FALSE(fs::exists(file()));
    }
}

// A file with a leading comment line and two sections; rows that rewrite it expect the comment
// gone, each section followed by a blank line, and keys kept in their original order.
const std::string SAMPLE = "# mine\n[api]\ntoken = abcdef\napp = my-app\n[connection_settings]\nretries = 3\n";
const std::string SAMPLE_SAVED = "[api]\ntoken = abcdef\napp = my-app\n\n[connection_settings]\nretries = 3\n\n";

INSTANTIATE_TEST_SUITE_P(
    DecisionTable, ConfigCommandRows,
    ::testing::Values(
        // --list
        Row{"ListWithoutFile", std::nullopt, {{}, true}, "No configuration settings found.\n"},
        Row{"ListMasksSensitiveKeys",
            SAMPLE,
            {{}, true},
            "api.token=abc***\napi.app=my-app\nconnection_settings.retries=3\n"},
        Row{"ListMasksEverySensitiveKey",
            "[db]\npassword = hunter2\nsecret = ab\ntokens = plain\n",
            {{}, true},
            "db.password=hun***\ndb.secret=ab***\ndb.tokens=plain\n"},
        Row{"ListWinsOverUnsetAndWords",
            SAMPLE,
            {{"api.app", "x", "y"}, true, true},
            "api.token=abc***\napi.app=my-app\nconnection_settings.retries=3\n"},
        Row{"ListOfHeaderOnlyFilePrintsNothing", "[empty]\n", {{}, true}, ""},
        Row{"ListShowsMergedDefaultSection", "[DEFAULT]\nd = 1\n[s]\nk = v\n", {{}, true}, "s.d=1\ns.k=v\n"},
        // one word: read
        Row{"GetDefaultWithoutFile", std::nullopt, {{"api.app"}}, "free\n"},
        Row{"GetTokenInFull", SAMPLE, {{"api.token"}}, "abcdef\n"},
        Row{"GetDefaultTokenInFull", std::nullopt, {{"api.token"}}, "GUEST-PASS\n"},
        Row{"GetNumberDefault", std::nullopt, {{"connection_settings.retries"}}, "5\n"},
        Row{"GetFileValue", SAMPLE, {{"connection_settings.retries"}}, "3\n"},
        Row{"GetAbsentDefaultIsNotFound",
            std::nullopt,
            {{"connection_settings.stream_upload_chunk_size"}},
            "No configuration found for key 'connection_settings.stream_upload_chunk_size'.\n"},
        Row{"GetUnknownKey", SAMPLE, {{"api.nothing"}}, "No configuration found for key 'api.nothing'.\n"},
        Row{"GetWithoutDot", SAMPLE, {{"apiapp"}}, "Error: Key should be in the format `section.key`\n"},
        Row{"GetSplitsAtFirstDot", "[a]\nb.c = deep\n", {{"a.b.c"}}, "deep\n"},
        Row{"GetIsCaseExact", SAMPLE, {{"API.app"}}, "No configuration found for key 'API.app'.\n"},
        // even number of words: set
        Row{"SetOnePair", std::nullopt, {{"api.app", "x"}}, "Set api.app to x.\n", "[api]\napp = x\n\n"},
        Row{"SetMasksSensitiveValue",
            std::nullopt,
            {{"api.token", "abcdef"}},
            "Set api.token to abc***.\n",
            "[api]\ntoken = abcdef\n\n"},
        Row{"SetMasksWhateverTheCase",
            std::nullopt,
            {{"api.TOKEN", "xy"}},
            "Set api.TOKEN to xy***.\n",
            "[api]\ntoken = xy\n\n"},
        Row{"SetTwoPairs",
            SAMPLE,
            {{"api.app", "new-app", "connection_settings.long_timeout", "600"}},
            "Set api.app to new-app.\nSet connection_settings.long_timeout to 600.\n",
            "[api]\ntoken = abcdef\napp = new-app\n\n[connection_settings]\nretries = 3\nlong_timeout = 600\n\n"},
        Row{"SetSplitsAtFirstDot", std::nullopt, {{"a.b.c", "v"}}, "Set a.b.c to v.\n", "[a]\nb.c = v\n\n"},
        Row{"SetSkipsKeyWithoutDot",
            std::nullopt,
            {{"nodot", "1", "api.app", "x"}},
            "Error: Unable to process key 'nodot'. Must be in format `section.key`.\nSet api.app to x.\n",
            "[api]\napp = x\n\n"},
        Row{"SetOnlyBadKeysWritesNothing",
            std::nullopt,
            {{"a", "1", "b", "2"}},
            "Error: Unable to process key 'a'. Must be in format `section.key`.\n"
            "Error: Unable to process key 'b'. Must be in format `section.key`.\n"},
        Row{"SetKeepsTextAndDoublePercent",
            std::nullopt,
            {{"s.k", "50%% of \xC3\xA9t\xC3\xA9 %(x)s"}},
            "Set s.k to 50%% of \xC3\xA9t\xC3\xA9 %(x)s.\n",
            "[s]\nk = 50%%%% of \xC3\xA9t\xC3\xA9 %%(x)s\n\n"},
        // odd or no words
        Row{"ThreeWords",
            SAMPLE,
            {{"api.app", "x", "api.token"}},
            "Error: Invalid number of arguments. Provide key-value pairs.\n"},
        Row{"FiveWords",
            SAMPLE,
            {{"api.app", "x", "api.token", "y", "z"}},
            "Error: Invalid number of arguments. Provide key-value pairs.\n"},
        Row{"NoWords",
            SAMPLE,
            {{}},
            "Error: Invalid usage. Use --list, --unset key, or key-value pairs for setting/getting "
            "configurations.\n"},
        // --unset
        Row{"UnsetWithoutWord",
            SAMPLE,
            {{}, false, true},
            "Error: The --unset option requires exactly one configuration key.\n"},
        Row{"UnsetWithTwoWords",
            SAMPLE,
            {{"api.app", "api.token"}, false, true},
            "Error: The --unset option requires exactly one configuration key.\n"},
        Row{"UnsetWithoutDot",
            SAMPLE,
            {{"apiapp"}, false, true},
            "Error: Key should be in the `section.key` format.\n"},
        Row{"UnsetDefaultOnly",
            std::nullopt,
            {{"api.app"}, false, true},
            "No configuration found for key 'api.app'.\n"},
        Row{"UnsetMissingKey",
            SAMPLE,
            {{"api.endpoint"}, false, true},
            "No configuration found for key 'api.endpoint'.\n"},
        Row{"UnsetMissingSection",
            SAMPLE,
            {{"other.app"}, false, true},
            "No configuration found for key 'other.app'.\n"},
        Row{"UnsetKey",
            SAMPLE,
            {{"api.app"}, false, true},
            "Removed configuration 'api.app'.\n",
            "[api]\ntoken = abcdef\n\n[connection_settings]\nretries = 3\n\n"},
        Row{"UnsetLastKeyDropsSection",
            SAMPLE,
            {{"connection_settings.retries"}, false, true},
            "Removed configuration 'connection_settings.retries'.\n",
            "[api]\ntoken = abcdef\napp = my-app\n\n"},
        Row{"UnsetOnlyKeyLeavesEmptyFile",
            "[api]\napp = x\n",
            {{"api.app"}, false, true},
            "Removed configuration 'api.app'.\n",
            ""}),
    [](const auto& test_info) { return test_info.param.name; });

// A full round trip in one fixture. Each run() reloads the file, so a value read back proves it
// was saved. The mode check expects owner read and write only, 0600. After the unset, the built-in
// default for the token shows through again.
TEST_F(ConfigCommand, ValuesSetAreReadBackAndListed) {
    EXPECT_EQ(run({{"api.token", "secret-token", "api.app", "the-app"}}),
              "Set api.token to sec***.\nSet api.app to the-app.\n");
    EXPECT_EQ(run({{"api.token"}}), "secret-token\n");
    EXPECT_EQ(run({{}, true}), "api.token=sec***\napi.app=the-app\n");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run({{"api.token"}, false, true}), "Removed configuration 'api.token'.\n");
    EXPECT_EQ(run({{"api.token"}}), "GUEST-PASS\n");
}

// The third pair is never reached, and the listing shows only api.app, because the file holds a
// single key once the failure stops the run.
TEST_F(ConfigCommand, EachAcceptedPairIsSavedBeforeTheNext) {
    // The second value cannot be written: the failure escapes, and the first
    // pair, saved on its own, stays in the file.
    write_file(file(), "[api]\napp = old\n");
    try {
        run({{"api.app", "first", "api.token", "a\n#b", "api.endpoint", "never"}});
        ADD_FAILURE() << "a value with a comment line was saved";
    } catch (const InvalidValueError& e) {
        EXPECT_NE(std::string(e.what()).find("read back as a comment"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(file()), "[api]\napp = first\n\n");
    EXPECT_EQ(run({{}, true}), "api.app=first\n");
}

// Each key breaks the file's syntax in a different way: an empty section, the DEFAULT section, an
// empty key, an '=' inside the key, or a key starting with '#'. Every one throws, and the file
// keeps its original text byte for byte.
TEST_F(ConfigCommand, KeysTheFileCannotHoldEscapeAndWriteNothing) {
    write_file(file(), "[api]\napp = keep\n");
    for (const char* key : {".k", "DEFAULT.k", "s.", "s.a=b", "s.#k"}) {
        EXPECT_THROW(run({{key, "v"}}), InvalidValueError) << key;
        EXPECT_EQ(read_file(file()), "[api]\napp = keep\n") << key;
    }
}

// A path below a regular file fails with ENOTDIR. These errors reach the caller as a
// filesystem_error and are not turned into a printed message.
TEST_F(ConfigCommand, OtherWriteFailuresEscape) {
    write_file(home_ / "plain", "not a directory");
    try {
        run_at(home_ / "plain" / ".mordaxel", {{"api.app", "x"}});
        ADD_FAILURE() << "saved below a regular file";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::not_a_directory));
    }
    // With a directory in the file's place, --list reports no settings. Setting a value fails with
    // EISDIR, and the directory is still there afterwards.
    fs::create_directory(file());
    EXPECT_EQ(run({{}, true}), "No configuration settings found.\n");
    try {
        run({{"api.app", "x"}});
        ADD_FAILURE() << "saved over a directory";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::is_a_directory));
    }
    EXPECT_TRUE(fs::is_directory(file()));
}

// A key given twice in one section makes loading fail, so the set is never attempted and the
// broken text stays as it was.
TEST_F(ConfigCommand, MalformedFileFailsBeforeAnything) {
    const std::string broken = "[api]\napp = x\napp = y\n";
    write_file(file(), broken);
    EXPECT_THROW(run({{"api.app", "z"}}), ConfigFileError);
    EXPECT_EQ(read_file(file()), broken);
}

// Home gets read and search for others, and the locked directory loses write for everyone. A
// process running as another user can therefore read the file but can write neither the file nor
// the directory.
TEST_F(ConfigCommand, PermissionErrorsAreReported) {
    const fs::path locked = home_ / "locked";
    fs::create_directory(locked);
    write_file(locked / ".mordaxel", "[api]\napp = a\n");
    fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(locked / ".mordaxel", fs::perms::owner_all | fs::perms::others_read);
    fs::permissions(locked,
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);

    // All three runs happen between construction and restore(). The skip message ties an inactive
    // check to root privileges that could not be dropped; with them, the mode bits would not stop
    // the writes.
    PermissionChecks checks;
    if (!checks.active()) GTEST_SKIP() << "cannot drop root privileges";
    // Two good pairs and one bad key give two permission messages with the key error between them.
    // A refused write does not end the run.
    const std::string set_output = run_at(locked / ".mordaxel", {{"api.app", "b", "nodot", "1", "api.token", "c"}});
    const std::string unset_output = run_at(locked / ".mordaxel", {{"api.app"}, false, true});
    const std::string missing_output = run_at(locked / ".mordaxel", {{"api.token"}, false, true});
    checks.restore();

    EXPECT_EQ(set_output, PERMISSION_MESSAGE +
                              "Error: Unable to process key 'nodot'. Must be in format `section.key`.\n" +
                              PERMISSION_MESSAGE);
    EXPECT_EQ(unset_output, PERMISSION_MESSAGE);
    // Unsetting an absent key attempts no write, so the usual not-found message appears instead of
    // the permission message.
    EXPECT_EQ(missing_output, "No configuration found for key 'api.token'.\n");
    EXPECT_EQ(read_file(locked / ".mordaxel"), "[api]\napp = a\n");
    // The locked directory's first entry is the configuration file itself, so the refused writes
    // left no extra file behind in it.
    EXPECT_EQ(fs::directory_iterator(locked)->path().filename(), ".mordaxel");
}

// Run options that carry HOME as the given directory, which makes the program's configuration file
// land in that directory's `.mordaxel`.
testing::RunOptions with_home(const fs::path& home) {
    testing::RunOptions options;
    options.env = {{"HOME", home.string()}};
    return options;
}

// The built program, with the user's home in a temporary directory.
class ConfigProgram : public ::testing::Test {
protected:
    // Puts "config" in front of the arguments. The overload with a home lets a test point HOME
    // somewhere other than the fixture's directory.
    RunResult mordaxel(std::vector<std::string> args, const fs::path& home) const {
        args.insert(args.begin(), "config");
        return testing::run_mordaxel(args, with_home(home));
    }
    RunResult mordaxel(std::vector<std::string> args) const { return mordaxel(std::move(args), home_.path()); }

    fs::path file() const { return home_ / ".mordaxel"; }

    TempDir home_;
};

// The steps run in order against one home and share its file, so each step sees what earlier steps
// saved. Usage errors still exit with status 0 and print to standard output, with nothing on
// standard error.
TEST_F(ConfigProgram, SetGetListUnset) {
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Step& step : std::vector<Step>{
             {{"--list"}, "No configuration settings found.\n"},
             {{"api.app"}, "free\n"},
             {{"api.token", "tok-123456", "api.app", "my-app"}, "Set api.token to tok***.\nSet api.app to my-app.\n"},
             {{"--list"}, "api.token=tok***\napi.app=my-app\n"},
             {{"api.token"}, "tok-123456\n"},
             {{"a", "b", "c"}, "Error: Invalid number of arguments. Provide key-value pairs.\n"},
             {{"--unset", "api.app"}, "Removed configuration 'api.app'.\n"},
             {{"--unset", "api.app"}, "No configuration found for key 'api.app'.\n"},
             {{},
              "Error: Invalid usage. Use --list, --unset key, or key-value pairs for setting/getting "
              "configurations.\n"},
         }) {
        const RunResult r = mordaxel(step.args);
        EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(step.args) << r.err;
        EXPECT_EQ(r.out, step.out) << ::testing::PrintToString(step.args);
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(step.args);
    }
    // After setting two keys and unsetting api.app, only the token is left in the file, and the
    // file is still mode 0600.
    EXPECT_EQ(read_file(file()), "[api]\ntoken = tok-123456\n\n");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigProgram, BadFilesEndWithStatusOneAndStayUntouched) {
    struct Case {
        std::string name;
        std::string content;
        std::string error;
    };
    // Each expected error starts with "', line", which closes the quoted path that the common
    // prefix opens.
    for (const Case& c : {
             Case{"duplicate key", "[api]\napp = a\nApp = b\n", "', line 3: key 'app' occurs twice in section 'api'\n"},
             Case{"stray percent", "[api]\n\ntoken = 50%\n",
                  "', line 3: invalid '%' in the value of key 'token' in section 'api' (write '%%' for a literal '%' "
                  "or '%(name)s' for a reference)\n"},
             Case{"key before section", "app = a\n",
                  "', line 1: expected a section header such as '[api]' before this line\n"},
             Case{"not UTF-8", "[api]\napp = \xFF\xFE\n", "', line 2: not valid UTF-8 text\n"},
         }) {
        write_file(file(), c.content);
        // Both a read-only listing and a set must refuse the bad file: status 1, nothing on
        // standard output, and the file left untouched.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--list"}, std::vector<std::string>{"api.app", "new"}}) {
            const RunResult r = mordaxel(args);
            EXPECT_EQ(r.exit_code, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, "Cannot load configuration file '" + file().string() + c.error) << c.name;
        }
        EXPECT_EQ(read_file(file()), c.content) << c.name;
    }
}

// A value of "-" comes from standard input, one line each, so that a token
// never shows on a command line; the environment's credential is not the
// file's and `config` shows the file only.
TEST_F(ConfigProgram, ValuesFromStandardInputAndTheEnvironmentLeftAlone) {
    testing::RunOptions options = with_home(home_.path());
    options.env.push_back({"MORDAXEL_TOKEN", "from-environment"});
    // The CR before the LF is dropped along with it, so the first value is "s3cr%t". It is saved
    // with its percent doubled and read back raw.
    options.stdin_data = "s3cr%t\r\nthe-app\n";
    RunResult r = testing::run_mordaxel({"config", "api.token", "-", "api.app", "-"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Set api.token to s3c***.\nSet api.app to the-app.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(file()), "[api]\ntoken = s3cr%%t\napp = the-app\n\n");

    options.stdin_data.clear();
    // MORDAXEL_TOKEN is still set in the environment, yet the get prints the file's value, not the
    // environment's.
    r = testing::run_mordaxel({"config", "api.token"}, options);
    EXPECT_EQ(r.out, "s3cr%t\n");
    // With standard input now empty, "-" has no line to read. The error goes to standard output
    // and the file keeps its earlier contents.
    r = testing::run_mordaxel({"config", "api.token", "-"}, options);
    EXPECT_EQ(r.out, "Error: No value for 'api.token' on standard input.\n");
    EXPECT_EQ(read_file(file()), "[api]\ntoken = s3cr%%t\napp = the-app\n\n");
}

// On a terminal the value is typed without echo. A signal that ends the
// program at the prompt must not leave the terminal that way.
TEST_F(ConfigProgram, SignalAtTheQuietPromptGivesTheEchoBack) {
    // 0: the value is typed instead.
    for (const int sig : {0, SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == 0 ? "typed" : strsignal(sig));
        // A fresh pseudo-terminal pair for each case. The child reads from the secondary side, and
        // the test writes keystrokes or reads echo state on its side.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        // Reads the terminal's local mode flags and reports whether ECHO is set.
        const auto echoes = [terminal] {
            termios mode{};
            ::tcgetattr(terminal, &mode);
            return (mode.c_lflag & ECHO) != 0;
        };
        ASSERT_TRUE(echoes());

        testing::RunOptions options = with_home(home_.path());
        options.stdin_fd = terminal;
        testing::Child child({testing::mordaxel_binary().string(), "config", "api.token", "-"}, options, true);
        // The prompt shows that the program is waiting for the value; by then it must have turned
        // echo off.
        ASSERT_TRUE(child.wait_for_output("Value for api.token: ")) << child.output();
        EXPECT_FALSE(echoes());
        if (sig == 0)
            ASSERT_EQ(::write(master, "typed-token\n", 12), 12);
        else
            child.signal(sig);
        const RunResult r = child.wait();
        // A term_signal of 0 means the child exited normally, which matches the typed case.
        EXPECT_EQ(r.term_signal, sig);
        // Echo must be back on whether the child finished normally or was killed by any of the
        // three signals.
        EXPECT_TRUE(echoes());
        if (sig == 0) {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(read_file(file()), "[api]\ntoken = typed-token\n\n");
            // Removed so that the next case again checks that a killed prompt writes no file.
            fs::remove(file());
        } else {
            EXPECT_FALSE(fs::exists(file()));
        }
        ::close(terminal);
        ::close(master);
    }
}

TEST_F(ConfigProgram, UnwritableValueEndsWithStatusOneAndKeepsEarlierPairs) {
    write_file(file(), "[api]\napp = old\n");
    // The second value has a line starting with ';'. The first pair is saved and reported, then
    // the run stops with status 1 and the error on standard error.
    const RunResult r = mordaxel({"api.app", "new", "api.token", "100%\n;x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Set api.app to new.\n");
    EXPECT_EQ(r.err,
              "Cannot write the configuration file: the value of key 'token' in section 'api' has a line that "
              "starts with '#' or ';', which would read back as a comment and be lost\n");
    EXPECT_EQ(read_file(file()), "[api]\napp = new\n\n");
}

// A value that would make every later command fail is refused: nothing is
// written, not even the good pairs given with it.
TEST_F(ConfigProgram, WholeNumberSettingsRefuseWhatIsNotAWholeNumberInRange) {
    // Every case starts from this text and must leave it unchanged. A single bad value fails the
    // whole command before anything is saved.
    const std::string before = "[api]\napp = mine\n\n[connection_settings]\nretries = 3\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {{"connection_settings.retries", "abc"},
              "Error: connection_settings.retries must be a whole number from 1 to 1000, not 'abc'. Nothing was "
              "saved.\n"},
             {{"connection_settings.retries", "0"},
              "Error: connection_settings.retries must be a whole number from 1 to 1000, not '0'. Nothing was "
              "saved.\n"},
             {{"connection_settings.retries", "2.5"},
              "Error: connection_settings.retries must be a whole number from 1 to 1000, not '2.5'. Nothing was "
              "saved.\n"},
             {{"connection_settings.default_timeout", "-1"},
              "Error: connection_settings.default_timeout must be a whole number from 1 to 31536000, not '-1'. "
              "Nothing was saved.\n"},
             {{"connection_settings.long_timeout", ""},
              "Error: connection_settings.long_timeout must be a whole number from 1 to 31536000, not ''. Nothing "
              "was saved.\n"},
             {{"connection_settings.stream_chunk_size", "99999999999999999999"},
              "Error: connection_settings.stream_chunk_size must be a whole number from 1 to 1073741824, not "
              "'99999999999999999999'. Nothing was saved.\n"},
             {{"connection_settings.stream_upload_chunk_size", "4k"},
              "Error: connection_settings.stream_upload_chunk_size must be a whole number from 1 to 1073741824, "
              "not '4k'. Nothing was saved.\n"},
             // The good pair before the bad one is not saved either; every bad one is named.
             {{"api.app", "other", "connection_settings.stream_download_chunk_size", "0", "connection_settings.retries",
               "many"},
              "Error: connection_settings.stream_download_chunk_size must be a whole number from 1 to 1073741824, "
              "not '0'. Nothing was saved.\nError: connection_settings.retries must be a whole number from 1 to "
              "1000, not 'many'. Nothing was saved.\n"},
         }) {
        // The ranges checked are 1..1000 for retries, 1..31536000 for the timeouts and
        // 1..1073741824 for the chunk sizes. Empty text, fractions, signs below range, overflowing
        // digits and suffixes are all refused.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        write_file(file(), before);
        const RunResult r = mordaxel(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(file()), before);
    }

    // In range, with the blanks and sign the reader accepts, they are saved.
    const RunResult ok = mordaxel({"connection_settings.retries", "1", "connection_settings.long_timeout", "+600"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(mordaxel({"connection_settings.long_timeout"}).out, "+600\n");

    // A value from standard input is checked once it has been read.
    testing::RunOptions options = with_home(home_.path());
    options.stdin_data = "0\n";
    // The value read from standard input goes through the same range check, so "0" is refused with
    // status 1.
    RunResult piped = testing::run_mordaxel({"config", "connection_settings.retries", "-"}, options);
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_EQ(piped.err,
              "Error: connection_settings.retries must be a whole number from 1 to 1000, not '0'. Nothing was "
              "saved.\n");
    options.stdin_data = "7\n";
    piped = testing::run_mordaxel({"config", "connection_settings.retries", "-"}, options);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, "Set connection_settings.retries to 7.\n");
}

TEST_F(ConfigProgram, UnknownKeyOfAKnownSectionIsSavedWithAWarning) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Unknown keys of the two sections the program knows are saved and a warning goes to standard
    // error. The known keys are listed in a fixed order, and exit status stays 0.
    for (const Case& c : std::vector<Case>{
             {{"api.tokn", "s3cr3t"},
              "Warning: 'tokn' is not a known key of section 'api' (known keys: app, token, endpoint).\n"},
             {{"connection_settings.retry", "3"},
              "Warning: 'retry' is not a known key of section 'connection_settings' (known keys: retries, "
              "default_timeout, long_timeout, stream_chunk_size, stream_upload_chunk_size, "
              "stream_download_chunk_size).\n"},
             // Sections of the user's own and known keys: no warning.
             {{"mine.anything", "x"}, ""},
             {{"api.endpoint", "http://127.0.0.1:1"}, ""},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = mordaxel(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, c.err);
        // Reading the key back returns the stored value, which shows the warned pair was saved
        // anyway.
        EXPECT_EQ(mordaxel({c.args[0]}).out, c.args[1] + "\n");
    }
}

// Listing treats the directory as an absent file. Setting fails with the system's "Is a directory"
// text, and home still holds only that one entry afterwards.
TEST_F(ConfigProgram, ConfigurationPathThatIsADirectory) {
    fs::create_directory(file());
    RunResult r = mordaxel({"--list"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "No configuration settings found.\n");
    r = mordaxel({"api.app", "x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 1);
}

// The home directory is not created for the file, so the save fails with "No such file or
// directory" and status 1.
TEST_F(ConfigProgram, MissingHomeDirectoryEndsWithStatusOne) {
    const RunResult r = mordaxel({"api.app", "x"}, home_ / "absent");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home_ / "absent"));
}

TEST_F(ConfigProgram, ReadOnlyHomeGivesThePermissionMessage) {
    // A non-empty prefix wraps the program in setpriv so it runs unprivileged. The test is skipped
    // when that tool is missing.
    const std::vector<std::string> prefix = testing::unprivileged_command_prefix();
    if (!prefix.empty() && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not available";
    const fs::path home = home_ / "home";
    fs::create_directory(home);
    write_file(home / ".mordaxel", "[api]\napp = a\n");
    fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(home / ".mordaxel", fs::perms::owner_all | fs::perms::others_read);
    // As in the in-process permission test, the home directory can be read and searched by others
    // but written by no one.
    fs::permissions(home,
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);

    const auto run_config = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = prefix;
        argv.push_back(testing::mordaxel_binary().string());
        argv.emplace_back("config");
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run(argv, with_home(home));
    };
    // Each refused pair prints the permission message on standard output and the run still exits
    // with status 0. The file keeps its original text.
    RunResult r = run_config({"api.app", "b", "api.token", "t"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, PERMISSION_MESSAGE + PERMISSION_MESSAGE);
    r = run_config({"--unset", "api.app"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, PERMISSION_MESSAGE);
    EXPECT_EQ(read_file(home / ".mordaxel"), "[api]\napp = a\n");
}

}  // namespace
}  // namespace mordaxel::detail
