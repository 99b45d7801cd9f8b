/*
 * Holds one HTTP answer whose body is either a string given at construction or a stream that is
 * read once, on demand. content reads the stream to its end into body_ and closes it; after that,
 * text, json and iter_content serve the stored copy. iter_content on an unread stream passes it
 * through in chunks without keeping it. The flags body_loaded_, stream_touched_ and closed_ make a
 * second pass over a consumed stream, or a read after close, throw logic_error.
 */
#include "mordaxel/http_response.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "mordaxel/exceptions.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"

namespace mordaxel {

using detail::trim;

namespace {

// Byte by byte, folding only ASCII A-Z; texts of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// White space inside a header field's value: space and tab.
constexpr std::string_view FIELD_BLANKS = " \t";

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string declared_charset(std::string_view content_type) {
    // Each pass starts just after a semicolon and looks at the text up to the next one, skipping
    // parameters without '=' or with another name; for text/html; Charset="Latin1" it yields
    // latin1.
    std::size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view parameter = content_type.substr(pos);
        parameter = parameter.substr(0, parameter.find(';'));
        parameter = trim(parameter, FIELD_BLANKS);
        const auto eq = parameter.find('=');
        if (eq == std::string_view::npos) continue;
        if (!iequals(trim(parameter.substr(0, eq), FIELD_BLANKS), "charset")) continue;
        std::string_view value = trim(parameter.substr(eq + 1), FIELD_BLANKS);
        // Only a value quoted at both ends loses its quotes; a lone quote stays.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return lower_ascii(value);
    }
    return {};
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // A Latin-1 byte equals its code point, so bytes from 0x80 up become two UTF-8 bytes: 0xE9
        // gives 0xC3 0xA9.
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

}  // namespace

HttpResponse::HttpResponse(int status_code, HeaderList headers, std::string body, std::string url)
    : status_code_(status_code),
      headers_(std::move(headers)),
      url_(std::move(url)),
      body_(std::move(body)),
      body_loaded_(true) {}

HttpResponse::HttpResponse(int status_code, HeaderList headers, std::unique_ptr<BodyStream> body, std::string url)
    : status_code_(status_code), headers_(std::move(headers)), url_(std::move(url)), stream_(std::move(body)) {
    // A null stream means there is nothing to read, so the body counts as loaded and empty.
    if (!stream_) body_loaded_ = true;
}

HttpResponse::~HttpResponse() { close(); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::optional<std::string> value;
    for (const auto& [field, field_value] : headers_) {
        if (!iequals(field, name)) continue;
        // Repeated fields are joined with a comma, in the order they arrived.
        if (value)
            *value += ", " + field_value;
        else
            value = field_value;
    }
    return value;
}

const std::string& HttpResponse::content() {
    if (body_loaded_) return body_;
    // The stream went to iter_content, or a read of it failed partway, and its bytes were not
    // kept.
    if (stream_touched_) throw std::logic_error("The content of this response was already consumed.");
    if (closed_) throw std::logic_error("The response was closed before its body was read.");
    stream_touched_ = true;
    std::string body;
    char buffer[16384];
    for (;;) {
        const std::size_t n = stream_->read(buffer, sizeof buffer);
        if (n == 0) break;
        body.append(buffer, n);
    }
    body_ = std::move(body);
    body_loaded_ = true;
    stream_->close();
    stream_.reset();
    return body_;
}

std::string HttpResponse::text() {
    const std::string& bytes = content();
    const auto content_type = header("Content-Type");
    if (content_type) {
        const std::string charset = declared_charset(*content_type);
        // Any other charset, or none, returns the bytes unchanged.
        if (charset == "iso-8859-1" || charset == "iso8859-1" || charset == "latin-1" || charset == "latin1")
            return latin1_to_utf8(bytes);
    }
    return bytes;
}

nlohmann::ordered_json HttpResponse::json() { return detail::parse_json(content()); }

void HttpResponse::iter_content(std::size_t chunk_size, const std::function<void(std::string_view)>& consumer) {
    if (chunk_size == 0) throw InvalidValueError("The chunk size must be a positive number of bytes.");
    if (body_loaded_) {
        const std::string_view body(body_);
        // A 10-byte body with chunk_size 4 gives chunks of 4, 4 and 2; an empty body never calls
        // consumer.
        for (std::size_t pos = 0; pos < body.size(); pos += chunk_size) consumer(body.substr(pos, chunk_size));
        return;
    }
    if (stream_touched_) throw std::logic_error("The content of this response was already consumed.");
    if (closed_) throw std::logic_error("The response was closed before its body was read.");
    stream_touched_ = true;
    std::vector<char> buffer(chunk_size);
    bool end = false;
    while (!end) {
        std::size_t filled = 0;
        // Each chunk is filled completely unless the stream ends, so only the last one may be
        // short.
        while (filled < chunk_size) {
            const std::size_t n = stream_->read(buffer.data() + filled, chunk_size - filled);
            if (n == 0) {
                end = true;
                break;
            }
            filled += n;
        }
        if (filled > 0) consumer(std::string_view(buffer.data(), filled));
    }
    // The whole body went through: give the transfer back at once.
    stream_->close();
}

void HttpResponse::close() noexcept {
    // closed_ makes repeated calls, including the destructor's, do nothing.
    if (closed_) return;
    closed_ = true;
    if (stream_) stream_->close();
}

}  // namespace mordaxel
