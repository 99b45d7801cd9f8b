#pragma once

// Owners of libcurl's handles, lists and mime bodies: each frees its object
// through the loaded library when it goes away, on every path.

#include <memory>

#include "http/curl_loader.hpp"
#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail::curl {

struct EasyCleanup {
    void operator()(CURL* easy) const noexcept { api().easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept { api().multi_cleanup(multi); }
};
struct ShareCleanup {
    void operator()(CURLSH* share) const noexcept { api().share_cleanup(share); }
};
struct SlistFree {
    void operator()(curl_slist* list) const noexcept { api().slist_free_all(list); }
};
struct MimeFree {
    void operator()(curl_mime* mime) const noexcept { api().mime_free(mime); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Mime = std::unique_ptr<curl_mime, MimeFree>;

// The kind of failure that a libcurl result stands for.
TransportErrorCode transport_error_code(CURLcode result);

// Appends a copy of `line` to the list; throws std::bad_alloc when libcurl
// cannot, the list then unchanged.
void append(Slist& list, const char* line);

}  // namespace mordaxel::detail::curl
