#pragma once

// Which transport errors a request retries, and how long it waits in between.

#include <chrono>
#include <cstdint>

#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {

// Whether waiting can heal a transport error of this kind:
//
//   code                  retried  why
//   connection_failed     yes      the service may be starting or restarting
//   name_not_resolved     yes      the resolver or the network may come back
//   timed_out             yes      a slow or overloaded peer may answer in time later
//   transfer_broken       yes      a connection reset or an answer cut short
//   tls_failed            yes      a handshake broken off by the network
//   other                 yes      unforeseen failures keep the cautious default
//   malformed_url         no       the URL (a scheme-less endpoint too) stays malformed
//   unsupported_protocol  no       the scheme stays unsupported
//   certificate_rejected  no       the certificate stays the same
//   too_many_redirects    no       the redirect chain stays the same
//   session_closed        no       the caller has stopped the client
//   client_unavailable    no       the HTTP library stays missing
//
// A request that fails with a kind marked "no" fails at once, with the
// error's full text; the others are tried again until the attempts run out.
bool is_retryable(TransportErrorCode code) noexcept;

// The wait after the `failed_attempts`-th failed attempt (1, 2, ...):
// factor * 2^failed_attempts seconds, so 2, 4, 8 ... for factor 1. A factor
// that is not a positive number gives no wait; the exponent stops at 30.
std::chrono::milliseconds backoff_delay(double factor, std::int64_t failed_attempts) noexcept;

}  // namespace mordaxel::detail
