#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/unique_fd.hpp"
#include "mordaxel/request_body.hpp"

namespace mordaxel::detail {

// A file opened for reading as the content of an uploaded part. The file is
// closed when the object goes away.
class FileUploadSource final : public UploadSource {
public:
    // Opens the file; std::filesystem::filesystem_error when it cannot be
    // opened or is a directory.
    explicit FileUploadSource(const std::filesystem::path& path);

    std::size_t read(char* buffer, std::size_t max) override;
    void rewind() override;
    std::optional<std::uint64_t> size() const override { return size_; }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    std::optional<std::uint64_t> size_;
};

}  // namespace mordaxel::detail
