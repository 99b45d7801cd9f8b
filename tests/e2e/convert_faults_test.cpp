// test-labels: threads
// `mordaxel convert` against a local service that misbehaves: each case runs a
// batch of three files, one whose requests meet the fault and two that convert
// normally (and, where the fault makes the first one fail, slowly enough that
// the dashboard draws the error row while one of them is still running). Every case
// checks that the program ends, its status and the error row, that no input
// and no existing output changes unless its conversion succeeded, and that no
// temporary file is left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/fault_support.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using faults::error_row_of;
using faults::expect_clean_stop;
using faults::listing;
using faults::no_sanitizer_report;
using faults::plain;
using faults::row_shows;

// Large enough that a reset after the first kilobyte cuts the upload short.
std::string markdown_document() {
    std::string text = "# Title\n\n";
    for (int i = 0; text.size() < 64 * 1024; ++i) text += "Paragraph " + std::to_string(i) + " of the document.\n\n";
    return text;
}

const std::string PREVIOUS_BAD = "previous result of bad.md\n";
const std::string PREVIOUS_GOOD = "previous result of good.md\n";
const std::vector<std::string> HEALTHY{"good", "late"};

// Short timeouts and few retries keep the failing cases quick.
const std::string FAST_SETTINGS = "[connection_settings]\nretries = 2\ndefault_timeout = 3\nlong_timeout = 4\n";

struct ConvertFault {
    std::string name;
    std::vector<std::string> service_args;  // --faults-for bad.md is added
    std::optional<std::string> error;       // the error row of bad.md; none: it converts too
    bool prefix_only = false;
    std::string settings = FAST_SETTINGS;
};

std::ostream& operator<<(std::ostream& out, const ConvertFault& c) { return out << c.name; }

const std::string NOT_JSON = "Unexpected error: Response content is not JSON and cannot be accessed as properties.";

const std::vector<ConvertFault> CONVERT_FAULTS{
    // Transport failures are retried and then reported as network errors.
    {"UploadReset", {"--reset-upload", "1024"}, "Network error: All 2 retries failed! Error: ", true},
    {"UploadUnanswered",
     {"--stall", "/v1/upload/file"},
     "Network error: All 1 retries failed! Error: ",
     true,
     "[connection_settings]\nretries = 1\ndefault_timeout = 3\nlong_timeout = 4\n"},
    {"StatusPollUnanswered", {"--stall", "/v1/task/response"}, "Network error: All 2 retries failed! Error: ", true},
    {"ConversionRequestUnanswered",
     {"--stall", "/v1/convert/file"},
     "Network error: All 2 retries failed! Error: ",
     true},
    // A download that breaks off after its answer was accepted is a file error.
    {"DownloadReset", {"--cut-download", "100"}, "File operation error: ", true},
    {"DownloadStalled", {"--stall-download", "100"}, "File operation error: ", true},
    // Answers the workflow cannot read.
    {"UploadAnswerNotJson", {"--invalid-json", "/v1/upload/file"}, "Unexpected error: ", true},
    {"StatusAnswerNotJson", {"--invalid-json", "/v1/task/response"}, "Unexpected error: ", true},
    {"UploadAnswerWithoutMembers",
     {"--bare-json", "/v1/upload/file"},
     "Unexpected error: 'result' not found in response"},
    {"ConversionAnswerWithoutMembers",
     {"--bare-json", "/v1/convert/file"},
     "Unexpected error: 'entity' not found in response"},
    {"StatusAnswerWithoutMembers",
     {"--bare-json", "/v1/task/response"},
     "Unexpected error: 'result' not found in response"},
    {"DownloadLinkWithoutMembers",
     {"--bare-json", "/v1/download/url"},
     "Unexpected error: 'result' not found in response"},
    {"UploadHtml404", {"--html-error", "/v1/upload/file:404"}, NOT_JSON},
    {"ConversionHtml502", {"--html-error", "/v1/convert/file:502"}, NOT_JSON},
    {"StatusHtml503", {"--html-error", "/v1/task/response:503"}, NOT_JSON},
    {"DownloadLinkHtml500", {"--html-error", "/v1/download/url:500"}, NOT_JSON},
    // An error page in place of the file fails the download; the old result stays.
    {"DownloadHtml404",
     {"--html-error", "/v1/download/url/get:404"},
     "Unexpected error: The download failed: the service answered with HTTP status 404."},
    {"StatusErrorObject",
     {"--error", "/v1/task/response:INTERNAL_SERVER_ERROR:the service broke down"},
     "[INTERNAL_SERVER_ERROR] the service broke down"},
    // Faults the client rides out.
    {"DroppedConnectionsRetried",
     {"--drop-connections", "2"},
     std::nullopt,
     false,
     "[connection_settings]\nretries = 3\ndefault_timeout = 10\nlong_timeout = 10\n"},
    {"GzipAnswers", {"--gzip"}, std::nullopt},
    {"RedirectedOnce", {"--redirect-once"}, std::nullopt},
    {"HugeAnswers",
     {"--huge-json", "*:4000000"},
     std::nullopt,
     false,
     "[connection_settings]\nretries = 2\ndefault_timeout = 30\nlong_timeout = 30\n"},
};

