#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parsed_args.hpp"
#include "config/settings.hpp"
#include "mordaxel/api/converter.hpp"
#include "mordaxel/types.hpp"
#include "core/event.hpp"
#include "ui/batch_progress.hpp"

namespace mordaxel::detail {

// Files converted at once (--jobs).
inline constexpr int MIN_JOBS = 1;
inline constexpr int MAX_JOBS = 64;
inline constexpr int DEFAULT_JOBS = MAX_CONCURRENT_CONVERSIONS;
// Task rows of the dashboard, however many files are converted at once.
inline constexpr int MAX_DASHBOARD_ROWS = 8;

// A command line that only the selected inputs show to be wrong (--output
// with several files). Reported as a usage error.
class ConvertUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One input file and where its result goes.
struct IOSpec {
    PathType input_path;
    PathType output_path;
    std::optional<std::string> input_format;
    std::string output_format;
    // Creates the output's missing directories before the upload.
    bool create_output_directory = false;
};

// The target format as the user typed it, for file names: without
// surrounding white space and one leading dot, as the service receives it,
// but with its letter case (".PDF" gives "PDF").
std::string format_as_typed(std::string_view format);

// A target format whose extension part cannot name a file beside its input.
bool unusable_extension(std::string_view output_format);

// The output path of a batch input: the suffix of its last component (from its
// last dot, unless that dot is the first or last character) replaced by "."
// and the extension part of the target format; the directory stays.
std::filesystem::path output_path_for(const std::filesystem::path& input, std::string_view output_format);

// How one task of a batch ended; the error of a failed one.
struct TaskOutcome {
    TaskStatus status = TaskStatus::aborted;
    std::optional<TaskError> error;
};

// The output path of a batch input under --output-dir: the input's normalised
// relative path under `dir`, with the new suffix; an input given as an
// absolute path or with ".." components goes to `dir` at its base name.
std::filesystem::path output_path_under(const std::filesystem::path& dir, const std::filesystem::path& input,
                                        std::string_view output_format);

// Which inputs a batch leaves out because of an existing output.
enum class SkipRule {
    None,
    Existing,  // the output exists
    Update,    // the output exists and is not older than the input
};

// What a batch does with each input, decided before anything is uploaded.
struct BatchPlan {
    enum class Verdict : std::uint8_t {
        Convert,
        Skip,            // left out under the skip rule
        SameOutput,      // its output is already the output of an earlier input (`other`)
        OverwriteInput,  // its output is the path of another input (`other`)
    };
    struct Entry {
        Verdict verdict = Verdict::Convert;
        std::uint32_t other = 0;  // index of the other input of a conflict
    };
    std::vector<Entry> entries;  // one per input, in input order
    std::size_t skipped = 0;
    std::size_t refused = 0;
};

// Decides every input before anything is uploaded. First the skip rule; then,
// outputs assigned in input order, an input that would write its output is
// refused when that output is the output of an earlier input (skipped or
// converted, not refused) or the path of another input. An input's own path is
// allowed (an identity conversion). Paths are compared absolute and lexically
// normalised, without touching the disk.
BatchPlan plan_batch(const std::vector<std::string>& inputs,
                     const std::function<std::filesystem::path(std::size_t)>& output_of, SkipRule rule);

// Why an input was refused, naming the other input: "same output as a.png" or
// "output is the input a.html".
std::string conflict_reason(const BatchPlan::Entry& entry, const std::string& other_input);

// One file of a batch: upload, conversion, polling and download, reported to the
// batch's progress step by step. Every failure ends up as the task's error; a
// task stopped by shutdown before its result was written ends as aborted, and
// one whose result was written as converted, whenever the shutdown is noticed.
class ConversionTask {
public:
    ConversionTask(int task_id, IOSpec io_files, Converter& converter, BatchProgress& progress,
                   const Event& shutdown_event);

    // Runs the task and reports its end (converted, failed or aborted) once.
    TaskOutcome run();

    // Polls until the conversion is done (false), or until shutdown was
    // requested during a wait (true).
    bool wait(Conversion& conversion, const std::vector<double>& timeout_pattern);

private:
    TaskOutcome run_task();
    TaskOutcome fail(TaskError error);
    TaskOutcome abort();
    void update_progress(std::string_view description, int advance = 0, std::optional<int> percentage = std::nullopt);
    bool abort_requested(std::optional<double> wait = std::nullopt);

