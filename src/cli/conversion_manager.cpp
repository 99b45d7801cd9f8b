#include "cli/conversion_manager.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "core/printable.hpp"
#include "core/text.hpp"
#include "core/signal_block.hpp"
#include "core/thread_pool.hpp"

namespace mordaxel::detail {

namespace {

using namespace std::chrono_literals;

// Signals received so far. The handler only increments it; the main thread
// compares it with what it has acted on.
std::atomic<int> g_signals_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_interrupt(int) { g_signals_received.fetch_add(1, std::memory_order_relaxed); }

// A line on standard error, after whatever standard output holds so far.
void report_error_line(std::string_view line) {
    std::fflush(stdout);
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

const std::vector<double>& default_sleep_pattern() {
    static const std::vector<double> pattern(SLEEP_PATTERN.begin(), SLEEP_PATTERN.end());
    return pattern;
}

// A target format whose extension part cannot name a file beside its input.
bool unusable_extension(std::string_view output_format) {
    const std::string extension = get_extension(format_as_typed(output_format));
    return extension.empty() || extension.find_first_of("/\\") != std::string::npos || extension == "." ||
           extension == "..";
}

// Thrown by the interruptible sleep of a standard-input conversion.
struct Interrupted {};

// The service's error code at the start of a message "[CODE] text", if any.
std::optional<std::string> service_code(std::string_view message) {
    if (message.size() < 3 || message.front() != '[') return std::nullopt;
    const auto close = message.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view code = message.substr(1, close - 1);
    const bool valid = std::all_of(code.begin(), code.end(),
                                   [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
    return valid ? std::optional<std::string>(code) : std::nullopt;
}

}  // namespace

std::string format_as_typed(std::string_view format) {
    std::string_view text = trim(format);
    if (text.starts_with('.')) text.remove_prefix(1);
    return std::string(text);
}

std::filesystem::path output_path_for(const std::filesystem::path& input, std::string_view output_format) {
    const std::string name = input.filename().string();
    const auto dot = name.rfind('.');
    const bool has_suffix = dot != std::string::npos && dot != 0 && dot != name.size() - 1;
    const std::string stem = has_suffix ? name.substr(0, dot) : name;
    return input.parent_path() / (stem + "." + get_extension(format_as_typed(output_format)));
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
    if (abort_requested()) return abort();
    progress_.started(id_);

    FileInput input(io_files_.input_path);
    // The result replaces the output file only once it has been downloaded whole.
    FileOutput output(io_files_.output_path, FileOutputOptions{.atomic = true});

    update_progress("Uploading", 5);
    std::optional<std::string_view> input_format;
    if (io_files_.input_format) input_format = *io_files_.input_format;
    Conversion conversion = converter_.convert(input, output, io_files_.output_format, input_format);
    update_progress("Queued", 5);

    if (abort_requested(1.0)) return abort();
    update_progress("Converting...", 5);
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
    current_progress_ = std::min(percentage ? *percentage : current_progress_ + advance, 100);
    progress_.progress(id_, current_progress_, description);
}

bool ConversionTask::abort_requested(std::optional<double> wait) {
    if (wait && *wait != 0.0) shutdown_event_.wait_for(seconds(*wait));
    return shutdown_event_.is_set();
}

// ---------------------------------------------------------------------------
// The command

ConversionManager::ConversionManager() {
    // The service's warnings: a line where the command's messages go.
    converter_.client().set_warning_handler([this](const APIWarning& warning) { message(warning.what()); });
}

ConversionManager::~ConversionManager() { converter_.close(); }

void ConversionManager::setup_signal_handlers(ConversionManager&) {
    struct sigaction action {};
    action.sa_handler = record_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void ConversionManager::initiate_shutdown() {
    shutdown_event_.set();
    converter_.close();
    if (stdin_converter_) stdin_converter_->close();
}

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

void ConversionManager::message(std::string_view line) const {
    std::fflush(stdout);
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), messages_);
    std::fflush(messages_);
}

void ConversionManager::route_messages_to_stderr() { messages_ = stderr; }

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

    if (file_list) {
        auto listed = read_file_list(*file_list, print);
        inputs.insert(inputs.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    }

    ExpansionHooks hooks;
    hooks.print = print;
    hooks.stop_requested = [] { return g_signals_received.load(std::memory_order_relaxed) != 0; };
    std::vector<std::string> unmatched;
    hooks.unmatched = [&unmatched](std::string_view input) { unmatched.emplace_back(input); };
    const auto files =
        remove_duplicates_preserve_order(expand_inputs(inputs, recursive, exclude, modified_since, hooks));
    handle_pending_signals();
    // A mistyped name is told apart from the files that were found. When none
    // was found at all, "No files found." says enough.
    if (!files.empty())
        for (const auto& input : unmatched) report_error_line(fmt::format("No files found for '{}'.", input));
    return convert_files(files, input_format, output_format, mode);
}

int ConversionManager::convert_files(const std::vector<std::string>& files,
                                     const std::optional<std::string>& input_format, const std::string& output_format,
                                     ProgressMode mode) {
    if (files.empty()) {
        message("No files found.");
        return 0;
    }
    if (unusable_extension(output_format)) {
        message(fmt::format("Error: '{}' does not give a file extension for the output files.", output_format));
        return 0;
    }

    std::vector<BatchEntry> entries;
    entries.reserve(files.size());
    for (const auto& file : files) entries.push_back({file, output_path_for(file, output_format).string()});
    switch (mode) {
        case ProgressMode::dashboard: {
            std::vector<std::string> names;
            names.reserve(files.size());
            for (const auto& file : files) names.push_back(std::filesystem::path(file).filename().string());
            progress_ = make_dashboard_progress(
                create_smart_progress(static_cast<int>(files.size()), MAX_CONCURRENT_CONVERSIONS, std::move(names)));
            break;
        }
        case ProgressMode::plain:
            progress_ = make_plain_progress(entries);
            break;
        case ProgressMode::json:
            progress_ = make_json_progress(entries);
            break;
        case ProgressMode::none:
            progress_ = make_silent_progress();
            break;
    }
    progress_->start();

    // Each worker writes the outcome of its own task; they are read once the
    // pool's threads have ended.
    std::vector<TaskOutcome> outcomes(files.size());
    {
        ThreadPool pool(MAX_CONCURRENT_CONVERSIONS);
        std::vector<ThreadPool::Ticket> tickets;
        tickets.reserve(files.size());
        int task_id = 0;
        for (const auto& file : files) {
            ++task_id;
            TaskOutcome& outcome = outcomes[static_cast<std::size_t>(task_id - 1)];
            tickets.push_back(pool.submit([this, task_id, file, input_format, output_format, &outcome] {
                outcome = new_task(task_id, file, input_format, output_path_for(file, output_format), output_format);
            }));
        }
        const auto all_done = [&] {
            return std::all_of(tickets.begin(), tickets.end(), [](const auto& t) { return t.done(); });
        };
        while (!all_done()) {
            std::this_thread::sleep_for(100ms);
            handle_pending_signals();
        }
        pool.shutdown();
    }

    progress_->stop();
    converter_.close();

    // The reasons outlast the screen: one line per failed file, in task order.
    int status = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].status != TaskStatus::failed) continue;
        status = 1;
        const std::string reason = outcomes[i].error ? outcomes[i].error->message : std::string();
        report_error_line(to_single_line(files[i]) + ": " +
                          to_single_line(reason.empty() ? std::string("Unknown error") : reason));
    }
    return status;
}

