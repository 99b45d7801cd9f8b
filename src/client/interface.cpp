/*
 * Builds and sends the client's HTTP requests to the conversion service. Settings come from the
 * ClientOptions when an Interface is built with them, otherwise from the configuration file, with
 * the environment able to supply the credential. `send_request` goes through the shared session,
 * retries transport errors by the retry policy and caps and decodes JSON answers before
 * `ExceptionHandler` checks them for service errors. `request` parses "key=value" and "key=@path"
 * parameters into a one-off request. A mutex guards the version, the user-agent values, the
 * warning handler and the backoff wait, which callers may set while requests run.
 */
#include "mordaxel/api/interface.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "http/file_source.hpp"
#include "http/session.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/version.hpp"
#include "config/settings.hpp"
#include "client/exception_handler.hpp"
#include "core/json_text.hpp"
#include "client/retry_policy.hpp"

namespace mordaxel {

using detail::HttpRequest;
using detail::HttpSession;

namespace {

// The largest JSON answer taken, after decoding its content encoding: a
// compressed answer of a few MiB can otherwise grow to gigabytes in memory.
constexpr std::size_t MAX_JSON_ANSWER = 64 * 1024 * 1024;

// Setting text, or empty when the setting is absent.
std::string text_setting(const Config& config, std::string_view section, std::string_view key) {
    const SettingValue value = config.get(section, key);
    // A text setting is returned as is, and an integer setting becomes its decimal text, so a
    // numeric value still reads as text.
    if (value.is_text()) return value.text();
    if (value.is_integer()) return std::to_string(value.integer());
    return {};
}

// A variable of the environment, or empty when it is unset.
std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The credential given by the caller; else, for each of its two parts, the
// environment (MORDAXEL_APP, MORDAXEL_TOKEN) when set and not empty, then the
// configuration file. The environment keeps a token off command lines, which
// every local user can read.
Credential credential_from(const Config& config, std::optional<Credential> given) {
    // A given credential is used whole only when it tests true; otherwise app and token are each
    // looked up on their own, so the environment can supply one part and the file the other.
    if (given && *given) return std::move(*given);
    std::string app = environment_value("MORDAXEL_APP");
    if (app.empty()) app = text_setting(config, "api", "app");
    std::string token = environment_value("MORDAXEL_TOKEN");
    if (token.empty()) token = text_setting(config, "api", "token");
    return Credential(std::move(app), std::move(token));
}

// The decoder's description without its "[json.exception...] " prefix.
std::string decode_error_text(const std::exception& error) {
    std::string_view text = error.what();
    if (!text.empty() && text.front() == '[') {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

[[noreturn]] void throw_closed() {
    // The TransportError is thrown and caught here only so that `throw_with_nested` records it as
    // the nested cause of the NetworkConnectionError.
    try {
        throw TransportError(TransportErrorCode::session_closed, "The HTTP session is closed.");
    } catch (...) {
        std::throw_with_nested(NetworkConnectionError("Request aborted: the HTTP session is closed."));
    }
}

// The streamed answer read whole, up to MAX_JSON_ANSWER bytes.
std::unique_ptr<HttpResponse> read_bounded(std::unique_ptr<HttpResponse> response) {
    std::string body;
    response->iter_content(64 * 1024, [&](std::string_view piece) {
        // The check runs before the piece is appended, so the body never grows past
        // MAX_JSON_ANSWER bytes.
        if (body.size() + piece.size() > MAX_JSON_ANSWER)
            throw InvalidJSONResponseError(fmt::format("The answer from {} is larger than {} MiB.", response->url(),
                                                       MAX_JSON_ANSWER / (1024 * 1024)));
        body.append(piece);
    });
    // The new response holds the whole body in memory, so its content can be read as one string by
    // the JSON parser.
    return std::make_unique<HttpResponse>(response->status_code(), response->headers(), std::move(body),
                                          response->url());
}

template <typename Map>
void put_keep_position(Map& map, const std::string& key, std::string value) {
    // A repeated key keeps the position of its first occurrence and takes the last value: "a=1",
    // "b=2", "a=3" give a=3 then b=2.
    const auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == key; });
    if (it != map.end())
        it->second = std::move(value);
    else
        map.emplace_back(key, std::move(value));
}

}  // namespace

namespace detail {

SystemInfo current_system_info() {
    // The function-local static runs `uname` only once, even with concurrent callers; if `uname`
    // fails, every field stays empty.
    static const SystemInfo info = [] {
        SystemInfo result;
        struct utsname names {};
        if (::uname(&names) == 0) {
            result.sysname = names.sysname;
            result.release = names.release;
            result.machine = names.machine;
        }
        return result;
    }();
    return info;
}

std::string format_user_agent(std::string_view product, std::string_view version, const SystemInfo& info) {
    // For example Darwin, "23.1.0", "arm64" gives "macOs 23.1.0; arm64", and a release such as
    // "5.15.0-91-generic" is cut at its first '-' to "5.15.0".
    std::string platform = info.sysname == "Darwin" ? std::string("macOs") : info.sysname;
    if (!info.release.empty()) {
        platform += ' ';
        platform += info.release.substr(0, info.release.find('-'));
    }
    if (!info.machine.empty()) {
        // "AMD64" becomes "; x64", with "; Win64" placed before it only on Windows, so the result
        // reads "Windows 10; Win64; x64"; any other machine name is used as is.
        if (info.machine == "AMD64") {
            if (info.sysname == "Windows") platform += "; Win64";
            platform += "; x64";
        } else {
            platform += "; " + info.machine;
        }
    }
    return fmt::format("{}/{} ({})", product, version, platform);
}

}  // namespace detail

Interface::Interface(std::optional<Credential> credential)
    : config_(Config()),
      credential_(credential_from(*config_, std::move(credential))),
      session_(std::make_unique<HttpSession>()),
      user_agent_product_(USER_AGENT_PRODUCT_LIB) {}

// Built from options, the Interface never reads the configuration file, and `config_` stays empty;
// every settings getter checks `options_` first.
Interface::Interface(ClientOptions options)
    : options_(std::move(options)),
      credential_(options_->credential),
      session_(std::make_unique<HttpSession>()),
      warning_handler_(std::move(options_->warning_handler)),
      user_agent_product_(USER_AGENT_PRODUCT_LIB) {
    // Emptying the handler in the options leaves `warning_handler_` as the only copy, the one that
    // the mutex guards and `set_warning_handler` replaces.
    options_->warning_handler = nullptr;  // the handler lives in warning_handler_
}

Interface::~Interface() { close(); }

void Interface::close() noexcept {
    if (session_) session_->close();
}

bool Interface::is_closed() const noexcept { return session_->is_closed(); }

std::string Interface::endpoint() const {
    // A version of 0 or no version adds no suffix, so version 1 turns the base into base + "/v1".
    std::string base = options_ ? options_->endpoint : text_setting(*config_, "api", "endpoint");
    const auto current = version();
    if (current && *current != 0) base += "/v" + std::to_string(*current);
    return base;
}

std::int64_t Interface::default_timeout() const {
    if (options_) return options_->default_timeout;
    return config_->get_integer("connection_settings", "default_timeout").value_or(0);
}

std::int64_t Interface::long_timeout() const {
    if (options_) return options_->long_timeout;
    return config_->get_integer("connection_settings", "long_timeout").value_or(0);
}

std::int64_t Interface::upload_chunk_size() const {
    if (options_) return options_->upload_chunk_size;
    // A stream-specific size of 0 or no size falls back to the shared stream_chunk_size and then
    // to 4096.
    const auto specific = config_->get_integer("connection_settings", "stream_upload_chunk_size");
    if (specific && *specific != 0) return *specific;
    return config_->get_integer("connection_settings", "stream_chunk_size").value_or(4096);
}

std::int64_t Interface::download_chunk_size() const {
    if (options_) return options_->download_chunk_size;
    const auto specific = config_->get_integer("connection_settings", "stream_download_chunk_size");
    if (specific && *specific != 0) return *specific;
    return config_->get_integer("connection_settings", "stream_chunk_size").value_or(4096);
}

std::int64_t Interface::retries() const {
    if (options_) return options_->retries;
    return config_->get_integer("connection_settings", "retries").value_or(0);
}

double Interface::backoff_factor() const { return options_ ? options_->backoff_factor : 1.0; }

void Interface::set_warning_handler(WarningHandler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    warning_handler_ = std::move(handler);
}

std::optional<int> Interface::version() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return version_;
}

