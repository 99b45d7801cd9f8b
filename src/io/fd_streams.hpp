#pragma once

// Byte streams over POSIX file descriptors, shared by the file and the
// standard-stream adapters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "mordaxel/io/protocols.hpp"
#include "mordaxel/types.hpp"

namespace mordaxel::detail {

// Throws the error for errno value `err`: a filesystem_error naming `path`
// when there is one, a system_error otherwise.
[[noreturn]] void throw_io_error(int err, const std::string& what, const std::optional<PathType>& path);

// One read(2), retried after EINTR and, for non-blocking descriptors, after
// waiting until data is there. Returns the byte count, 0 at the end; -1 with
// errno set on failure.
long read_fd(int fd, char* buffer, std::size_t size);

// Writes every byte, retrying after EINTR, partial writes and EAGAIN. Returns
// false with errno set on failure.
bool write_fd(int fd, const char* data, std::size_t size);

// Reads from a descriptor. An owned descriptor is closed by close() or the
// destructor; a borrowed one is left open. Owned descriptors of files are read
// ahead in blocks of 64 KiB, so that small reads cost no system call each; a
// borrowed descriptor is never read ahead (what the stream does not hand out
// stays for the next reader).
class FdInputStream final : public InputStream {
public:
    // Reads from a descriptor of its own.
    FdInputStream(UniqueFd owned, std::optional<PathType> path, std::string source_name);
    // Reads from a descriptor that stays its owner's.
    FdInputStream(int borrowed, std::optional<PathType> path, std::string source_name);

    std::size_t read_some(char* buffer, std::size_t size) override;
    bool seekable() const override { return seekable_; }
    std::uint64_t seek(std::int64_t offset, SeekFrom whence) override;
    std::uint64_t tell() const override;
    void close() override;

private:
    void check_open() const;
    [[noreturn]] void fail(int err, const std::string& what) const;

    UniqueFd owned_;  // the descriptor, when the stream owns it
    int fd_;          // the descriptor read; -1 once closed
    bool seekable_;
    std::optional<PathType> path_;
    std::string source_name_;  // for messages without a path, e.g. "standard input"
    std::vector<char> ahead_;  // read-ahead block; empty when not reading ahead
    std::size_t ahead_pos_ = 0;
    std::size_t ahead_len_ = 0;
};

// Writes to a descriptor through a buffer of `buffer_size` bytes (0: none).
// Subclasses decide what ending the stream does with the descriptor.
class BufferedFdOutputStream : public OutputStream {
public:
    void write(const char* data, std::size_t size) override;
    void flush() override;

protected:
    BufferedFdOutputStream(int fd, std::size_t buffer_size, std::optional<PathType> path, std::string sink_name);
    ~BufferedFdOutputStream() override = default;

    // Writes out the buffer, throwing on failure.
    void drain();
    [[noreturn]] void fail(int err, const std::string& what) const;
    bool is_open() const noexcept { return fd_ >= 0; }

    int fd_;
    std::optional<PathType> path_;
    std::string sink_name_;

private:
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

}  // namespace mordaxel::detail
