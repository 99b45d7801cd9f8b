#pragma once

// What the Service's source files share: the records it keeps, the limits of
// request bodies, and the helpers that read requests and end connections.

#include "service.hpp"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mordaxel::service {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxFieldBytes = 1 << 20;  // one form field, and a whole form body
constexpr std::size_t kMaxFields = 64;
const char* const kJsonType = "application/json; charset=utf-8";
const char* const kUploadPath = "/v1/upload/file";

const char* const kFormatShape =
    "a format is an extension in lower-case letters and digits, optionally followed by a hyphen and a type "
    "(e.g. pdf or txt-markdown)";

template <typename Range>
std::string join(const Range& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + std::string(item);
    return out;
}

std::string lower(std::string text);

// The size that --huge-json pads the JSON answer of the request in progress to (0: none).
extern thread_local std::uint64_t tl_padding;

// Thrown once a fault has answered (or dropped) the request in progress.
struct Answered {};

// Ends the connection after this answer: the request body was not (fully) read.
void end_connection(httplib::Response& res);

// Reads and discards the request body so the connection can carry the next request.
void drain(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res);

// ---- Reading members of the `data` object and of its `parameters` (they throw ApiError).

std::string string_key(const Json& data, const char* key);
const Json& parameters_of(const Json& data, std::initializer_list<std::string_view> allowed);
std::optional<std::string> string_parameter(const Json& params, const char* key, bool required);
// Checks a format's spelling and that the service knows it.
void check_format(const std::string& format, const char* structure_code, const char* invalid_code, const char* what);
std::vector<std::string> include_list(const Json& data, std::vector<std::string> defaults);

// ------------------------------------------------------------- records

struct Service::Upload {
    std::string id;
    std::filesystem::path path;
    std::string name;
    std::string content_type;
    std::uint64_t size = 0;
    std::optional<std::string> format;
};

struct Service::Task {
    std::string id;
    std::string mode;
    std::shared_ptr<const Upload> upload;
    std::string input_format;
    std::string output_format;
    ConverterKind kind = ConverterKind::Copy;
    std::filesystem::path output_path;
    std::string output_name;
    std::string created;
    Clock::time_point created_at;
    // Guarded by Service::mutex_:
    bool done = false;
    ConversionOutcome outcome;
    std::uint64_t output_size = 0;
    std::string finished;
    std::uint64_t polls = 0;
    mutable bool open = true;  // counted among the open conversions
};

struct Service::Download {
    std::string id;
    std::shared_ptr<const Task> task;
};

struct Service::Form {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<ApiError> error;  // found while reading
    bool broken = false;            // the body could not be read to its end
};

}  // namespace mordaxel::service
