// test-labels: threads
#include "core/signal_block.hpp"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

namespace mordaxel::detail {
namespace {

// Reads the calling thread's mask without changing it: a null new set with SIG_BLOCK adds nothing.
bool blocked_here(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

// A thread started while the guard lives inherits its mask, so the worker must see SIGINT and
// SIGTERM blocked but not SIGUSR1. worker_usr1 starts true, so a worker that never ran still fails
// the check.
TEST(TerminationSignalsBlocked, ThreadsStartedMeanwhileInheritTheBlock) {
    // The test thread must start with SIGINT unblocked, or the later checks prove nothing.
    ASSERT_FALSE(blocked_here(SIGINT));
    bool worker_int = false;
    bool worker_term = false;
    bool worker_usr1 = true;
    {
        const TerminationSignalsBlocked blocked;
        EXPECT_TRUE(blocked_here(SIGINT));
        std::thread worker([&] {
            worker_int = blocked_here(SIGINT);
            worker_term = blocked_here(SIGTERM);
            worker_usr1 = blocked_here(SIGUSR1);
        });
        worker.join();
    }
    EXPECT_TRUE(worker_int);
    EXPECT_TRUE(worker_term);
    EXPECT_FALSE(worker_usr1);
    // The caller's own mask is back as it was.
    EXPECT_FALSE(blocked_here(SIGINT));
    EXPECT_FALSE(blocked_here(SIGTERM));
}

// A SIGTERM block set before the guard must survive the guard's destructor. The test restores the
// saved mask itself afterwards.
TEST(TerminationSignalsBlocked, KeepsABlockThatWasAlreadyThere) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    { const TerminationSignalsBlocked blocked; }
    EXPECT_TRUE(blocked_here(SIGTERM));
    EXPECT_FALSE(blocked_here(SIGINT));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace mordaxel::detail