void Interface::set_version(std::optional<int> version) {
    std::lock_guard<std::mutex> guard(mutex_);
    version_ = version;
}

std::string Interface::user_agent_product() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return user_agent_product_;
}

void Interface::set_user_agent_product(std::string_view product) {
    // Only the two known product names are accepted, and this check runs before the lock is taken.
    if (product != USER_AGENT_PRODUCT_LIB && product != USER_AGENT_PRODUCT_CLI)
        throw InvalidValueError(fmt::format("Invalid User-Agent value. Possible values are: {}, {}.",
                                            USER_AGENT_PRODUCT_LIB, USER_AGENT_PRODUCT_CLI));
    std::lock_guard<std::mutex> guard(mutex_);
    user_agent_product_ = std::string(product);
}

void Interface::set_backoff_wait(BackoffWait wait) {
    std::lock_guard<std::mutex> guard(mutex_);
    backoff_wait_ = std::move(wait);
}

void Interface::set_system_info(SystemInfo info) {
    std::lock_guard<std::mutex> guard(mutex_);
    system_info_ = std::move(info);
}

std::string Interface::get_user_agent() const {
    // An explicit user agent in the options replaces the whole built string, product and system
    // details included.
    if (options_ && options_->user_agent) return *options_->user_agent;
    std::string product;
    std::optional<SystemInfo> info;
    {
        // Both values are copied under the lock, and formatting happens after it is released.
        std::lock_guard<std::mutex> guard(mutex_);
        product = user_agent_product_;
        info = system_info_;
    }
    return detail::format_user_agent(product, VERSION, info ? *info : detail::current_system_info());
}

