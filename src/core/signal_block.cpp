#include "core/signal_block.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace mordaxel::detail {

#ifdef _WIN32

TerminationSignalsBlocked::TerminationSignalsBlocked() = default;
TerminationSignalsBlocked::~TerminationSignalsBlocked() = default;

#else

TerminationSignalsBlocked::TerminationSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    restore_ = pthread_sigmask(SIG_BLOCK, &block, &saved_) == 0;
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
    if (restore_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

#endif

}  // namespace mordaxel::detail
