/*
 * Drives one conversion through the service. The Conversion constructor uploads the input and
 * starts an asynchronous conversion; poll_status and done query the task; wait repeats that query
 * with pauses; and download fetches the result into the output sink. Every Conversion holds the
 * same API object as the Converter that made it, so closing the Converter closes the client its
 * conversions use. canonicalize_format turns a format typed by the user into one lowercase form.
 */
#include "mordaxel/api/converter.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "mordaxel/exceptions.hpp"
#include "config/settings.hpp"
#include "core/printable.hpp"
#include "core/text.hpp"

namespace mordaxel {

namespace detail {

// Trims, lowercases ASCII letters only and drops a single leading dot. For example, " .PDF "
// becomes "pdf", while "  " and "." both give nullopt.
std::optional<std::string> canonicalize_format(std::optional<std::string_view> format) {
    if (!format) return std::nullopt;
    const std::string_view text = trim(*format);
    std::string result;
    result.reserve(text.size());
    for (const char c : text) result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!result.empty() && result.front() == '.') result.erase(0, 1);
    if (result.empty()) return std::nullopt;
    return result;
}

namespace {

// The file name to use of the name that the service gives a result: its last
// component, '/' and '\\' both counting as separators. Refused: no name, a
// name that begins with "." (".", "..", or a hidden file such as .bashrc that
// would change how other programs behave) and names holding control characters.
std::string server_file_name(const std::string& name) {
    // For "reports/a\\b.pdf" the cut falls at the backslash and "b.pdf" is kept. A name ending in
    // a separator leaves an empty last part and is refused.
    const auto cut = name.find_last_of("/\\");
    std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    if (last.empty() || last.front() == '.' || printable_text(last) != last)
        throw APIResponseError(fmt::format(
            "The service gave the result the name '{}', which cannot be used as a file name.", printable_text(name)));
    return last;
}

}  // namespace

}  // namespace detail

Conversion::Conversion(std::shared_ptr<API> client, Readable& readable, Writable& writable,
                       std::optional<std::string_view> output_format, std::optional<std::string_view> input_format)
    : input_(readable, input_format), output_(writable, output_format), client_(std::move(client)) {
    // Checked before any request, so a missing format costs no upload.
    if (!output_.format()) throw InvalidValueError("An output format is required.");

    // The upload must come first: its result.output.connector names the uploaded file for the
    // convert request.
    const std::string upload_connector = client_->upload_file(input_.source(), client_->upload_chunk_size())
                                             .nested("result.output.connector")
                                             .as_string();

    const CustomResponse started =
        client_->convert_file(upload_connector, *output_.format(),
                              input_.format() ? std::optional<std::string_view>(*input_.format()) : std::nullopt,
                              InterfaceStrategyMode::ASYNC);
    const NestedPropertyWrapper entity = started.nested("entity");
    const nlohmann::ordered_json& status = entity["status"].value();
    // Any status other than the text "running" is treated as a task that did not start, and no id
    // is stored for polling.
    if (!status.is_string() || status.get<std::string>() != "running") throw EntityStatusNotRunningError();
    convert_connector_ = entity["id"].as_string();
}

std::string Conversion::poll_status() {
    const CustomResponse answer = client_->task_response(convert_connector_);
    const NestedPropertyWrapper task = answer.nested("result.output");
    const NestedPropertyWrapper result = task["result"];
    const NestedPropertyWrapper entity = task["entity"];

    const nlohmann::ordered_json& value = result.value();
    // A filled result carries the conversion's own status and the credits charged. A null or empty
    // result clears the stored status, so no stale value from an earlier poll remains.
    if (value.is_object() && !value.empty()) {
        convert_status_ = result.path("output.status").as_string();
        credits_ = entity["mcredits"].as_integer();
    } else if (value.is_null() || ((value.is_array() || value.is_object()) && value.empty()) ||
               (value.is_string() && value.get_ref<const std::string&>().empty())) {
        convert_status_.reset();
    } else {
        throw APIResponseError(
            fmt::format("Unexpected task result in response: {}", detail::printable_text(value.dump())));
    }
    // done() compares this entity status, not the result's status, with "completed".
    return entity["status"].as_string();
}

bool Conversion::done() { return poll_status() == "completed"; }

void Conversion::wait(std::optional<std::vector<double>> poll_intervals, const SleepFunction& sleep_func) {
    std::vector<double> intervals =
        poll_intervals ? std::move(*poll_intervals) : std::vector<double>(SLEEP_PATTERN.begin(), SLEEP_PATTERN.end());
    if (intervals.empty()) throw InvalidValueError("`poll_intervals` must not be empty.");
    const SleepFunction sleep = sleep_func ? sleep_func : [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    // Each interval is used once in turn and the last one repeats: with {1, 2, 5} the sleeps are
    // 1, 2, 5, 5, ... seconds. The first poll happens before any sleep, so a task that is already
    // complete returns without waiting.
    std::size_t index = 0;
    while (!done()) {
        sleep(intervals[index]);
        if (index + 1 < intervals.size()) ++index;
    }
}

void Conversion::download(bool use_server_filename) {
    const NestedPropertyWrapper output = client_->download_url(convert_connector_).nested("result.output");
    const std::string connector = output["connector"].as_string();
    const std::string name = output["name"].as_string();
    // Only sinks that write to a path take the server's name. For other sinks the name is read but
    // not checked.
    if (use_server_filename) {
        if (auto* path_sink = dynamic_cast<PathWritable*>(&output_.sink()))
            path_sink->set_path(detail::server_file_name(name));
    }
    client_->download_url_get(output_.sink(), connector, client_->download_chunk_size());
}

std::optional<std::int64_t> Conversion::credits_used() {
    // Credits are recorded only by a poll that saw a filled result, so this polls once when none
    // is known. It can still return nullopt if that poll finds no result.
    if (!credits_) poll_status();
    return credits_;
}

Converter::Converter(std::optional<Credential> credential) : client_(std::make_shared<API>(std::move(credential))) {}

Converter::Converter(ClientOptions options) : client_(std::make_shared<API>(std::move(options))) {}

// The destructor closes the shared client, which every Conversion made by this Converter also
// uses.
Converter::~Converter() { close(); }

Conversion Converter::convert(Readable& readable, Writable& writable, std::string_view output_format,
                              std::optional<std::string_view> input_format) {
    return Conversion(client_, readable, writable, output_format, input_format);
}

void Converter::close() noexcept { client_->close(); }

}  // namespace mordaxel
