// One file of a batch, run in this process against the local service: the
// steps it reports and the error row that each kind of failure gives.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/conversion_manager.hpp"
#include "mordaxel/config.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "ui/dashboard_progress.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;

// Every write and flush is discarded, so the dashboard can render its frames in a test without a
// terminal.
class NullWriter : public detail::TerminalWriter {
public:
    void write(std::string_view) override {}
    void flush() override {}
};

// The error message, progress and description come from the file's dashboard row, while the status
// and code come from what the task returns, so one run checks both views.
struct Outcome {
    std::optional<std::string> error;
    int progress = 0;
    std::string description;
    detail::TaskStatus status = detail::TaskStatus::aborted;
    // Stays empty when the task reports no error.
    std::string code;  // of the error
};

class ConversionTaskRun : public ::testing::Test {
protected:
    // The endpoint and retry count that run_task sets are overrides, so they are cleared here to
    // keep them out of the next test.
    void TearDown() override { Config().clear_overrides(); }

    // Points the configuration at the given service and runs one ConversionTask for the input on a
    // one-file dashboard. `retries` is passed as a string because it goes straight into the
    // configuration. When `shut_down` is true, the shutdown event is set before the task starts.
    Outcome run_task(const LocalService& service, const fs::path& input, const std::string& output_format,
                     std::string retries = "1", bool shut_down = false) {
        Config().update(
            {{"api", {{"endpoint", service.base_url()}}}, {"connection_settings", {{"retries", std::move(retries)}}}});
        auto dashboard = std::make_unique<detail::HybridProgress>(
            1, 2, std::vector<std::string>{input.filename().string()}, std::nullopt,
            detail::DashboardEnvironment{std::make_shared<NullWriter>(), {}, 0.5});
        // This reference is taken before ownership moves into the progress wrapper. The row can
        // still be read after the run because `progress` keeps the same object alive until this
        // function returns.
        const detail::HybridProgress& shown = *dashboard;
        const auto progress = detail::make_dashboard_progress(std::move(dashboard));
        detail::Event shutdown;
        // Because the event is already set when run() begins, the task sees the shutdown at its
        // first check rather than in the middle of a request.
        if (shut_down) shutdown.set();
        Converter converter;
        detail::ConversionTask task(1,
                                    {input, detail::output_path_for(input, output_format), std::nullopt, output_format},
                                    converter, *progress, shutdown);
        const detail::TaskOutcome outcome = task.run();
        // The converter is closed before the row is read, so no connection outlives the task.
        converter.close();
        const auto info = shown.task(1);
        // What the task returns agrees with its row.
        EXPECT_EQ(outcome.error.has_value(), info->error_message.has_value());
        if (outcome.error) {
            EXPECT_EQ(outcome.error->message, *info->error_message);
        }
        // The code is an empty string when the task ended without an error, which is the value a
        // case's `code` is compared against.
        return {info->error_message, info->progress, info->description, outcome.status,
                outcome.error ? outcome.error->code : std::string()};
    }

    TempDir work;
};

// A clean run leaves the row at 100 and "completed", and writes doc.html beside the input with the
// converted heading in it.
TEST_F(ConversionTaskRun, CompletesThroughEveryStep) {
    LocalService service;
    const auto input = work.write("doc.md", "# Heading\n");
    const auto outcome = run_task(service, input, "html");
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.progress, 100);
    EXPECT_EQ(outcome.description, "completed");
    EXPECT_EQ(outcome.status, detail::TaskStatus::converted);
    EXPECT_NE(read_file(work / "doc.html").find("<h1>Heading</h1>"), std::string::npos);
}

// The number of requests the service has served so far, from its stats file.
int requests_served(const fs::path& stats_file) {
    // A missing stats file counts as zero requests. A file without the key, or without a number
    // after it, gives -1 so that an expected 0 fails. For example, `{"requests": 12, ...}` finds
    // the key, then the first digit "1", and stoi reads "12" and stops at the comma.
    if (!fs::exists(stats_file)) return 0;
    const std::string stats = read_file(stats_file);
    const auto at = stats.find("\"requests\"");
    if (at == std::string::npos) return -1;
    const auto digits = stats.find_first_of("0123456789", at);
    return digits == std::string::npos ? -1 : std::stoi(stats.substr(digits));
}

