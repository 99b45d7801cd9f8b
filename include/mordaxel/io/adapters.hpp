#pragma once

/// The six stream adapters: files, bytes and text held in memory, and the
/// process's standard input and output.
///
/// Adapters own their paths, names and bytes, but no open stream between calls:
/// every open() creates a new stream (the pipe adapters hand out the process's
/// standard stream again). No adapter translates line ends or encodings while
/// reading or writing. An adapter is used by one thread at a time.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mordaxel/io/protocols.hpp"
#include "mordaxel/types.hpp"

namespace mordaxel {

/// A file, read by path.
class FileInput : public Readable {
public:
    /// The display name is `filename` when it is non-empty, otherwise the last
    /// component of `path` (trailing separators and "." do not count), otherwise
    /// "upload.bin". Nothing on disk is looked at before open().
    explicit FileInput(PathType path, std::optional<std::string> filename = std::nullopt,
                       std::optional<std::string> content_type = "application/octet-stream");

    /// Opens the file from its start. Fails with std::filesystem::filesystem_error
    /// naming the path when it is missing, unreadable or a directory.
    std::unique_ptr<InputStream> open() override;
    std::optional<std::string> filename() const override { return filename_; }
    std::optional<std::string> content_type() const override { return content_type_; }

    const PathType& path() const noexcept { return path_; }

private:
    PathType path_;
    std::string filename_;
    std::optional<std::string> content_type_;
};

struct FileOutputOptions {
    /// Write buffer: negative for the default (64 KiB), 0 for none (every write
    /// goes straight to the file), 1 is taken as the default too (there is no
    /// line buffering of bytes), anything above 1 a buffer of that many bytes.
    int buffering = -1;
    /// Keep the file's content and write at its end (created when missing)
    /// instead of creating or truncating it.
    bool append = false;
    /// Write into a new temporary file beside the destination and put it in the
    /// destination's place only when the stream is closed with close(): until
    /// then an existing file keeps its old content, and a stream that ends
    /// without close() (an error while writing, say) removes its temporary file
    /// and leaves the destination as it was. A symbolic link at the destination
    /// stays a link, and its target is replaced. The new file keeps the mode of
    /// the file that it replaces. Cannot be combined with `append`.
    bool atomic = false;
};

/// A file, written by path.
class FileOutput : public Writable, public PathWritable {
public:
    explicit FileOutput(PathType path, int buffering = -1, bool append = false);
    /// Throws InvalidValueError for atomic together with append.
    FileOutput(PathType path, const FileOutputOptions& options);

    /// Opens the file at the current path: created when missing, and truncated
    /// unless appending. No directory is created. Fails with
    /// std::filesystem::filesystem_error naming the path.
    std::unique_ptr<OutputStream> open() override;

    PathType path() const override { return path_; }
    /// Changes the file that the next open() writes; an open stream is not affected.
    void set_path(PathType path) override { path_ = std::move(path); }

    int buffering() const noexcept { return options_.buffering; }
    bool append() const noexcept { return options_.append; }
    bool atomic() const noexcept { return options_.atomic; }

private:
    PathType path_;
    FileOutputOptions options_;
};

namespace detail {

/// The common base of the memory adapters: the display name and the media type,
/// returned as given (absent stays absent). open() hands out a new stream over
/// the bytes, positioned at their start, seekable, independent of other streams.
class MemoryInputBase : public Readable {
public:
    std::unique_ptr<InputStream> open() override;
    std::optional<std::string> filename() const override { return filename_; }
    std::optional<std::string> content_type() const override { return content_type_; }

    /// The bytes that every stream reads.
    std::string_view bytes() const noexcept { return *bytes_; }

protected:
    MemoryInputBase(std::string bytes, std::optional<std::string> filename, std::optional<std::string> content_type);

private:
    std::shared_ptr<const std::string> bytes_;
    std::optional<std::string> filename_;
    std::optional<std::string> content_type_;
};

}  // namespace detail

/// A byte sequence held in memory.
class BytesInput : public detail::MemoryInputBase {
public:
    explicit BytesInput(std::string data, std::optional<std::string> filename = "data.bin",
                        std::optional<std::string> content_type = "application/octet-stream");
};

/// A text, encoded once into bytes at construction.
///
/// `data` is UTF-8 text. `encoding` names the encoding of the bytes: "utf-8"
/// (also "utf8", any case, "_" for "-"), and the encodings of the platform's
/// converter such as "ascii", "latin-1", "iso-8859-15", "cp1252", "utf-16",
/// "utf-16-le", "utf-32". Construction fails with InvalidValueError when the
/// encoding is unknown, when `data` is not valid UTF-8, or when a character
/// cannot be represented in the encoding. The default content type names UTF-8
/// whatever the encoding; a caller choosing another passes a matching one.
class TextInput : public detail::MemoryInputBase {
public:
    explicit TextInput(std::string_view data, std::string_view encoding = "utf-8",
                       std::optional<std::string> filename = "data.txt",
                       std::optional<std::string> content_type = "text/plain; charset=utf-8");
};

/// The process's standard input, borrowed: ending the stream does not close it.
/// It can be read once; a second open() finds only what is left. It is seekable
/// only when standard input is a regular file.
class PipeInput : public Readable {
public:
    explicit PipeInput(std::optional<std::string> filename = std::nullopt,
                       std::optional<std::string> content_type = "application/octet-stream");

    std::unique_ptr<InputStream> open() override;
    /// The given name when non-empty, otherwise "stdin".
    std::optional<std::string> filename() const override { return filename_; }
    std::optional<std::string> content_type() const override { return content_type_; }

private:
    std::string filename_;
    std::optional<std::string> content_type_;
};

/// The process's standard output, borrowed: ending the stream writes out what
/// it buffers and leaves standard output open. Output that the program buffered
/// in std::cout or stdout before open() is written out first, so bytes keep
/// their order.
class PipeOutput : public Writable {
public:
    PipeOutput() = default;
    std::unique_ptr<OutputStream> open() override;
};

}  // namespace mordaxel
