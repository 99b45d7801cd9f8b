#pragma once

/// The client of version 1 of the conversion service: one operation per endpoint.

#include <cstdint>
#include <optional>
#include <string_view>

#include "mordaxel/api/credential.hpp"
#include "mordaxel/api/enums.hpp"
#include "mordaxel/api/interface.hpp"
#include "mordaxel/api/response.hpp"
#include "mordaxel/io/protocols.hpp"

namespace mordaxel {

/// Every operation sends one POST to endpoint() + its path, with one form field
/// `data` holding a compact JSON object, and fails as send_request fails
/// (NetworkConnectionError, InvalidJSONResponseError, the error mapped from an
/// error object in the answer). JSON answers have passed the error check
/// before an operation returns them. Safe to use from several threads at once.
class API : public Interface {
public:
    /// Without a credential, the configuration's api.app and api.token are used.
    explicit API(std::optional<Credential> credential = std::nullopt);
    /// With the given settings only: reads no file, touches no process-wide state.
    explicit API(ClientOptions options);

    /// Uploads the readable's content from its start (POST /upload/file,
    /// multipart: the field `data`, then the part "file" named by the readable's
    /// filename or "upload.bin", typed by its content type or
    /// "application/octet-stream"). The stream is read in chunks of
    /// `chunk_size` bytes (none or 0: upload_chunk_size()) and rewound before
    /// every attempt. The answer's result.output.connector names the upload.
    CustomResponse upload_file(Readable& readable, std::optional<std::int64_t> chunk_size = std::nullopt);

    /// Asks for a conversion of the uploaded file; an input format counts when
    /// it is non-empty. The answer's entity.status and entity.id tell whether
    /// it started and name the task.
    CustomResponse convert_file(std::string_view connector, std::string_view output_format,
                                std::optional<std::string_view> input_format = std::nullopt,
                                InterfaceStrategyMode mode = InterfaceStrategyMode::ASYNC);
    CustomResponse convert_status(std::string_view connector);
    /// The task's state and, once it has one, its result (result.output).
    CustomResponse task_response(std::string_view connector);
    /// A download connector and the name the service gives the result.
    CustomResponse download_url(std::string_view connector);

    /// Streams the file of a download connector into the writable, chunk by
    /// chunk (`chunk_size`; none or 0: download_chunk_size()). The writable is
    /// opened only after the answer has passed the error check, so a failed
    /// request or an error answer leaves it untouched. Any other answer,
    /// whatever its status, is written as it comes (an HTML error page too).
    /// A transfer that breaks midway fails with TransportError; the
    /// writable's stream then ends without close().
    void download_url_get(Writable& writable, std::string_view connector,
                          std::optional<std::int64_t> chunk_size = std::nullopt);

    CustomResponse format_get(std::string_view format_name);
    CustomResponse convert_graph(std::string_view input_format, std::string_view output_format);
    /// InvalidValueError "`sublist` must be either `InterfaceSublistMode.INPUTS`
    /// or `InterfaceSublistMode.OUTPUTS`." for any other value; nothing is sent then.
    CustomResponse convert_formats(InterfaceSublistMode sublist,
                                   std::optional<std::string_view> format_name = std::nullopt);
};

}  // namespace mordaxel
