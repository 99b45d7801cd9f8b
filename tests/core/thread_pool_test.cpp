// test-labels: threads
#include "core/thread_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/event.hpp"

namespace mordaxel::detail {
namespace {

using namespace std::chrono_literals;

// Each job bumps a live counter and raises peak by compare-exchange, so peak records the most jobs
// ever running at once; with two workers it must stay at or below 2. The wait on finished lets
// every ticket be checked while the pool still exists.
TEST(ThreadPool, RunsEveryJobWithBoundedConcurrency) {
    std::atomic<int> running{0}, peak{0}, finished{0};
    std::vector<ThreadPool::Ticket> tickets;
    {
        ThreadPool pool(2);
        for (int i = 0; i < 10; ++i) {
            tickets.push_back(pool.submit([&] {
                const int now = ++running;
                int seen = peak.load();
                // Retries only while this job's count beats the recorded peak; a failed exchange
                // reloads seen with the current peak.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
                std::this_thread::sleep_for(5ms);
                --running;
                ++finished;
            }));
        }
        while (finished.load() < 10) std::this_thread::sleep_for(1ms);
        for (const auto& t : tickets) EXPECT_TRUE(t.done());
    }
    EXPECT_EQ(finished.load(), 10);
    EXPECT_LE(peak.load(), 2);
}

// A single worker runs jobs one at a time, so the recorded order is the start order. The check
// after the scope expects that destroying the pool has let all five jobs run.
TEST(ThreadPool, StartsJobsInSubmissionOrder) {
    std::vector<int> order;
    std::mutex m;
    {
        ThreadPool pool(1);
        for (int i = 0; i < 5; ++i)
            pool.submit([&, i] {
                std::lock_guard lock(m);
                order.push_back(i);
            });
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Reads the mask from inside a job. Workers must block SIGINT and SIGTERM, while the test thread
// still has SIGINT unblocked afterwards.
TEST(ThreadPool, WorkersBlockInterrupts) {
    std::atomic<bool> blocked{false};
    {
        ThreadPool pool(1);
        auto ticket = pool.submit([&] {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
        });
        while (!ticket.done()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(blocked.load());
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

// An unset event must time out and return false. The 60 s limit only bounds a hang, since set()
// from the other thread should end the wait after about 10 ms.
TEST(Event, WaitEndsWhenSetFromAnotherThread) {
    Event event;
    EXPECT_FALSE(event.wait_for(1ms));
    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        event.set();
    });
    EXPECT_TRUE(event.wait_for(60s));
    setter.join();
    EXPECT_TRUE(event.is_set());
}

}  // namespace
}  // namespace mordaxel::detail
