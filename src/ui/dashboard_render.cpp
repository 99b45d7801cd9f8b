// Frames and final summary of the dashboard.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ui/batch_progress.hpp"
#include "ui/enums.hpp"
#include "ui/dashboard_state.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "ui/prism.hpp"
#include "ui/text_layout.hpp"

namespace mordaxel::detail {

namespace {

constexpr std::string_view kTitle = "Mordaxel CLI - File Conversion Dashboard";
// At most this many completed and failed tasks are listed; frame_line_count() uses the same cap,
// so the height it reports matches what frame_lines() builds.
constexpr std::size_t kRecent = 3;

// A count of zero or less gives an empty string, so a bar with a percentage over 100 simply has no
// remaining cells instead of failing.
std::string repeat(std::string_view piece, long long count) {
    std::string out;
    if (count <= 0) return out;
    out.reserve(piece.size() * static_cast<std::size_t>(count));
    for (long long i = 0; i < count; ++i) out += piece;
    return out;
}

// Columns between the two side borders: a dashboard_width of 65 gives 63, and a width of 2 or less
// gives 0, leaving borders of corners only.
std::size_t inner_width(const DashboardStyle& style) {
    return style.dashboard_width > 2 ? static_cast<std::size_t>(style.dashboard_width - 2) : 0;
}

std::string top_border(std::size_t inner) { return "┌" + repeat("─", static_cast<long long>(inner)) + "┐"; }
std::string separator(std::size_t inner) { return "├" + repeat("─", static_cast<long long>(inner)) + "┤"; }
std::string bottom_border(std::size_t inner) { return "└" + repeat("─", static_cast<long long>(inner)) + "┘"; }
// Adds only the side borders; callers pad or centre the content to the inner width first so the
// right border lines up.
std::string boxed(std::string_view content) { return "│" + std::string(content) + "│"; }

// The file name is passed through to_single_line before shortening, so the name column is built
// from one line of text.
std::string display_name(const TaskInfo& task, long long limit) {
    return shorten_filename(to_single_line(task.filename), limit);
}

}  // namespace

// The filled length truncates toward zero: 40% of width 25 gives 10 filled and 15 remaining cells,
// and 99% of 15 gives 14.85, so 14 filled and 1 remaining. Each part gets its own style.
std::string DashboardState::progress_bar(int percentage, int width) const {
    const auto filled = static_cast<long long>((static_cast<double>(percentage) / 100.0) * width);
    const long long remaining = width - filled;
    return Prism::get_text(repeat("━", filled), style.progress_completed_style) +
           Prism::get_text(repeat("┈", remaining), style.progress_remaining_style);
}

// Zero tasks give 0 instead of a division by zero; the result truncates, so 2 of 3 completed gives
// 66.
int DashboardState::overall_percentage() const {
    if (total_files == 0) return 0;
    return static_cast<int>((static_cast<double>(completed_count) / static_cast<double>(total_files)) * 100.0);
}

// Must equal the number of lines frame_lines() pushes: 9 fixed lines, one row per max_concurrent,
// the completions header plus up to three rows (or the single "no completed" line), and, when
// there are errors, a separator, a header and up to three rows. With 2 slots, 5 completed and 1
// error: 9 + 2 + 4 + 3 = 18.
int DashboardState::frame_line_count() const {
    const auto recent_completions = static_cast<int>(std::min(completed_tasks.size(), kRecent));
    const auto recent_errors = static_cast<int>(std::min(error_tasks.size(), kRecent));
    return 9 + max_concurrent + (recent_completions > 0 ? 1 + recent_completions : 1) +
           (recent_errors > 0 ? 2 + recent_errors : 0);
}

std::vector<std::string> DashboardState::frame_lines() const {
    const std::size_t inner = inner_width(style);
    const auto inner_signed = static_cast<long long>(inner);
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(frame_line_count()));

    lines.push_back(top_border(inner));
    lines.push_back(boxed(Prism::get_text(center_text(kTitle, inner), style.header_style)));
    lines.push_back(separator(inner));

    // Counts are padded to two digits; when this form is wider than the inner width, measured in
    // UTF-8 characters because the separators are multi-byte, "Completed" is shortened to "Done".
    std::string stats = fmt::format("Total: {:2d} │ Completed: {:2d} │ Active: {:2d} │ Pending: {:2d} │ Failed: {:2d}",
                                    total_files, completed_count, active_count, pending_count, error_count);
    if (utf8_length(stats) > inner)
        stats = fmt::format("Total: {:2d} │ Done: {:2d} │ Active: {:2d} │ Pending: {:2d} │ Failed: {:2d}", total_files,
                            completed_count, active_count, pending_count, error_count);
    lines.push_back(boxed(Prism::get_text(center_text(stats, inner), style.stats_style)));

    const int percentage = overall_percentage();
    const std::string overall =
        "Overall Progress: " + progress_bar(percentage, style.bar_width) + fmt::format(" {:3d}%", percentage);
    // The line already holds the bar's style sequences, so it is padded with pad_visible rather
    // than centred with center_text.
    lines.push_back(boxed(pad_visible(overall, inner, "center")));
    lines.push_back(separator(inner));

