#pragma once

// The set-up of one request on a libcurl easy handle: URL, method, headers,
// body, time-outs, redirect and protocol limits, and the callbacks that
// record what the transfer brings in.

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/curl_handles.hpp"
#include "http/session.hpp"

namespace mordaxel::detail {

// A streamed body is paused once this much is waiting to be read, so a
// download holds at most this plus one receive buffer, whatever its size.
inline constexpr std::size_t STREAM_BUFFER_LIMIT = 256 * 1024;

// The upload source of one file part, and where its failure is recorded.
struct PartSource {
    UploadSource* source;
    std::exception_ptr* error;
};

// One transfer's record: what its set-up keeps alive while libcurl uses it,
// what the request asked for, and what the callbacks note as the transfer goes.
// The easy handle points into it, so it stays in place (and the handle is
// reset) until the transfer ends. Used by one thread at a time.
struct TransferState {
    using Clock = std::chrono::steady_clock;

    // Kept alive for libcurl.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    curl::Slist header_list;
    curl::Mime mime;
    std::string post_body;
    std::vector<std::unique_ptr<PartSource>> part_sources;

    // What the request asked for.
    std::string url;
    bool https_only = false;
    bool streaming = false;
    std::size_t max_body = 0;
    std::optional<std::chrono::seconds> idle_limit;

    // What the transfer brought in: the final response's header fields, and
    // body bytes from `offset` on that are still to be read.
    HeaderList headers;
    std::string buffer;
    std::size_t offset = 0;
    std::size_t body_bytes = 0;

    // Noted by the callbacks.
    Clock::time_point last_activity = Clock::now();
    curl_off_t received = 0;
    curl_off_t sent = 0;
    bool paused = false;
    bool idle_timed_out = false;
    bool aborted = false;
    bool too_large = false;
    bool excess_body = false;
    std::exception_ptr callback_error;  // thrown by an UploadSource

    std::size_t buffered() const { return buffer.size() - offset; }
};

// Resets `easy` and sets it up for `request` on the session's `share`, its
// callbacks writing into `state`. Throws TransportError when libcurl refuses
// an option, std::bad_alloc when it runs out of memory, InvalidValueError for
// a file part without a source.
void set_up_transfer(CURL* easy, CURLSH* share, const HttpRequest& request, TransferState& state);

// application/x-www-form-urlencoded: name=value pairs joined by "&", space as
// "+", everything but letters, digits and "-._~" percent-encoded.
std::string encode_form(const FormFields& fields);

// A value for a quoted-string parameter of Content-Disposition: '"', CR and LF
// percent-encoded.
std::string quote_disposition_value(std::string_view value);

}  // namespace mordaxel::detail
