// test-labels: threads
// The dashboard with its display thread: reports from many threads at once,
// frames only on change, a display thread that is stuck, signal masks.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ui/dashboard_progress.hpp"
#include "ui/dashboard_support.hpp"

namespace mordaxel::detail {
namespace {

using namespace std::chrono_literals;
using testing::CaptureWriter;
using testing::Screen;

// SHOW and HIDE are the cursor visibility sequences that Screen understands; FRAME_END is the
// box's bottom-right corner plus a line feed, and the tests count its occurrences to tell how many
// frames the writer has received.
const std::string SHOW = "\x1b[?25h";
const std::string HIDE = "\x1b[?25l";
const std::string FRAME_END = "┘\n";

// Sets only the writer and refresh_rate in the environment, with no file names; refresh_rate is
// the period in seconds between frames, as AtMostOneFramePerRefreshPeriod checks with 0.5.
std::unique_ptr<HybridProgress> make(const std::shared_ptr<TerminalWriter>& writer, int total, double refresh_rate,
                                     int max_concurrent = 2) {
    DashboardEnvironment environment;
    environment.writer = writer;
    environment.refresh_rate = refresh_rate;
    return std::make_unique<HybridProgress>(total, max_concurrent, std::vector<std::string>{}, std::nullopt,
                                            environment);
}

// Eight threads each report 25 tasks, so ids 1 to 200 are each owned by exactly one thread and no
// two threads report the same task.
TEST(DashboardThreads, ManyReportersWhileTheDisplayThreadDraws) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    constexpr int kTotal = kThreads * kPerThread;
    const auto writer = std::make_shared<CaptureWriter>();
    const auto progress = make(writer, kTotal, 0.001, 3);
    progress->start();
    // Waits for the first frame so that the reports below race with a display thread that is
    // already drawing.
    ASSERT_TRUE(writer->wait_for(FRAME_END));

    std::atomic<int> failures{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        reporters.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                // Thread t takes the block t*25+1 to t*25+25; for example, t = 2 and k = 0 give id
                // 51.
                const int id = t * kPerThread + k + 1;
                progress->update(id, 5, "Uploading");
                progress->update(id, 10, "Queued");
                for (int p = 15; p <= 60; p += 15) progress->update(id, p, "Converting...");
                (void)progress->active_count();
                // Ids divisible by 7 fail: 7, 14, up to 196, which is 28 of the 200.
                if (id % 7 == 0) {
                    progress->add_error(id, "[ERR] failed\nfor task " + std::to_string(id));
                    ++failures;
                } else {
                    progress->update(id, 80, "Downloading");
                    progress->update(id, 100, "completed");
                }
            }
        });
    }
    // The main thread prints messages and reads frames while the reporters run; the Screen check
    // below passes only if each message ends up above the box and the box is redrawn after it.
    for (int i = 0; i < 5; ++i) {
        progress->safe_print("message " + std::to_string(i));
        (void)progress->frame_lines();
        std::this_thread::sleep_for(2ms);
    }
    for (auto& thread : reporters) thread.join();

    // Every task ends either completed or failed, so nothing stays active or pending.
    EXPECT_EQ(progress->completed_count() + progress->error_count(), kTotal);
    EXPECT_EQ(progress->error_count(), failures.load());
    EXPECT_EQ(progress->active_count(), 0);
    EXPECT_EQ(progress->pending_count(), 0);
    // Each task makes six updates (5, 10, then 15, 30, 45, 60), then either one add_error (7
    // reports) or two updates (8); with 28 failures that is 200 * 8 - 28 = 1572.
    EXPECT_EQ(progress->stats().reports, static_cast<std::uint64_t>(kTotal * 8 - failures.load()));  // one per report

    progress->stop();
    const std::string out = writer->text();
    EXPECT_GT(progress->stats().frames, 2U);

    // Every frame replaced the one before it: the screen shows the printed
    // messages and then only the summary.
    const Screen screen(out);
    // Any sequence outside line feed, erase-to-end, previous-line, cursor visibility and colour is
    // collected as unknown and shown on failure.
    EXPECT_TRUE(screen.understood_everything()) << screen.unknown();
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back("message " + std::to_string(i));
    for (const auto& line : progress->summary_lines()) expected.push_back(line);
    // No box line may remain: each redraw moved back over the previous frame, and the summary
    // replaced the last one.
    EXPECT_EQ(screen.lines(), expected);
    EXPECT_TRUE(screen.cursor_visible());
    // With 28 failures this expects "Partially completed: 172 files/200".
    EXPECT_NE(out.find("Partially completed: " + std::to_string(kTotal - failures.load()) + " files/200"),
              std::string::npos);
}

