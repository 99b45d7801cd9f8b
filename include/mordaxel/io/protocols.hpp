#pragma once

/// The interfaces through which a conversion reads its input and writes its
/// result, and the byte streams that they hand out.
///
/// Every `open()` returns a scoped stream: a std::unique_ptr whose destruction
/// ends the stream. What ending means depends on the adapter: a file is closed,
/// a borrowed standard stream is only flushed and stays open.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mordaxel/types.hpp"

namespace mordaxel {

enum class SeekFrom {
    begin,
    current,
    end
};

/// A byte stream for reading. Streams of files and memory can report and change
/// their position; standard input may refuse (seekable() is false, and seek/tell
/// fail with std::system_error "Illegal seek").
///
/// Failures of the underlying source are std::system_error (for files the
/// std::filesystem::filesystem_error subclass, naming the path).
class InputStream {
public:
    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    virtual ~InputStream() = default;

    /// One read of the source: at most `size` bytes into `buffer`. Returns the
    /// number of bytes read; 0 means the end (or `size` was 0).
    virtual std::size_t read_some(char* buffer, std::size_t size) = 0;

    /// At most `size` bytes, fewer only at the end; empty at the end.
    std::string read(std::size_t size);
    /// Everything that remains.
    std::string read_all();

    virtual bool seekable() const { return false; }
    /// Moves the position and returns the new position from the start.
    virtual std::uint64_t seek(std::int64_t offset, SeekFrom whence = SeekFrom::begin);
    virtual std::uint64_t tell() const;

    /// Ends the stream early; later reads fail. The destructor does the same.
    virtual void close() {}
};

/// A byte stream for writing.
///
/// `close()` ends the stream normally: it writes out what is buffered, closes
/// the file and reports any failure of doing so. The destructor of a stream that
/// was not closed still writes out and closes where that is the adapter's rule,
/// but swallows failures; a sink that replaces its file atomically discards its
/// work instead (see FileOutput). Code that finished writing calls close().
class OutputStream {
public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    virtual ~OutputStream() = default;

    virtual void write(const char* data, std::size_t size) = 0;
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

    virtual void flush() {}
    virtual void close() {}
};

/// A source of bytes that can be opened for reading, with a display name and a
/// media type that are descriptive only.
class Readable {
public:
    virtual ~Readable() = default;
    virtual std::unique_ptr<InputStream> open() = 0;
    virtual std::optional<std::string> filename() const = 0;
    virtual std::optional<std::string> content_type() const = 0;
};

/// A sink of bytes that can be opened for writing.
class Writable {
public:
    virtual ~Writable() = default;
    virtual std::unique_ptr<OutputStream> open() = 0;
};

/// A sink whose file-system path can be read and changed. Independent of
/// Writable: a sink with a changeable path implements both.
class PathWritable {
public:
    virtual ~PathWritable() = default;
    virtual PathType path() const = 0;
    virtual void set_path(PathType path) = 0;
};

}  // namespace mordaxel