HeaderList Interface::get_headers() const {
    return {{"Authorization", "Bearer " + credential_.token()}, {"User-Agent", get_user_agent()}};
}

CustomResponse Interface::send_request(std::string_view path, std::string_view method, const RequestOptions& options) {
    // The retries setting is the total number of attempts, so 1 sends once with no retry and
    // anything below 1 fails before any request is built.
    const std::int64_t attempts = retries();
    if (attempts < 1) throw NetworkConnectionError("Request failed without exception.");

    HttpRequest request;
    request.method = std::string(method);
    request.url = endpoint() + std::string(path);
    request.headers = get_headers();
    request.fields = options.data;
    request.files = options.files;
    request.timeout = options.timeout;
    request.stream = options.stream;
    // A streamed body is a result that goes to its sink; any other is JSON.
    if (!options.stream) request.max_body = MAX_JSON_ANSWER;

    std::exception_ptr last_error;
    std::string last_text;
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
        if (session_->is_closed()) throw_closed();
        // Each attempt rewinds the upload sources so that a retry sends each file from its start,
        // not from where the failed attempt stopped.
        for (const auto& part : options.files)
            if (part.source != nullptr) part.source->rewind();

        std::unique_ptr<HttpResponse> response;
        try {
            response = session_->send(request);
        } catch (const detail::ResponseTooLargeError& error) {
            // The session's size cap turns into the JSON error at once and is never retried.
            throw InvalidJSONResponseError(error.what());  // asking again would only fetch it again
        } catch (const TransportError& error) {
            last_error = std::current_exception();
            last_text = error.what();
            // A close during the failed send or during an earlier wait ends the loop as a
            // closed-session error, not as one more retry.
            if (session_->is_closed()) throw_closed();
            if (!detail::is_retryable(error.code()))
                std::throw_with_nested(NetworkConnectionError(fmt::format("Request failed! Error: {}", last_text)));
            // The client waits only when another attempt remains; after the last failure the loop
            // ends at once.
            if (attempt < attempts) {
                // With factor 1, the waits after attempts 1, 2 and 3 are 2 s, 4 s and 8 s.
                const std::chrono::milliseconds delay = detail::backoff_delay(backoff_factor(), attempt);
                BackoffWait wait;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    wait = backoff_wait_;
                }
                // The wait is copied out under the lock and called outside it, so a long custom
                // wait doesn't block the setters; without one, the session's wait returns early if
                // the session closes.
                if (wait)
                    wait(delay);
                else
                    session_->wait_unless_closed(delay);
            }
            continue;
        }

        const auto content_type = response->header("Content-Type");
        // `rfind` at position 0 tests for a prefix, so only a Content-Type that begins with
        // application/json is parsed; other answers are returned without checking status or body.
        if (content_type && content_type->rfind("application/json", 0) == 0) {
            if (options.stream) {
                try {
                    response = read_bounded(std::move(response));
                } catch (const detail::ResponseTooLargeError& error) {
                    throw InvalidJSONResponseError(error.what());
                }
            }
            nlohmann::ordered_json body;
            try {
                body = detail::parse_json(response->content());
            } catch (const nlohmann::ordered_json::parse_error& error) {
                throw InvalidJSONResponseError(decode_error_text(error));
            }
            WarningHandler handler;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                handler = warning_handler_;
            }
            // This throws the mapped service error when the body reports one; otherwise it passes
            // any warnings to the handler and returns.
            detail::ExceptionHandler::raise_for_response(body, handler);
        }
        return CustomResponse(std::move(response));
    }

    // The loop only ends after a TransportError was stored on every attempt, so `last_error` is
    // set here, and rethrowing it makes it the nested cause of the final error.
    try {
        std::rethrow_exception(last_error);
    } catch (...) {
        std::throw_with_nested(
            NetworkConnectionError(fmt::format("All {} retries failed! Error: {}", attempts, last_text)));
    }
}