TEST(DashboardThreads, FramesOnlyOnChange) {
    const auto writer = std::make_shared<CaptureWriter>();
    const auto progress = make(writer, 3, 0.01);
    // Reported before start, so the first frame already shows task 1 at 10.
    progress->update(1, 10, "Converting...");
    progress->start();
    ASSERT_TRUE(writer->wait_for(FRAME_END));

    // The same report again, and a report for a pending task that stays pending:
    // nothing visible changes, so no frame follows within many ticks.
    for (int i = 0; i < 20; ++i) {
        progress->update(1, 10, "Converting...");
        progress->update(2, 0, "Pending");
        std::this_thread::sleep_for(10ms);
    }
    // Twenty rounds of 10 ms are about twenty refresh periods at 0.01 s, yet no report changed
    // anything, so only the first frame exists.
    EXPECT_EQ(progress->stats().frames, 1U);

    progress->update(1, 20, "Converting...");
    EXPECT_TRUE(writer->wait_for(FRAME_END, 2));
    // The second frame starts by moving the cursor 12 lines up, back over the first frame, rather
    // than drawing below it.
    EXPECT_NE(writer->text().find("\x1b[12F"), std::string::npos);
    progress->stop();
    // stop writes the summary but does not count it as a frame.
    EXPECT_EQ(progress->stats().frames, 2U);
}

TEST(DashboardThreads, AtMostOneFramePerRefreshPeriod) {
    const auto writer = std::make_shared<CaptureWriter>();
    const auto progress = make(writer, 2, 0.5);
    const auto began = std::chrono::steady_clock::now();
    progress->start();
    std::vector<std::thread> reporters;
    for (int id = 1; id <= 2; ++id) {
        reporters.emplace_back([&, id] {
            // Both threads send reports as fast as they can for 1.2 s, far more often than the 0.5
            // s refresh.
            for (int i = 0; std::chrono::steady_clock::now() - began < 1200ms; ++i)
                progress->update(id, 1 + i % 98, "Converting...");
        });
    }
    for (auto& thread : reporters) thread.join();
    progress->stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The first frame at once, then at most one per half second.
    EXPECT_LE(progress->stats().frames, static_cast<std::uint64_t>(1 + seconds / 0.5));
    EXPECT_GE(progress->stats().frames, 1U);
}

TEST(DashboardThreads, StopGivesUpOnAStuckDisplayThread) {
    const auto writer = std::make_shared<CaptureWriter>();
    // Only writes from threads other than this one block, so the display thread stalls while
    // stop's writes from the test thread still pass.
    writer->hold_other_threads();  // the display thread's first frame never gets through
    auto progress = make(writer, 2, 0.01);
    progress->start();
    // Ensures the display thread is blocked inside write before stop is called.
    ASSERT_TRUE(writer->wait_until_held());

    const auto before = std::chrono::steady_clock::now();
    progress->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 3s);

    const std::string out = writer->text();
    // The held first frame is not yet in the text, so the text starts with the hide sequence; the
    // show sequence and the summary can only come from stop on the test thread.
    EXPECT_EQ(out.substr(0, HIDE.size()), HIDE);
    EXPECT_NE(out.find(SHOW), std::string::npos);
    EXPECT_NE(out.find("No files were converted (2 files processed)"), std::string::npos);

    // The dashboard goes away while its thread is still stuck; the thread owns
    // what it uses, ends once released, and lets go of the shared state.
    progress.reset();
    writer->release();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (writer.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(writer.use_count(), 1);
}

// Notes the signal mask of the first thread other than the test's that writes.
class MaskRecordingWriter final : public TerminalWriter {
public:
    void write(std::string_view) override {
        // Writes from the thread that built the writer, which is the test thread, are ignored.
        if (std::this_thread::get_id() == owner_) return;
        std::lock_guard lock(mutex_);
        if (!recorded_) {
            // A null new set leaves the mask unchanged and only reads it into mask_.
            pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
            recorded_ = true;
            recorded_cv_.notify_all();
        }
    }
    void flush() override {}
    bool wait(sigset_t& mask) {
        std::unique_lock lock(mutex_);
        // Gives up after 20 s if no other thread has written.
        if (!recorded_cv_.wait_for(lock, 20s, [this] { return recorded_; })) return false;
        mask = mask_;
        return true;
    }

private:
    const std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable recorded_cv_;
    bool recorded_ = false;
    sigset_t mask_{};
};

TEST(DashboardThreads, DisplayThreadLeavesTerminationSignalsToTheMainThread) {
    sigset_t before;
    // The test thread's mask is read before start and after stop to show it is left unchanged.
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    const auto writer = std::make_shared<MaskRecordingWriter>();
    const auto progress = make(writer, 1, 0.01);
    progress->start();
    sigset_t display;
    ASSERT_TRUE(writer->wait(display));
    progress->stop();
    // The display thread blocks SIGINT and SIGTERM, so these signals go to a thread that does not
    // block them.
    EXPECT_TRUE(sigismember(&display, SIGINT));
    EXPECT_TRUE(sigismember(&display, SIGTERM));
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

TEST(DashboardThreads, ReportsAfterStopChangeTheModelOnly) {
    const auto writer = std::make_shared<CaptureWriter>();
    const auto progress = make(writer, 2, 0.01);
    progress->start();
    ASSERT_TRUE(writer->wait_for(FRAME_END));
    progress->stop();
    const std::string out = writer->text();
    progress->update(1, 50, "Converting...");
    progress->add_error(2, "late");
    // After stop, task 1 at 50 counts as active and the late error is counted, but nothing more
    // reaches the writer.
    EXPECT_EQ(progress->active_count(), 1);
    EXPECT_EQ(progress->error_count(), 1);
    EXPECT_EQ(writer->text(), out);
}

}  // namespace
}  // namespace mordaxel::detail