    int id_;
    IOSpec io_files_;
    Converter& converter_;
    BatchProgress& progress_;
    const Event& shutdown_event_;
    int current_progress_ = 0;
};

// Runs the `convert` command: batch conversion of files, or standard input.
class ConversionManager {
public:
    ConversionManager();
    ~ConversionManager();
    ConversionManager(const ConversionManager&) = delete;
    ConversionManager& operator=(const ConversionManager&) = delete;

    // Installs the SIGINT and SIGTERM handlers. They only record the signal; the
    // main thread notices it within 0.1 s and calls initiate_shutdown.
    static void setup_signal_handlers(ConversionManager& instance);

    // Sets the shutdown event and closes the shared converter (and the one of a
    // standard-input conversion under way). Main thread only.
    void initiate_shutdown();

    // Returns the exit status: 1 when a file of the batch failed, or when a
    // standard-input conversion produced no output because it failed; else 0.
    int convert(const ParsedArgs& args);

private:
    // `convert -`: returns the exit status.
    int convert_from_stdin(const std::string& input_format, const std::string& output_format,
                           const std::optional<std::string>& output);
    // Acts on signals until the worker of a standard-input conversion has
    // finished; ends the program when a worker that cannot be reached holds it
    // three seconds after an interrupt.
    void wait_for_stdin_worker(const std::atomic<bool>& finished);
    struct BatchOptions {
        std::optional<std::string> input_format;
        std::string output_format;
        std::optional<std::filesystem::path> output;      // --output, with exactly one file
        std::optional<std::filesystem::path> output_dir;  // --output-dir
        SkipRule skip = SkipRule::None;
        bool dry_run = false;
        int jobs = DEFAULT_JOBS;
        ProgressMode mode = ProgressMode::dashboard;
    };

    using OutputPathOf = std::function<std::filesystem::path(std::size_t)>;  // by input index
    // The tasks of a batch: the inputs that are not skipped, in input order
    // (`shown`: the input index of task id - 1), and those of them that are
    // not refused (`work`: task id - 1).
    struct BatchTasks {
        std::vector<std::uint32_t> shown;
        std::vector<std::uint32_t> work;
    };

    int convert_files(const std::vector<std::string>& files, const BatchOptions& options);
    static BatchTasks batch_tasks(const BatchPlan& plan);
    void make_progress(const std::vector<std::string>& files, const BatchTasks& tasks, const OutputPathOf& output_of,
                       ProgressMode mode, int jobs);
    // The count line of the skipped inputs, or one JSON event for each.
    void report_skipped(const std::vector<std::string>& files, const BatchPlan& plan, const OutputPathOf& output_of,
                        const BatchOptions& options) const;
    // Runs the batch's tasks on `options.jobs` workers while the main thread
    // acts on signals; refused inputs fail at once. The outcomes by task.
    std::vector<TaskOutcome> run_tasks(const std::vector<std::string>& files, const BatchPlan& plan,
                                       const BatchTasks& tasks, const OutputPathOf& output_of,
                                       const BatchOptions& options);
    // One line on standard error per failed task; returns the exit status.
    static int report_failures(const std::vector<std::string>& files, const BatchTasks& tasks,
                               const std::vector<TaskOutcome>& outcomes);
    void print_dry_run(const std::vector<std::string>& files, const BatchPlan& plan, const OutputPathOf& output_of,
                       SkipRule rule) const;
    // Writes a message line where messages go: standard output, unless that
    // carries a result (standard-input mode with "--output -", JSON progress).
    void message(std::string_view line) const;
    // Sends messages and the service's warnings to standard error from now on.
    void route_messages_to_stderr();
    // Acts on signals that arrived since the last call. Main thread only.
    void handle_pending_signals();

    Event shutdown_event_;
    // Made only when a batch has something to upload: a dry run needs no credential.
    std::unique_ptr<Converter> converter_;
    std::unique_ptr<BatchProgress> progress_;
    std::FILE* messages_ = stdout;
    std::shared_ptr<Converter> stdin_converter_;
    int handled_signals_ = 0;
};

}  // namespace mordaxel::detail
