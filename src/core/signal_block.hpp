#pragma once

// Keeping the termination signals away from threads that should not see them.

#ifndef _WIN32
#include <signal.h>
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
    TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
    TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

private:
#ifndef _WIN32
    sigset_t saved_{};  // the mask before the block
    bool restore_ = false;
#endif
};

}  // namespace mordaxel::detail
