#pragma once

/// The client of the service below its endpoints: credential, one shared HTTP
/// session, URLs built from the base URL, retries with back-off, the JSON error
/// check on every answer, and the raw request of the `api` command.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mordaxel/api/client_options.hpp"
#include "mordaxel/api/credential.hpp"
#include "mordaxel/api/request.hpp"
#include "mordaxel/api/response.hpp"
#include "mordaxel/config.hpp"

namespace mordaxel {

/// The result of parse_field_parameters: each map is absent when it would be empty.
struct FieldParameters {
    std::optional<FormFields> fields;
    std::optional<std::vector<std::pair<std::string, std::string>>> files;  ///< part name -> path
};

/// What the operating system reports for the User-Agent.
struct SystemInfo {
    std::string sysname;
    std::string release;
    std::string machine;
};

namespace detail {

/// uname() of the running system.
SystemInfo current_system_info();

/// "{product}/{version} ({platform})", the platform described from `info`.
std::string format_user_agent(std::string_view product, std::string_view version, const SystemInfo& info);

class HttpSession;  ///< the libcurl layer

}  // namespace detail

/// The client of the service below its endpoints: credential, one shared HTTP
/// session, URLs built from the base URL, retries with back-off, and the JSON
/// error check on every answer. API adds one operation per endpoint.
///
/// Its settings come either from the user's configuration (the process-wide
/// store, read at each use) or from explicit ClientOptions, fixed at
/// construction.
class Interface {
public:
    /// Waits the given back-off time between two attempts of send_request.
    using BackoffWait = std::function<void(std::chrono::milliseconds)>;

    /// Settings from the configuration store (which loads the user's file on
    /// first use). Without a credential, builds one from the environment
    /// variables MORDAXEL_APP and MORDAXEL_TOKEN where set and not empty, else
    /// from the store's api.app and api.token (InvalidValueError when either is
    /// blank).
    explicit Interface(std::optional<Credential> credential = std::nullopt);
    /// Settings from `options` only: no file is read and the configuration
    /// store is not touched.
    explicit Interface(ClientOptions options);
    /// Closes the session.
    virtual ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    /// Sends `method` to endpoint() + path through the session, with up to
    /// retries() attempts. A transport error that waiting can heal is retried
    /// after waits of 2, 4, 8 ... seconds (times the back-off factor) and ends
    /// as NetworkConnectionError "All {R} retries failed! Error: {e}"; one that
    /// cannot heal (a malformed URL, an unsupported protocol, a rejected
    /// certificate, too many redirects) ends at once as NetworkConnectionError
    /// "Request failed! Error: {e}". Either carries the TransportError nested
    /// inside (std::rethrow_if_nested). A Content-Type beginning with
    /// "application/json" makes the body be read and decoded
    /// (InvalidJSONResponseError on failure) and checked for an error object,
    /// raised as its mapped error, without further attempts; the answer's
    /// warnings go to the warning handler. After close():
    /// NetworkConnectionError at once, without waits.
    /// Safe to call from several threads at once.
    CustomResponse send_request(std::string_view path, std::string_view method = "POST",
                                const RequestOptions& options = {});

    /// One request outside the session: no retries, no JSON test, no error
    /// mapping. `field_params` are "key=value" and "key=@path" texts (see
    /// parse_field_parameters; "%app-id%" becomes the credential's application
    /// ID). The body is read completely before this returns, or, with `stream`,
    /// read on demand through the response (in constant memory). TransportError
    /// and file-system errors (std::filesystem::filesystem_error) leave unchanged.
    std::unique_ptr<HttpResponse> request(std::string_view endpoint_path, std::string_view method = "POST",
                                          const std::optional<std::vector<std::string>>& field_params = std::nullopt,
                                          const std::optional<std::string>& version = std::nullopt,
                                          bool stream = false);

    /// The options' user_agent when given, else "{product}/{version} ({platform})".
    std::string get_user_agent() const;
    /// Authorization ("Bearer {token}") then User-Agent.
    HeaderList get_headers() const;

    /// Turns "key=value" and "key=@path" texts into form fields and files, in
    /// order; a later key replaces the value and keeps its first position; texts
    /// without "=" or with an empty key, value or path are ignored. Every
    /// (from, to) replacement with both texts non-empty is applied to values,
    /// never to paths.
    static FieldParameters parse_field_parameters(
        const std::optional<std::vector<std::string>>& field_params,
        const std::vector<std::pair<std::string, std::string>>& replacements = {});

    /// Closes the session and its pooled connections. Idempotent; safe while
    /// other threads are inside requests (those complete or fail cleanly) and
    /// interrupts their back-off waits.
    void close() noexcept;
    bool is_closed() const noexcept;

    /// The base URL (api.endpoint), followed by "/v{version}" when a version
    /// other than 0 is set.
    std::string endpoint() const;
    std::int64_t default_timeout() const;
    std::int64_t long_timeout() const;
    /// From the store: stream_upload_chunk_size (stream_download_chunk_size)
    /// when it reads as a non-zero number, else stream_chunk_size.
    std::int64_t upload_chunk_size() const;
    std::int64_t download_chunk_size() const;
    /// Attempts per request (connection_settings.retries).
    std::int64_t retries() const;
    /// Multiplies the back-off waits (1 with the store).
    double backoff_factor() const;

    std::optional<int> version() const;
    void set_version(std::optional<int> version);

    std::string user_agent_product() const;
    /// Only USER_AGENT_PRODUCT_LIB or USER_AGENT_PRODUCT_CLI; anything else is an
    /// InvalidValueError and leaves the product unchanged.
    void set_user_agent_product(std::string_view product);

    const Credential& credential() const noexcept { return credential_; }

    /// Where the warnings of the service's answers go (see WarningHandler);
    /// empty: dropped. Replaces the handler of the options.
    void set_warning_handler(WarningHandler handler);

    /// Replaces the back-off wait (for tests; the default waits on the session
    /// and ends early when it is closed). After the wait a closed session still
    /// ends the request at once.
    void set_backoff_wait(BackoffWait wait);
    /// Replaces what the User-Agent reports of the operating system (for tests).
    void set_system_info(SystemInfo info);

private:
    std::optional<Config> config_;          ///< settings from the store, or
    std::optional<ClientOptions> options_;  ///< settings given at construction
    Credential credential_;
    std::unique_ptr<detail::HttpSession> session_;
    mutable std::mutex mutex_;  ///< guards the fields below
    WarningHandler warning_handler_;
    std::string user_agent_product_;
    std::optional<int> version_;
    BackoffWait backoff_wait_;
    std::optional<SystemInfo> system_info_;
};

}  // namespace mordaxel
