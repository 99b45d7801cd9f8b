// The dashboard's task model: names, states and transitions, counts, change
// test; and the text helpers the frames are made of.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "ui/dashboard_progress.hpp"
#include "ui/dashboard_support.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "ui/text_layout.hpp"

namespace mordaxel::detail {
namespace {

using testing::CaptureWriter;
using testing::ManualClock;

// Fixture shared by the model tests. Every dashboard is built over the same capture writer and
// manual clock, so the test can read all output and set every timestamp exactly.
class DashboardModel : public ::testing::Test {
protected:
    // Wires the fixture's writer and clock into the dashboard's environment and passes no style.
    // The default of two concurrent tasks also sets the number of task rows the box shows, which
    // ChangeTestSeesWhatTheBoxShows relies on.
    std::unique_ptr<HybridProgress> make(int total, std::vector<std::string> names = {}, int max_concurrent = 2) {
        DashboardEnvironment environment;
        environment.writer = writer;
        environment.clock = clock.function();
        return std::make_unique<HybridProgress>(total, max_concurrent, std::move(names), std::nullopt, environment);
    }

    // Shared so that the test reads the same buffer the dashboard writes into.
    std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
    // Starts at 1000.0. Any start or end time that a report records is whatever clock.set last put
    // here.
    ManualClock clock{1000.0};
};

TEST_F(DashboardModel, NamesTasksFromTheListOrByNumber) {
    struct Case {
        int total;
        std::vector<std::string> names;
        std::vector<std::string> expected;
    };
    // Tasks with no name in the list get "file-N". A short list is filled up the same way, names
    // beyond the total are dropped, and a total of 0 gives no tasks at all.
    const std::vector<Case> cases{
        {3, {}, {"file-1", "file-2", "file-3"}},
        {3, {"a.pdf", "b.pdf"}, {"a.pdf", "b.pdf", "file-3"}},
        {2, {"a.pdf", "b.pdf", "c.pdf"}, {"a.pdf", "b.pdf"}},
        {0, {"a.pdf"}, {}},
    };
    for (const Case& c : cases) {
        const auto progress = make(c.total, c.names);
        std::vector<std::string> names;
        // Task ids are 1-based and run up to the total, so task(total + 1) is empty. With total 3,
        // task(4) is falsy.
        for (int id = 1; id <= c.total; ++id) {
            const auto task = progress->task(id);
            ASSERT_TRUE(task);
            EXPECT_EQ(task->task_id, id);
            EXPECT_EQ(task->progress, 0);
            EXPECT_EQ(task->description, "Pending");
            EXPECT_TRUE(task->is_pending());
            names.push_back(task->filename);
        }
        EXPECT_EQ(names, c.expected);
        EXPECT_FALSE(progress->task(c.total + 1));
        EXPECT_EQ(progress->pending_count(), c.total);
    }
    // Nothing is drawn by creating a dashboard.
    EXPECT_EQ(writer->text(), "");
}

// Builds without the fixture's environment. It checks the defaults: width 65, refresh rate 0.5,
// and max_concurrent 2 when that argument is left out.
TEST_F(DashboardModel, CreateSmartProgressUsesTheDefaults) {
    const auto progress = create_smart_progress(3, 2, {"x.docx"});
    EXPECT_EQ(progress->total_files(), 3);
    EXPECT_EQ(progress->max_concurrent(), 2);
    EXPECT_EQ(progress->task(1)->filename, "x.docx");
    EXPECT_EQ(progress->style().dashboard_width, 65);
    EXPECT_EQ(progress->refresh_rate(), 0.5);
    EXPECT_EQ(create_smart_progress(1)->max_concurrent(), 2);
}

struct Report {
    int progress;
    std::string description;
};

struct TransitionCase {
    std::string name;
    std::vector<Report> reports;
    ProgressUnitStateType state;
    int progress;
    bool started;
};

TEST_F(DashboardModel, TaskTransitions) {
    using S = ProgressUnitStateType;
    // The first report starts a task only if its progress lies strictly between 0 and 100. A
    // running task at 100 or more ends, with progress clamped to 100. A running task at 0 keeps
    // running. An ended task stays ended but still takes the later progress.
    const std::vector<TransitionCase> cases{
        {"first report of 5 starts", {{5, "Uploading"}}, S::RUNNING, 5, true},
        {"first report of 100 stays pending", {{100, "completed"}}, S::PENDING, 100, false},
        {"first report of 0 stays pending", {{0, "Aborted"}}, S::PENDING, 0, false},
        {"negative stays pending", {{-3, "x"}}, S::PENDING, -3, false},
        {"running at 150 completes at 100", {{5, "Uploading"}, {150, "done"}}, S::ENDED, 100, true},
        {"running at 0 stays running", {{5, "Uploading"}, {0, "Aborted"}}, S::RUNNING, 0, true},
        {"ended keeps later reports", {{5, "a"}, {100, "completed"}, {40, "late"}}, S::ENDED, 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto progress = make(1);
        for (const Report& r : c.reports) progress->update(1, r.progress, r.description);
        const auto task = progress->task(1);
        EXPECT_EQ(task->state, c.state);
        EXPECT_EQ(task->progress, c.progress);
        // The description always follows the latest report, whatever the state.
        EXPECT_EQ(task->description, c.reports.back().description);
        EXPECT_EQ(task->start_time.has_value(), c.started);
        // The process start time is set exactly when some task has started.
        EXPECT_EQ(progress->process_start_time().has_value(), c.started);
        EXPECT_FALSE(task->has_error());
    }
}

TEST_F(DashboardModel, CountsAndListsFollowTheReports) {
    const auto progress = make(5, {}, 2);
    clock.set(1000.0);
    // Task 2 is the first to start, so the process start time becomes 1000.
    progress->update(2, 5, "Uploading");
    EXPECT_EQ(progress->active_count(), 1);
    EXPECT_EQ(progress->pending_count(), 4);
    EXPECT_EQ(progress->process_start_time(), 1000.0);

    clock.set(1010.0);
    progress->update(4, 15, "Converting...");
    // "Queued" is only a description. Progress 10 starts task 5, so it counts as active until the
    // error below.
    progress->update(5, 10, "Queued");
    EXPECT_EQ(progress->process_start_time(), 1000.0);  // the first start stays
    EXPECT_EQ(progress->task(4)->start_time, 1010.0);

    clock.set(1030.0);
    progress->update(2, 100, "completed");
    // The error moves task 5 from the active list to the error list. That leaves task 4 as the
    // only active task and tasks 1 and 3 pending.
    progress->add_error(5, "[ERR] broken");
    EXPECT_EQ(progress->completed_count(), 1);
    EXPECT_EQ(progress->active_count(), 1);
    EXPECT_EQ(progress->error_count(), 1);
    EXPECT_EQ(progress->pending_count(), 2);
    EXPECT_EQ(progress->active_tasks(), (std::vector<int>{4}));
    EXPECT_EQ(progress->completed_tasks(), (std::vector<int>{2}));
    EXPECT_EQ(progress->error_tasks(), (std::vector<int>{5}));

    const auto done = progress->task(2);
    EXPECT_TRUE(done->is_completed());
    // The duration is end minus start: 1030 - 1000 = 30.
    EXPECT_EQ(done->duration(), 30.0);
    const auto failed = progress->task(5);
    EXPECT_TRUE(failed->is_completed());  // ended, the counts tell failures apart
    EXPECT_TRUE(failed->has_error());
    EXPECT_EQ(failed->end_time, 1030.0);
}

// The counts and lists are kept up to date report by report; after every
// report of a long mixed sequence they must equal a count made from scratch.
TEST_F(DashboardModel, KeptCountsMatchARecountAfterEveryReport) {
    constexpr int kTotal = 12;
    const auto progress = make(kTotal);
    // Fixed seed and a linear congruential step, so the 2000-step sequence is the same on every
    // run. (seed >> 16) % bound picks a value in [0, bound).
    unsigned seed = 7;
    const auto next = [&seed](unsigned bound) {
        seed = seed * 1103515245U + 12345U;
        return (seed >> 16) % bound;
    };
    for (int step = 0; step < 2000; ++step) {
        const int id = 1 + static_cast<int>(next(kTotal));
        // Values 0, 1 and 2 give error, completion and abort. Values 3 and 4 both give a mid-range
        // update, so progress reports come twice as often as each other kind.
        switch (next(5)) {
            case 0:
                // Half of the errors carry an empty message, which must count as an error too.
                progress->add_error(id, next(2) == 0 ? "" : "broken");
                break;
            case 1:
                progress->update(id, 100, "completed");
                break;
            case 2:
                progress->update(id, 0, "Aborted");
                break;
            default:
                progress->update(id, 1 + static_cast<int>(next(99)), "Converting...");
                break;
        }
        std::vector<int> active, completed, failed;
        // The recount puts error before completed before running. Failed tasks also report
        // is_completed, so this order is the only way to keep them out of the completed list.
        for (int t = 1; t <= kTotal; ++t) {
            const auto task = progress->task(t);
            if (task->has_error())
                failed.push_back(t);
            else if (task->is_completed())
                completed.push_back(t);
            else if (task->is_running())
                active.push_back(t);
        }
        ASSERT_EQ(progress->active_tasks(), active) << "step " << step;
        ASSERT_EQ(progress->completed_tasks(), completed) << "step " << step;
        ASSERT_EQ(progress->error_tasks(), failed) << "step " << step;
        ASSERT_EQ(progress->active_count(), static_cast<int>(active.size()));
        ASSERT_EQ(progress->completed_count(), static_cast<int>(completed.size()));
        ASSERT_EQ(progress->error_count(), static_cast<int>(failed.size()));
        ASSERT_EQ(progress->pending_count(),
                  kTotal - static_cast<int>(active.size() + completed.size() + failed.size()));
    }
    // Every id falls in 1..12, so every step is accepted. add_error calls count as reports as
    // well, which is why the total is exactly 2000.
    EXPECT_EQ(progress->stats().reports, 2000U);
}

TEST_F(DashboardModel, ErrorOnACompletedTaskMakesItFailed) {
    const auto progress = make(2);
    clock.set(1000.0);
    progress->update(1, 50, "Converting...");
    clock.set(1005.0);
    progress->update(1, 100, "completed");
    ASSERT_EQ(progress->completed_count(), 1);
    clock.set(1009.0);
    progress->add_error(1, "");  // an empty message still counts as an error
    // The error moves task 1 out of the completed count and into the error count.
    EXPECT_EQ(progress->completed_count(), 0);
    EXPECT_EQ(progress->error_count(), 1);
    EXPECT_TRUE(progress->task(1)->has_error());
    // The error time 1009 replaces the completion time 1005 as the end time, while the start time
    // stays.
    EXPECT_EQ(progress->task(1)->end_time, 1009.0);
    EXPECT_EQ(progress->task(1)->start_time, 1000.0);

    // A pending task can fail too; its start time stays absent.
    progress->add_error(2, "gone");
    EXPECT_EQ(progress->error_count(), 2);
    EXPECT_EQ(progress->pending_count(), 0);
    // With no start time there is no duration, even though an end time exists.
    EXPECT_FALSE(progress->task(2)->duration());
}

// The process end time is set only when every task has completed without error. A single failure
// leaves it absent even after all the others complete.
TEST_F(DashboardModel, ProcessEndTimeOnlyWhenEveryTaskCompleted) {
    {
        const auto progress = make(2);
        progress->update(1, 5, "Uploading");
        progress->update(2, 5, "Uploading");
        clock.set(1050.0);
        progress->update(1, 100, "completed");
        EXPECT_FALSE(progress->process_end_time());
        clock.set(1090.0);
        progress->update(2, 100, "completed");
        // It takes the time of the last completion, 1090, not that of the first.
        EXPECT_EQ(progress->process_end_time(), 1090.0);
    }
    {
        const auto progress = make(3);
        progress->update(1, 5, "Uploading");
        progress->add_error(1, "failed");
        for (int id = 2; id <= 3; ++id) {
            progress->update(id, 5, "Uploading");
            progress->update(id, 100, "completed");
        }
        EXPECT_EQ(progress->completed_count(), 2);
        EXPECT_FALSE(progress->process_end_time());
    }
}

TEST_F(DashboardModel, UnknownIdsAreIgnored) {
    const auto progress = make(2);
    // Zero, negative and past-the-total ids are ignored by both update and add_error. They count
    // as no report.
    for (const int id : {0, -1, 3, 1000}) {
        progress->update(id, 50, "x");
        progress->add_error(id, "x");
    }
    EXPECT_EQ(progress->pending_count(), 2);
    EXPECT_EQ(progress->error_count(), 0);
    EXPECT_EQ(progress->stats().reports, 0U);
    progress->update(1, 50, "x");
    EXPECT_EQ(progress->stats().reports, 1U);  // one per accepted report
}

TEST_F(DashboardModel, ChangeTestSeesWhatTheBoxShows) {
    const auto progress = make(4, {}, 2);
    // The check compares against a snapshot it stores on each call. The first call has nothing to
    // compare with, and a second call with no reports in between sees no change.
    EXPECT_TRUE(progress->has_state_changed());  // no snapshot yet
    EXPECT_FALSE(progress->has_state_changed());

    progress->update(1, 10, "Converting...");
    progress->update(2, 10, "Converting...");
    progress->update(3, 10, "Converting...");
    // Three reports since the last snapshot, so it reports a change.
    EXPECT_TRUE(progress->has_state_changed());

    progress->update(1, 10, "Converting...");  // the same again
    EXPECT_FALSE(progress->has_state_changed());

    // Task 3 runs but has no row (two rows): the box looks the same, yet it changed.
    const auto before = progress->frame_lines();
    progress->update(3, 15, "Converting...");
    EXPECT_TRUE(progress->has_state_changed());
    EXPECT_EQ(progress->frame_lines(), before);

    // An error on pending task 4 changes both the counts and the error list.
    progress->add_error(4, "x");
    EXPECT_TRUE(progress->has_state_changed());
    progress->add_error(4, "y");  // another message for the same task
    EXPECT_TRUE(progress->has_state_changed());
    progress->update(4, 10, "late");  // an ended task's report is not shown
    EXPECT_FALSE(progress->has_state_changed());
}

// --- text helpers ---

TEST(ShortenFilename, KeepsBothEndsAndTheExtension) {
    struct Case {
        std::string name;
        long long limit;
        std::string expected;
    };
    // Worked example: 26 characters at limit 15 keep 4 from the start, "...", 4 from the end of
    // the stem and ".pdf", which is 4 + 3 + 4 + 4 = 15. Names at or under the limit stay whole.
    // Only the text after the last dot is kept as the extension, so "archive.tar.gz" keeps ".gz".
    // Each é counts as one character.
    const std::vector<Case> cases{
        {"a-really-long-filename.pdf", 15, "a-re...name.pdf"},
        {"a-really-long-filename.pdf", 16, "a-rea...ename.pdf"},  // even budget: one longer than the limit
        {"short.pdf", 20, "short.pdf"},
        {"exactly-twenty-c.txt", 20, "exactly-twenty-c.txt"},
        {"a-very-long-name-without-dot", 12, "a-ve...-dot"},
        {"x.averyveryverylongextension", 10, "....averyveryverylongextension"},  // nothing of the stem
        {"archive.tar.gz", 10, "ar...ar.gz"},
        {"\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9.pdf", 10, "\xc3\xa9t...t\xc3\xa9.pdf"},
        {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(shorten_filename(c.name, c.limit), c.expected) << c.name << " " << c.limit;
    // The limit is measured in code points, not bytes.
    EXPECT_EQ(utf8_length(shorten_filename("a-really-long-filename.pdf", 15)), 15U);
}

TEST(Pluralize, CountsAndWords) {
    // Exactly 1 gives the singular. Every other count, 0 and negatives included, gives the plural.
    // An empty plural falls back to the singular plus "s".
    EXPECT_EQ(pluralize(0, "file"), "files");
    EXPECT_EQ(pluralize(1, "file"), "file");
    EXPECT_EQ(pluralize(2, "file"), "files");
    EXPECT_EQ(pluralize(-1, "file"), "files");
    EXPECT_EQ(pluralize(2, "child", "children"), "children");
    EXPECT_EQ(pluralize(2, "box", ""), "boxs");
    EXPECT_EQ(format_count_with_plural(1, "file"), "1 file");
    EXPECT_EQ(format_count_with_plural(5, "file"), "5 files");
    EXPECT_EQ(format_count_with_plural(0, "file"), "0 files");
}

TEST(FormatDuration, ShortForms) {
    // Seconds are cut to whole numbers (59.9 gives 59s). Trailing zero parts are dropped, but a
    // zero minute between hours and seconds stays (3605 gives 1h 0m 5s). 7384 = 2*3600 + 3*60 + 4.
    // NaN, negative and infinite inputs give 0s. 1e300 prints the same as 10^15 seconds:
    // 277777777777*3600 + 46*60 + 40.
    const std::vector<std::pair<double, std::string>> cases{
        {0.0, "0s"},
        {5.0, "5s"},
        {45.0, "45s"},
        {59.9, "59s"},
        {60.0, "1m"},
        {90.0, "1m 30s"},
        {3599.5, "59m 59s"},
        {3600.0, "1h"},
        {3605.0, "1h 0m 5s"},
        {3660.0, "1h 1m"},
        {7384.0, "2h 3m 4s"},
        {std::nan(""), "0s"},
        // Out of range: no undefined conversion to a whole number.
        {-5.0, "0s"},
        {-1e300, "0s"},
        {HUGE_VAL, "0s"},
        {1e300, "277777777777h 46m 40s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(TruncateDescription, CutsToTheVisibleLength) {
    // The default limit is 13 visible characters. A 14-character text keeps 10 and adds "...".
    EXPECT_EQ(truncate_description("Uploading fil"), "Uploading fil");   // 13: whole
    EXPECT_EQ(truncate_description("Uploading file"), "Uploading ...");  // 14: 10 and "..."
    // Colour sequences count zero, so 13 visible characters stay whole with their colours. Once
    // the text is cut, the colour sequences are gone from the result.
    EXPECT_EQ(truncate_description("\x1b[92mConverting...\x1b[0m"), "\x1b[92mConverting...\x1b[0m");
    EXPECT_EQ(truncate_description("\x1b[92mConverting now\x1b[0m"), "Converting...");
    // Limit 4 keeps one é plus "...", counting code points.
    EXPECT_EQ(truncate_description("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3\xa9...");
    // A limit below the length of "..." still gives "..." alone.
    EXPECT_EQ(truncate_description("abcdef", 2), "...");
}

TEST(Centring, TextAndVisibleRulesDifferOnOddSpare) {
    // Text centring: the odd spare of an odd width goes left.
    EXPECT_EQ(center_text("ab", 5), "  ab ");
    EXPECT_EQ(center_text("abc", 6), " abc  ");
    EXPECT_EQ(center_text("abcdef", 3), "abcdef");
    EXPECT_EQ(center_text("\xe2\x94\x82", 3), " \xe2\x94\x82 ");
    // Visible centring: the odd spare goes right; colour sequences count zero.
    EXPECT_EQ(pad_visible("ab", 5), " ab  ");
    EXPECT_EQ(pad_visible("\x1b[96mab\x1b[0m", 5), " \x1b[96mab\x1b[0m  ");
    EXPECT_EQ(pad_visible("ab", 5, "left"), "ab   ");
    EXPECT_EQ(pad_visible("ab", 5, "right"), "   ab");
    // An unknown alignment pads like "left".
    EXPECT_EQ(pad_visible("ab", 5, "sideways"), "ab   ");
    EXPECT_EQ(pad_visible("abcdef", 5), "abcdef");
    // Only colour sequences are invisible.
    EXPECT_EQ(visible_length("\x1b[1;96mx\x1b[0m"), 1U);
    // Only sequences ending in "m" are skipped. "\x1b[2Kx" counts all 5 bytes.
    EXPECT_EQ(visible_length("\x1b[2Kx"), 5U);
}

TEST(ToSingleLine, FlattensLineBreaksAndNeutralisesControls) {
    // Any run of CR and LF becomes one space, and a tab becomes a space. Other C0 controls such as
    // ESC and BEL become "?". Unicode NEL and LINE SEPARATOR become spaces, the C1 CSI U+009B
    // becomes "?", and other non-ASCII text is kept.
    EXPECT_EQ(to_single_line("first\nsecond"), "first second");
    EXPECT_EQ(to_single_line("a\r\n\r\nb\rc"), "a b c");
    EXPECT_EQ(to_single_line("a\tb\x1b[2Jc\x07"), "a b?[2Jc?");
    EXPECT_EQ(to_single_line("a\xc2\x85"
                             "b\xe2\x80\xa8"
                             "c\xc2\x9b"
                             "d"),
              "a b c?d");
    EXPECT_EQ(to_single_line("caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93");
}

}  // namespace
}  // namespace mordaxel::detail
