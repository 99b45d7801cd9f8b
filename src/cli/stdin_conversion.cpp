#include "cli/stdin_conversion.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"
#include "cli/conversion_manager.hpp"
#include "core/printable.hpp"
#include "core/signal_block.hpp"
#include "http/session.hpp"

namespace mordaxel::detail {

namespace {

using namespace std::chrono_literals;

// Thrown out of the waits between status polls by an interrupt.
struct Interrupted {};

}  // namespace

std::unique_ptr<Writable> open_stdin_result(const std::string& output_format,
                                            const std::optional<std::string>& output) {
    if (output && *output == "-") return std::make_unique<PipeOutput>();
    if (output && !output->empty()) return std::make_unique<FileOutput>(*output, FileOutputOptions{.atomic = true});
    const std::string typed = format_as_typed(output_format);
    if (unusable_extension(output_format) || typed.find_first_of("/\\") != std::string::npos) return nullptr;
    return std::make_unique<FileOutput>("output." + typed, FileOutputOptions{.atomic = true});
}

StdinOutcome run_stdin_conversion(Converter& converter, Readable& input, Writable& result,
                                  const std::string& input_format, const std::string& output_format,
                                  const Event& shutdown) {
    using Kind = StdinOutcome::Kind;
    const auto ended = [](Kind kind, std::string message = {}, std::exception_ptr error = {}) {
        return StdinOutcome{kind, std::move(message), std::move(error)};
    };
    try {
        Conversion conversion = converter.convert(input, result, output_format, input_format);
        conversion.wait(std::nullopt, [&shutdown](double delay) {
            if (shutdown.wait_for(std::chrono::duration<double>(delay))) throw Interrupted{};
        });
        if (shutdown.is_set()) return ended(Kind::interrupted);
        if (!conversion.successful()) return ended(Kind::conversion_failed);
        conversion.download();
        return ended(Kind::converted);
    } catch (const Interrupted&) {
        return ended(Kind::interrupted);
    } catch (const APIError& e) {
        if (shutdown.is_set()) return ended(Kind::interrupted);
        return ended(Kind::service_error, printable_text(e.what()));
    } catch (...) {
        if (shutdown.is_set()) return ended(Kind::interrupted);
        return ended(Kind::escaped, {}, std::current_exception());
    }
}

int ConversionManager::convert_from_stdin(const std::string& input_format, const std::string& output_format,
                                          const std::optional<std::string>& output) {
    PipeInput input("pipe." + input_format);
    const std::unique_ptr<Writable> result = open_stdin_result(output_format, output);
    if (!result) {
        message(fmt::format("Error: '{}' does not give a file extension for the output file.", output_format));
        return 0;
    }

    stdin_converter_ = std::make_shared<Converter>();
    stdin_converter_->client().set_warning_handler([this](const APIWarning& warning) { message(warning.what()); });

    // The conversion runs on a worker so that the main thread stays free to act
    // on interrupts: an interrupt ends the waiting at once, and an output file
    // is only ever put in place whole.
    std::atomic<bool> finished{false};
    StdinOutcome outcome;
    std::thread worker;
    {
        const TerminationSignalsBlocked blocked;  // the worker leaves the signals to this thread
        worker = std::thread([&, converter = stdin_converter_] {
            outcome = run_stdin_conversion(*converter, input, *result, input_format, output_format, shutdown_event_);
            finished.store(true, std::memory_order_release);
        });
    }
    wait_for_stdin_worker(finished);
    worker.join();
    stdin_converter_->close();

    switch (outcome.kind) {
        case StdinOutcome::Kind::converted:
            return 0;
        case StdinOutcome::Kind::interrupted:
            message("Conversion from stdin aborted.");
            return 0;
        case StdinOutcome::Kind::conversion_failed:
            message("Conversion from stdin failed.");
            return 1;
        case StdinOutcome::Kind::service_error:
            message(outcome.message);
            return 1;
        case StdinOutcome::Kind::escaped:
            break;
    }
    std::rethrow_exception(outcome.error);
}

void ConversionManager::wait_for_stdin_worker(const std::atomic<bool>& finished) {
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
}

}  // namespace mordaxel::detail
