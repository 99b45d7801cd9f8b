/*
 * Implements the retry policy that `send_request` uses to decide which transport errors to retry
 * and how long to wait between attempts.
 */
#include "client/retry_policy.hpp"

#include <algorithm>
#include <cmath>

namespace mordaxel::detail {

bool is_retryable(TransportErrorCode code) noexcept {
    switch (code) {
        case TransportErrorCode::connection_failed:
        case TransportErrorCode::name_not_resolved:
        case TransportErrorCode::timed_out:
        case TransportErrorCode::transfer_broken:
        case TransportErrorCode::tls_failed:
        case TransportErrorCode::other:
            return true;
        case TransportErrorCode::malformed_url:
        case TransportErrorCode::unsupported_protocol:
        case TransportErrorCode::certificate_rejected:
        case TransportErrorCode::too_many_redirects:
        case TransportErrorCode::session_closed:
        case TransportErrorCode::client_unavailable:
            return false;
    }
    // This covers a code value outside the listed enumerators, which is then retried.
    return true;
}

std::chrono::milliseconds backoff_delay(double factor, std::int64_t failed_attempts) noexcept {
    // NaN fails `factor > 0` and infinity fails `isfinite`, so neither can reach the arithmetic.
    if (!(factor > 0) || !std::isfinite(factor)) return std::chrono::milliseconds(0);
    const double exponent = static_cast<double>(std::clamp<std::int64_t>(failed_attempts, 0, 30));
    // Capping at 1e15 ms keeps `llround` within the range of int64 even for a very large factor.
    const double ms = std::min(factor * std::exp2(exponent) * 1000.0, 1e15);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

}  // namespace mordaxel::detail
