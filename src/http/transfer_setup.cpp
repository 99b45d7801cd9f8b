#include "http/transfer_setup.hpp"

#include "http/curl_loader.hpp"

#include <cstdio>
#include <new>
#include <utility>

#include "core/text.hpp"
#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {

namespace {

// libcurl's receive buffer: the most one read from the socket takes, and the
// most one write callback delivers. Its 16 KiB default costs a large download
// a socket read and often a poll per 16 KiB.
constexpr long RECEIVE_BUFFER_SIZE = 128 * 1024;
constexpr long MAX_REDIRECTS = 30;

// Blanks around a header field's name and value: the field's own white space
// (space, tab) and the line's end.
constexpr std::string_view HEADER_BLANKS = " \t\r\n";

bool starts_with_https(std::string_view url) {
    if (url.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
        if (c != "https://"[i]) return false;
    }
    return true;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
    const CURLcode code = curl::api().easy_setopt(easy, option, value);
    if (code != CURLE_OK) throw TransportError(curl::transport_error_code(code), curl::api().easy_strerror(code));
}

// A mime call's result; a failure ends the request.
void check_mime(CURLcode code) {
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (code != CURLE_OK) throw TransportError(curl::transport_error_code(code), curl::api().easy_strerror(code));
}

void add_header(TransferState& state, const std::string& line) { curl::append(state.header_list, line.c_str()); }

// --- Callbacks: `user` is the transfer's state ----------------------------------

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const std::size_t n = size * count;
    if (state->streaming && state->buffered() >= STREAM_BUFFER_LIMIT) {
        state->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    state->body_bytes += n;
    if (state->max_body != 0 && state->body_bytes > state->max_body) {
        state->too_large = true;
        return 0;  // ends the transfer
    }
    state->buffer.append(data, n);
    return n;
}

// Ends the transfer when neither direction has moved for the time-out.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* state = static_cast<TransferState*>(user);
    if (transfers_aborted()) {
        state->aborted = true;
        return 1;
    }
    const auto now = TransferState::Clock::now();
    if (received != state->received || sent != state->sent || state->paused) {
        state->received = received;
        state->sent = sent;
        state->last_activity = now;
        return 0;
    }
    if (state->idle_limit && now - state->last_activity > *state->idle_limit) {
        state->idle_timed_out = true;
        return 1;
    }
    return 0;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type == CURLINFO_TEXT && std::string_view(data, size).rfind("Excess found", 0) == 0)
        static_cast<TransferState*>(user)->excess_body = true;
    return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const std::size_t n = size * count;
    state->last_activity = TransferState::Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        state->headers.clear();  // a new response: interim, redirect or final
    } else if (line.empty()) {
        // end of a header block
    } else if ((line.front() == ' ' || line.front() == '\t') && !state->headers.empty()) {
        auto& value = state->headers.back().second;
        value += ' ';
        value += trim(line, HEADER_BLANKS);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        state->headers.emplace_back(std::string(trim(line.substr(0, colon), HEADER_BLANKS)),
                                    std::string(trim(line.substr(colon + 1), HEADER_BLANKS)));
    }
    return n;
}

