#pragma once

// The shared state of a dashboard. The dashboard object and its display thread
// each hold a std::shared_ptr to it, so a display thread that stop() gave up on
// keeps what it touches alive until it ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/dashboard_progress.hpp"

namespace mordaxel::detail {

// What the box shows, for the change test.
struct RenderSnapshot {
    int completed = 0;
    int active = 0;
    int pending = 0;
    int failed = 0;
    std::vector<std::tuple<int, int, std::string>> active_tasks;            // id, progress, description
    std::vector<std::pair<int, std::optional<double>>> recent_completions;  // id, duration
    std::vector<std::pair<int, std::optional<std::string>>> recent_errors;  // id, message
    bool operator==(const RenderSnapshot&) const = default;
};

struct DashboardState {
    DashboardState(int total, int concurrent, std::vector<std::string> filenames, DashboardStyle dashboard_style,
                   DashboardEnvironment environment);

    // Fixed at construction.
    const int total_files;
    const int max_concurrent;
    const DashboardStyle style;
    const std::shared_ptr<TerminalWriter> writer;
    const std::function<double()> clock;
    const double refresh_rate;

    // The one lock of the dashboard: guards the model, the rendering state and
    // every write to the terminal.
    mutable std::mutex display_lock;

    // Model (display_lock). The counts and id sets follow every report
    // incrementally: a report touches its own task only, whatever the total.
    std::vector<TaskInfo> tasks;  // task i at index i - 1
    int completed_count = 0;
    int active_count = 0;
    int pending_count = 0;
    int error_count = 0;
    std::set<int> active_tasks;
    std::set<int> completed_tasks;
    std::set<int> error_tasks;
    std::optional<double> process_start_time;
    std::optional<double> process_end_time;

    // Rendering state (display_lock).
    bool is_first_render = true;
    int last_total_lines = 0;
    std::optional<RenderSnapshot> last_render_state;
    bool needs_render = true;
    std::uint64_t reports = 0;
    std::uint64_t frames = 0;

    // Set once by stop(): nothing more is drawn.
    std::atomic<bool> stopped{false};

    // The stop event and the end of the display thread.
    std::mutex event_mutex;
    std::condition_variable event_cv;
    bool event_set = false;        // event_mutex
    bool thread_finished = false;  // event_mutex

    // What the final summary needs, published under display_lock after every
    // change and read without it, so stop() can print the summary even while a
    // stuck display thread holds the lock.
    std::atomic<int> summary_completed{0};
    std::atomic<int> summary_failed{0};
    std::atomic<int> summary_last_lines{0};
    std::atomic<double> summary_start{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> summary_end{std::numeric_limits<double>::quiet_NaN()};

    std::atomic<std::uint64_t> bytes_written{0};
    std::atomic<double> display_cpu_seconds{0.0};

    // --- with display_lock held ---
    TaskInfo* find(int task_id);
    const TaskInfo* find(int task_id) const;
    // Moves a task between the counts and sets after a report changed it from
    // `before` (its category before the change) to its present state.
    enum class Category {
        Pending,
        Active,
        Completed,
        Failed
    };
    static Category category(const TaskInfo& task);
    void recategorize(const TaskInfo& task, Category before);
    bool has_state_changed();
    void render_dashboard();
    int overall_percentage() const;
    int frame_line_count() const;
    std::vector<std::string> frame_lines() const;
    std::string frame_body() const;  // each line erased, written and ended
    std::string progress_bar(int percentage, int width) const;
    void publish();

    // --- without the lock ---
    std::vector<std::string> summary_lines() const;
    std::string blanking_text() const;  // moves up over the last frame and erases it
    void emit(std::string_view text);   // to the writer, counted
    void set_event();
    bool wait_event(double seconds);  // true when the event is set
    bool wait_finished_until(std::chrono::steady_clock::time_point deadline);
};

// The `count` highest ids of a set, ascending.
inline std::vector<int> last_ids(const std::set<int>& ids, std::size_t count) {
    std::vector<int> out;
    for (auto it = ids.rbegin(); it != ids.rend() && out.size() < count; ++it) out.push_back(*it);
    return std::vector<int>(out.rbegin(), out.rend());
}

// Moves the cursor up n lines to the first column, erases those n lines and
// goes back up to the first of them.
std::string blank_previous_lines(int n);

// The body of the display thread.
void run_display_loop(const std::shared_ptr<DashboardState>& state);

}  // namespace mordaxel::detail
