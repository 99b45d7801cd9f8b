/*
 * Implements the shared defaults of the stream protocols and the descriptor streams, using plain
 * POSIX calls. InputStream's read() and read_all() are built only on read_some(), and its seek()
 * and tell() throw unless a stream overrides them. read_fd() and write_fd() retry interrupted
 * calls, and on a non-blocking descriptor they wait with poll() instead of failing. FdInputStream
 * keeps a read-ahead block for owned descriptors and corrects the position it reports by what is
 * still unread in that block. BufferedFdOutputStream gathers writes in a buffer that drain() sends
 * out, and leaves closing the descriptor to its subclasses.
 */
#include "io/fd_streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace mordaxel {

// Shared helpers of the stream protocols.

std::string InputStream::read(std::size_t size) {
    // Loops because read_some may return fewer bytes than asked. A result shorter than size means
    // the end was reached.
    std::string out;
    if (size == 0) return out;
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = read_some(out.data() + got, size - got);
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

std::string InputStream::read_all() {
    std::string out;
    constexpr std::size_t step = 64 * 1024;
    for (;;) {
        const std::size_t old = out.size();
        out.resize(old + step);
        const std::size_t n = read_some(out.data() + old, step);
        out.resize(old + n);
        if (n == 0) break;
    }
    return out;
}

std::uint64_t InputStream::seek(std::int64_t, SeekFrom) {
    throw std::system_error(std::make_error_code(std::errc::invalid_seek), "stream does not support seeking");
}

std::uint64_t InputStream::tell() const {
    throw std::system_error(std::make_error_code(std::errc::invalid_seek), "stream does not report its position");
}

}  // namespace mordaxel

namespace mordaxel::detail {

void throw_io_error(int err, const std::string& what, const std::optional<PathType>& path) {
    const std::error_code code(err, std::generic_category());
    if (path) throw std::filesystem::filesystem_error(what, *path, code);
    throw std::system_error(code, what);
}

namespace {

// Waits until the descriptor is ready for `events`; used when a borrowed
// descriptor was left non-blocking by whoever set it up.
void wait_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    // Waits with no time-out. EINTR restarts the wait, and any other poll failure simply returns
    // to the caller's retry.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

}  // namespace

long read_fd(int fd, char* buffer, std::size_t size) {
    // Clamped to INT_MAX. A shorter count is a valid read result, so callers see only a short
    // read.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) size = std::numeric_limits<int>::max();
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(fd, POLLIN);
            continue;
        }
        return -1;
    }
}