std::size_t on_part_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* part = static_cast<PartSource*>(user);
    try {
        return part->source->read(buffer, size * count);
    } catch (...) {
        *part->error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int on_part_seek(void* user, curl_off_t offset, int origin) {
    auto* part = static_cast<PartSource*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
        part->source->rewind();
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        *part->error = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
}

// --- The parts of the set-up ---------------------------------------------------

// Where the request goes and how: the session's caches, the URL with the
// protocols it may use and redirects to follow, certificates, decoding.
void set_up_connection(CURL* easy, CURLSH* share, const HttpRequest& request, TransferState& state) {
    state.error_buffer[0] = '\0';
    set(easy, CURLOPT_ERRORBUFFER, state.error_buffer.data());
    set(easy, CURLOPT_SHARE, share);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_URL, request.url.c_str());
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was sent over TLS is never sent again in clear text, nor an
    // answer from a clear-text server taken for the secure one's.
    state.https_only = starts_with_https(request.url);
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, state.https_only ? "https" : "http,https");
    if (request.ca_file) set(easy, CURLOPT_CAINFO, request.ca_file->c_str());
    state.max_body = request.max_body;
    // libcurl notes a body that runs beyond its Content-Length only in
    // its informational texts.
    set(easy, CURLOPT_DEBUGFUNCTION, &on_debug);
    set(easy, CURLOPT_DEBUGDATA, &state);
    set(easy, CURLOPT_VERBOSE, 1L);
    set(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    set(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    set(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
}

// Where the answer goes, and the time-outs.
void set_up_reception(CURL* easy, const HttpRequest& request, TransferState& state) {
    set(easy, CURLOPT_WRITEFUNCTION, &on_write);
    set(easy, CURLOPT_WRITEDATA, &state);
    set(easy, CURLOPT_HEADERFUNCTION, &on_header);
    set(easy, CURLOPT_HEADERDATA, &state);
    state.url = request.url;
    if (request.timeout && *request.timeout > 0) {
        // The connection and every wait for data, never the whole exchange:
        // libcurl bounds the connection, on_progress every silence.
        state.idle_limit = std::chrono::seconds(*request.timeout);
        set(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(*request.timeout));
    }
    // on_progress also cuts the transfer off once transfers are aborted.
    set(easy, CURLOPT_NOPROGRESS, 0L);
    set(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(easy, CURLOPT_XFERINFODATA, &state);
    state.last_activity = TransferState::Clock::now();
}

// One file part, its content read from the part's source as it is sent.
void add_file_part(const FilePart& file, TransferState& state) {
    if (file.source == nullptr) throw InvalidValueError("A file part needs a source to read from.");
    curl_mimepart* part = curl::api().mime_addpart(state.mime.get());
    if (part == nullptr) throw std::bad_alloc();
    state.part_sources.push_back(std::make_unique<PartSource>(PartSource{file.source, &state.callback_error}));
    const auto size = file.source->size();
    check_mime(curl::api().mime_data_cb(part, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1}, &on_part_read,
                                        &on_part_seek, nullptr, state.part_sources.back().get()));
    // The disposition is written here rather than through
    // curl_mime_filename, which would make libcurl guess a
    // Content-Type from the file name.
    const std::string disposition = "Content-Disposition: form-data; name=\"" + quote_disposition_value(file.name) +
                                    "\"; filename=\"" + quote_disposition_value(file.filename) + "\"";
    curl::Slist part_headers;
    curl::append(part_headers, disposition.c_str());
    check_mime(curl::api().mime_headers(part, part_headers.get(), 1));
    (void)part_headers.release();  // the part owns the list now
    if (file.content_type) check_mime(curl::api().mime_type(part, file.content_type->c_str()));
}

// A multipart/form-data body: the fields, then the file parts.
void set_up_multipart(CURL* easy, const HttpRequest& request, TransferState& state) {
    state.mime.reset(curl::api().mime_init(easy));
    if (!state.mime) throw std::bad_alloc();
    for (const auto& [name, value] : request.fields) {
        curl_mimepart* part = curl::api().mime_addpart(state.mime.get());
        if (part == nullptr) throw std::bad_alloc();
        check_mime(curl::api().mime_name(part, name.c_str()));
        check_mime(curl::api().mime_data(part, value.data(), value.size()));
    }
    for (const auto& file : request.files) add_file_part(file, state);
    set(easy, CURLOPT_MIMEPOST, state.mime.get());
}

// The method and the body: multipart with file parts, form-encoded with
// fields alone, none otherwise.
void set_up_body(CURL* easy, const HttpRequest& request, TransferState& state) {
    const bool is_post = request.method == "POST";
    if (!request.files.empty()) {
        set_up_multipart(easy, request, state);
        if (!is_post) set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (!request.fields.empty()) {
        state.post_body = encode_form(request.fields);
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.post_body.size()));
        set(easy, CURLOPT_POSTFIELDS, state.post_body.c_str());
        if (!is_post) set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        set(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(easy, CURLOPT_NOBODY, 1L);
    } else if (is_post) {
        state.post_body.clear();
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        set(easy, CURLOPT_POSTFIELDS, state.post_body.c_str());
        add_header(state, "Content-Type:");  // no body, so no body type
    } else {
        set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

}  // namespace

void set_up_transfer(CURL* easy, CURLSH* share, const HttpRequest& request, TransferState& state) {
    curl::api().easy_reset(easy);
    state.streaming = request.stream;
    set_up_connection(easy, share, request, state);
    set_up_reception(easy, request, state);
    for (const auto& [name, value] : request.headers) add_header(state, name + ": " + value);
    add_header(state, "Expect:");  // no 100-continue round trip before bodies
    set_up_body(easy, request, state);
    set(easy, CURLOPT_HTTPHEADER, state.header_list.get());
}

std::string encode_form(const FormFields& fields) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, std::string_view text) {
        for (char c : text) {
            const auto b = static_cast<unsigned char>(c);
            if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                b == '_' || b == '~') {
                out += c;
            } else if (b == ' ') {
                out += '+';
            } else {
                out += '%';
                out += HEX[b >> 4];
                out += HEX[b & 0x0F];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

std::string quote_disposition_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

}  // namespace mordaxel::detail
