#pragma once

// How a batch conversion reports its tasks: the events of each task, the
// outcome every task ends with, and the ways of showing them (the live
// dashboard, plain lines for logs, JSON Lines for programs, or nothing).

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mordaxel::detail {

class HybridProgress;

// How a task of a batch ended.
enum class TaskStatus {
    converted,
    failed,
    aborted,
};

// "converted", "failed" or "aborted".
std::string_view status_name(TaskStatus status);

// Why a task failed: a code (the service's error code, or one of the
// program's own: CONVERSION_FAILED, NETWORK_ERROR, FILE_ERROR,
// UNEXPECTED_ERROR) and the message its error row shows.
struct TaskError {
    std::string code;
    std::string message;
};

// One file of the batch, as the user named it and where its result goes.
struct BatchEntry {
    std::string input;
    std::string output;
};

// Receives the events of a batch. The task events come from the worker
// threads, several at once; start() and stop() from the thread that runs the
// batch. Every task that runs reports started() first, then any number of
// progress() calls, then exactly one of converted(), failed() or aborted(). A
// task stopped before it began reports only aborted().
class BatchProgress {
public:
    virtual ~BatchProgress() = default;

    // An input left out of the batch because its output exists ("exists") or
    // is up to date ("up to date"); reported before start(). Only the JSON Lines
    // show each one: the other ways leave the count line to the caller.
    virtual void skipped(const BatchEntry& entry, std::string_view reason) {
        static_cast<void>(entry);
        static_cast<void>(reason);
    }
    // Before the first task starts.
    virtual void start() = 0;
    virtual void started(int task_id) = 0;
    // The task's percentage and current step.
    virtual void progress(int task_id, int percentage, std::string_view description) = 0;
    // The result was written whole.
    virtual void converted(int task_id) = 0;
    virtual void failed(int task_id, const TaskError& error) = 0;
    // Stopped by an interrupt before its result was written, at the percentage reached.
    virtual void aborted(int task_id, int percentage) = 0;
    // After the last task ended: shows the final summary.
    virtual void stop() = 0;
    // A line of the program's own while the batch runs (a service's warning),
    // bound for `stream`; any thread. The live dashboard prints it above its
    // box; the other ways write it as it is.
    virtual void message(std::string_view line, std::FILE* stream) { write_line(stream, line); }

    // Writes `line` and a line break to `stream` in one piece, after what is
    // waiting on standard output, and flushes it.
    static void write_line(std::FILE* stream, std::string_view line);
};

// The lines of the final summary, without a frame: "Conversion Complete!", the
// outcome, the failures when there are any, and the times when a file was
// converted and both times are known (start and end in seconds).
std::vector<std::string> summary_texts(int total, int converted, int failed, std::optional<double> start,
                                       std::optional<double> end);

// The ways of showing a batch that `convert --progress` offers.
enum class ProgressMode {
    dashboard,  // the live box, redrawn in place
    plain,      // one line per task start and end, then the summary; no escape sequences
    json,       // one JSON object per event and line
    none,       // nothing
};

// The mode named by "dashboard", "plain", "json" or "none".
std::optional<ProgressMode> progress_mode_named(std::string_view name);

// Where plain and JSON output goes and how it tells the time.
struct ProgressOutput {
    std::FILE* stream = stdout;
    std::function<double()> clock;  // empty: wall-clock seconds since the epoch
};

// The live dashboard behind the batch events.
std::unique_ptr<BatchProgress> make_dashboard_progress(std::unique_ptr<HybridProgress> dashboard);

// Plain lines: "[i/N] input -> output" when a task starts, one line when it
// ends, and the summary lines. Never writes an escape byte.
std::unique_ptr<BatchProgress> make_plain_progress(std::vector<BatchEntry> entries, ProgressOutput output = {});

// JSON Lines: "start", "progress" (when a task's step changes), "end" and a
// final "summary" object, each on a line of its own and flushed at once.
std::unique_ptr<BatchProgress> make_json_progress(std::vector<BatchEntry> entries, ProgressOutput output = {});

// Shows nothing.
std::unique_ptr<BatchProgress> make_silent_progress();

}  // namespace mordaxel::detail
