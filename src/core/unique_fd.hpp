#pragma once

// Sole ownership of a POSIX file descriptor.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mordaxel::detail {

// Holds one open file descriptor (or none, -1) and closes it when destroyed or
// reset. Moves hand the descriptor over; copies are not allowed.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership: the caller closes the descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held (its errors ignored) and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }

    // Closes the descriptor now; 0, or the errno of a failed close. Whatever
    // the result, the descriptor is no longer held (POSIX leaves it closed or
    // unspecified, so it is never closed twice).
    int close() noexcept {
        const int old = release();
        if (old < 0 || ::close(old) == 0) return 0;
        return errno;
    }

private:
    int fd_ = -1;
};

}  // namespace mordaxel::detail
