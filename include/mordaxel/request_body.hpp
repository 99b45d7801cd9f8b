#pragma once

/// What the body of a request carries: form fields and file parts read on
/// demand.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mordaxel {

/// The content of one uploaded file part, read on demand while the request is
/// sent. The client rewinds it before every attempt (and the HTTP layer may
/// rewind it again for a redirect), so the part always carries the content from
/// its start.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    /// Reads up to `max` bytes into `buffer`; returns 0 at the end of the content.
    /// An exception thrown here aborts the request and reaches the caller of
    /// send_request unchanged (it is not retried).
    virtual std::size_t read(char* buffer, std::size_t max) = 0;
    /// Moves back to the start of the content; a source that cannot (a pipe)
    /// does nothing.
    virtual void rewind() = 0;
    /// The size of the whole content from its start, when known (the request is
    /// then sent with a Content-Length, otherwise chunked).
    virtual std::optional<std::uint64_t> size() const = 0;
};

/// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

/// One file part of a multipart/form-data body.
struct FilePart {
    std::string name;                         ///< the part name
    std::string filename;                     ///< the file name in Content-Disposition
    std::optional<std::string> content_type;  ///< none: the part has no Content-Type header
    UploadSource* source = nullptr;           ///< not owned; must outlive the request
};

}  // namespace mordaxel
