/*
 * Opens libcurl with dlopen on the first call to api() and fills the Api table with dlsym, one
 * entry per function. std::call_once runs the load once across threads. A load failure is kept as
 * a message that every later call to api() throws again.
 */
#include "http/curl_loader.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail::curl {

namespace {

// The shared library of libcurl's ABI 4, the one <curl/curl.h> describes.
constexpr const char* LIBRARY_NAME = "libcurl.so.4";

std::string loader_error() {
    // dlerror may return null when no message is pending.
    const char* reason = ::dlerror();
    return reason != nullptr ? std::string(reason) : std::string("unknown reason");
}

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    void* symbol = ::dlsym(library, name);
    // A missing function ends the load at once, so no partly filled table is returned.
    if (symbol == nullptr)
        throw TransportError(TransportErrorCode::client_unavailable, std::string("Cannot use libcurl (") +
                                                                         LIBRARY_NAME + "): it lacks " + name +
                                                                         "; a newer libcurl is needed.");
    // POSIX guarantees that a function's address from dlsym converts back.
    function = reinterpret_cast<Function>(symbol);
}

Api load() {
    ::dlerror();  // clear any earlier message
    // RTLD_NOW resolves libcurl's own references during dlopen, so a broken install fails here.
    // RTLD_LOCAL keeps its symbols out of the global scope, where they could clash with a libcurl
    // the program links.
    void* library = ::dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        throw TransportError(
            TransportErrorCode::client_unavailable,
            std::string("Cannot load libcurl (") + LIBRARY_NAME + "), which HTTP requests need: " + loader_error());
    Api api;
    resolve(library, "curl_global_init", api.global_init);
    resolve(library, "curl_easy_init", api.easy_init);
    resolve(library, "curl_easy_cleanup", api.easy_cleanup);
    resolve(library, "curl_easy_reset", api.easy_reset);
    resolve(library, "curl_easy_setopt", api.easy_setopt);
    resolve(library, "curl_easy_getinfo", api.easy_getinfo);
    resolve(library, "curl_easy_pause", api.easy_pause);
    resolve(library, "curl_easy_strerror", api.easy_strerror);
    resolve(library, "curl_multi_init", api.multi_init);
    resolve(library, "curl_multi_cleanup", api.multi_cleanup);
    resolve(library, "curl_multi_add_handle", api.multi_add_handle);
    resolve(library, "curl_multi_remove_handle", api.multi_remove_handle);
    resolve(library, "curl_multi_perform", api.multi_perform);
    resolve(library, "curl_multi_poll", api.multi_poll);
    resolve(library, "curl_multi_info_read", api.multi_info_read);
    resolve(library, "curl_multi_strerror", api.multi_strerror);
    resolve(library, "curl_share_init", api.share_init);
    resolve(library, "curl_share_setopt", api.share_setopt);
    resolve(library, "curl_share_cleanup", api.share_cleanup);
    resolve(library, "curl_mime_init", api.mime_init);
    resolve(library, "curl_mime_free", api.mime_free);
    resolve(library, "curl_mime_addpart", api.mime_addpart);
    resolve(library, "curl_mime_name", api.mime_name);
    resolve(library, "curl_mime_data", api.mime_data);
    resolve(library, "curl_mime_data_cb", api.mime_data_cb);
    resolve(library, "curl_mime_headers", api.mime_headers);
    resolve(library, "curl_mime_type", api.mime_type);
    resolve(library, "curl_slist_append", api.slist_append);
    resolve(library, "curl_slist_free_all", api.slist_free_all);
    // The library stays loaded for the life of the process: handles and
    // callbacks may outlive any object that could own it.
    return api;
}

}  // namespace

const Api& api() {
    static std::once_flag once;
    static Api table;
    static std::string error;  // set when loading failed
    std::call_once(once, [] {
        try {
            // table is assigned only when load returns, so after a failure it keeps its null
            // entries and is never handed out.
            table = load();
        } catch (const TransportError& e) {
            // Only TransportError is kept. Any other exception leaves the flag unset, so
            // std::call_once lets a later call try again.
            error = e.what();
        }
    });
    // error stays empty after a successful load. A stored message is thrown again under the same
    // code on every call.
    if (!error.empty()) throw TransportError(TransportErrorCode::client_unavailable, error);
    return table;
}

}  // namespace mordaxel::detail::curl
