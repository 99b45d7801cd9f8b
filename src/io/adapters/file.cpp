// FileInput and FileOutput: files read and written by path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <utility>

#include "io/fd_streams.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"

namespace mordaxel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DEFAULT_WRITE_BUFFER = 64 * 1024;

// The last component of a path, ignoring trailing separators and "."
// components; empty when there is none (the root, ".", "").
std::string last_component(const PathType& path) {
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
    if (filename && !filename->empty()) {
        filename_ = std::move(*filename);
    } else {
        filename_ = last_component(path_);
        if (filename_.empty()) filename_ = "upload.bin";
    }
}

std::unique_ptr<InputStream> FileInput::open() {
    detail::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) detail::throw_io_error(errno, "cannot open file for reading", path_);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        detail::throw_io_error(err, "cannot open file for reading", path_);
    }
    return std::make_unique<detail::FdInputStream>(std::move(fd), path_, std::string());
}

// ---------------------------------------------------------------------------
// FileOutput

namespace {

// A stream over a file opened for writing. With a temporary path, the file is
// the temporary one and close() renames it over the destination.
class FileOutputStream final : public detail::BufferedFdOutputStream {
public:
    FileOutputStream(int fd, std::size_t buffer_size, PathType shown_path, std::optional<PathType> temp_path,
                     PathType destination)
        : BufferedFdOutputStream(fd, buffer_size, std::move(shown_path), std::string()),
          temp_path_(std::move(temp_path)),
          destination_(std::move(destination)) {}

    ~FileOutputStream() override {
        if (!is_open()) return;
        if (temp_path_) {
            ::close(fd_);
            ::unlink(temp_path_->c_str());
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
        const int fd = fd_;
        try {
            drain();
        } catch (...) {
            fd_ = -1;
            ::close(fd);
            discard_temp();
            throw;
        }
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            const int err = errno;
            discard_temp();
            fail(err, "cannot write");
        }
        if (temp_path_) {
            if (::rename(temp_path_->c_str(), destination_.c_str()) != 0) {
                const int err = errno;
                discard_temp();
                fail(err, "cannot replace file");
            }
            temp_path_.reset();
        }
    }

private:
    void discard_temp() noexcept {
        if (temp_path_) ::unlink(temp_path_->c_str());
        temp_path_.reset();
    }

    std::optional<PathType> temp_path_;
    PathType destination_;
};

// Follows symbolic links at the last component so that replacing the file
// keeps the link a link.
PathType resolve_links(PathType path) {
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        const PathType target = fs::read_symlink(path, ec);
        if (ec) return path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

std::string random_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 rng(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t v = rng() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    std::string s;
    for (int i = 0; i < 8; ++i) {
        s += alphabet[v % 36];
        v /= 36;
    }
    return s;
}

// Creates a new file beside `destination`, readable and writable as an
// ordinary new file (or with the mode of the file it will replace).
std::pair<int, PathType> create_temp_beside(const PathType& destination, const PathType& shown_path) {
    struct stat st {};
    const bool exists = ::stat(destination.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) detail::throw_io_error(EISDIR, "cannot open file for writing", shown_path);
    if (exists && ::access(destination.c_str(), W_OK) != 0)
        detail::throw_io_error(errno, "cannot open file for writing", shown_path);

    const PathType dir = destination.has_parent_path() ? destination.parent_path() : PathType(".");
    std::string base = destination.filename().string();
    if (base.size() > 200) base.resize(200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        PathType temp = dir / ("." + base + "." + random_suffix() + ".tmp");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (exists) (void)::fchmod(fd, st.st_mode & 07777);
            return {fd, std::move(temp)};
        }
        if (errno != EEXIST) detail::throw_io_error(errno, "cannot open file for writing", shown_path);
    }
    detail::throw_io_error(EEXIST, "cannot create a temporary file for writing", shown_path);
}

}  // namespace

FileOutput::FileOutput(PathType path, int buffering, bool append)
    : FileOutput(std::move(path), FileOutputOptions{buffering, append, false}) {}

FileOutput::FileOutput(PathType path, const FileOutputOptions& options) : path_(std::move(path)), options_(options) {
    if (options_.atomic && options_.append)
        throw InvalidValueError("A file output cannot both append and replace its file atomically.");
}

std::unique_ptr<OutputStream> FileOutput::open() {
    const std::size_t buffer_size = options_.buffering == 0  ? 0
                                    : options_.buffering > 1 ? static_cast<std::size_t>(options_.buffering)
                                                             : DEFAULT_WRITE_BUFFER;
    if (options_.atomic) {
        const PathType destination = resolve_links(path_);
        auto [fd, temp] = create_temp_beside(destination, path_);
        try {
            return std::make_unique<FileOutputStream>(fd, buffer_size, path_, temp, destination);
        } catch (...) {
            ::close(fd);
            ::unlink(temp.c_str());
            throw;
        }
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options_.append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path_.c_str(), flags, 0666);
    if (fd < 0) detail::throw_io_error(errno, "cannot open file for writing", path_);
    try {
        return std::make_unique<FileOutputStream>(fd, buffer_size, path_, std::nullopt, path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace mordaxel