    lines.push_back(boxed(Prism::get_text(center_text("Currently Converting:", inner), style.label_style)));
    // Exactly max_concurrent rows are drawn whatever the number of active tasks: the lowest active
    // ids fill them in ascending order, further active tasks are not shown, and unused rows stay
    // blank so the frame height does not change.
    auto next_active = active_tasks.begin();
    for (int row = 0; row < max_concurrent; ++row) {
        if (next_active == active_tasks.end()) {
            lines.push_back(boxed(std::string(inner, ' ')));
            continue;
        }
        const TaskInfo& task = *find(*next_active++);
        // Fixed columns: a 20-character name, the task bar, a three-digit percentage and a
        // description cut and padded to 13 characters.
        const std::string text = "▸ " + align_left(display_name(task, 20), 20) + " " +
                                 progress_bar(task.progress, style.task_bar_width) +
                                 fmt::format(" {:3d}% - ", task.progress) +
                                 pad_visible(truncate_description(task.description, 13), 13, "left");
        lines.push_back(boxed(pad_visible(text, inner, "left")));
    }
    lines.push_back(separator(inner));

    // last_ids takes the highest ids, so "recent" here means the three highest task ids among
    // completed tasks, not the three that finished last.
    const std::vector<int> completions = last_ids(completed_tasks, kRecent);
    if (completions.empty()) {
        lines.push_back(boxed(Prism::get_text(center_text("No completed tasks yet...", inner), style.label_style)));
    } else {
        lines.push_back(boxed(Prism::get_text(center_text("Recently Completed:", inner), style.label_style)));
        for (const int id : completions) {
            const TaskInfo& task = *find(id);
            const std::string text = "✓ " + align_left(display_name(task, 30), 30) + " (" +
                                     format_duration(task.duration().value_or(0.0)) + ")";
            lines.push_back(boxed(pad_visible(Prism::get_text(text, style.completed_task_style), inner, "center")));
        }
    }

    const std::vector<int> errors = last_ids(error_tasks, kRecent);
    if (!errors.empty()) {
        lines.push_back(separator(inner));
        lines.push_back(boxed(Prism::get_text(center_text("Errors:", inner), style.label_style)));
        for (const int id : errors) {
            const TaskInfo& task = *find(id);
            const std::string prefix = "✗ " + align_left(display_name(task, 12), 12) + " - ";
            const std::string& raw = task.error_message ? *task.error_message : std::string();
            std::string message = raw.empty() ? std::string("Unknown error") : to_single_line(raw);
            // Room left after the prefix: with an inner width of 63 the prefix takes 2 + 12 + 3 =
            // 17 columns, leaving 46, so a 60-character message becomes its first 43 characters
            // plus "...". When the room is 3 or less, only "..." remains.
            const long long space = inner_signed - static_cast<long long>(visible_length(prefix));
            if (static_cast<long long>(utf8_length(message)) > space)
                message =
                    (space - 3 > 0 ? utf8_slice(message, 0, static_cast<std::size_t>(space - 3)) : std::string()) +
                    "...";
            lines.push_back(boxed(pad_visible(prefix + message, inner, "left")));
        }
    }

    lines.push_back(bottom_border(inner));
    return lines;
}

// Each line is erased before it is written, so the tail of a longer line from the previous frame
// does not stay on screen.
std::string DashboardState::frame_body() const {
    const std::string_view erase = value(ANSIEscapeCode::CURSOR_ERASE_LINE);
    std::string body;
    for (const std::string& line : frame_lines()) {
        body += erase;
        body += line;
        body += '\n';
    }
    return body;
}

// The first frame is written where the cursor stands; every later frame first moves up by the
// previous frame's height to overwrite it. last_total_lines is updated only after the write
// because the move uses the old height, and the new height (which grows when errors first appear)
// is used next time.
void DashboardState::render_dashboard() {
    const int line_count = frame_line_count();
    std::string out;
    if (!is_first_render) out = format(ANSIEscapeCode::CURSOR_PREV_LINE_N, last_total_lines);
    out += frame_body();
    emit(out);
    writer->flush();
    is_first_render = false;
    last_total_lines = line_count;
    ++frames;
    // Copies the values the final summary needs into the atomics, so stop() can read them without
    // the lock.
    publish();
}

// Reads only atomics and fields fixed at construction, so it works without display_lock; a NaN
// time means that time was never set and is passed on as absent. The first text becomes the title
// above the separator, so summary_texts must return at least one line.
std::vector<std::string> DashboardState::summary_lines() const {
    const std::size_t inner = inner_width(style);
    const double start = summary_start.load();
    const double end = summary_end.load();
    const std::vector<std::string> texts =
        summary_texts(total_files, summary_completed.load(), summary_failed.load(),
                      std::isnan(start) ? std::nullopt : std::optional<double>(start),
                      std::isnan(end) ? std::nullopt : std::optional<double>(end));

    std::vector<std::string> lines;
    lines.push_back(top_border(inner));
    lines.push_back(boxed(center_text(texts.front(), inner)));
    lines.push_back(separator(inner));
    for (std::size_t i = 1; i < texts.size(); ++i) lines.push_back(boxed(center_text(texts[i], inner)));
    lines.push_back(bottom_border(inner));
    return lines;
}

std::string DashboardState::blanking_text() const {
    const int last = summary_last_lines.load();
    // When no frame height was published yet, 12 lines are blanked instead.
    return blank_previous_lines(last > 0 ? last : 12);
}

// Moves up n lines, writes n erased lines (the line feeds bring the cursor back down), then moves
// up again so the next output starts at the top of the cleared area: n = 3 gives up 3, three
// erased lines, up 3.
std::string blank_previous_lines(int n) {
    const std::string up = format(ANSIEscapeCode::CURSOR_PREV_LINE_N, n);
    std::string out = up;
    for (int i = 0; i < n; ++i) {
        out += value(ANSIEscapeCode::CURSOR_ERASE_LINE);
        out += '\n';
    }
    out += up;
    return out;
}

}  // namespace mordaxel::detail