TaskOutcome ConversionManager::new_task(int task_id, const std::string& input_file,
                                        const std::optional<std::string>& input_format,
                                        const std::filesystem::path& output_file, const std::string& output_format) {
    IOSpec io{input_file, output_file, input_format, output_format};
    return ConversionTask(task_id, std::move(io), converter_, *progress_, shutdown_event_).run();
}

int ConversionManager::convert_from_stdin(const std::string& input_format, const std::string& output_format,
                                          const std::optional<std::string>& output) {
    PipeInput input("pipe." + input_format);
    std::unique_ptr<Writable> sink;
    if (output && *output == "-") {
        sink = std::make_unique<PipeOutput>();
    } else if (output && !output->empty()) {
        sink = std::make_unique<FileOutput>(*output, FileOutputOptions{.atomic = true});
    } else {
        const std::string typed = format_as_typed(output_format);
        if (unusable_extension(output_format) || typed.find_first_of("/\\") != std::string::npos) {
            message(fmt::format("Error: '{}' does not give a file extension for the output file.", output_format));
            return 0;
        }
        sink = std::make_unique<FileOutput>("output." + typed, FileOutputOptions{.atomic = true});
    }

    stdin_converter_ = std::make_shared<Converter>();
    stdin_converter_->client().set_warning_handler([this](const APIWarning& warning) { message(warning.what()); });

    // The conversion runs on a worker so that the main thread stays free to act
    // on interrupts: an interrupt ends the waiting at once, and an output file
    // is only ever put in place whole.
    std::atomic<bool> finished{false};
    std::exception_ptr escaped;
    bool interrupted = false;
    bool failed = false;
    std::optional<std::string> failure;  // the service's error
    std::thread worker;
    {
        const TerminationSignalsBlocked blocked;  // the worker leaves the signals to this thread
        worker = std::thread([&, converter = stdin_converter_] {
            try {
                Conversion conversion = converter->convert(input, *sink, output_format, input_format);
                conversion.wait(std::nullopt, [this](double delay) {
                    if (shutdown_event_.wait_for(seconds(delay))) throw Interrupted{};
                });
                if (shutdown_event_.is_set()) throw Interrupted{};
                if (conversion.successful())
                    conversion.download();
                else
                    failed = true;
            } catch (const Interrupted&) {
                interrupted = true;
            } catch (const APIError& e) {
                if (shutdown_event_.is_set())
                    interrupted = true;
                else
                    failure = printable_text(e.what());
            } catch (...) {
                if (shutdown_event_.is_set())
                    interrupted = true;
                else
                    escaped = std::current_exception();
            }
            finished.store(true, std::memory_order_release);
        });
    }

    auto stuck_since = std::chrono::steady_clock::time_point::max();
    while (!finished.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(100ms);
        handle_pending_signals();
        if (shutdown_event_.is_set() && stuck_since == std::chrono::steady_clock::time_point::max())
            stuck_since = std::chrono::steady_clock::now();
        // A transfer still running two seconds after the interrupt is cut
        // off, which removes a partly written output file with it.
        if (std::chrono::steady_clock::now() - stuck_since > 2s) abort_all_transfers();
        if (std::chrono::steady_clock::now() - stuck_since > 3s) {
            // The worker is blocked where closing the session cannot reach it
            // (reading a terminal that never ends its input, say). Only a
            // transfer writes an output file, so nothing is left behind.
            message("Conversion from stdin aborted.");
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    worker.join();
    stdin_converter_->close();
    if (interrupted) {
        message("Conversion from stdin aborted.");
        return 0;
    }
    if (escaped) std::rethrow_exception(escaped);
    if (failed) {
        message("Conversion from stdin failed.");
        return 1;
    }
    if (failure) {
        message(*failure);
        return 1;
    }
    return 0;
}

}  // namespace mordaxel::detail
