#pragma once

// The few places where the terminal presentation depends on the platform.

#ifndef _WIN32
#include <signal.h>
#endif

namespace mordaxel::detail {

// Makes the console interpret ECMA-48 escape sequences. On Windows it switches
// the console's output to virtual-terminal processing; elsewhere terminals do
// that already and nothing is done. Safe to call more than once and from any
// thread: the switch is made only on the first call.
void enable_virtual_terminal();

// CPU time used so far by the calling thread, in seconds (0 where unknown).
double current_thread_cpu_seconds();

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
