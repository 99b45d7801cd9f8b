// The dashboard's frames and final summary, exactly as written to the terminal.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "ui/batch_progress.hpp"
#include "ui/dashboard_progress.hpp"
#include "ui/dashboard_support.hpp"

namespace mordaxel::detail {
namespace {

using testing::CaptureWriter;
using testing::ManualClock;
using testing::Screen;

// ANSI sequences as the dashboard writes them: reset, bold, bright cyan, gray, erase to end of
// line, hide cursor and show cursor.
const std::string R = "\x1b[0m";
const std::string BOLD = "\x1b[1m";
const std::string CYAN = "\x1b[96m";
const std::string GRAY = "\x1b[90m";
const std::string ERASE = "\x1b[K";
const std::string HIDE = "\x1b[?25l";
const std::string SHOW = "\x1b[?25h";

// Repeats piece n times. n <= 0 gives an empty string.
std::string rep(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }
// A cyan filled run and a gray remaining run. Each run is followed by two resets, exactly as the
// dashboard emits them.
std::string bar(int filled, int remaining) {
    return CYAN + rep("━", filled) + R + R + GRAY + rep("┈", remaining) + R + R;
}
// The default box is 65 columns wide: 63 inner columns between two corners.
const std::string TOP = "┌" + rep("─", 63) + "┐";
const std::string SEP = "├" + rep("─", 63) + "┤";
const std::string BOTTOM = "└" + rep("─", 63) + "┘";
// The title is 40 characters. Its odd spare of 23 splits 12 left and 11 right, the text-centring
// rule for odd widths.
const std::string TITLE = "│" + BOLD + sp(12) + "Mordaxel CLI - File Conversion Dashboard" + sp(11) + R + R + "│";
// 21 + 21 + 21 = 63.
const std::string CONVERTING = "│" + sp(21) + "Currently Converting:" + sp(21) + R + R + "│";
const std::string EMPTY_ROW = "│" + sp(63) + "│";
// 19 + 25 + 19 = 63.
const std::string NO_COMPLETIONS = "│" + sp(19) + "No completed tasks yet..." + sp(19) + R + R + "│";

// Each frame line is preceded by an erase-to-end, so characters left over from a wider earlier
// line disappear.
std::string body(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += ERASE + line + "\n";
    return out;
}
std::string blank(int n) {
    // Moves the cursor up n lines, erases each on the way down, then moves up again. The next
    // output therefore starts where the old box began.
    return "\x1b[" + std::to_string(n) + "F" + rep(ERASE + "\n", n) + "\x1b[" + std::to_string(n) + "F";
}
// Summary lines are written plain, without erase sequences.
std::string lines_text(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// The refresh rate of 0.01 lets the display thread draw quickly in lifecycle tests. max_concurrent
// is fixed at 2, which gives two task rows.
class DashboardRender : public ::testing::Test {
protected:
    std::unique_ptr<HybridProgress> make(int total, std::vector<std::string> names = {},
                                         std::optional<DashboardStyle> style = std::nullopt) {
        DashboardEnvironment environment;
        environment.writer = writer;
        environment.clock = clock.function();
        environment.refresh_rate = 0.01;
        return std::make_unique<HybridProgress>(total, 2, std::move(names), std::move(style), environment);
    }
    // Runs a task from its first report to its completion, `seconds` apart.
    void complete(HybridProgress& progress, int id, double start, double seconds) {
        // Progress 5 starts the task, where 0 would leave it pending. The gap between the two
        // clock values becomes its duration.
        clock.set(start);
        progress.update(id, 5, "Uploading");
        clock.set(start + seconds);
        progress.update(id, 100, "completed");
    }

    std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
    ManualClock clock{1000.0};
};

TEST_F(DashboardRender, ThreeFilesOneCompletedTwoRunning) {
    const auto progress = make(3, {"report.docx", "photo.png", "notes.txt"});
    complete(*progress, 1, 1000.0, 5.0);
    progress->update(2, 40, "Converting...");
    progress->update(3, 80, "Downloading");

    // The statistics text is 60 characters, padded 2 left and 1 right to 63. The overall bar has
    // 25 cells, and 1 of 3 done gives 33% and 8 filled. Task bars have 15 cells: 40% fills 6 and
    // 80% fills 12. Names are padded to 20 and descriptions to 13, which is why "Downloading" (11)
    // gets 2 extra spaces.
    const std::vector<std::string> expected{
        TOP,
        TITLE,
        SEP,
        "│" + CYAN + sp(2) + "Total:  3 │ Done:  1 │ Active:  2 │ Pending:  0 │ Failed:  0" + sp(1) + R + R + "│",
        "│" + sp(7) + "Overall Progress: " + bar(8, 17) + "  33%" + sp(8) + "│",
        SEP,
        CONVERTING,
        "│▸ photo.png" + sp(11) + " " + bar(6, 9) + "  40% - Converting..." + sp(4) + "│",
        "│▸ notes.txt" + sp(11) + " " + bar(12, 3) + "  80% - Downloading" + sp(2) + sp(4) + "│",
        SEP,
        "│" + sp(22) + "Recently Completed:" + sp(22) + R + R + "│",
        "│" + sp(13) + "✓ report.docx" + sp(19) + " (5s)" + R + R + sp(13) + "│",
        BOTTOM,
    };
    EXPECT_EQ(progress->frame_lines(), expected);

    // Drawn for the first time: where the cursor stands, every line erased first.
    progress->render_dashboard();
    // The first draw moves no cursor. It writes each line behind an erase.
    EXPECT_EQ(writer->text(), body(expected));
    EXPECT_EQ(progress->last_total_lines(), 13);
}

// 29 of 50 is shown as 57% with 14 of 25 cells. The percentage is cut down, never rounded up, so
// here it reads one below the exact 58.
TEST_F(DashboardRender, OverallPercentageIsTruncated) {
    const auto progress = make(50);
    for (int id = 1; id <= 29; ++id) complete(*progress, id, 1000.0, 1.0);
    const auto lines = progress->frame_lines();
    EXPECT_EQ(lines.at(4), "│" + sp(7) + "Overall Progress: " + bar(14, 11) + "  57%" + sp(8) + "│");
    EXPECT_EQ(lines.at(3), "│" + CYAN + sp(2) + "Total: 50 │ Done: 29 │ Active:  0 │ Pending: 21 │ Failed:  0" + sp(1) +
                               R + R + "│");
}

TEST_F(DashboardRender, Bars) {
    const auto progress = make(1);
    // Default width 25. 60% of 15 fills 9, and a negative percentage fills nothing.
    EXPECT_EQ(progress->get_progress_bar(0, 15), CYAN + R + R + GRAY + rep("┈", 15) + R + R);
    EXPECT_EQ(progress->get_progress_bar(60, 15), bar(9, 6));
    EXPECT_EQ(progress->get_progress_bar(100), bar(25, 0));
    EXPECT_EQ(progress->get_progress_bar(-5, 15), bar(0, 15));
}

TEST_F(DashboardRender, LongStatisticsFormWhenItFits) {
    // At width 67 the 65 inner columns fit the long form, "Completed" instead of "Done", exactly:
    // 60 + 5 characters. At width 66 only 64 remain, so the short form is used with its spare 4
    // split 2 and 2.
    for (const int width : {67, 66}) {
        DashboardStyle style;
        style.dashboard_width = width;
        const auto progress = make(3, {}, style);
        complete(*progress, 1, 1000.0, 1.0);
        const std::string line = progress->frame_lines().at(3);
        if (width == 67)
            EXPECT_EQ(line,
                      "│" + CYAN + "Total:  3 │ Completed:  1 │ Active:  0 │ Pending:  2 │ Failed:  0" + R + R + "│");
        else
            EXPECT_EQ(line, "│" + CYAN + sp(2) + "Total:  3 │ Done:  1 │ Active:  0 │ Pending:  2 │ Failed:  0" +
                                sp(2) + R + R + "│");
    }
}

TEST_F(DashboardRender, TaskRowsCutTheDescriptionNotTheName) {
    const auto progress = make(3, {"a-really-long-filename-for-this.pdf", "b.pdf", "c.pdf"});
    progress->update(1, 10, "Uploading file");  // 14 characters
    progress->update(2, 10, "Uploading fil");   // 13 characters
    progress->update(3, 10, "hidden");          // no third row
    const auto lines = progress->frame_lines();
    // Twelve lines: the two rows, with no completions yet. Task 3 has no row.
    ASSERT_EQ(lines.size(), 12U);
    // The shortened name is 21 characters: the row is one wider, nothing is cut.
    EXPECT_EQ(lines[7], "│▸ a-reall...or-this.pdf " + bar(1, 14) + "  10% - Uploading ..." + sp(3) + "│");
    EXPECT_EQ(lines[8], "│▸ b.pdf" + sp(15) + " " + bar(1, 14) + "  10% - Uploading fil" + sp(4) + "│");
}

TEST_F(DashboardRender, ErrorRows) {
    const std::string exact(46, 'x');
    const auto progress = make(5, {"bad.pdf", "worse.pdf", "a-long-document-name.docx", "e.pdf", "f.pdf"});
    progress->add_error(1, exact);
    progress->add_error(2, exact + "y");
    progress->add_error(3, "");
    const auto lines = progress->frame_lines();
    // Seventeen lines: the 12 of a frame, then a separator, the "Errors:" heading and three error
    // rows.
    ASSERT_EQ(lines.size(), 9U + 2U + 1U + 5U);
    EXPECT_EQ(lines[11], SEP);
    EXPECT_EQ(lines[12], "│" + sp(28) + "Errors:" + sp(28) + R + R + "│");
    // Error names are shortened to 12 characters and padded to 12, and messages get 46 columns. 2
    // + 12 + 3 + 46 = 63. A 47-character message keeps 43 plus "...", and an empty one shows
    // "Unknown error".
    EXPECT_EQ(lines[13], "│✗ bad.pdf      - " + exact + "│");
    EXPECT_EQ(lines[14], "│✗ worse.pdf    - " + std::string(43, 'x') + "...│");
    EXPECT_EQ(lines[15], "│✗ a-...me.docx - Unknown error" + sp(33) + "│");
    EXPECT_EQ(lines[16], BOTTOM);

    // Line breaks would make the row span several screen lines: they become spaces.
    progress->add_error(4, "Upload failed\nretry\r\nlater");
    // A fourth error leaves room only for the three most recent by id, so bad.pdf drops out and
    // worse.pdf moves to the first error row.
    EXPECT_EQ(progress->frame_lines().at(15), "│✗ e.pdf        - Upload failed retry later" + sp(21) + "│");
    // Three most recent errors by id: 2, 3, 4.
    EXPECT_NE(progress->frame_lines().at(13).find("worse.pdf"), std::string::npos);
}

TEST_F(DashboardRender, RecentCompletionsAreTheThreeHighestIds) {
    const auto progress = make(5, {"one.pdf", "two.pdf", "three.pdf", "four.pdf", "five.pdf"});
    // Completion order is 4, 1, 3, 2, but the rows show ids 2, 3 and 4 in ascending order.
    // Selection goes by id, not by time.
    complete(*progress, 4, 1000.0, 4.0);
    complete(*progress, 1, 1000.0, 61.0);
    complete(*progress, 3, 1000.0, 3.0);
    complete(*progress, 2, 1000.0, 90.0);
    const auto lines = progress->frame_lines();
    ASSERT_EQ(lines.size(), 9U + 2U + 4U);
    // Names are padded to 30 and each entry is centred. "two.pdf" is 2 + 30 + 9 = 41, leaving a
    // spare of 22 that splits 11 and 11. The 90 seconds print as "1m 30s".
    EXPECT_EQ(lines[11], "│" + sp(11) + "✓ two.pdf" + sp(23) + " (1m 30s)" + R + R + sp(11) + "│");
    EXPECT_EQ(lines[12], "│" + sp(13) + "✓ three.pdf" + sp(21) + " (3s)" + R + R + sp(13) + "│");
    EXPECT_EQ(lines[13], "│" + sp(13) + "✓ four.pdf" + sp(22) + " (4s)" + R + R + sp(13) + "│");
}

TEST_F(DashboardRender, CompletionRowsAreStyledWholeTaskRowsAreNot) {
    DashboardStyle style;
    style.completed_task_style = "green";
    style.label_style = "yellow";
    const auto progress = make(2, {"draft[2].pdf", "memo[b].txt"}, style);
    complete(*progress, 1, 1000.0, 2.0);
    progress->update(2, 50, "Converting...");
    const auto lines = progress->frame_lines();
    // label_style "yellow" colours the heading with bright yellow.
    EXPECT_EQ(lines[6], "│\x1b[93m" + sp(21) + "Currently Converting:" + sp(21) + R + R + "│");
    // The row name keeps its brackets.
    EXPECT_EQ(lines[7], "│▸ memo[b].txt" + sp(9) + " " + bar(7, 8) + "  50% - Converting..." + sp(4) + "│");
    // The completion row passes the tag pass: "[2]" vanishes.
    EXPECT_EQ(lines[11], "│" + sp(14) + "\x1b[92m✓ draft.pdf" + sp(18) + " (2s)" + R + R + sp(15) + "│");
}

struct SummaryCase {
    std::string name;
    int total;
    int completed;
    int failed;
    std::vector<std::string> expected_middle;  // lines between the separator and the bottom
};

TEST_F(DashboardRender, SummaryOutcomes) {
    const auto row = [](int left, const std::string& text, int right) {
        return "│" + sp(left) + text + sp(right) + "│";
    };
    // A batch with no completions and every task failed says "All N ... failed". Completions short
    // of the total give "Partially completed", plus a failure line when any task failed. Texts are
    // centred in 63 with the odd spare on the left, so 28 characters get 18 and 17.
    const std::vector<SummaryCase> cases{
        {"nothing", 0, 0, 0, {row(10, "No files were converted (0 files processed)", 10)}},
        {"one failed",
         1,
         0,
         1,
         {row(18, "All 1 file failed to convert", 17), row(16, "Failed: 1 file failed to convert", 15)}},
        {"all failed",
         2,
         0,
         2,
         {row(17, "All 2 files failed to convert", 17), row(15, "Failed: 2 files failed to convert", 15)}},
        {"partly failed",
         3,
         2,
         1,
         {row(17, "Partially completed: 2 files/3", 16), row(16, "Failed: 1 file failed to convert", 15)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto progress = make(c.total);
        for (int id = 1; id <= c.completed; ++id) complete(*progress, id, 1000.0, 1.0);
        for (int id = c.completed + 1; id <= c.completed + c.failed; ++id) progress->add_error(id, "x");
        // "Conversion Complete!" is 20 characters: 22 + 20 + 21.
        std::vector<std::string> expected{TOP, "│" + sp(22) + "Conversion Complete!" + sp(21) + "│", SEP};
        expected.insert(expected.end(), c.expected_middle.begin(), c.expected_middle.end());
        expected.push_back(BOTTOM);
        EXPECT_EQ(progress->summary_lines(), expected);
    }
}

TEST_F(DashboardRender, SummaryOfAbortedTasksIsPartial) {
    const auto progress = make(3);
    complete(*progress, 1, 1000.0, 1.0);
    progress->update(2, 20, "Aborted");  // running when the batch stopped
    progress->update(3, 0, "Aborted");   // never started
    const auto lines = progress->summary_lines();
    ASSERT_EQ(lines.size(), 5U);
    // Aborted tasks are neither errors nor completions. The summary is partial and has no failure
    // line, so it is 5 lines long.
    EXPECT_EQ(lines[3], "│" + sp(17) + "Partially completed: 1 file/3" + sp(17) + "│");
}

// Total time runs from the first start, 1000, to the last end, 1090, which is 90s or "1m 30s". The
// average is that total divided by 2 files, 45s, not the mean of the task durations (60 and 80).
TEST_F(DashboardRender, SummaryOfASuccessfulBatchShowsItsTimes) {
    const auto progress = make(2);
    clock.set(1000.0);
    progress->update(1, 5, "Uploading");
    clock.set(1010.0);
    progress->update(2, 5, "Uploading");
    clock.set(1060.0);
    progress->update(1, 100, "completed");
    clock.set(1090.0);
    progress->update(2, 100, "completed");
    const std::vector<std::string> expected{
        TOP,
        "│" + sp(22) + "Conversion Complete!" + sp(21) + "│",
        SEP,
        "│" + sp(16) + "Successfully converted 2 files/2" + sp(15) + "│",
        "│" + sp(11) + "Total time: 1m 30s | Average: 45s per file" + sp(10) + "│",
        BOTTOM,
    };
    EXPECT_EQ(progress->summary_lines(), expected);
}

TEST_F(DashboardRender, FramesRedrawInPlaceAndTheSummaryReplacesThem) {
    const auto progress = make(2, {"a.pdf", "b.pdf"});
    progress->render_dashboard();
    const std::string first = writer->text();
    EXPECT_EQ(first.find("\x1b["), first.find(ERASE));  // no cursor movement before the first frame
    EXPECT_EQ(CaptureWriter::occurrences(first, "\n"), 12);

    progress->update(1, 5, "Uploading");
    progress->render_dashboard();
    std::string out = writer->text();
    // The second frame first moves up over the 12 lines of the first.
    EXPECT_EQ(out.substr(first.size(), 5), "\x1b[12F");

    const std::size_t before_third = out.size();
    progress->add_error(2, "boom");  // three more lines
    progress->render_dashboard();
    out = writer->text();
    // The move uses the previous frame's height, 12, although this frame is 15 lines: 12 plus the
    // separator, heading and one error row.
    EXPECT_EQ(out.substr(before_third, 5), "\x1b[12F");
    EXPECT_EQ(progress->last_total_lines(), 15);

    const std::size_t before_stop = out.size();
    progress->stop();
    out = writer->text();
    // Stop shows the cursor, blanks as many lines as the last frame had, and writes the summary in
    // their place.
    EXPECT_EQ(out.substr(before_stop), SHOW + blank(15) + lines_text(progress->summary_lines()));

    const Screen screen(out);
    EXPECT_TRUE(screen.understood_everything()) << screen.unknown();
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{
                                  TOP,
                                  "│" + sp(22) + "Conversion Complete!" + sp(21) + "│",
                                  SEP,
                                  "│" + sp(17) + "Partially completed: 0 files/2" + sp(16) + "│",
                                  "│" + sp(16) + "Failed: 1 file failed to convert" + sp(15) + "│",
                                  BOTTOM,
                              }));
    // After the six summary lines the cursor rests on row 6, below the box.
    EXPECT_EQ(screen.cursor_row(), 6);
    EXPECT_TRUE(screen.cursor_visible());
}

TEST_F(DashboardRender, SafePrintPutsTheMessageAboveTheBox) {
    const auto progress = make(2, {"a.pdf", "b.pdf"});
    progress->render_dashboard();
    const std::size_t before = writer->text().size();
    progress->safe_print("Note: something happened");
    const std::string printed = writer->text().substr(before);
    // The message replaces the box where it stood, and the box is drawn again below it. The height
    // stays 12.
    EXPECT_EQ(printed, blank(12) + "Note: something happened\n" + body(progress->frame_lines()));
    EXPECT_EQ(progress->last_total_lines(), 12);

    progress->update(1, 50, "Converting...");
    progress->render_dashboard();
    const Screen live(writer->text());
    const auto lines = live.lines();
    // The message line plus the 12 frame lines. Row 8 is the first task row.
    ASSERT_EQ(lines.size(), 13U);
    EXPECT_EQ(lines[0], "Note: something happened");
    EXPECT_EQ(lines[1], TOP);
    EXPECT_NE(lines[8].find("▸ a.pdf"), std::string::npos);

    // Once stopped, only the message is printed: the summary stays.
    progress->stop();
    const std::size_t after_stop = writer->text().size();
    progress->safe_print("bye");
    EXPECT_EQ(writer->text().substr(after_stop), "bye\n");
}

TEST_F(DashboardRender, SafePrintBeforeTheFirstFrameClearsNothing) {
    // Nothing of the dashboard is on the screen yet: the lines above belong to
    // the user's shell and stay.
    const auto progress = make(2, {"a.pdf", "b.pdf"});
    progress->safe_print("early");
    // Nothing is drawn yet, so there is no cursor movement or blanking before the message.
    EXPECT_EQ(writer->text(), "early\n" + body(progress->frame_lines()));
}

TEST_F(DashboardRender, BatchMessagesGoAboveTheBox) {
    auto owned = make(2, {"a.pdf", "b.pdf"});
    HybridProgress& progress = *owned;
    // The batch wrapper takes ownership. The reference stays usable because the wrapper keeps the
    // dashboard alive.
    const auto batch = make_dashboard_progress(std::move(owned));
    progress.render_dashboard();

    // Bound for standard output, where the box is: through the dashboard.
    std::size_t before = writer->text().size();
    // A message bound for stdout goes through the dashboard the same way safe_print does.
    batch->message("Warning(s) encountered: [{'code': 'SLOW'}]", stdout);
    EXPECT_EQ(writer->text().substr(before),
              blank(12) + "Warning(s) encountered: [{'code': 'SLOW'}]\n" + body(progress.frame_lines()));

    // Bound elsewhere: the box is cleared and drawn again around it.
    std::FILE* elsewhere = std::tmpfile();
    ASSERT_NE(elsewhere, nullptr);
    before = writer->text().size();
    batch->message("to standard error", elsewhere);
    // For another stream the box is cleared and redrawn, and the message text reaches only that
    // stream, never the dashboard's writer.
    EXPECT_EQ(writer->text().substr(before), blank(12) + body(progress.frame_lines()));
    std::rewind(elsewhere);
    char buffer[64] = {};
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, elsewhere);
    std::fclose(elsewhere);
    EXPECT_EQ(std::string(buffer, read), "to standard error\n");
}

TEST_F(DashboardRender, WholeLifecycleOnTheDisplayThread) {
    const auto progress = make(2, {"a.pdf", "b.pdf"});
    progress->start();
    // Waits until the display thread has written a full frame.
    ASSERT_TRUE(writer->wait_for(BOTTOM + "\n"));
    progress->stop();
    const std::vector<std::string> frame{
        TOP,
        TITLE,
        SEP,
        "│" + CYAN + sp(2) + "Total:  2 │ Done:  0 │ Active:  0 │ Pending:  2 │ Failed:  0" + sp(1) + R + R + "│",
        "│" + sp(7) + "Overall Progress: " + bar(0, 25) + "   0%" + sp(8) + "│",
        SEP,
        CONVERTING,
        EMPTY_ROW,
        EMPTY_ROW,
        SEP,
        NO_COMPLETIONS,
        BOTTOM};
    const std::vector<std::string> summary{TOP, "│" + sp(22) + "Conversion Complete!" + sp(21) + "│", SEP,
                                           "│" + sp(10) + "No files were converted (2 files processed)" + sp(10) + "│",
                                           BOTTOM};
    // The start hides the cursor. With no reports the expected output holds a single frame,
    // followed by the stop sequence: show cursor, blank 12, summary.
    EXPECT_EQ(writer->text(), HIDE + body(frame) + SHOW + blank(12) + lines_text(summary));

    // Stopped once: stop again prints nothing, and a dashboard does not restart.
    progress->stop();
    EXPECT_EQ(CaptureWriter::occurrences(writer->text(), "Conversion Complete!"), 1);
    // A stopped dashboard cannot start again.
    EXPECT_THROW(progress->start(), std::logic_error);
}

TEST_F(DashboardRender, StopWithoutAFrameBlanksTwelveLines) {
    const auto progress = make(1);
    progress->stop();
    // Even with nothing drawn, stop blanks the 12 lines of the current frame before the summary.
    EXPECT_EQ(writer->text(), SHOW + blank(12) + lines_text(progress->summary_lines()));
}

TEST_F(DashboardRender, StartTwiceIsAnError) {
    const auto progress = make(1);
    progress->start();
    // A second start while running throws. Stop is still called so the display thread ends.
    EXPECT_THROW(progress->start(), std::logic_error);
    progress->stop();
}

TEST_F(DashboardRender, DashboardDestroyedWhileLiveShowsTheCursor) {
    {
        const auto progress = make(1);
        progress->start();
        ASSERT_TRUE(writer->wait_for(BOTTOM + "\n"));
    }
    const std::string out = writer->text();
    // A live dashboard destroyed without stop still ends its output with the show-cursor sequence
    // and writes no summary.
    EXPECT_EQ(out.substr(out.size() - SHOW.size()), SHOW);
    EXPECT_EQ(out.find("Conversion Complete!"), std::string::npos);
}

}  // namespace
}  // namespace mordaxel::detail
