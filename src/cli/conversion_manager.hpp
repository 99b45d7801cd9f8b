#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/parsed_args.hpp"
#include "mordaxel/api/converter.hpp"
#include "mordaxel/types.hpp"
#include "core/event.hpp"
#include "ui/batch_progress.hpp"

namespace mordaxel::detail {

// One input file and where its result goes.
struct IOSpec {
    PathType input_path;
    PathType output_path;
    std::optional<std::string> input_format;
    std::string output_format;
};

// The target format as the user typed it, for file names: without
// surrounding white space and one leading dot, as the service receives it,
// but with its letter case (".PDF" gives "PDF").
std::string format_as_typed(std::string_view format);

// The output path of a batch input: the suffix of its last component (from its
// last dot, unless that dot is the first or last character) replaced by "."
// and the extension part of the target format; the directory stays.
std::filesystem::path output_path_for(const std::filesystem::path& input, std::string_view output_format);

// How one task of a batch ended; the error of a failed one.
struct TaskOutcome {
    TaskStatus status = TaskStatus::aborted;
    std::optional<TaskError> error;
};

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
    int convert_from_stdin(const std::string& input_format, const std::string& output_format,
                           const std::optional<std::string>& output);
    int convert_files(const std::vector<std::string>& files, const std::optional<std::string>& input_format,
                      const std::string& output_format, ProgressMode mode);
    TaskOutcome new_task(int task_id, const std::string& input_file, const std::optional<std::string>& input_format,
                         const std::filesystem::path& output_file, const std::string& output_format);
    // Writes a message line where messages go: standard output, unless that
    // carries a result (standard-input mode with "--output -", JSON progress).
    void message(std::string_view line) const;
    // Sends messages and the service's warnings to standard error from now on.
    void route_messages_to_stderr();
    // Acts on signals that arrived since the last call. Main thread only.
    void handle_pending_signals();

    Event shutdown_event_;
    Converter converter_;
    std::unique_ptr<BatchProgress> progress_;
    std::FILE* messages_ = stdout;
    std::shared_ptr<Converter> stdin_converter_;
    int handled_signals_ = 0;
};

}  // namespace mordaxel::detail
