#pragma once

// Keeping the termination signals away from threads that should not see them.

#ifndef _WIN32
#include <signal.h>

#include <initializer_list>
#endif

namespace mordaxel::detail {

// While alive, the calling thread has SIGINT and SIGTERM blocked, so a thread
// spawned meanwhile inherits the blocked mask and the signals are delivered to
// the other threads (the main thread). The previous mask is restored on
// destruction. No effect where there are no POSIX signal masks.
class TerminationSignalsBlocked {
public:
    TerminationSignalsBlocked();
    ~TerminationSignalsBlocked();
#ifndef _WIN32
    // Blocks the given signals instead of SIGINT and SIGTERM.
    explicit TerminationSignalsBlocked(std::initializer_list<int> signals);
    // The calling thread's mask before the block.
    const sigset_t& previous_mask() const { return saved_; }
#endif
    TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
    TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

private:
#ifndef _WIN32
    sigset_t saved_{};  // the mask before the block
    bool restore_ = false;
#endif
};

}  // namespace mordaxel::detail
