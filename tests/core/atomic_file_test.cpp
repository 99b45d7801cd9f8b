// test-labels: threads
#include "core/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using mordaxel::detail::AtomicFile;
using mordaxel::detail::write_file_atomically;
using mordaxel::testing::read_file;
using mordaxel::testing::TempDir;
using mordaxel::testing::write_file;

// lstat reports on the entry itself, not on what a link points to. If the call fails, a failure is
// recorded and the zeroed mode is returned.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Counting entries shows whether a temporary file was left beside the target.
std::size_t entries_in(const fs::path& directory) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++n;
    return n;
}

// Returns the errno value of a filesystem_error, or 0 if the action succeeds. Any other exception
// escapes and fails the test.
int error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const fs::filesystem_error& e) {
        return e.code().value();
    }
    return 0;
}

// 06751 is rwxr-x--x plus setuid and setgid. The replacement keeps 0751 but drops both special
// bits. The single remaining entry shows that the temporary file did not stay behind.
TEST(AtomicFile, ReplacesARegularFileKeepingItsPermissionsButNoSpecialBits) {
    TempDir dir;
    const fs::path file = dir.write("result.txt", "old");
    ASSERT_EQ(::chmod(file.c_str(), 06751), 0);

    write_file_atomically(file, "new content");

    EXPECT_EQ(read_file(file), "new content");
    EXPECT_EQ(mode_of(file) & 07777, 0751u);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file stays behind";
}

TEST(AtomicFile, NewFilesGetTheUsualModeOrOwnerOnly) {
    TempDir dir;
    // The umask is pinned to 022 so the plain file's mode does not depend on the environment, and
    // it is restored right after the writes.
    const mode_t mask = ::umask(022);
    write_file_atomically(dir / "plain", "x");
    write_file_atomically(dir / "secret", "x", {.owner_only = true});
    ASSERT_EQ(::chmod((dir / "plain").c_str(), 0644), 0);
    // Rewriting an existing 0644 file with owner_only narrows it to 0600, whereas a plain
    // replacement keeps the old mode.
    write_file_atomically(dir / "plain", "again", {.owner_only = true});
    ::umask(mask);

    EXPECT_EQ(mode_of(dir / "secret") & 07777, 0600u);
    EXPECT_EQ(mode_of(dir / "plain") & 07777, 0600u) << "a secret never inherits a more open mode";
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

// While the AtomicFile is open, the written bytes sit in a second entry in the directory and the
// target still reads "old". Leaving scope without commit removes that entry and keeps the old
// content.
TEST(AtomicFile, NothingChangesUntilCommitAndADiscardLeavesNoTrace) {
    TempDir dir;
    const fs::path file = dir.write("result.txt", "old");
    {
        AtomicFile out(file);
        out.write("half of it");
        EXPECT_EQ(read_file(file), "old");
        EXPECT_EQ(entries_in(dir.path()), 2u);
    }
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A symlink to one's own file is followed: the target receives the new content, and the link
// itself stays a link.
TEST(AtomicFile, OwnLinksAreFollowedAndStayLinks) {
    TempDir dir;
    const fs::path target = dir.write("real/target.txt", "old");
    fs::create_symlink("real/target.txt", dir / "link.txt");

    write_file_atomically(dir / "link.txt", "new");

    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.txt")));
    EXPECT_EQ(read_file(target), "new");
}

// Another user plants a link in a shared sticky directory, aimed at a file of
// ours; writing "our" output there must not replace that file.
TEST(AtomicFile, RefusesALinkThatAnotherUserPlantedInASharedDirectory) {
    // Root is needed so that PermissionChecks can switch to a different identity, which then
    // creates the link.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    // 01777 makes the directory writable by all, with the sticky bit set. Adding others_exec on
    // the parent lets the other identity reach it.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path victim = dir.write("home/.ssh/authorized_keys", "ssh-ed25519 mine");
    {
        mordaxel::testing::PermissionChecks as_nobody;
        ASSERT_TRUE(as_nobody.active());
        ASSERT_EQ(::symlink(victim.c_str(), (shared / "doc.html").c_str()), 0) << std::strerror(errno);
    }

    // The write fails with EPERM. The linked file, the link itself and the directory's single
    // entry are all unchanged.
    EXPECT_EQ(error_of([&] { write_file_atomically(shared / "doc.html", "<html>attacker-chosen</html>"); }), EPERM);
    EXPECT_EQ(read_file(victim), "ssh-ed25519 mine");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(shared / "doc.html")));
    EXPECT_EQ(entries_in(shared), 1u);

    // The owner of the directory may link wherever it likes.
    fs::remove(shared / "doc.html");
    // This time the link is created by the directory's owner, so the same write follows it and
    // replaces the target's content.
    fs::create_symlink(victim, shared / "doc.html");
    write_file_atomically(shared / "doc.html", "replaced");
    EXPECT_EQ(read_file(victim), "replaced");
}

// Opening a FIFO for writing blocks until a reader opens it, so the reader thread must start
// first. For the FIFO, direct() is true, the bytes arrive through the pipe, and the path is still
// a FIFO afterward.
TEST(AtomicFile, WritesFifosAndDevicesInPlaceAndRefusesDirectories) {
    TempDir dir;
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        std::ifstream in(fifo);
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    {
        AtomicFile out(fifo);
        EXPECT_TRUE(out.direct());
        out.write("through the pipe");
        out.commit();
    }
    reader.join();
    EXPECT_EQ(received, "through the pipe");
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));

    // /dev/null takes the write and remains a character device.
    write_file_atomically("/dev/null", "discarded");
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

    fs::create_directory(dir / "folder");
    // A directory target fails with EISDIR, leaving only the pipe and the folder in dir.
    EXPECT_EQ(error_of([&] { write_file_atomically(dir / "folder", "x"); }), EISDIR);
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

}  // namespace