FieldParameters Interface::parse_field_parameters(
    const std::optional<std::vector<std::string>>& field_params,
    const std::vector<std::pair<std::string, std::string>>& replacements) {
    FieldParameters result;
    // Absent or empty parameters give a result with neither fields nor files set.
    if (!field_params || field_params->empty()) return result;
    FormFields fields;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& parameter : *field_params) {
        const auto eq = parameter.find('=');
        // Entries without '=', with an empty key, with an empty value or with an empty "@" path
        // are skipped without notice.
        if (eq == std::string::npos) continue;
        const std::string key = parameter.substr(0, eq);
        if (key.empty()) continue;
        // A value starting with '@' names a file to upload, and the path after '@' is taken
        // verbatim without placeholder replacement.
        if (eq + 1 < parameter.size() && parameter[eq + 1] == '@') {
            std::string path = parameter.substr(eq + 2);
            if (!path.empty()) put_keep_position(files, key, std::move(path));
            continue;
        }
        std::string value = parameter.substr(eq + 1);
        if (value.empty()) continue;
        // A pair is skipped if either side is empty, so with an empty app id "%app-id%" stays in
        // the text; otherwise "q=%app-id%/x" with app "abc" becomes "q=abc/x", with each match
        // replaced left to right without overlap.
        for (const auto& [from, to] : replacements) {
            if (from.empty() || to.empty()) continue;
            std::string replaced;
            std::size_t start = 0;
            for (std::size_t hit; (hit = value.find(from, start)) != std::string::npos; start = hit + from.size()) {
                replaced.append(value, start, hit - start);
                replaced += to;
            }
            replaced.append(value, start, std::string::npos);
            value = std::move(replaced);
        }
        put_keep_position(fields, key, std::move(value));
    }
    if (!fields.empty()) result.fields = std::move(fields);
    if (!files.empty()) result.files = std::move(files);
    return result;
}

std::unique_ptr<HttpResponse> Interface::request(std::string_view endpoint_path, std::string_view method,
                                                 const std::optional<std::vector<std::string>>& field_params,
                                                 const std::optional<std::string>& version, bool stream) {
    std::string path(endpoint_path);
    // "upload/file" and "/upload/file" both become the same path, which the timeout test below
    // depends on.
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

    HttpRequest request;
    request.method = std::string(method);
    request.url = endpoint();
    // A non-empty version is appended after `endpoint()`, which already carries any "/v" suffix of
    // the stored version.
    if (version && !version->empty()) request.url += "/v" + *version;
    request.url += path;
    // Upload and direct download use the long timeout and every other path uses the default one;
    // the match is exact on the normalized path.
    request.timeout = path == "/upload/file" || path == "/download/url/get" ? long_timeout() : default_timeout();
    request.headers = get_headers();
    request.stream = stream;

    const FieldParameters parsed = parse_field_parameters(field_params, {{"%app-id%", credential_.app()}});
    if (parsed.fields) request.fields = *parsed.fields;

    // Every file opened here is closed when this function is left, however.
    std::vector<std::unique_ptr<detail::FileUploadSource>> opened;
    if (parsed.files) {
        for (const auto& [name, written_path] : *parsed.files) {
            // The file is opened at its resolved absolute path, while the part's file name is the
            // last segment of the path as written.
            const std::filesystem::path resolved =
                std::filesystem::weakly_canonical(std::filesystem::absolute(written_path));
            opened.push_back(std::make_unique<detail::FileUploadSource>(resolved));
            request.files.push_back(FilePart{name, std::filesystem::path(written_path).filename().string(),
                                             std::nullopt, opened.back().get()});
        }
    }

    // This closed check throws a plain TransportError, not the nested NetworkConnectionError of
    // `send_request`, and no retry is made on this path.
    if (session_->is_closed()) throw TransportError(TransportErrorCode::session_closed, "The HTTP session is closed.");
    HttpSession one_off;  // outside the shared session: nothing pooled is reused
    return one_off.send(request);
}

}  // namespace mordaxel
