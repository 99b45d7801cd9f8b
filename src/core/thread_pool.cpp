/*
 * Runs jobs on a fixed set of workers that share one queue. Submit appends a job and wakes one
 * worker, and each worker runs the front job and marks its ticket done. Shutdown sets closing_ and
 * joins the workers.
 */
#include "core/thread_pool.hpp"

#include <atomic>

#include "core/signal_block.hpp"

namespace mordaxel::detail {

struct ThreadPool::Ticket::State {
    std::atomic<bool> done{false};
};

// A default Ticket has no state and reads as not done. The acquire load pairs with the worker's
// release store, so seeing true also shows the job's writes.
bool ThreadPool::Ticket::done() const { return state_ && state_->done.load(std::memory_order_acquire); }

ThreadPool::ThreadPool(std::size_t workers) {
    const TerminationSignalsBlocked blocked;  // the signals go to the main thread
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

ThreadPool::Ticket ThreadPool::submit(std::function<void()> job) {
    Ticket ticket;
    ticket.state_ = std::make_shared<Ticket::State>();
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(job), ticket);
    }
    wake_.notify_one();
    return ticket;
}

void ThreadPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void ThreadPool::work() {
    while (true) {
        std::pair<std::function<void()>, Ticket> item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // The queue is empty here only when closing_ is set, so queued jobs still run after
            // shutdown begins.
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // A job reports its own failures; one that escapes must not take the pool down.
        try {
            item.first();
        } catch (...) {}
        item.second.state_->done.store(true, std::memory_order_release);
    }
}

}  // namespace mordaxel::detail
