#pragma once

// Writing a file so that nothing is lost: a reader (or a crash) sees either the
// old file or the whole new one, never a part of either.
//
// A regular file (or a path where nothing is yet) is written through a new
// temporary file in the same directory, with a random name opened with O_EXCL
// and close-on-exec; commit() flushes it to disk, renames it over the
// destination and flushes the directory. An existing file that is not a
// regular one (a FIFO, a terminal, /dev/null) is written directly instead, so
// that it stays what it is. A directory is refused.
//
// A symbolic link at the destination is followed only when it belongs to the
// user running the program or to the owner of the directory that holds it (the
// kernel's rule for links in shared directories); any other link is refused,
// so that another user cannot redirect the write to a file of ours.
//
// Only POSIX and the standard library: the local service builds this file too.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace mordaxel::detail {

struct AtomicFileOptions {
    // The mode of a new file: the usual 0666 less the umask, or owner read and
    // write only. A replaced file keeps its own permission bits in both cases,
    // unless `owner_only`; setuid, setgid and sticky bits never carry over.
    bool owner_only = false;
    // Shown in errors ("cannot open file for writing: ...").
    std::string_view what = "cannot open file for writing";
};

// The path that writing to `path` should reach: symbolic links at the last
// component followed under the rule above. Throws filesystem_error (EPERM) for
// a link that belongs to another user, ELOOP for a chain of more than 40.
std::filesystem::path resolve_output_path(const std::filesystem::path& path, std::string_view what);

class AtomicFile {
public:
    // Opens the destination for writing. Throws filesystem_error naming `path`.
    explicit AtomicFile(const std::filesystem::path& path, const AtomicFileOptions& options = {});
    ~AtomicFile();  // discards an uncommitted temporary file
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The descriptor to write to; -1 after commit() or discard().
    int fd() const noexcept { return fd_; }
    // True when the destination is written in place (not a regular file).
    bool direct() const noexcept { return direct_; }
    const std::filesystem::path& destination() const noexcept { return destination_; }

    // Writes every byte; throws filesystem_error.
    void write(std::string_view data);
    // Makes the new content the destination's. Throws filesystem_error, after
    // removing the temporary file.
    void commit();
    // Drops what was written (a direct write cannot be taken back).
    void discard() noexcept;

private:
    [[noreturn]] void fail(std::string_view what, int error);

    std::filesystem::path shown_path_;
    std::filesystem::path destination_;
    std::filesystem::path temp_path_;
    int fd_ = -1;
    bool direct_ = false;
};

// Replaces `path` by `content` through an AtomicFile.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           const AtomicFileOptions& options = {});

}  // namespace mordaxel::detail
