#pragma once

// The live progress dashboard of a batch conversion: one record per file,
// worker threads report progress and errors, a display thread redraws one box
// in place on the terminal, and stop() replaces it with a final summary.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/enums.hpp"

namespace mordaxel::detail {

// Presentation settings. Style fields are Prism style texts ("bold cyan");
// empty means no style sequence.
struct DashboardStyle {
    std::string header_style = "bold";
    std::string stats_style = "cyan";
    std::string label_style;
    std::string progress_completed_style = "cyan";
    std::string progress_remaining_style = "gray";
    std::string completed_task_style;
    int bar_width = 25;
    int task_bar_width = 15;
    int dashboard_width = 65;
};

// One task (file) of the dashboard.
struct TaskInfo {
    int task_id = 0;
    std::string filename;
    int progress = 0;
    std::string description = "Pending";
    ProgressUnitStateType state = ProgressUnitStateType::PENDING;
    std::optional<double> start_time;  // seconds since the epoch
    std::optional<double> end_time;
    std::optional<std::string> error_message;

    bool is_completed() const { return state == ProgressUnitStateType::ENDED; }
    bool is_running() const { return state == ProgressUnitStateType::RUNNING; }
    bool is_pending() const { return state == ProgressUnitStateType::PENDING; }
    bool has_error() const { return error_message.has_value(); }
    std::optional<double> duration() const;
};

// Where the dashboard's output goes. Implementations must accept calls from
// two threads at once (a display thread that stop() gave up on may still be
// writing); the dashboard itself serialises its writes under its lock.
class TerminalWriter {
public:
    virtual ~TerminalWriter() = default;
    virtual void write(std::string_view text) = 0;
    virtual void flush() = 0;
};

// A writer to a C stream (not closed by the writer); standard output by default.
std::shared_ptr<TerminalWriter> make_stdio_writer(std::FILE* file = stdout);

// How the dashboard meets the outside world; the defaults are the real terminal.
struct DashboardEnvironment {
    std::shared_ptr<TerminalWriter> writer;  // empty: standard output
    std::function<double()> clock;           // empty: wall-clock seconds since the epoch
    double refresh_rate = 0.5;               // seconds between two checks of the display thread
};

// Counters for tests and benchmarks.
struct DashboardStats {
    std::uint64_t reports = 0;        // reports accepted (updates and errors of known tasks)
    std::uint64_t frames = 0;         // frames drawn in place (display thread and safe_print)
    std::uint64_t bytes_written = 0;  // bytes handed to the writer
    double display_cpu_seconds = 0;   // CPU time used by the display thread so far
};

struct DashboardState;

class HybridProgress {
public:
    // Tasks 1..total_files, named by `filenames` in order where a non-empty list
    // gives a name, else "file-{i}". Draws nothing and leaves the cursor alone.
    explicit HybridProgress(int total_files, int max_concurrent = 2, std::vector<std::string> filenames = {},
                            std::optional<DashboardStyle> style = std::nullopt, DashboardEnvironment environment = {});
    // A dashboard started and never stopped ends its display thread (waiting
    // at most 1 s) and shows the cursor again; it prints no summary.
    ~HybridProgress();
    HybridProgress(const HybridProgress&) = delete;
    HybridProgress& operator=(const HybridProgress&) = delete;

    // Hides the cursor and starts the display thread, which draws the first
    // frame at once and then at most one frame per refresh_rate, on change only.
    // A dashboard starts once: a second start (also after stop) throws std::logic_error.
    void start();

    // Reports a task's percentage and current step. Any thread; never draws.
    // An unknown id is ignored.
    void update(int task_id, int progress, std::string_view description);

    // Marks a task as failed with a message (empty: "Unknown error" is shown).
    void add_error(int task_id, std::string_view error_message);

    // Ends the display thread (waits at most 1 s for it), shows the cursor and
    // replaces the last frame with the final summary. Later calls do nothing.
    void stop();

    // Prints a line above the live dashboard and draws the box again below it.
    // After stop() only the line is printed.
    void safe_print(std::string_view message);
    void safe_print(std::string_view message, std::FILE* file);

    // The model, read under the lock.
    int total_files() const;
    int max_concurrent() const;
    const DashboardStyle& style() const;
    double refresh_rate() const;
    int completed_count() const;
    int active_count() const;
    int pending_count() const;
    int error_count() const;
    std::vector<int> active_tasks() const;     // ids, ascending
    std::vector<int> completed_tasks() const;  // ids, ascending
    std::vector<int> error_tasks() const;      // ids, ascending
    std::optional<TaskInfo> task(int task_id) const;
    std::optional<double> process_start_time() const;
    std::optional<double> process_end_time() const;
    int last_total_lines() const;
    DashboardStats stats() const;

    // The pieces the display thread works with, callable directly.
    // True when what the box shows changed since the last call (stores the new snapshot).
    bool has_state_changed();
    // Draws one frame in place now, as the display thread does.
    void render_dashboard();
    // The lines of the frame the box would show now, without erase sequences or line feeds.
    std::vector<std::string> frame_lines() const;
    // The lines of the final summary as it would be printed now.
    std::vector<std::string> summary_lines() const;
    // A bar of `width` characters (bar_width when absent), filled for the percentage.
    std::string get_progress_bar(int percentage, std::optional<int> width = std::nullopt) const;

private:
    void show_cursor_after_stop(bool print_summary);

    std::shared_ptr<DashboardState> state_;
    std::thread display_thread_;
    bool started_ = false;
    bool stopped_ = false;
};

// A new dashboard for `total_units` tasks; no test of the terminal is made.
std::unique_ptr<HybridProgress> create_smart_progress(int total_units, int max_concurrent = 2,
                                                      std::vector<std::string> filenames = {},
                                                      std::optional<DashboardStyle> style = std::nullopt);

}  // namespace mordaxel::detail
