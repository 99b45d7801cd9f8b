/*
 * Grows libcurl header lists under their owning pointer and sorts libcurl result codes into the
 * transport error kinds.
 */
#include "http/curl_handles.hpp"

#include <new>

namespace mordaxel::detail::curl {

void append(Slist& list, const char* line) {
    curl_slist* head = api().slist_append(list.get(), line);
    // libcurl leaves the old list in place on failure, so the owner still frees it.
    if (head == nullptr) throw std::bad_alloc();
    // The head of the whole list: the old head, or the new item of an empty list.
    (void)list.release();
    list.reset(head);
}

TransportErrorCode transport_error_code(CURLcode result) {
    switch (result) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return TransportErrorCode::unsupported_protocol;
        case CURLE_URL_MALFORMAT:
            return TransportErrorCode::malformed_url;
        case CURLE_COULDNT_RESOLVE_PROXY:
        // A proxy name that does not resolve counts the same as a host name.
        case CURLE_COULDNT_RESOLVE_HOST:
            return TransportErrorCode::name_not_resolved;
        case CURLE_COULDNT_CONNECT:
            return TransportErrorCode::connection_failed;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportErrorCode::timed_out;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return TransportErrorCode::transfer_broken;
        case CURLE_SSL_CONNECT_ERROR:
            return TransportErrorCode::tls_failed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransportErrorCode::certificate_rejected;
        case CURLE_TOO_MANY_REDIRECTS:
            return TransportErrorCode::too_many_redirects;
        // Any result not listed here maps to other.
        default:
            return TransportErrorCode::other;
    }
}

}  // namespace mordaxel::detail::curl
