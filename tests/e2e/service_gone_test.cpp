// test-labels: threads
// The service goes away while `mordaxel convert` runs a batch: killed outright
// after the first files have been converted, or stopped while every task is
// waiting for its conversion; or the service hangs and the batch is
// interrupted. The batch must end, count what was converted, report the rest
// as failed or aborted, and leave every other file as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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
using faults::plain;
using faults::row_shows;

const std::string SETTINGS = "[connection_settings]\nretries = 2\ndefault_timeout = 5\nlong_timeout = 5\n";
const std::string PREVIOUS = "previous result\n";
constexpr int FILES = 6;

class ServiceGone : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i <= FILES; ++i) {
            const std::string name = "f" + std::to_string(i);
            work.write(name + ".md", "# Title " + std::to_string(i) + "\n\nText of file " + std::to_string(i) + ".\n");
            work.write(name + ".html", PREVIOUS);
        }
    }

    std::unique_ptr<Child> start_batch() const {
        std::vector<std::string> argv{mordaxel_binary().string(), "convert"};
        for (int i = 1; i <= FILES; ++i) argv.push_back("f" + std::to_string(i) + ".md");
        argv.insert(argv.end(), {"-t", "html"});
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = work.path();
        return std::make_unique<Child>(argv, options);
    }

    // Checks every file after the batch; returns how many were converted.
    int check_files() const {
        int converted = 0;
        for (int i = 1; i <= FILES; ++i) {
            const std::string name = "f" + std::to_string(i);
            EXPECT_EQ(read_file(work / (name + ".md")),
                      "# Title " + std::to_string(i) + "\n\nText of file " + std::to_string(i) + ".\n");
            const std::string result = read_file(work / (name + ".html"));
            if (result == PREVIOUS) continue;
            ++converted;
            // A result is there whole or not at all.
            EXPECT_NE(result.find("<h1>Title " + std::to_string(i) + "</h1>"), std::string::npos) << result;
            EXPECT_NE(result.find("</html>"), std::string::npos) << result;
        }
        std::vector<std::string> expected;
        for (int i = 1; i <= FILES; ++i) {
            expected.push_back("f" + std::to_string(i) + ".html");
            expected.push_back("f" + std::to_string(i) + ".md");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(work.path()), expected) << "no temporary file is left";
        return converted;
    }

    TempDir home;
    TempDir work;
    TempDir service_dir;
};

TEST_F(ServiceGone, KilledAfterTheFirstConversions) {
    faults::KillableService service(service_dir / "work");
    faults::write_config(home.path(), service.base_url(), SETTINGS);
    auto batch = start_batch();
    // A completion row appears once the first file has been converted.
    ASSERT_TRUE(batch->wait_for_output("\xE2\x9C\x93 ", 120s)) << plain(batch->output());
    service.kill(SIGKILL);

    const RunResult r = batch->wait(180s);
    ASSERT_FALSE(r.timed_out) << plain(r.out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string screen = plain(r.out);
    const int converted = check_files();
    EXPECT_GE(converted, 1);
    EXPECT_LT(converted, FILES) << "the service was gone before the last files";
    const auto files = [](int n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
    EXPECT_NE(screen.find("Partially completed: " + files(converted) + "/6"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Failed: " + files(FILES - converted) + " failed to convert"), std::string::npos) << screen;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), FILES - converted) << r.err;
    for (int i = 1; i <= FILES; ++i) {
        const auto row = error_row_of(screen, "f" + std::to_string(i) + ".md");
        if (row) {
            EXPECT_TRUE(row_shows(*row, "Network error: All 2 retries failed! Error: ", true)) << *row;
        }
    }
}

TEST_F(ServiceGone, StoppedWhileEveryTaskWaits) {
    LocalService service({"--delay", "600"});
    service.write_user_config(home.path(), SETTINGS);
    auto batch = start_batch();
    ASSERT_TRUE(batch->wait_for_output("Converting...", 120s)) << plain(batch->output());
    service.stop();

    const RunResult r = batch->wait(180s);
    ASSERT_FALSE(r.timed_out) << plain(r.out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    for (int i = 1; i <= FILES; ++i)
        EXPECT_NE(r.err.find("f" + std::to_string(i) + ".md: Network error: All 2 retries failed! Error: "),
                  std::string::npos)
            << r.err;
    const std::string screen = plain(r.out);
    EXPECT_EQ(check_files(), 0);
    EXPECT_NE(screen.find("All 6 files failed to convert"), std::string::npos) << screen;
    // The first two were waiting for their conversions; the others never got an
    // upload through. All of them end with the transport's error.
    int rows = 0;
    for (int i = 1; i <= FILES; ++i) {
        const auto row = error_row_of(screen, "f" + std::to_string(i) + ".md");
        if (!row) continue;
        ++rows;
        EXPECT_TRUE(row_shows(*row, "Network error: All 2 retries failed! Error: ", true)) << *row;
    }
    EXPECT_GE(rows, 2) << screen;
    expect_clean_stop(service);
}

TEST_F(ServiceGone, InterruptedWhileStatusPollsHang) {
    const fs::path stats = service_dir / "stats.json";
    LocalService service({"--stall", "/v1/task/response", "--stats-file", stats.string()});
    service.write_user_config(home.path(), SETTINGS);
    auto batch = start_batch();
    // Wait until both workers hang in a status poll, then interrupt: the
    // converter is closed under them.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(stats) && read_file(stats).find("\"POST /v1/task/response\": 2") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(read_file(stats).find("\"POST /v1/task/response\": 2"), std::string::npos) << read_file(stats);
    batch->signal(SIGINT);

    const RunResult r = batch->wait(180s);
    ASSERT_FALSE(r.timed_out) << plain(r.out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string screen = plain(r.out);
    EXPECT_EQ(check_files(), 0);
    // The two polls that the interrupt broke off are aborted, not failed, and
    // so are the four tasks that had not started.
    for (int i = 1; i <= FILES; ++i) EXPECT_EQ(error_row_of(screen, "f" + std::to_string(i) + ".md"), std::nullopt);
    const auto summary_at = screen.find("Conversion Complete!");
    ASSERT_NE(summary_at, std::string::npos) << screen;
    const std::string summary = screen.substr(summary_at);
    EXPECT_EQ(summary.find("Failed:"), std::string::npos) << summary;
    EXPECT_NE(summary.find("No files were converted (6 files processed)"), std::string::npos) << summary;
    expect_clean_stop(service);
}

}  // namespace
}  // namespace mordaxel::testing