// With shutdown already set, the row stays at 0 and "Aborted" with no error, and the stats file
// shows that no request reached the service.
TEST_F(ConversionTaskRun, ShutdownBeforeStartAbortsAtTheFirstCheckpoint) {
    TempDir service_dir;
    LocalService service({"--stats-file", (service_dir / "stats.json").string()});
    const auto input = work.write("doc.md", "# Heading\n");
    const auto outcome = run_task(service, input, "html", "1", true);
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.progress, 0);
    EXPECT_EQ(outcome.description, "Aborted");
    EXPECT_EQ(outcome.status, detail::TaskStatus::aborted);
    EXPECT_EQ(requests_served(service_dir / "stats.json"), 0);
}

TEST_F(ConversionTaskRun, EachFailureGivesItsErrorRow) {
    struct Case {
        std::string name;
        std::vector<std::string> service_args;
        std::string file, content, format;
        std::string expected;  // the whole message, or its start when `prefix_only`
        bool prefix_only;
        std::string code;  // what JSON progress reports
    };
    // Each case names the fault switches for its own service, the input file to write, the target
    // format and the exact row the failure must leave.
    const std::vector<Case> cases{
        {"service error",
         {"--error", "/v1/convert/file:INSUFFICIENT_MCREDITS:no credits left"},
         "a.md",
         "# x\n",
         "html",
         "[INSUFFICIENT_MCREDITS] no credits left",
         false,
         "INSUFFICIENT_MCREDITS"},
        {"service refuses the pair",
         {},
         "a.md",
         "# x\n",
         "jpg",
         "[NO_CONVERTER_INPUT_TO_OUTPUT]",
         true,
         "NO_CONVERTER_INPUT_TO_OUTPUT"},
        {"code without a class",
         {"--error", "/v1/upload/file:SOMETHING_NEW:a code without a class"},
         "a.md",
         "# x\n",
         "html",
         "Unexpected error: [SOMETHING_NEW] a code without a class",
         false,
         "SOMETHING_NEW"},
        {"unreachable service",
         {"--drop-connections", "1000"},
         "a.md",
         "# x\n",
         "html",
         "Network error: All 1 retries failed! Error: ",
         true,
         "NETWORK_ERROR"},
        {"unsuccessful conversion",
         {},
         "bad.png",
         "\x89PNG\r\n\x1a\n broken",
         "jpg",
         "Conversion failed",
         false,
         "CONVERSION_FAILED"},
        {"download broken off",
         {"--cut-download", "3"},
         "a.txt",
         "some text to copy\n",
         "txt",
         "File operation error: ",
         true,
         "FILE_ERROR"},
        {"answer that is not JSON",
         {"--html-error", "/v1/upload/file:502"},
         "a.md",
         "# x\n",
         "html",
         "Unexpected error: Response content is not JSON and cannot be accessed as properties.",
         false,
         "UNEXPECTED_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service per case keeps one case's fault switch from affecting the next.
        LocalService service(c.service_args);
        const auto input = work.write(c.file, c.content);
        const auto outcome = run_task(service, input, c.format);
        ASSERT_TRUE(outcome.error.has_value()) << outcome.description;
        // A prefix is compared where the rest of the message is not pinned by the case, such as
        // the text after "Error: ".
        if (c.prefix_only)
            EXPECT_EQ(outcome.error->substr(0, c.expected.size()), c.expected) << *outcome.error;
        else
            EXPECT_EQ(*outcome.error, c.expected);
        EXPECT_EQ(outcome.status, detail::TaskStatus::failed);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(read_file(input), c.content) << "the input is never changed by a failed conversion";
    }
}

// The input does not exist, so the task fails while reading it. The row names the file after the
// file-operation prefix, and the service records no request.
TEST_F(ConversionTaskRun, MissingInputIsAFileOperationError) {
    TempDir service_dir;
    LocalService service({"--stats-file", (service_dir / "stats.json").string()});
    const auto outcome = run_task(service, work / "gone.md", "html");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->rfind("File operation error: ", 0), 0U) << *outcome.error;
    EXPECT_NE(outcome.error->find("gone.md"), std::string::npos) << *outcome.error;
    EXPECT_EQ(requests_served(service_dir / "stats.json"), 0);
}

}  // namespace
}  // namespace mordaxel::testing
