/*
 * Runs the convert command. It gathers the input files from arguments, a file list and pattern
 * expansion, removes duplicates, and uses plan_batch to give each file an output path and a
 * verdict. It then converts the files still to be done on a thread pool, one ConversionTask each,
 * all reporting to a shared BatchProgress and watching a shared shutdown event. The order is
 * plan_batch, batch_tasks, make_progress, report_skipped, run_tasks, report_failures. Signals only
 * bump a counter, which the main thread reads every 100 ms while workers run; failures end as one
 * standard-error line per file and exit status 1.
 */
#include "cli/conversion_manager.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "mordaxel/api/response.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"
#include "client/exception_handler.hpp"
#include "config/settings.hpp"
#include "http/session.hpp"
#include "ui/dashboard_progress.hpp"
#include "ui/text_layout.hpp"
#include "select/expansion.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"

namespace mordaxel::detail {

namespace {

using namespace std::chrono_literals;

// Signals received so far. The handler only increments it; the main thread
// compares it with what it has acted on.
std::atomic<int> g_signals_received{0};
// The handler's only work is a fetch_add, which may be done in a signal handler only when the
// atomic needs no lock; this assertion stops the build otherwise.
static_assert(std::atomic<int>::is_always_lock_free);

// Relaxed order is enough: the handler publishes no other data, and the main thread only compares
// counts.
extern "C" void record_interrupt(int) { g_signals_received.fetch_add(1, std::memory_order_relaxed); }

// A line on standard error, after whatever standard output holds so far.
void report_error_line(std::string_view line) {
    // Flushing standard output first keeps this line after the text already printed when both
    // streams share a terminal.
    std::fflush(stdout);
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

// Built once on first use, with thread-safe static initialisation, and shared read-only by every
// task's wait.
const std::vector<double>& default_sleep_pattern() {
    static const std::vector<double> pattern(SLEEP_PATTERN.begin(), SLEEP_PATTERN.end());
    return pattern;
}

std::string capitalized(std::string text) {
    // Only an ASCII lowercase first letter changes: "same output as a.txt" becomes "Same output as
    // a.txt".
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// The service's error code at the start of a message "[CODE] text", if any.
std::optional<std::string> service_code(std::string_view message) {
    // "[E42] text" gives "E42". "[] x" is rejected by the size check or by close == 1, and "[e1]
    // x" is rejected because lowercase letters are not allowed in a code.
    if (message.size() < 3 || message.front() != '[') return std::nullopt;
    const auto close = message.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view code = message.substr(1, close - 1);
    const bool valid = std::all_of(code.begin(), code.end(),
                                   [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
    return valid ? std::optional<std::string>(code) : std::nullopt;
}

}  // namespace

// Trims and drops one leading dot, so " .pdf " is kept as "pdf" and "..pdf" as ".pdf".
std::string format_as_typed(std::string_view format) {
    std::string_view text = trim(format);
    if (text.starts_with('.')) text.remove_prefix(1);
    return std::string(text);
}

// Refuses a format whose extension is empty, holds a path separator, or is "." or "..". Any of
// these would leave the output name without a usable extension or let it reach into another
// directory.
bool unusable_extension(std::string_view output_format) {
    const std::string extension = get_extension(format_as_typed(output_format));
    return extension.empty() || extension.find_first_of("/\\") != std::string::npos || extension == "." ||
           extension == "..";
}

// A name counts as having a suffix only when its last dot is neither first nor last. Where
// get_extension gives "pdf", "d/report.docx" becomes "d/report.pdf", ".bashrc" becomes
// ".bashrc.pdf" and "notes." becomes "notes..pdf".
std::filesystem::path output_path_for(const std::filesystem::path& input, std::string_view output_format) {
    const std::string name = input.filename().string();
    const auto dot = name.rfind('.');
    const bool has_suffix = dot != std::string::npos && dot != 0 && dot != name.size() - 1;
    const std::string stem = has_suffix ? name.substr(0, dot) : name;
    return input.parent_path() / (stem + "." + get_extension(format_as_typed(output_format)));
}

std::filesystem::path output_path_under(const std::filesystem::path& dir, const std::filesystem::path& input,
                                        std::string_view output_format) {
    // An input that is absolute, has a root name or contains ".." keeps only its file name, so its
    // output stays directly under dir. Other inputs keep their subdirectories: "a/b.txt" under
    // "out" goes to "out/a/b.<ext>", while "../x.txt" goes to "out/x.<ext>".
    bool outside = input.is_absolute() || input.has_root_name();
    for (const auto& part : input)
        if (part == "..") outside = true;
    const std::filesystem::path relative = outside ? input.filename() : input.lexically_normal();
    return output_path_for(dir / relative, output_format);
}

namespace {

// Absolute and lexically normalised, for comparing paths without touching the disk.
class PathKeys {
public:
    // The working directory is read once, so every key of one plan is made against the same base.
    PathKeys() : cwd_(std::filesystem::current_path()) {}
    std::string operator()(const std::filesystem::path& path) const {
        // Only lexical: two names for one file through links give different keys and are not seen
        // as the same path.
        return (path.is_absolute() ? path : cwd_ / path).lexically_normal().string();
    }

private:
    std::filesystem::path cwd_;
};

using HashedIndex = std::pair<std::size_t, std::uint32_t>;  // hash of a key, input index

// False when either time cannot be read, for example when the output is missing, so under the
// Update rule such a file is converted.
bool newer_or_same(const std::filesystem::path& output, const std::filesystem::path& input) {
    std::error_code ec;
    const auto output_time = std::filesystem::last_write_time(output, ec);
    if (ec) return false;
    const auto input_time = std::filesystem::last_write_time(input, ec);
    return !ec && output_time >= input_time;
}

}  // namespace

// Each entry starts with the default verdict, which the checks below treat as Convert. The skip
// rule applies first, then overwriting another input, then sharing an output. Only one verdict is
// kept per entry, and refused entries record the other input's index.
BatchPlan plan_batch(const std::vector<std::string>& inputs,
                     const std::function<std::filesystem::path(std::size_t)>& output_of, SkipRule rule) {
    using Verdict = BatchPlan::Verdict;
    const PathKeys key;
    const std::hash<std::string> hash;
    const std::size_t n = inputs.size();
    BatchPlan plan;
    plan.entries.resize(n);

    // exists() with an error code returns false on failure, so an output whose existence cannot be
    // checked is converted rather than skipped.
    if (rule != SkipRule::None) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::filesystem::path output = output_of(i);
            std::error_code ec;
            const bool skip =
                rule == SkipRule::Existing ? std::filesystem::exists(output, ec) : newer_or_same(output, inputs[i]);
            if (skip) plan.entries[i].verdict = Verdict::Skip;
        }
    }

    // The inputs by the hash of their key; only hashes and indices are kept,
    // and keys are made again where hashes meet.
    std::vector<HashedIndex> input_hashes;
    input_hashes.reserve(n);
    // Pairs sort by hash and then by index, so inputs with equal hashes sit together in input
    // order.
    for (std::size_t i = 0; i < n; ++i) input_hashes.emplace_back(hash(key(inputs[i])), static_cast<std::uint32_t>(i));
    std::sort(input_hashes.begin(), input_hashes.end());

    // An output that is another input's path, where something would be written.
    std::vector<HashedIndex> output_hashes;
    output_hashes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string output = key(output_of(i));
        const std::size_t h = hash(output);
        // Only entries that would write are checked; skipped entries write nothing, so they cannot
        // overwrite an input.
        if (plan.entries[i].verdict == Verdict::Convert) {
            auto it = std::lower_bound(input_hashes.begin(), input_hashes.end(), HashedIndex{h, 0});
            if (it != input_hashes.end() && it->first == h) {
                const std::string own = key(inputs[i]);
                for (; it != input_hashes.end() && it->first == h; ++it) {
                    // The input's own path is excluded, so a file whose output path equals its own
                    // path is not refused here.
                    if (output != own && key(inputs[it->second]) == output) {
                        plan.entries[i] = {Verdict::OverwriteInput, it->second};
                        break;
                    }
                }
            }
        }
        // Entries refused here are kept out of the shared-output check below; skipped entries
        // still take part, so they can own an output.
        if (plan.entries[i].verdict != Verdict::OverwriteInput)
            output_hashes.emplace_back(h, static_cast<std::uint32_t>(i));
    }

    // The same output as an earlier input: within each run of equal hashes
    // (in input order), the first input with a given output keeps it, skipped
    // or not, and a later one that would write it is refused.
    std::sort(output_hashes.begin(), output_hashes.end());
    // Walks runs of equal hash values. A run of one needs no work, since no other output can match
    // it.
    for (std::size_t from = 0; from < output_hashes.size();) {
        std::size_t to = from + 1;
        while (to < output_hashes.size() && output_hashes[to].first == output_hashes[from].first) ++to;
        if (to - from > 1) {
            // Full keys are compared inside a run, which is short unless hashes collide. If a.doc
            // and a.docx both map to a.pdf, the one listed first keeps it, and the later one gets
            // SameOutput with other set to the first one's index.
            std::vector<std::pair<std::string, std::uint32_t>> owners;
            for (std::size_t k = from; k < to; ++k) {
                const std::uint32_t i = output_hashes[k].second;
                std::string output = key(output_of(i));
                const auto owner =
                    std::find_if(owners.begin(), owners.end(), [&](const auto& o) { return o.first == output; });
                if (owner == owners.end())
                    owners.emplace_back(std::move(output), i);
                else if (plan.entries[i].verdict == Verdict::Convert)
                    plan.entries[i] = {Verdict::SameOutput, owner->second};
            }
        }
        from = to;
    }

    // skipped counts Skip verdicts, and refused counts both OverwriteInput and SameOutput.
    // batch_tasks sizes its vectors from these two counts.
    for (const BatchPlan::Entry& entry : plan.entries) {
        if (entry.verdict == Verdict::Skip)
            ++plan.skipped;
        else if (entry.verdict != Verdict::Convert)
            ++plan.refused;
    }
    return plan;
}

// other_input is the path of the input whose index the entry records.
std::string conflict_reason(const BatchPlan::Entry& entry, const std::string& other_input) {
    if (entry.verdict == BatchPlan::Verdict::SameOutput) return fmt::format("same output as {}", other_input);
    return fmt::format("output is the input {}", other_input);
}

// ---------------------------------------------------------------------------
// One task

ConversionTask::ConversionTask(int task_id, IOSpec io_files, Converter& converter, BatchProgress& progress,
                               const Event& shutdown_event)
    : id_(task_id),
      io_files_(std::move(io_files)),
      converter_(converter),
      progress_(progress),
      shutdown_event_(shutdown_event) {}

// The first matching handler wins, so the specific exception types come before std::exception.
// Each failure becomes a code and a message for the progress display and the final report.
TaskOutcome ConversionTask::run() {
    TaskError error;
    try {
        return run_task();
    } catch (const std::system_error& e) {
        error = {"FILE_ERROR", fmt::format("File operation error: {}", e.what())};
    } catch (const TransportError& e) {
        // The download's body broke off after the answer had passed its checks.
        error = {"FILE_ERROR", fmt::format("File operation error: {}", e.what())};
    } catch (const NetworkConnectionError& e) {
        error = {"NETWORK_ERROR", fmt::format("Network error: {}", e.what())};
    } catch (const APIError& e) {
        // The service's bracketed code becomes the error code, for example "E42" from "[E42] ...".
        // Without one, the code is API_ERROR.
        error = {service_code(e.what()).value_or("API_ERROR"), e.what()};
    } catch (const std::exception& e) {
        error = {service_code(e.what()).value_or("UNEXPECTED_ERROR"), fmt::format("Unexpected error: {}", e.what())};
    } catch (...) {
        error = {"UNEXPECTED_ERROR", "Unexpected error: "};
    }
    // Shutting down closes the session under a running request: what breaks
    // then is the interrupt, and no result was written.
    if (shutdown_event_.is_set()) return abort();
    return fail(std::move(error));
}

TaskOutcome ConversionTask::run_task() {
    // Checked before started() is called, so a task that is never begun is reported only as
    // aborted.
    if (abort_requested()) return abort();
    progress_.started(id_);

    // create_output_directory is set only with --output or --output-dir; an output beside its
    // input needs no new directory.
    if (io_files_.create_output_directory) {
        const auto directory = std::filesystem::path(io_files_.output_path).parent_path();
        if (!directory.empty()) std::filesystem::create_directories(directory);
    }
    FileInput input(io_files_.input_path);
    // The result replaces the output file only once it has been downloaded whole.
    FileOutput output(io_files_.output_path, FileOutputOptions{.atomic = true});

    // Uploading, Queued and Converting each add 5. During the wait the bar rises 5 per poll but
    // never past 60. Downloading sets it to 80, completion adds 10, and the task ends at 100.
    update_progress("Uploading", 5);
    std::optional<std::string_view> input_format;
    if (io_files_.input_format) input_format = *io_files_.input_format;
    // The input format is passed only when one was named; otherwise convert gets nullopt.
    Conversion conversion = converter_.convert(input, output, io_files_.output_format, input_format);
    update_progress("Queued", 5);

    // A pause of up to one second that ends early when shutdown is signalled; the task then aborts
    // before polling starts.
    if (abort_requested(1.0)) return abort();
    update_progress("Converting...", 5);
    // wait returns true only when shutdown came before the conversion finished.
    if (wait(conversion, default_sleep_pattern())) return abort();

    // A conversion the service could not do is a failure of this file.
    if (!conversion.successful()) return fail({"CONVERSION_FAILED", "Conversion failed"});

    update_progress("Downloading", 0, 80);
    conversion.download();
    // The result is in place: from here on an interrupt only cuts the pauses short.
    const bool stopping = shutdown_event_.wait_for(seconds(1.0));
    update_progress("Download complete", 10);
    if (!stopping) shutdown_event_.wait_for(seconds(1.0));
    current_progress_ = 100;
    progress_.converted(id_);
    return {TaskStatus::converted, std::nullopt};
}

TaskOutcome ConversionTask::fail(TaskError error) {
    progress_.failed(id_, error);
    return {TaskStatus::failed, std::move(error)};
}

TaskOutcome ConversionTask::abort() {
    progress_.aborted(id_, current_progress_);
    return {TaskStatus::aborted, std::nullopt};
}

// The index moves one step per poll and then stays on the last delay. A pattern of 1, 2, 5 waits
// 1, 2, 5, 5, 5 seconds and so on, and an empty pattern polls with no delay.
bool ConversionTask::wait(Conversion& conversion, const std::vector<double>& timeout_pattern) {
    std::size_t index = 0;
    while (true) {
        if (conversion.done()) return false;
        const double delay = timeout_pattern.empty() ? 0.0 : timeout_pattern[index];
        if (shutdown_event_.wait_for(seconds(delay))) return true;
        if (index + 1 < timeout_pattern.size()) ++index;
        update_progress("Converting...", 0, std::min(current_progress_ + 5, 60));
    }
}

void ConversionTask::update_progress(std::string_view description, int advance, std::optional<int> percentage) {
    // An explicit percentage replaces the advance; either way the result is capped at 100.
    current_progress_ = std::min(percentage ? *percentage : current_progress_ + advance, 100);
    progress_.progress(id_, current_progress_, description);
}

bool ConversionTask::abort_requested(std::optional<double> wait) {
    // With no wait, or a wait of zero, this only checks the event.
    if (wait && *wait != 0.0) shutdown_event_.wait_for(seconds(*wait));
    return shutdown_event_.is_set();
}

// ---------------------------------------------------------------------------
// The command

ConversionManager::ConversionManager() = default;

// The converter exists only if run_tasks created it; closing it twice after convert_files is left
// to Converter.
ConversionManager::~ConversionManager() {
    if (converter_) converter_->close();
}

// The argument is unused. SA_RESTART lets the main thread's interrupted system calls resume, and
// the handler only counts signals.
void ConversionManager::setup_signal_handlers(ConversionManager&) {
    struct sigaction action {};
    action.sa_handler = record_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The event is set before the converters are closed. A task whose request breaks because of the
// close therefore sees the event in run() and reports an abort, not a failure.
void ConversionManager::initiate_shutdown() {
    shutdown_event_.set();
    if (converter_) converter_->close();
    if (stdin_converter_) stdin_converter_->close();
}

// Acts once per change of the count. The first signal (count 1) starts the shutdown; a second one
// (count 2 or more) also cuts off transfers. Three signals between two polls are handled as one,
// with the count at 3.
void ConversionManager::handle_pending_signals() {
    const int received = g_signals_received.load(std::memory_order_relaxed);
    if (received != handled_signals_) {
        handled_signals_ = received;
        initiate_shutdown();
        // The first interrupt lets running transfers finish; a second one
        // cuts them off, so that an endless or stalled one cannot hold the
        // program (their temporary files go with them).
        if (received >= 2) abort_all_transfers();
    }
}

void ConversionManager::message(std::string_view line) const { BatchProgress::write_line(messages_, line); }

// Once routed to standard error, messages stay there for the rest of the command.
void ConversionManager::route_messages_to_stderr() { messages_ = stderr; }

// Returns the exit status: 1 when a file failed and 0 otherwise. Usage mistakes are thrown as
// ConvertUsageError, and a missing --from only prints a message.
int ConversionManager::convert(const ParsedArgs& args) {
    std::vector<std::string> inputs = args.values("input").value_or(std::vector<std::string>{});
    const auto file_list = args.value("file_list");
    const auto input_format = args.value("input_format");
    const std::string output_format = args.value("output_format").value_or("");
    const auto output = args.value("output");
    const bool recursive = args.flag("recursive");
    const auto exclude = args.values("exclude");
    const auto modified_since = args.value("modified_since");
    const ProgressMode mode =
        progress_mode_named(args.value("progress").value_or("dashboard")).value_or(ProgressMode::dashboard);

    // Any "-" among the inputs sends the whole command down the standard-input path; the other
    // inputs are not used in that call.
    if (std::find(inputs.begin(), inputs.end(), "-") != inputs.end()) {
        // The converted bytes go to standard output: every message goes beside them.
        if (output && *output == "-") route_messages_to_stderr();
        if (!input_format || input_format->empty()) {
            message("Error: '--from' is required when reading from stdin ('-').");
            return 0;
        }
        return convert_from_stdin(*input_format, output_format, output);
    }
    // JSON Lines on standard output leave no room for other text there, and
    // "none" means nothing there at all.
    if (mode == ProgressMode::json || mode == ProgressMode::none) route_messages_to_stderr();
    const MessageSink print = [this](std::string_view line) { message(line); };

    BatchOptions options;
    options.input_format = input_format;
    options.output_format = output_format;
    if (output) options.output = *output;
    if (const auto dir = args.value("output_dir")) options.output_dir = *dir;
    // These usage checks come before any expansion, so a bad option combination touches no file.
    if (options.output && options.output_dir)
        throw ConvertUsageError("argument --output: not allowed with argument --output-dir");
    if (options.output && (options.output->empty() || *options.output == "-"))
        throw ConvertUsageError("argument --output: standard output ('-') is for standard input only; name a file");
    if (options.output_dir && options.output_dir->empty())
        throw ConvertUsageError("argument --output-dir: expected a directory");
    // When both flags are given, --skip-existing takes precedence over --update.
    options.skip = args.flag("skip_existing") ? SkipRule::Existing
                   : args.flag("update")      ? SkipRule::Update
                                              : SkipRule::None;
    options.dry_run = args.flag("dry_run");
    options.mode = mode;
    // atoi gives 0 for text that is not a number, so "--jobs abc" and "--jobs 0" both become
    // MIN_JOBS after clamping.
    if (const auto jobs = args.value("jobs")) options.jobs = std::clamp(std::atoi(jobs->c_str()), MIN_JOBS, MAX_JOBS);

    if (file_list) {
        auto listed = read_file_list(*file_list, print);
        inputs.insert(inputs.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    }

    ExpansionHooks hooks;
    hooks.print = print;
    // Expansion stops as soon as any signal has arrived, even before handle_pending_signals has
    // acted on it.
    hooks.stop_requested = [] { return g_signals_received.load(std::memory_order_relaxed) != 0; };
    std::vector<std::string> unmatched;
    hooks.unmatched = [&unmatched](std::string_view input) { unmatched.emplace_back(input); };
    const auto files =
        remove_duplicates_preserve_order(expand_inputs(inputs, recursive, exclude, modified_since, hooks));
    // A signal that came during expansion sets the shutdown event here, before any task starts, so
    // every task then aborts at once.
    handle_pending_signals();
    // A mistyped name is told apart from the files that were found. When none
    // was found at all, "No files found." says enough.
    if (!files.empty())
        for (const auto& input : unmatched) report_error_line(fmt::format("No files found for '{}'.", input));
    // Checked after expansion, because one pattern can select many files.
    if (options.output && files.size() > 1)
        throw ConvertUsageError(
            fmt::format("argument --output: names the output of one file, but {} files were selected; use --output-dir",
                        files.size()));
    return convert_files(files, options);
}

int ConversionManager::convert_files(const std::vector<std::string>& files, const BatchOptions& options) {
    if (files.empty()) {
        message("No files found.");
        return 0;
    }
    // Checked before planning, so no output path is ever built from an unusable extension.
    if (unusable_extension(options.output_format)) {
        message(fmt::format("Error: '{}' does not give a file extension for the output files.", options.output_format));
        return 0;
    }

    // With --output every index maps to the same path, which is valid because only one file can be
    // selected then. --output-dir mirrors each input under the directory; otherwise the output
    // goes beside its input.
    const OutputPathOf output_of = [&](std::size_t i) {
        if (options.output) return *options.output;
        if (options.output_dir) return output_path_under(*options.output_dir, files[i], options.output_format);
        return output_path_for(files[i], options.output_format);
    };
    const BatchPlan plan = plan_batch(files, output_of, options.skip);

    // A dry run still checks the disk for the skip rules, but creates no progress display and
    // converts nothing.
    if (options.dry_run) {
        print_dry_run(files, plan, output_of, options.skip);
        return 0;
    }

    const BatchTasks tasks = batch_tasks(plan);
    make_progress(files, tasks, output_of, options.mode, options.jobs);
    report_skipped(files, plan, output_of, options);
    // When every file is skipped, the progress display is made but never started.
    if (plan.skipped == files.size()) return 0;

    progress_->start();
    const std::vector<TaskOutcome> outcomes = run_tasks(files, plan, tasks, output_of, options);
    progress_->stop();
    // Closed only after the pool's threads have ended, so no task is still using the converter.
    if (converter_) converter_->close();
    return report_failures(files, tasks, outcomes);
}

// shown holds the file index of each entry that is not skipped; work holds positions in shown of
// the entries to convert. Verdicts Convert, Skip, SameOutput, Convert give shown 0, 2, 3 and work
// 0, 2. A task's id is its position in shown plus one.
ConversionManager::BatchTasks ConversionManager::batch_tasks(const BatchPlan& plan) {
    using Verdict = BatchPlan::Verdict;
    BatchTasks tasks;
    tasks.shown.reserve(plan.entries.size() - plan.skipped);
    tasks.work.reserve(plan.entries.size() - plan.skipped - plan.refused);
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const Verdict verdict = plan.entries[i].verdict;
        if (verdict == Verdict::Skip) continue;
        if (verdict == Verdict::Convert) tasks.work.push_back(static_cast<std::uint32_t>(tasks.shown.size()));
        tasks.shown.push_back(static_cast<std::uint32_t>(i));
    }
    return tasks;
}

void ConversionManager::make_progress(const std::vector<std::string>& files, const BatchTasks& tasks,
                                      const OutputPathOf& output_of, ProgressMode mode, int jobs) {
    const auto entries_of = [&] {
        std::vector<BatchEntry> entries;
        entries.reserve(tasks.shown.size());
        for (const std::uint32_t i : tasks.shown) entries.push_back({files[i], output_of(i).string()});
        return entries;
    };
    switch (mode) {
        case ProgressMode::dashboard: {
            std::vector<std::string> names;
            names.reserve(tasks.shown.size());
            for (const std::uint32_t i : tasks.shown)
                names.push_back(std::filesystem::path(files[i]).filename().string());
            // The dashboard lists file names only, and shows at most min(jobs, MAX_DASHBOARD_ROWS)
            // rows.
            progress_ = make_dashboard_progress(create_smart_progress(
                static_cast<int>(tasks.shown.size()), std::min(jobs, MAX_DASHBOARD_ROWS), std::move(names)));
            break;
        }
        case ProgressMode::plain:
            progress_ = make_plain_progress(entries_of());
            break;
        case ProgressMode::json:
            progress_ = make_json_progress(entries_of());
            break;
        case ProgressMode::none:
            progress_ = make_silent_progress();
            break;
    }
}

void ConversionManager::report_skipped(const std::vector<std::string>& files, const BatchPlan& plan,
                                       const OutputPathOf& output_of, const BatchOptions& options) const {
    if (plan.skipped == 0) return;
    const std::string_view reason = options.skip == SkipRule::Update ? "up to date" : "exists";
    // JSON mode gets one record per skipped file, mode none prints nothing, and the other modes
    // print one summary line.
    if (options.mode == ProgressMode::json) {
        for (std::size_t i = 0; i < files.size(); ++i)
            if (plan.entries[i].verdict == BatchPlan::Verdict::Skip)
                progress_->skipped({files[i], output_of(i).string()}, reason);
    } else if (options.mode != ProgressMode::none) {
        message(fmt::format("Skipped {} whose output {}.",
                            format_count_with_plural(static_cast<long long>(plan.skipped), "file"),
                            options.skip == SkipRule::Update ? "is up to date" : "already exists"));
    }
}

std::vector<TaskOutcome> ConversionManager::run_tasks(const std::vector<std::string>& files, const BatchPlan& plan,
                                                      const BatchTasks& tasks, const OutputPathOf& output_of,
                                                      const BatchOptions& options) {
    const std::vector<std::uint32_t>& shown = tasks.shown;
    const std::vector<std::uint32_t>& work = tasks.work;
    // Each worker writes the outcomes of its own tasks; they are read once the
    // pool's threads have ended. Refused inputs end at once, before anything is
    // uploaded.
    std::vector<TaskOutcome> outcomes(shown.size());
    // Refused entries are reported as failed with OUTPUT_CONFLICT, using ids k + 1 like real
    // tasks, before any converter exists.
    for (std::size_t k = 0; k < shown.size(); ++k) {
        const BatchPlan::Entry& entry = plan.entries[shown[k]];
        if (entry.verdict == BatchPlan::Verdict::Convert) continue;
        TaskError error{"OUTPUT_CONFLICT", capitalized(conflict_reason(entry, files[entry.other]))};
        progress_->failed(static_cast<int>(k) + 1, error);
        outcomes[k] = {TaskStatus::failed, std::move(error)};
    }
    // With nothing to convert, no Converter is created and no thread starts.
    if (work.empty()) return outcomes;

    converter_ = std::make_unique<Converter>();
    // The service's warnings: a line where the command's messages go, above
    // the live box when there is one.
    converter_->client().set_warning_handler(
        [this](const APIWarning& warning) { progress_->message(warning.what(), messages_); });

    // Each worker takes the next waiting task until none is left; a task
    // waiting costs its place in `work` and nothing more.
    std::atomic<std::size_t> next{0};
    const bool create_directories = options.output.has_value() || options.output_dir.has_value();
    const auto worker = [&] {
        // fetch_add hands each position in work to exactly one worker, so each slot of outcomes
        // has one writer and needs no lock.
        for (std::size_t k = next.fetch_add(1); k < work.size(); k = next.fetch_add(1)) {
            const std::uint32_t index = work[k];
            const std::size_t input = shown[index];
            IOSpec io{files[input], output_of(input), options.input_format, options.output_format, create_directories};
            outcomes[index] =
                ConversionTask(static_cast<int>(index) + 1, std::move(io), *converter_, *progress_, shutdown_event_)
                    .run();
        }
    };
    // Never more workers than tasks; with jobs at 4 and two tasks, two threads start.
    const auto workers = std::min<std::size_t>(static_cast<std::size_t>(options.jobs), work.size());
    ThreadPool pool(workers);
    std::vector<ThreadPool::Ticket> tickets;
    for (std::size_t w = 0; w < workers; ++w) tickets.push_back(pool.submit(worker));
    const auto all_done = [&] {
        return std::all_of(tickets.begin(), tickets.end(), [](const auto& t) { return t.done(); });
    };
    // Signals are noticed within about 100 ms while the workers run.
    while (!all_done()) {
        std::this_thread::sleep_for(100ms);
        handle_pending_signals();
    }
    pool.shutdown();
    return outcomes;
}

int ConversionManager::report_failures(const std::vector<std::string>& files, const BatchTasks& tasks,
                                       const std::vector<TaskOutcome>& outcomes) {
    // The reasons outlast the screen: one line per failed file, in task order.
    int status = 0;
    // outcomes follow the order of shown. Aborted tasks do not count as failures, so an
    // interrupted batch with no failure exits with 0.
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        if (outcomes[k].status != TaskStatus::failed) continue;
        status = 1;
        // A missing or empty message is printed as "Unknown error". to_single_line keeps each
        // file's report on one line.
        const std::string reason = outcomes[k].error ? outcomes[k].error->message : std::string();
        report_error_line(to_single_line(files[tasks.shown[k]]) + ": " +
                          to_single_line(reason.empty() ? std::string("Unknown error") : reason));
    }
    return status;
}

void ConversionManager::print_dry_run(const std::vector<std::string>& files, const BatchPlan& plan,
                                      const OutputPathOf& output_of, SkipRule rule) const {
    using Verdict = BatchPlan::Verdict;
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const BatchPlan::Entry& entry = plan.entries[i];
        text += files[i];
        text += " -> ";
        text += output_of(i).string();
        if (entry.verdict == Verdict::Skip)
            text += rule == SkipRule::Update ? " (skipped: up to date)" : " (skipped: exists)";
        else if (entry.verdict != Verdict::Convert)
            text += " (conflict: " + conflict_reason(entry, files[entry.other]) + ")";
        text += '\n';
        // Written out in pieces of about 64 KiB, so a very large batch does not build its whole
        // listing in memory.
        if (text.size() >= 64 * 1024) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            text.clear();
        }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    // What is neither skipped nor refused would be converted. The summary goes through message, so
    // it follows the same routing as other messages.
    const std::size_t converted = files.size() - plan.skipped - plan.refused;
    message(fmt::format("Dry run: {} to convert, {} skipped, {} with a conflict.",
                        format_count_with_plural(static_cast<long long>(converted), "file"), plan.skipped,
                        plan.refused));
}

}  // namespace mordaxel::detail