class ConvertFaults : public ::testing::TestWithParam<ConvertFault> {
protected:
    TempDir home;
    TempDir work;
};

TEST_P(ConvertFaults, EndsWithTheDesignedOutcomeAndLeavesFilesIntact) {
    const ConvertFault& c = GetParam();
    std::vector<std::string> args = c.service_args;
    args.insert(args.end(), {"--faults-for", "bad.md"});
    // A healthy file takes more than ten seconds (a second status poll) when
    // the other one fails, and the last one starts only when one of the first
    // two has ended, so that the error row is drawn while the batch runs.
    if (c.error) args.insert(args.end(), {"--delay", "5"});
    LocalService service(args);
    service.write_user_config(home.path(), c.settings);

    const std::string document = markdown_document();
    work.write("bad.md", document);
    work.write("bad.html", PREVIOUS_BAD);
    for (const auto& name : HEALTHY) {
        work.write(name + ".md", document);
        work.write(name + ".html", PREVIOUS_GOOD);
    }

    RunOptions options;
    options.env = {{"HOME", home.path().string()}};
    options.cwd = work.path();
    options.timeout = 240s;
    const RunResult r = run_mordaxel({"convert", "bad.md", "good.md", "late.md", "-t", "html"}, options);
    ASSERT_FALSE(r.timed_out) << plain(r.out);
    const std::string screen = plain(r.out);
    if (c.error) {
        // The failure fails the run, and its whole reason is kept on one line.
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const std::string prefix = "bad.md: " + *c.error;
        EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
        if (!c.prefix_only) {
            EXPECT_EQ(r.err, prefix + "\n");
        }
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }

    // The healthy files are converted whatever happens to the other one.
    for (const auto& name : HEALTHY) {
        EXPECT_NE(read_file(work / (name + ".html")).find("<h1>Title</h1>"), std::string::npos) << name;
        EXPECT_EQ(read_file(work / (name + ".md")), document) << name;
        EXPECT_EQ(error_row_of(screen, name + ".md"), std::nullopt);
    }
    EXPECT_EQ(read_file(work / "bad.md"), document);

    if (c.error) {
        EXPECT_EQ(read_file(work / "bad.html"), PREVIOUS_BAD) << "a failed conversion replaced the old result";
        EXPECT_NE(screen.find("Partially completed: 2 files/3"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Failed: 1 file failed to convert"), std::string::npos) << screen;
        const auto row = error_row_of(screen, "bad.md");
        ASSERT_TRUE(row.has_value()) << screen;
        EXPECT_TRUE(row_shows(*row, *c.error, c.prefix_only)) << *row;
    } else {
        const std::string result = read_file(work / "bad.html");
        EXPECT_NE(result.find("<h1>Title</h1>"), std::string::npos);
        EXPECT_NE(result.find("Paragraph 100 of the document."), std::string::npos) << "the whole result";
        EXPECT_NE(screen.find("Successfully converted 3 files/3"), std::string::npos) << screen;
    }

    // Nothing beside the inputs and outputs, and nothing in the home directory
    // beyond the configuration.
    EXPECT_EQ(listing(work.path()),
              (std::vector<std::string>{"bad.html", "bad.md", "good.html", "good.md", "late.html", "late.md"}));
    EXPECT_EQ(listing(home.path()), std::vector<std::string>{".mordaxel"});
    expect_clean_stop(service);
}

INSTANTIATE_TEST_SUITE_P(Faults, ConvertFaults, ::testing::ValuesIn(CONVERT_FAULTS),
                         [](const ::testing::TestParamInfo<ConvertFault>& p) { return p.param.name; });

// A service that never answers: every file fails after the retries and
// nothing changes on disk.
TEST(ConvertUnreachable, EveryFileFailsAndNothingChanges) {
    TempDir home;
    TempDir work;
    LocalService service({"--drop-connections", "1000"});
    service.write_user_config(home.path(), FAST_SETTINGS);
    work.write("one.md", "# One\n");
    work.write("two.md", "# Two\n");
    work.write("one.html", PREVIOUS_GOOD);
    RunOptions options;
    options.env = {{"HOME", home.path().string()}};
    options.cwd = work.path();
    options.timeout = 240s;
    const RunResult r = run_mordaxel({"convert", "one.md", "two.md", "-t", "html"}, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string screen = plain(r.out);
    EXPECT_NE(screen.find("All 2 files failed to convert"), std::string::npos) << screen;
    for (const std::string name : {"one.md", "two.md"}) {
        const std::string line = name + ": Network error: All 2 retries failed! Error: ";
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
    EXPECT_LT(r.err.find("one.md: "), r.err.find("two.md: ")) << "in task order";
    for (const auto& name : {"one.md", "two.md"}) {
        const auto row = error_row_of(screen, name);
        if (row) {
            EXPECT_TRUE(row_shows(*row, "Network error: All 2 retries failed! Error: ", true)) << *row;
        }
    }
    EXPECT_EQ(read_file(work / "one.md"), "# One\n");
    EXPECT_EQ(read_file(work / "one.html"), PREVIOUS_GOOD);
    EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"one.html", "one.md", "two.md"}));
    expect_clean_stop(service);
}

// Standard-input mode reports failures itself: a service error as a line on
// standard output, anything else as an unhandled error; either way with status 1.
struct StdinFault {
    std::string name;
    std::vector<std::string> service_args;
    int exit_code;
    std::string out_prefix;
    std::string err_prefix;
};

std::ostream& operator<<(std::ostream& out, const StdinFault& c) { return out << c.name; }

const std::vector<StdinFault> STDIN_FAULTS{
    {"Unreachable", {"--drop-connections", "1000"}, 1, "", "All 2 retries failed! Error: "},
    {"StatusPollUnanswered", {"--stall", "/v1/task/response"}, 1, "", "All 2 retries failed! Error: "},
    {"DownloadReset", {"--cut-download", "100"}, 1, "", ""},
    {"DownloadStalled", {"--stall-download", "100"}, 1, "", ""},
    {"ConversionAnswerWithoutMembers", {"--bare-json", "/v1/convert/file"}, 1, "", "'entity' not found in response"},
    {"StatusHtml503",
     {"--html-error", "/v1/task/response:503"},
     1,
     "",
     "Response content is not JSON and cannot be accessed as properties."},
    {"ServiceError", {"--error", "/v1/download/url:DOWNLOAD_EXPIRED:too late"}, 1, "[DOWNLOAD_EXPIRED] too late\n", ""},
};

class StdinFaults : public ::testing::TestWithParam<StdinFault> {
protected:
    TempDir home;
    TempDir work;
};

TEST_P(StdinFaults, ReportsTheFailureAndWritesNoOutputFile) {
    const StdinFault& c = GetParam();
    LocalService service(c.service_args);
    service.write_user_config(home.path(), FAST_SETTINGS);
    work.write("output.html", PREVIOUS_GOOD);

    RunOptions options;
    options.env = {{"HOME", home.path().string()}};
    options.cwd = work.path();
    options.stdin_data = markdown_document();
    options.timeout = 240s;
    const RunResult r = run_mordaxel({"convert", "-", "-f", "md", "-t", "html"}, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
    if (!c.out_prefix.empty()) {
        EXPECT_EQ(r.out, c.out_prefix);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err_prefix), std::string::npos) << r.err;
        EXPECT_NE(r.err, "");
    }
    EXPECT_EQ(read_file(work / "output.html"), PREVIOUS_GOOD);
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{"output.html"});
    EXPECT_TRUE(no_sanitizer_report(r.err));
    expect_clean_stop(service);
}

INSTANTIATE_TEST_SUITE_P(Faults, StdinFaults, ::testing::ValuesIn(STDIN_FAULTS),
                         [](const ::testing::TestParamInfo<StdinFault>& p) { return p.param.name; });

}  // namespace
}  // namespace mordaxel::testing
