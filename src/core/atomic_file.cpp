#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace mordaxel::detail {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_LINK_HOPS = 40;

[[noreturn]] void throw_error(std::string_view what, const fs::path& path, int error) {
    throw fs::filesystem_error(std::string(what), path, std::error_code(error, std::generic_category()));
}

fs::path directory_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// The process's umask, read without changing it (umask(2) would race with
// other threads creating files).
mode_t current_umask() {
    mode_t mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

std::string random_name_part() {
    unsigned char bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot draw random bytes");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += HEX[b >> 4];
        text += HEX[b & 0x0F];
    }
    return text;
}

void fsync_directory(const fs::path& directory) noexcept {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

fs::path resolve_output_path(const fs::path& path, std::string_view what) {
    fs::path current = path;
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        struct stat link {};
        if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return current;
        if (hops == MAX_LINK_HOPS) break;
        if (link.st_uid != ::geteuid()) {
            struct stat directory {};
            if (::stat(directory_of(current).c_str(), &directory) != 0 || directory.st_uid != link.st_uid)
                throw fs::filesystem_error(
                    std::string(what) + ": refusing to follow a symbolic link that belongs to another user", current,
                    std::error_code(EPERM, std::generic_category()));
        }
        std::error_code ec;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) throw fs::filesystem_error(std::string(what), current, ec);
        current = target.is_absolute() ? target : directory_of(current) / target;
    }
    throw_error(what, path, ELOOP);
}

AtomicFile::AtomicFile(const fs::path& path, const AtomicFileOptions& options) : shown_path_(path) {
    destination_ = resolve_output_path(path, options.what);

    struct stat st {};
    bool replacing = false;
    if (::stat(destination_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw_error(options.what, path, EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // A FIFO, a device, a terminal: write into it as it is. No link can
            // have been put in its place since it was resolved (O_NOFOLLOW).
            do {
                fd_ = ::open(destination_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
            } while (fd_ < 0 && errno == EINTR);
            if (fd_ < 0) throw_error(options.what, path, errno);
            struct stat opened {};
            if (::fstat(fd_, &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) {
                direct_ = true;
                return;
            }
            // It became a regular file meanwhile: replace it like one.
            ::close(fd_);
            fd_ = -1;
            if (::stat(destination_.c_str(), &st) != 0) throw_error(options.what, path, errno);
        }
        replacing = S_ISREG(st.st_mode);
        // Respect a file its owner made read-only, as writing it in place would.
        if (replacing && ::faccessat(AT_FDCWD, destination_.c_str(), W_OK, AT_EACCESS) != 0)
            throw_error(options.what, path, errno);
    } else if (errno != ENOENT) {
        throw_error(options.what, path, errno);
    }

    const mode_t mode = options.owner_only ? mode_t{0600}
                        : replacing        ? static_cast<mode_t>(st.st_mode & 0777)
                                           : static_cast<mode_t>(0666 & ~current_umask());
    std::string base = destination_.filename().string();
    if (base.size() > 200) base.resize(200);
    const fs::path directory = directory_of(destination_);
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_path_ = directory / ("." + base + "." + random_name_part() + ".tmp");
        fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0 && errno != EEXIST && errno != EINTR) {
            const int error = errno;
            temp_path_.clear();
            throw_error(options.what, path, error);
        }
    }
    if (fd_ < 0) {
        temp_path_.clear();
        throw_error(options.what, path, EEXIST);
    }
    // The final permissions at once, before any content: never more open
    // than the file it replaces, never with setuid, setgid or sticky bits.
    if (::fchmod(fd_, mode) != 0) fail(options.what, errno);
    // A replacement keeps the owner of the file it replaces (an administrator
    // editing a user's file, say); only a privileged process can hand a file
    // to another user, so a refusal is ignored.
    if (replacing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        (void)::fchown(fd_, st.st_uid, st.st_gid);
        (void)::fchmod(fd_, mode);  // a change of owner may clear bits
    }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::fail(std::string_view what, int error) {
    discard();
    throw_error(what, shown_path_, error);
}

void AtomicFile::write(std::string_view data) {
    if (fd_ < 0) throw_error("cannot write", shown_path_, EBADF);
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AtomicFile::commit() {
    if (fd_ < 0) throw_error("cannot write", shown_path_, EBADF);
    const int fd = fd_;
    if (direct_) {
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw_error("cannot write", shown_path_, errno);
        return;
    }
    if (::fsync(fd) != 0) fail("cannot write", errno);
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail("cannot write", errno);
    if (::rename(temp_path_.c_str(), destination_.c_str()) != 0) fail("cannot replace file", errno);
    temp_path_.clear();
    // Make the rename itself durable; a failure here loses nothing written.
    fsync_directory(directory_of(destination_));
}

void AtomicFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
}

void write_file_atomically(const fs::path& path, std::string_view content, const AtomicFileOptions& options) {
    AtomicFile file(path, options);
    file.write(content);
    file.commit();
}

}  // namespace mordaxel::detail
