// The example of a program that embeds the client with explicit options, run
// as a process of its own against the local service.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using mordaxel::testing::LocalService;
using mordaxel::testing::read_file;
using mordaxel::testing::RunResult;
using mordaxel::testing::TempDir;

// Runs the built example as a process of its own, with its path first and the given arguments
// after it. HOME is set to the given directory. The result carries the exit code and what the
// process wrote to standard output and standard error.
RunResult run_example(const std::vector<std::string>& args, const TempDir& home) {
    std::vector<std::string> argv{EXPLICIT_OPTIONS_EXAMPLE};
    argv.insert(argv.end(), args.begin(), args.end());
    mordaxel::testing::RunOptions options;
    options.env = {{"HOME", home.path().string()}};
    return mordaxel::testing::run(argv, options);
}

TEST(ExplicitOptionsExample, ConvertsWithoutConfigurationAndKeepsStandardOutputClean) {
    // The service accepts only the app "embedded" with this token, and it attaches a SLOW_DOWN
    // warning to its answers.
    LocalService service({"--app", "embedded", "--token", "secret-token", "--warning", "SLOW_DOWN:Easy."});
    TempDir home;
    TempDir work;
    // A configuration file that breaks the INI syntax: reading it would fail.
    mordaxel::testing::write_file(home / ".mordaxel", "[api\nendpoint = http://127.0.0.1:9\n");
    // With owner read and write the broken file stays readable, so any run that read it would
    // fail. A successful run shows that the example with explicit options never reads it.
    std::filesystem::permissions(home / ".mordaxel",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto input = work.write("note.md", "# Embedded\n\nConverted by a program of its own.\n");
    const auto output = work / "note.html";

    const RunResult r =
        run_example({service.base_url(), "embedded", "secret-token", input.string(), output.string(), "html"}, home);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // On success nothing goes to standard output. The warning is reported on standard error with
    // the "service: " prefix.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("service: Warning(s) encountered: [{'code': 'SLOW_DOWN', 'message': 'Easy.'}]\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(read_file(output).find("<h1>Embedded</h1>"), std::string::npos);

    // The credential of the options is the one sent: another is refused.
    const RunResult refused =
        run_example({service.base_url(), "embedded", "wrong-token", input.string(), output.string(), "html"}, home);
    // A credential the service refuses gives exit code 1, and the error code appears on standard
    // error.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("INVALID_CREDENTIAL"), std::string::npos) << refused.err;
}

TEST(ExplicitOptionsExample, AnEndpointWithoutSchemeFailsAtOnce) {
    TempDir home;
    TempDir work;
    const auto input = work.write("note.md", "# Note\n");
    // The endpoint has no scheme. The request fails with a network error whose message shows the
    // composed URL, which is the endpoint followed by "/v1/upload/file".
    const RunResult r =
        run_example({"127.0.0.1:9", "app", "token", input.string(), (work / "note.html").string(), "html"}, home);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "network: Request failed! Error: Invalid URL '127.0.0.1:9/v1/upload/file': No scheme supplied.\n");
}

}  // namespace
