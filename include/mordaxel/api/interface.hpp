#pragma once

// The HTTP transport of the service client: credential, one shared HTTP
// session, URLs built from the configured base URL, retries with back-off,
// the JSON error check on every answer, and the raw request of the `api` command.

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

#include "mordaxel/api/credential.hpp"
#include "mordaxel/api/response.hpp"
#include "mordaxel/config.hpp"

namespace mordaxel::detail {

// The content of one uploaded file part, read on demand while the request is
// sent. The transport rewinds it before every attempt (and libcurl may rewind
// it again for a redirect), so the part always carries the content from its start.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    // Reads up to `max` bytes into `buffer`; returns 0 at the end of the content.
    // An exception thrown here aborts the request and reaches the caller of
    // send_request unchanged (it is not retried).
    virtual std::size_t read(char* buffer, std::size_t max) = 0;
    // Moves back to the start of the content; a source that cannot (a pipe)
    // does nothing.
    virtual void rewind() = 0;
    // The size of the whole content from its start, when known (the request is
    // then sent with a Content-Length, otherwise chunked).
    virtual std::optional<std::uint64_t> size() const = 0;
};

// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// One file part of a multipart/form-data body.
struct FilePart {
    std::string name;                         // the part name
    std::string filename;                     // the file name in Content-Disposition
    std::optional<std::string> content_type;  // none: the part has no Content-Type header
    UploadSource* source = nullptr;           // not owned; must outlive the request
};

// Options of send_request. Form fields alone give an
// application/x-www-form-urlencoded body; with file parts the body is
// multipart/form-data, the fields first; neither gives no body.
struct RequestOptions {
    FormFields data;
    std::vector<FilePart> files;
    // Seconds; bounds the connection and every wait for data, not the whole
    // exchange. None or 0: no limit.
    std::optional<std::int64_t> timeout;
    // When set, a non-JSON body is not read before send_request returns: read
    // it with CustomResponse::iter_content (at most one chunk in memory).
    bool stream = false;
};

// The result of parse_field_parameters: each map is absent when it would be empty.
struct FieldParameters {
    std::optional<FormFields> fields;
    std::optional<std::vector<std::pair<std::string, std::string>>> files;  // part name -> path
};

// What the operating system reports for the User-Agent.
struct SystemInfo {
    std::string sysname;
    std::string release;
    std::string machine;
};

// uname() of the running system.
SystemInfo current_system_info();

// "{product}/{version} ({platform})", the platform described from `info`.
std::string format_user_agent(std::string_view product, std::string_view version, const SystemInfo& info);

class HttpSession;  // the libcurl layer

class Interface {
public:
    // Waits the given back-off time between two attempts of send_request.
    using BackoffWait = std::function<void(std::chrono::seconds)>;

    // Without a credential, builds one from the store's api.app and api.token
    // (InvalidValueError when either is blank).
    explicit Interface(std::optional<Credential> credential = std::nullopt);
    // Closes the session.
    virtual ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // Sends `method` to endpoint() + path through the session, with up to
    // connection_settings.retries attempts. Transport errors are retried after
    // waits of 2, 4, 8 ... seconds and end as NetworkConnectionError "All {R}
    // retries failed! Error: {e}" (the last TransportError nested inside).
    // A Content-Type beginning with "application/json" makes the body be read
    // and decoded (InvalidJSONResponseError on failure) and checked by
    // ExceptionHandler::raise_for_response, without further attempts.
    // After close(): NetworkConnectionError at once, without waits.
    // Safe to call from several threads at once.
    CustomResponse send_request(std::string_view path, std::string_view method = "POST",
                                const RequestOptions& options = {});

    // One request outside the session: no retries, no JSON test, no error
    // mapping. `field_params` are "key=value" and "key=@path" texts (see
    // parse_field_parameters; "%app-id%" becomes the credential's application
    // ID). The body is read completely before this returns. TransportError and
    // file-system errors (std::filesystem::filesystem_error) leave unchanged.
    std::unique_ptr<HttpResponse> request(std::string_view endpoint_path, std::string_view method = "POST",
                                          const std::optional<std::vector<std::string>>& field_params = std::nullopt,
                                          const std::optional<std::string>& version = std::nullopt);

    std::string get_user_agent() const;
    // Authorization ("Bearer {token}") then User-Agent.
    HeaderList get_headers() const;

    // Turns "key=value" and "key=@path" texts into form fields and files, in
    // order; a later key replaces the value and keeps its first position; texts
    // without "=" or with an empty key, value or path are ignored. Every
    // (from, to) replacement with both texts non-empty is applied to values,
    // never to paths.
    static FieldParameters parse_field_parameters(
        const std::optional<std::vector<std::string>>& field_params,
        const std::vector<std::pair<std::string, std::string>>& replacements = {});

    // Closes the session and its pooled connections. Idempotent; safe while
    // other threads are inside requests (those complete or fail cleanly) and
    // interrupts their back-off waits.
    void close() noexcept;
    bool is_closed() const noexcept;

    // api.endpoint, followed by "/v{version}" when a version other than 0 is set.
    std::string endpoint() const;
    std::int64_t default_timeout() const;
    std::int64_t long_timeout() const;
    // stream_upload_chunk_size (stream_download_chunk_size) when it reads as a
    // non-zero number, else stream_chunk_size.
    std::int64_t upload_chunk_size() const;
    std::int64_t download_chunk_size() const;

    std::optional<int> version() const;
    void set_version(std::optional<int> version);

    std::string user_agent_product() const;
    // Only USER_AGENT_PRODUCT_LIB or USER_AGENT_PRODUCT_CLI; anything else is an
    // InvalidValueError and leaves the product unchanged.
    void set_user_agent_product(std::string_view product);

    const Credential& credential() const noexcept { return credential_; }

    // Replaces the back-off wait (for tests; the default waits on the session
    // and ends early when it is closed). After the wait a closed session still
    // ends the request at once.
    void set_backoff_wait(BackoffWait wait);
    // Replaces what the User-Agent reports of the operating system (for tests).
    void set_system_info(SystemInfo info);

private:
    Config config_;
    Credential credential_;
    std::unique_ptr<HttpSession> session_;
    mutable std::mutex mutex_;  // guards the fields below
    std::string user_agent_product_;
    std::optional<int> version_;
    BackoffWait backoff_wait_;
    std::optional<SystemInfo> system_info_;
};

}  // namespace mordaxel::detail
