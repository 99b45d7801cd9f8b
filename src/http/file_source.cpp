/*
 * Reads the content of an uploaded file part from an open descriptor. The constructor opens the
 * path and records a size only for regular files. read passes the descriptor's bytes straight
 * through, and rewind seeks back to the start. A failure to open, stat or read throws
 * filesystem_error carrying the path and errno.
 */
#include "http/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mordaxel::detail {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

FileUploadSource::FileUploadSource(const std::filesystem::path& path) : path_(path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("cannot open file", path, errno);
    fd_.reset(fd);
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) fail("cannot open file", path, errno);
    if (S_ISDIR(info.st_mode)) fail("cannot open file", path, EISDIR);
    // Pipes and devices leave size_ empty, so no length is announced for them.
    if (S_ISREG(info.st_mode)) size_ = static_cast<std::uint64_t>(info.st_size);
}

std::size_t FileUploadSource::read(char* buffer, std::size_t max) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, max);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail("cannot read file", path_, errno);
    }
}

void FileUploadSource::rewind() {
    // A pipe or terminal cannot go back; what was read stays read.
    ::lseek(fd_.get(), 0, SEEK_SET);
}

}  // namespace mordaxel::detail
