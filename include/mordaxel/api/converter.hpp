#pragma once

/// The library's entry to the service: one conversion from any Readable into
/// any Writable, through the version-1 endpoints.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mordaxel/api/credential.hpp"
#include "mordaxel/api/v1.hpp"
#include "mordaxel/io/protocols.hpp"

namespace mordaxel {

class Converter;

namespace detail {

/// The canonical form of a format string (extension[-type]): white space
/// trimmed at both ends, lower-cased (ASCII letters), then one leading dot
/// removed; absent when nothing is left or when the format is absent.
std::optional<std::string> canonicalize_format(std::optional<std::string_view> format);

}  // namespace detail

/// The input of a conversion and its format, canonical.
class InputSpec {
public:
    InputSpec(Readable& source, std::optional<std::string_view> format)
        : source_(&source), format_(detail::canonicalize_format(format)) {}
    Readable& source() const noexcept { return *source_; }
    const std::optional<std::string>& format() const noexcept { return format_; }

private:
    Readable* source_;
    std::optional<std::string> format_;
};

/// The output of a conversion and the target format, canonical.
class OutputSpec {
public:
    OutputSpec(Writable& sink, std::optional<std::string_view> format)
        : sink_(&sink), format_(detail::canonicalize_format(format)) {}
    Writable& sink() const noexcept { return *sink_; }
    const std::optional<std::string>& format() const noexcept { return format_; }

private:
    Writable* sink_;
    std::optional<std::string> format_;
};

/// The controller of one conversion, made by Converter::convert once the input
/// is uploaded and the service has accepted the conversion. It refers to the
/// caller's readable and writable, which must outlive it. Used by one thread at
/// a time; several conversions of one converter may run on different threads.
///
/// Steps, each one request (or a few) that blocks the calling thread:
///   convert() (upload + start) -> done() ... until true -> successful()? -> download()
/// A caller that must be able to stop checks its own flag between the steps
/// (and between polls) instead of using wait(). After Converter::close(), every
/// further step fails with NetworkConnectionError at once; a request already
/// under way finishes first.
class Conversion {
public:
    using SleepFunction = std::function<void(double seconds)>;

    /// Polls at once, then after each delay of `poll_intervals` in turn (the last
    /// delay repeats), until the task has completed. `sleep_func` waits the given
    /// seconds (default: the calling thread sleeps). No time limit; a failing
    /// poll ends it with the poll's error. Without intervals the default pattern
    /// (10, 10, 15 seconds) is used; an empty sequence is an InvalidValueError,
    /// raised before any poll.
    void wait(std::optional<std::vector<double>> poll_intervals = std::nullopt, const SleepFunction& sleep_func = {});

    /// Polls the task once; true when it has completed.
    bool done();

    /// True when the latest poll found the conversion successful. Sends nothing.
    bool successful() const noexcept { return convert_status_ == "successful"; }

    /// Writes the converted file into the sink (does not look at done() or
    /// successful(); each call asks for a new download). With
    /// use_server_filename and a sink that is a PathWritable, the sink's path
    /// becomes the last component of the name that the service gives the
    /// result (a relative path: the current directory); a name whose last
    /// component is empty, ".", ".." or holds a NUL character fails with
    /// APIResponseError before anything is written.
    void download(bool use_server_filename = false);

    /// The mCredits used: polls first while they are not known yet; absent
    /// while the service has not reported them.
    std::optional<std::int64_t> credits_used();

    const InputSpec& input() const noexcept { return input_; }
    const OutputSpec& output() const noexcept { return output_; }
    /// The service's identifier of the conversion task.
    const std::string& convert_connector() const noexcept { return convert_connector_; }
    /// The outcome that the latest poll found ("successful", ...); absent
    /// before any poll and after a poll that found no result.
    const std::optional<std::string>& convert_status() const noexcept { return convert_status_; }

private:
    friend class Converter;

    /// Uploads and starts the conversion. An output format that is absent after
    /// canonicalization is an InvalidValueError, raised before the upload. A
    /// start answer whose entity.status is not exactly "running" fails with
    /// EntityStatusNotRunningError.
    Conversion(std::shared_ptr<API> client, Readable& readable, Writable& writable,
               std::optional<std::string_view> output_format, std::optional<std::string_view> input_format);

    /// One task_response request; updates the status and credits and returns
    /// the task's state.
    std::string poll_status();

    InputSpec input_;
    OutputSpec output_;
    std::shared_ptr<API> client_;  ///< shared so that a conversion never outlives its client
    std::string convert_connector_;
    std::optional<std::string> convert_status_;
    std::optional<std::int64_t> credits_;
};

/// Runs conversions through one client (one HTTP session). Several threads may
/// call convert and the conversions' steps at once; close may come from any
/// thread, also while requests are in flight.
class Converter {
public:
    /// Without a credential, the environment variables MORDAXEL_APP and
    /// MORDAXEL_TOKEN are used where set and not empty, else the configuration's
    /// api.app and api.token (InvalidValueError when either is blank).
    explicit Converter(std::optional<Credential> credential = std::nullopt);
    /// With the given settings only: reads no file, touches no process-wide
    /// state (see ClientOptions).
    explicit Converter(ClientOptions options);
    /// Closes the client.
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    /// Uploads the readable and starts its conversion to `output_format`; when
    /// this returns, the conversion is running on the service. Formats are
    /// canonicalized; a blank input format counts as none.
    Conversion convert(Readable& readable, Writable& writable, std::string_view output_format,
                       std::optional<std::string_view> input_format = std::nullopt);

    /// Closes the client's HTTP session. Idempotent and thread-safe.
    void close() noexcept;

    API& client() const noexcept { return *client_; }

private:
    std::shared_ptr<API> client_;
};

}  // namespace mordaxel