bool write_fd(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // Sends at most INT_MAX bytes per call, and a partial write advances data and size so the
        // rest goes next.
        const std::size_t step = std::min<std::size_t>(size, std::numeric_limits<int>::max());
        const ssize_t n = ::write(fd, data, step);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_ready(fd, POLLOUT);
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------

FdInputStream::FdInputStream(UniqueFd owned, std::optional<PathType> path, std::string source_name)
    : FdInputStream(owned.get(), std::move(path), std::move(source_name)) {
    // Only owned descriptors get a read-ahead block. A borrowed descriptor leaves ahead_ empty,
    // which makes read_some read directly every time.
    owned_ = std::move(owned);
    ahead_.resize(64 * 1024);
}

FdInputStream::FdInputStream(int borrowed, std::optional<PathType> path, std::string source_name)
    : fd_(borrowed), seekable_(false), path_(std::move(path)), source_name_(std::move(source_name)) {
    struct stat st {};
    // Only regular files (and block devices) have positions worth trusting; a
    // pipe or terminal refuses to move.
    if (::fstat(fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
}

void FdInputStream::fail(int err, const std::string& what) const {
    // Without a path, the source name is appended, e.g. "cannot read standard input".
    throw_io_error(err, what + (path_ ? "" : " " + source_name_), path_);
}

void FdInputStream::check_open() const {
    if (fd_ < 0) fail(EBADF, "read from closed stream");
}

std::size_t FdInputStream::read_some(char* buffer, std::size_t size) {
    check_open();
    if (size == 0) return 0;
    if (ahead_pos_ < ahead_len_) {
        const std::size_t n = std::min(size, ahead_len_ - ahead_pos_);
        std::memcpy(buffer, ahead_.data() + ahead_pos_, n);
        ahead_pos_ += n;
        return n;
    }
    // A request at least as large as the block bypasses it and reads straight into the caller's
    // buffer. With an empty block this holds for every size.
    if (size >= ahead_.size()) {
        const long n = read_fd(fd_, buffer, size);
        if (n < 0) fail(errno, "cannot read");
        return static_cast<std::size_t>(n);
    }
    const long n = read_fd(fd_, ahead_.data(), ahead_.size());
    if (n < 0) fail(errno, "cannot read");
    ahead_len_ = static_cast<std::size_t>(n);
    // The rest of the block is kept for later calls: after a full 64 KiB read, a 100-byte request
    // returns 100 and leaves 65436 bytes in memory.
    ahead_pos_ = std::min(size, ahead_len_);
    std::memcpy(buffer, ahead_.data(), ahead_pos_);
    return ahead_pos_;
}

std::uint64_t FdInputStream::seek(std::int64_t offset, SeekFrom whence) {
    check_open();
    if (!seekable_) fail(ESPIPE, "cannot seek");
    int w = whence == SeekFrom::begin ? SEEK_SET : whence == SeekFrom::current ? SEEK_CUR : SEEK_END;
    // The kernel offset runs ahead of the reader by the unread block, so a relative seek is made
    // absolute from tell(). Having handed out 100 of 65536 bytes read, seek(10, current) goes to
    // 110.
    if (w == SEEK_CUR) {
        // Relative to what the reader has been handed, not to what was read ahead.
        offset += static_cast<std::int64_t>(tell());
        w = SEEK_SET;
    }
    const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (pos < 0) fail(errno, "cannot seek");
    // Any read-ahead belongs to the old position, so it is discarded.
    ahead_pos_ = ahead_len_ = 0;
    return static_cast<std::uint64_t>(pos);
}

std::uint64_t FdInputStream::tell() const {
    check_open();
    if (!seekable_) fail(ESPIPE, "cannot tell position");
    const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) fail(errno, "cannot tell position");
    // Kernel offset minus the unread read-ahead bytes, which is the position of the next byte
    // read_some will hand out.
    return static_cast<std::uint64_t>(pos) - (ahead_len_ - ahead_pos_);
}

void FdInputStream::close() {
    if (fd_ < 0) return;
    // Resetting owned_ closes an owned descriptor; a borrowed one is only forgotten.
    owned_.reset();  // a read-only descriptor loses nothing on close
    fd_ = -1;
}

// ---------------------------------------------------------------------------

BufferedFdOutputStream::BufferedFdOutputStream(int fd, std::size_t buffer_size, std::optional<PathType> path,
                                               std::string sink_name)
    : fd_(fd), path_(std::move(path)), sink_name_(std::move(sink_name)), buffer_(buffer_size) {}

void BufferedFdOutputStream::fail(int err, const std::string& what) const {
    throw_io_error(err, what + (path_ ? "" : " " + sink_name_), path_);
}

void BufferedFdOutputStream::drain() {
    if (used_ == 0) return;
    if (!write_fd(fd_, buffer_.data(), used_)) {
        const int err = errno;
        used_ = 0;  // what could not be written is lost; don't try it again on close
        fail(err, "cannot write");
    }
    used_ = 0;
}

void BufferedFdOutputStream::write(const char* data, std::size_t size) {
    if (fd_ < 0) fail(EBADF, "write to closed stream");
    if (size == 0) return;
    // Data that fits is copied in, and a buffer left exactly full is written out at once.
    if (used_ + size <= buffer_.size()) {
        std::memcpy(buffer_.data() + used_, data, size);
        used_ += size;
        if (used_ == buffer_.size()) drain();
        return;
    }
    drain();
    // After draining, data at least as large as the buffer goes straight to the descriptor, and
    // with buffer size 0 every write does. With an 8-byte buffer holding 5, writing 6 drains the 5
    // and buffers the 6.
    if (size >= buffer_.size()) {
        if (!write_fd(fd_, data, size)) fail(errno, "cannot write");
        return;
    }
    std::memcpy(buffer_.data(), data, size);
    used_ = size;
}

void BufferedFdOutputStream::flush() {
    // Flushing a closed stream does nothing, whereas write() throws EBADF.
    if (fd_ < 0) return;
    drain();
}

}  // namespace mordaxel::detail
