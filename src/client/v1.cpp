/*
 * Implements the version 1 service calls on top of `Interface`: each call builds a JSON "data"
 * form field carrying the app id and its parameters, and sends it with `send_request` to its
 * endpoint path. Both constructors set version 1, so every URL gets the "/v1" suffix. The upload
 * and the direct download stream their bodies in chunks sized by the argument, falling back to the
 * configured size.
 */
#include "mordaxel/api/v1.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/data_text.hpp"
#include "mordaxel/exceptions.hpp"
#include "client/chunked_file_wrapper.hpp"

namespace mordaxel {

namespace {

std::size_t resolve_chunk_size(std::optional<std::int64_t> argument, std::int64_t configured) {
    // An absent or zero argument falls back to the configured size, so no argument with 4096
    // configured gives 4096, while -1 throws.
    const std::int64_t size = argument && *argument != 0 ? *argument : configured;
    if (size <= 0) throw InvalidValueError("The chunk size must be a positive number.");
    return static_cast<std::size_t>(size);
}

bool present(const std::optional<std::string_view>& text) { return text && !text->empty(); }

}  // namespace

API::API(std::optional<Credential> credential) : Interface(std::move(credential)) { set_version(1); }

API::API(ClientOptions options) : Interface(std::move(options)) { set_version(1); }

CustomResponse API::upload_file(Readable& readable, std::optional<std::int64_t> chunk_size) {
    const std::optional<std::string> name = readable.filename();
    const std::optional<std::string> type = readable.content_type();
    const std::size_t chunk = resolve_chunk_size(chunk_size, upload_chunk_size());

    // The wrapper keeps a reference to the stream, so the stream must outlive the request; both
    // are local to this call.
    std::unique_ptr<InputStream> stream = readable.open();
    detail::ChunkedFileWrapper wrapper(*stream, chunk);

    RequestOptions options;
    options.data.emplace_back("data", detail::DataObject().add("app", credential().app()).str());
    // Without a name or a content type from the readable, the part is sent as "upload.bin" with
    // type application/octet-stream.
    options.files.push_back(FilePart{"file", name && !name->empty() ? *name : "upload.bin",
                                     type && !type->empty() ? *type : "application/octet-stream", &wrapper});
    options.timeout = long_timeout();
    return send_request("/upload/file", "POST", options);
}

namespace {

RequestOptions form(const detail::DataObject& data, std::int64_t timeout) {
    RequestOptions options;
    options.data.emplace_back("data", data.str());
    options.timeout = timeout;
    return options;
}

}  // namespace

CustomResponse API::convert_file(std::string_view connector, std::string_view output_format,
                                 std::optional<std::string_view> input_format, InterfaceStrategyMode mode) {
    detail::DataObject parameters;
    if (present(input_format)) parameters.add("input", *input_format);
    parameters.add("output", output_format);
    detail::DataObject data;
    data.add("app", credential().app())
        .add("connector", connector)
        .add("include", std::vector<std::string>{"result", "entity"})
        .add("mode", to_string(mode))
        .add("parameters", parameters);
    return send_request("/convert/file", "POST", form(data, default_timeout()));
}

CustomResponse API::convert_status(std::string_view connector) {
    detail::DataObject data;
    data.add("app", credential().app()).add("connector", connector);
    return send_request("/convert/status", "POST", form(data, default_timeout()));
}

CustomResponse API::task_response(std::string_view connector) {
    detail::DataObject data;
    data.add("app", credential().app()).add("connector", connector).add("include", std::vector<std::string>{"result"});
    return send_request("/task/response", "POST", form(data, default_timeout()));
}

CustomResponse API::download_url(std::string_view connector) {
    detail::DataObject data;
    data.add("app", credential().app()).add("connector", connector);
    return send_request("/download/url", "POST", form(data, default_timeout()));
}

void API::download_url_get(Writable& writable, std::string_view connector, std::optional<std::int64_t> chunk_size) {
    const std::size_t chunk = resolve_chunk_size(chunk_size, download_chunk_size());
    detail::DataObject data;
    data.add("app", credential().app()).add("connector", connector);
    RequestOptions options = form(data, long_timeout());
    // Streaming keeps the file body out of memory, and `send_request` still reads and checks the
    // body when the answer is JSON.
    options.stream = true;

    CustomResponse response = send_request("/download/url/get", "POST", options);
    // Only a 2xx answer is the converted file. An error page, or a redirect
    // that could not be followed (no usable Location), would replace the
    // output with the page and report the download as done.
    if (const int status = response.status_code(); status < 200 || status > 299)
        throw HTTPResponseError(fmt::format("The download failed: the service answered with HTTP status {}.", status));
    // The output is opened only after the status check, so a failed download never opens, creates
    // or truncates it.
    std::unique_ptr<OutputStream> out = writable.open();
    response.iter_content(chunk, [&out](std::string_view piece) {
        if (!piece.empty()) out->write(piece);
    });
    // The output is closed explicitly once every chunk is written; an exception from
    // `iter_content` or `write` skips this close.
    out->close();
}

CustomResponse API::format_get(std::string_view format_name) {
    detail::DataObject data;
    data.add("app", credential().app()).add("parameters", detail::DataObject().add("format", format_name));
    return send_request("/format/get", "POST", form(data, default_timeout()));
}

CustomResponse API::convert_graph(std::string_view input_format, std::string_view output_format) {
    detail::DataObject data;
    data.add("app", credential().app())
        .add("parameters", detail::DataObject().add("input", input_format).add("output", output_format));
    return send_request("/convert/graph", "POST", form(data, default_timeout()));
}

CustomResponse API::convert_formats(InterfaceSublistMode sublist, std::optional<std::string_view> format_name) {
    // Only INPUTS and OUTPUTS are sent; any other mode throws before a request is made.
    if (sublist != InterfaceSublistMode::INPUTS && sublist != InterfaceSublistMode::OUTPUTS)
        throw InvalidValueError(
            "`sublist` must be either `InterfaceSublistMode.INPUTS` or `InterfaceSublistMode.OUTPUTS`.");
    detail::DataObject parameters;
    parameters.add("sublist", to_string(sublist));
    if (present(format_name)) parameters.add("format", *format_name);
    detail::DataObject data;
    data.add("app", credential().app()).add("parameters", parameters);
    return send_request("/convert/formats", "POST", form(data, default_timeout()));
}

}  // namespace mordaxel
