// FileInput and FileOutput: files read and written by path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/atomic_file.hpp"
#include "io/fd_streams.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"

namespace mordaxel {

namespace {

// Used when buffering is 1 or negative; see open().
constexpr std::size_t DEFAULT_WRITE_BUFFER = 64 * 1024;

// The last component of a path, ignoring trailing separators and "."
// components; empty when there is none (the root, ".", "").
std::string last_component(const PathType& path) {
    // Only the relative part is walked, and the last component that is neither empty nor "." wins:
    // "/data/out/" gives "out", and "/" gives "".
    std::string name;
    for (const auto& part : path.relative_path()) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        name = text;
    }
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// FileInput

FileInput::FileInput(PathType path, std::optional<std::string> filename, std::optional<std::string> content_type)
    : path_(std::move(path)), content_type_(std::move(content_type)) {
    // An empty filename counts as none, so the name falls back to the path.
    if (filename && !filename->empty()) {
        filename_ = std::move(*filename);
    } else {
        filename_ = last_component(path_);
        // Paths with no usable component, such as "/" or ".", still get a non-empty name.
        if (filename_.empty()) filename_ = "upload.bin";
    }
}

std::unique_ptr<InputStream> FileInput::open() {
    detail::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) detail::throw_io_error(errno, "cannot open file for reading", path_);
    struct stat st {};
    // open(2) with O_RDONLY succeeds on a directory, so fstat catches it here. Because st is
    // zeroed, a failing fstat leaves S_ISDIR false, and fstat's own errno is reported.
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        detail::throw_io_error(err, "cannot open file for reading", path_);
    }
    // The owned-descriptor constructor reads ahead in 64 KiB blocks. The source name stays empty
    // because messages name the path instead.
    return std::make_unique<detail::FdInputStream>(std::move(fd), path_, std::string());
}

// ---------------------------------------------------------------------------
// FileOutput

namespace {

// A stream over a file opened for writing. With an atomic file, close()
// puts the new content in place (or writes a FIFO or device directly).
class FileOutputStream final : public detail::BufferedFdOutputStream {
public:
    FileOutputStream(int fd, std::size_t buffer_size, PathType shown_path)
        : BufferedFdOutputStream(fd, buffer_size, std::move(shown_path), std::string()) {}
    FileOutputStream(std::unique_ptr<detail::AtomicFile> file, std::size_t buffer_size, PathType shown_path)
        : BufferedFdOutputStream(file->fd(), buffer_size, std::move(shown_path), std::string()),
          file_(std::move(file)) {}

    ~FileOutputStream() override {
        if (!is_open()) return;
        // The AtomicFile owns the descriptor, so fd_ is cleared rather than closed. Buffered bytes
        // are dropped along with the replacement.
        if (file_) {
            fd_ = -1;
            file_.reset();  // an unfinished replacement leaves the old file as it was
            return;
        }
        try {
            drain();
        } catch (...) {
            // a destructor cannot report; close() is the way to learn of failures
        }
        ::close(fd_);
    }

    void close() override {
        if (!is_open()) return;
        // Copied because fd_ is cleared before the descriptor is closed, on both the failure path
        // and the success path.
        const int fd = fd_;
        try {
            drain();
        } catch (...) {
            fd_ = -1;
            if (file_)
                file_.reset();
            else
                ::close(fd);
            throw;
        }
        // The stream is marked closed and file_ is moved out first, so a throwing commit() leaves
        // nothing for the destructor to do.
        fd_ = -1;
        if (file_) {
            std::unique_ptr<detail::AtomicFile> file = std::move(file_);
            file->commit();
            return;
        }
        // EINTR from close(2) is not reported as a failure; any other error throws.
        if (::close(fd) != 0 && errno != EINTR) fail(errno, "cannot write");
    }

private:
    std::unique_ptr<detail::AtomicFile> file_;
};

}  // namespace

FileOutput::FileOutput(PathType path, int buffering, bool append)
    : FileOutput(std::move(path), FileOutputOptions{buffering, append, false}) {}

FileOutput::FileOutput(PathType path, const FileOutputOptions& options) : path_(std::move(path)), options_(options) {
    if (options_.atomic && options_.append)
        throw InvalidValueError("A file output cannot both append and replace its file atomically.");
}

std::unique_ptr<OutputStream> FileOutput::open() {
    // 0 means unbuffered, a value above 1 is the size in bytes (8192 gives 8192), and 1 or any
    // negative value gives 64 KiB.
    const std::size_t buffer_size = options_.buffering == 0  ? 0
                                    : options_.buffering > 1 ? static_cast<std::size_t>(options_.buffering)
                                                             : DEFAULT_WRITE_BUFFER;
    if (options_.atomic) {
        auto file = std::make_unique<detail::AtomicFile>(path_);
        return std::make_unique<FileOutputStream>(std::move(file), buffer_size, path_);
    }
    const PathType target = detail::resolve_output_path(path_, "cannot open file for writing");
    // O_NOFOLLOW makes the open fail when the final component is a symbolic link. The 0666 mode is
    // reduced by the umask.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options_.append ? O_APPEND : O_TRUNC);
    const int fd = ::open(target.c_str(), flags, 0666);
    if (fd < 0) detail::throw_io_error(errno, "cannot open file for writing", path_);
    // If building the stream throws, the raw descriptor is closed before rethrowing.
    try {
        return std::make_unique<FileOutputStream>(fd, buffer_size, path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace mordaxel
