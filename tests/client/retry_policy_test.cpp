// Which transport failures the client retries: from libcurl's result to the
// kind of error, and from the kind to the decision.

#include "client/retry_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "http/curl_handles.hpp"

namespace mordaxel::detail {
namespace {

using Code = TransportErrorCode;

TEST(RetryPolicy, RetriesWhatWaitingCanHealAndNothingElse) {
    const struct {
        CURLcode result;
        Code code;
        bool retried;
    } cases[] = {
        // Can heal: the peer or the network may come back.
        {CURLE_COULDNT_CONNECT, Code::connection_failed, true},  // refused, unreachable
        {CURLE_COULDNT_RESOLVE_HOST, Code::name_not_resolved, true},
        {CURLE_COULDNT_RESOLVE_PROXY, Code::name_not_resolved, true},
        {CURLE_OPERATION_TIMEDOUT, Code::timed_out, true},
        {CURLE_RECV_ERROR, Code::transfer_broken, true},  // connection reset
        {CURLE_SEND_ERROR, Code::transfer_broken, true},
        {CURLE_PARTIAL_FILE, Code::transfer_broken, true},
        {CURLE_GOT_NOTHING, Code::transfer_broken, true},
        {CURLE_HTTP2_STREAM, Code::transfer_broken, true},
        {CURLE_SSL_CONNECT_ERROR, Code::tls_failed, true},
        {CURLE_OUT_OF_MEMORY, Code::other, true},
        {CURLE_WEIRD_SERVER_REPLY, Code::other, true},
        // Cannot heal: the same request fails the same way.
        {CURLE_URL_MALFORMAT, Code::malformed_url, false},
        {CURLE_UNSUPPORTED_PROTOCOL, Code::unsupported_protocol, false},
        {CURLE_PEER_FAILED_VERIFICATION, Code::certificate_rejected, false},
        {CURLE_SSL_CACERT_BADFILE, Code::certificate_rejected, false},
        {CURLE_SSL_ISSUER_ERROR, Code::certificate_rejected, false},
        {CURLE_SSL_PINNEDPUBKEYNOTMATCH, Code::certificate_rejected, false},
        {CURLE_SSL_INVALIDCERTSTATUS, Code::certificate_rejected, false},
        {CURLE_TOO_MANY_REDIRECTS, Code::too_many_redirects, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        EXPECT_EQ(curl::transport_error_code(c.result), c.code);
        EXPECT_EQ(is_retryable(c.code), c.retried);
    }
    // The kinds that only the client itself reports.
    EXPECT_FALSE(is_retryable(Code::session_closed));
    EXPECT_FALSE(is_retryable(Code::client_unavailable));
}

TEST(RetryPolicy, BackOffDoublesFromTwoSecondsTimesTheFactor) {
    using std::chrono::milliseconds;
    const struct {
        double factor;
        std::int64_t failed;
        milliseconds wait;
    } cases[] = {
        {1.0, 1, milliseconds(2000)},
        {1.0, 2, milliseconds(4000)},
        {1.0, 4, milliseconds(16000)},
        {0.5, 1, milliseconds(1000)},
        {0.01, 3, milliseconds(80)},
        {3.0, 2, milliseconds(12000)},
        {0.0, 3, milliseconds(0)},
        {-1.0, 1, milliseconds(0)},
        {std::numeric_limits<double>::quiet_NaN(), 1, milliseconds(0)},
        {1.0, 1000, milliseconds(std::int64_t{1} << 30) * 1000},  // the exponent stops at 30
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.factor << " after " << c.failed);
        EXPECT_EQ(backoff_delay(c.factor, c.failed), c.wait);
    }
}

}  // namespace
}  // namespace mordaxel::detail
