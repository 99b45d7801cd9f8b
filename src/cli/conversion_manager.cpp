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
#include "config/settings.hpp"
#include "ui/dashboard_progress.hpp"
#include "select/expansion.hpp"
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

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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

ConversionTask::ConversionTask(int task_id, IOSpec io_files, Converter& converter, HybridProgress& progress,
                               const Event& shutdown_event)
    : id_(task_id),
      io_files_(std::move(io_files)),
      converter_(converter),
      progress_(progress),
      shutdown_event_(shutdown_event) {}

void ConversionTask::run() {
    try {
        run_task();
    } catch (const std::system_error& e) {
        progress_.add_error(id_, fmt::format("File operation error: {}", e.what()));
    } catch (const TransportError& e) {
        // The download's body broke off after the answer had passed its checks.
        progress_.add_error(id_, fmt::format("File operation error: {}", e.what()));
    } catch (const NetworkConnectionError& e) {
        progress_.add_error(id_, fmt::format("Network error: {}", e.what()));
    } catch (const APIError& e) {
        progress_.add_error(id_, e.what());
    } catch (const std::exception& e) {
        progress_.add_error(id_, fmt::format("Unexpected error: {}", e.what()));
    } catch (...) {
        progress_.add_error(id_, "Unexpected error: ");
    }
}

void ConversionTask::run_task() {
    if (abort_requested()) return;

    FileInput input(io_files_.input_path);
    // The result replaces the output file only once it has been downloaded whole.
    FileOutput output(io_files_.output_path, FileOutputOptions{.atomic = true});

    update_progress("Uploading", 5);
    std::optional<std::string_view> input_format;
    if (io_files_.input_format) input_format = *io_files_.input_format;
    Conversion conversion = converter_.convert(input, output, io_files_.output_format, input_format);
    update_progress("Queued", 5);

    if (abort_requested(1.0)) return;
    update_progress("Converting...", 5);
    if (wait(conversion, default_sleep_pattern())) return;

    if (!conversion.successful()) {
        // A conversion the service could not do is a failure of this file.
        progress_.add_error(id_, "Conversion failed");
        return;
    }

    update_progress("Downloading", 0, 80);
    conversion.download();
    if (abort_requested(1.0)) return;
    update_progress("Download complete", 10);
    if (abort_requested(1.0)) return;
    update_progress("completed", 10);
}

bool ConversionTask::wait(Conversion& conversion, const std::vector<double>& timeout_pattern) {
    std::size_t index = 0;
    while (true) {
        if (conversion.done()) return false;
        const double delay = timeout_pattern.empty() ? 0.0 : timeout_pattern[index];
        if (shutdown_event_.wait_for(seconds(delay))) {
            update_progress("Aborted");
            return true;
        }
        if (index + 1 < timeout_pattern.size()) ++index;
        update_progress("Converting...", 0, std::min(current_progress_ + 5, 60));
    }
}

void ConversionTask::update_progress(std::string_view description, int advance, std::optional<int> percentage) {
    current_progress_ = std::min(percentage ? *percentage : current_progress_ + advance, 100);
    progress_.update(id_, current_progress_, description);
}

bool ConversionTask::abort_requested(std::optional<double> wait) {
    if (wait && *wait != 0.0) shutdown_event_.wait_for(seconds(*wait));
    if (!shutdown_event_.is_set()) return false;
    update_progress("Aborted");
    return true;
}

// ---------------------------------------------------------------------------
// The command

ConversionManager::ConversionManager() = default;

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
    }
}

void ConversionManager::convert(const ParsedArgs& args) {
    std::vector<std::string> inputs = args.values("input").value_or(std::vector<std::string>{});
    const auto file_list = args.value("file_list");
    const auto input_format = args.value("input_format");
    const std::string output_format = args.value("output_format").value_or("");
    const auto output = args.value("output");
    const bool recursive = args.flag("recursive");
    const auto exclude = args.values("exclude");
    const auto modified_since = args.value("modified_since");

    if (std::find(inputs.begin(), inputs.end(), "-") != inputs.end()) {
        if (!input_format || input_format->empty()) {
            print_line("Error: '--from' is required when reading from stdin ('-').");
            return;
        }
        convert_from_stdin(*input_format, output_format, output);
        return;
    }

    if (file_list) {
        auto listed = read_file_list(*file_list);
        inputs.insert(inputs.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    }

    ExpansionHooks hooks;
    hooks.stop_requested = [] { return g_signals_received.load(std::memory_order_relaxed) != 0; };
    const auto files =
        remove_duplicates_preserve_order(expand_inputs(inputs, recursive, exclude, modified_since, hooks));
    handle_pending_signals();
    convert_files(files, input_format, output_format);
}

void ConversionManager::convert_files(const std::vector<std::string>& files,
                                      const std::optional<std::string>& input_format,
                                      const std::string& output_format) {
    if (files.empty()) {
        print_line("No files found.");
        return;
    }
    if (unusable_extension(output_format)) {
        print_line(fmt::format("Error: '{}' does not give a file extension for the output files.", output_format));
        return;
    }

    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& file : files) names.push_back(std::filesystem::path(file).filename().string());
    progress_ = create_smart_progress(static_cast<int>(files.size()), MAX_CONCURRENT_CONVERSIONS, std::move(names));
    progress_->start();

    {
        ThreadPool pool(MAX_CONCURRENT_CONVERSIONS);
        std::vector<ThreadPool::Ticket> tickets;
        tickets.reserve(files.size());
        int task_id = 0;
        for (const auto& file : files) {
            ++task_id;
            tickets.push_back(pool.submit([this, task_id, file, input_format, output_format] {
                new_task(task_id, file, input_format, output_path_for(file, output_format), output_format);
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
}

void ConversionManager::new_task(int task_id, const std::string& input_file,
                                 const std::optional<std::string>& input_format,
                                 const std::filesystem::path& output_file, const std::string& output_format) {
    IOSpec io{input_file, output_file, input_format, output_format};
    ConversionTask(task_id, std::move(io), converter_, *progress_, shutdown_event_).run();
}

void ConversionManager::convert_from_stdin(const std::string& input_format, const std::string& output_format,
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
            print_line(fmt::format("Error: '{}' does not give a file extension for the output file.", output_format));
            return;
        }
        sink = std::make_unique<FileOutput>("output." + typed, FileOutputOptions{.atomic = true});
    }

    stdin_converter_ = std::make_shared<Converter>();

    // The conversion runs on a worker so that the main thread stays free to act
    // on interrupts: an interrupt ends the waiting at once, and an output file
    // is only ever put in place whole.
    std::atomic<bool> finished{false};
    std::exception_ptr escaped;
    bool interrupted = false;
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
                    print_line("Conversion from stdin failed.");
            } catch (const Interrupted&) {
                interrupted = true;
            } catch (const APIError& e) {
                if (shutdown_event_.is_set())
                    interrupted = true;
                else
                    print_line(e.what());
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
        if (std::chrono::steady_clock::now() - stuck_since > 2s) {
            // The worker is blocked where closing the session cannot reach it
            // (reading a terminal that never ends its input, say). No output
            // file exists before the download, so nothing is left behind.
            print_line("Conversion from stdin aborted.");
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    worker.join();
    stdin_converter_->close();
    if (interrupted) {
        print_line("Conversion from stdin aborted.");
        return;
    }
    if (escaped) std::rethrow_exception(escaped);
}

}  // namespace mordaxel::detail
