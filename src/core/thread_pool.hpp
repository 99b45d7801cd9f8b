#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mordaxel::detail {

// A fixed number of worker threads taking jobs in submission order. SIGINT and
// SIGTERM are blocked in the workers so that they reach the main thread.
class ThreadPool {
public:
    // Completion of one submitted job.
    class Ticket {
    public:
        bool done() const;

    private:
        friend class ThreadPool;
        struct State;
        std::shared_ptr<State> state_;
    };

    explicit ThreadPool(std::size_t workers);
    ~ThreadPool();  // shutdown(): runs the queued jobs, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    Ticket submit(std::function<void()> job);

    // Lets the workers finish every queued job, then joins them. Idempotent.
    void shutdown();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::function<void()>, Ticket>> queue_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace mordaxel::detail
