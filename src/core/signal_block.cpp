/*
 * Blocks signals in the calling thread while a TerminationSignalsBlocked lives and restores the
 * earlier mask on destruction; on Windows it does nothing.
 */
#include "core/signal_block.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace mordaxel::detail {

#ifdef _WIN32

TerminationSignalsBlocked::TerminationSignalsBlocked() = default;
TerminationSignalsBlocked::~TerminationSignalsBlocked() = default;

#else

TerminationSignalsBlocked::TerminationSignalsBlocked() : TerminationSignalsBlocked({SIGINT, SIGTERM}) {}

TerminationSignalsBlocked::TerminationSignalsBlocked(std::initializer_list<int> signals) {
    sigset_t block;
    sigemptyset(&block);
    for (const int signal_number : signals) sigaddset(&block, signal_number);
    restore_ = pthread_sigmask(SIG_BLOCK, &block, &saved_) == 0;
    // On failure saved_ still gets the current mask for previous_mask(), and restore_ stays false.
    if (!restore_) pthread_sigmask(SIG_SETMASK, nullptr, &saved_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
    if (restore_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

#endif

}  // namespace mordaxel::detail
