#pragma once

/// The options of one request to the service: its form fields and file parts
/// (mordaxel/request_body.hpp), time-out and streaming.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mordaxel/request_body.hpp"

namespace mordaxel {

/// Options of Interface::send_request. Form fields alone give an
/// application/x-www-form-urlencoded body; with file parts the body is
/// multipart/form-data, the fields first; neither gives no body.
struct RequestOptions {
    FormFields data;
    std::vector<FilePart> files;
    /// Seconds; bounds the connection and every wait for data, not the whole
    /// exchange. None or 0: no limit.
    std::optional<std::int64_t> timeout;
    /// When set, a non-JSON body is not read before send_request returns: read
    /// it with CustomResponse::iter_content (at most one chunk in memory).
    bool stream = false;
};

}  // namespace mordaxel
