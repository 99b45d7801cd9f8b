/*
 * Exercises UniqueFd's single ownership of real pipe descriptors. Moving transfers the descriptor,
 * and move-assignment closes the one being replaced. close and reset close it, release hands it
 * back unclosed, and close reports the error number.
 */
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace mordaxel::detail {
namespace {

// F_GETFD returns -1 for a descriptor that is not open, so this checks openness without side
// effects.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int read_end = fds[0];
    {
        UniqueFd owner(read_end);
        UniqueFd other(fds[1]);
        EXPECT_TRUE(owner);
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.get(), read_end);
        moved = std::move(other);  // the read end is closed here
        EXPECT_FALSE(is_open(read_end));
        EXPECT_TRUE(is_open(fds[1]));
        EXPECT_EQ(moved.close(), 0);
        EXPECT_FALSE(moved);
        EXPECT_FALSE(is_open(fds[1]));
    }

    ASSERT_EQ(::pipe(fds), 0);
    int kept = -1;
    {
        UniqueFd owner(fds[0]);
        kept = owner.release();
        UniqueFd second(fds[1]);
        second.reset();
        EXPECT_FALSE(is_open(fds[1]));
    }
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
}

// Closing the write end first makes the wrapper's own close fail, and that failure must come back
// as EBADF.
TEST(UniqueFd, CloseReportsTheError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    UniqueFd owner(fds[1]);  // already closed behind its back
    EXPECT_EQ(owner.close(), EBADF);
    ::close(fds[0]);
}

}  // namespace
}  // namespace mordaxel::detail
