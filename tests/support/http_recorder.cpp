/*
 * A loopback HTTP/1.1 server for tests that records every request it parses and answers each with
 * a CannedReply. An acceptor thread polls the listening socket and starts one worker thread per
 * connection. Each worker reads successive requests through a buffered Reader, stores them in
 * requests_, wakes wait_for_requests through arrived_, then calls the current responder.
 * requests_, reply_, open_fds_ and workers_ are shared under mutex_. Free helpers split recorded
 * multipart and urlencoded bodies for assertions.
 */
#include "support/http_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace mordaxel::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // ASCII case-insensitive; the unsigned char cast keeps tolower defined for negative char
    // values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    // When a name repeats, the first matching header wins.
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

// Trims spaces and tabs only; an all-blank input gives an empty string.
std::string trim(std::string_view s) {
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    const auto b = s.find_last_not_of(" \t");
    return std::string(s.substr(a, b - a + 1));
}

// Splits on CRLF, also taking a final line without one, and skips lines with no colon. Names stay
// verbatim and values are trimmed: "Host:  a \r\nX" gives {"Host", "a"}.
std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t pos = 0;
    while (pos < block.size()) {
        auto end = block.find("\r\n", pos);
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return headers;
}

// Buffered reads from a socket that give up when the recorder stops.
class Reader {
public:
    Reader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    // Reads more bytes into the buffer; false at the end or on an error.
    bool fill() {
        for (;;) {
            if (stopping_) return false;
            pollfd p{fd_, POLLIN, 0};
            // Polls in 100 ms slices so a stop is noticed while the peer is silent. EINTR is
            // retried, and recv returning 0 (peer closed) ends reading.
            const int r = ::poll(&p, 1, 100);
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    // Returns the bytes before the delimiter and consumes the delimiter. Anything after stays
    // buffered, so the next request on a kept-alive connection is parsed from leftovers.
    bool read_until(std::string_view delimiter, std::string& out) {
        for (;;) {
            const auto at = buffer_.find(delimiter);
            if (at != std::string::npos) {
                out = buffer_.substr(0, at);
                buffer_.erase(0, at + delimiter.size());
                return true;
            }
            if (!fill()) return false;
        }
    }

    bool read_exact(std::size_t size, std::string& out) {
        while (buffer_.size() < size)
            if (!fill()) return false;
        // Appends rather than assigns, so successive chunks of a chunked body accumulate in one
        // string.
        out.append(buffer_, 0, size);
        buffer_.erase(0, size);
        return true;
    }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
    std::string buffer_;
};

// Blocking send of everything; a failure ends it silently, and MSG_NOSIGNAL avoids SIGPIPE when
// the client has left.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Returns -1 for a non-hex character so callers can reject a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> MultipartPart::header(std::string_view name) const { return find_header(headers, name); }

std::vector<MultipartPart> multipart_parts(const RecordedRequest& request) {
    std::vector<MultipartPart> parts;
    const auto type = request.header("Content-Type");
    // A Content-Type that is missing or not multipart/form-data, or one with no boundary
    // parameter, gives an empty list.
    if (!type || type->rfind("multipart/form-data", 0) != 0) return parts;
    const auto b = type->find("boundary=");
    if (b == std::string::npos) return parts;
    // The boundary is everything after "boundary="; a quoted one keeps what lies between the
    // quotes, so boundary="x1" gives the delimiter "--x1".
    std::string boundary = type->substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string delimiter = "--" + boundary;
    const std::string& body = request.body;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;  // the closing delimiter
        pos += 2;                                    // CRLF after the delimiter
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        MultipartPart part;
        part.headers = parse_header_lines(std::string_view(body).substr(pos, head_end - pos));
        const auto content_start = head_end + 4;
        // Content runs to the CRLF before the next delimiter, so that CRLF is not content. A part
        // with no following delimiter stops the walk, and earlier parts are still returned.
        const auto next = body.find("\r\n" + delimiter, content_start);
        if (next == std::string::npos) break;
        part.content = body.substr(content_start, next - content_start);
        parts.push_back(std::move(part));
        // Points at the next delimiter itself, which the loop head then steps over.
        pos = next + 2;
    }
    return parts;
}

// Decodes the first pair whose raw name equals `name`; pairs without "=" are skipped. "+" becomes
// a space and %XX with two hex digits becomes that byte; any other "%" stays. "a=1&b=x%20y+z" with
// "b" gives "x y z", and "b=" gives an empty string.
std::optional<std::string> form_value(std::string_view body, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= body.size()) {
        auto end = body.find('&', pos);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view pair = body.substr(pos, end - pos);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::string value;
            const std::string_view raw = pair.substr(eq + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    value += ' ';
                } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                           hex_value(raw[i + 2]) >= 0) {
                    value += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
                    i += 2;
                } else {
                    value += raw[i];
                }
            }
            return value;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

CannedReply CannedReply::json(std::string body, int status) {
    CannedReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

CannedReply CannedReply::html(std::string body, int status) {
    CannedReply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

HttpRecorder::HttpRecorder(Responder reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, read back by getsockname below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last so the thread sees listen_fd_ and port_ already set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpRecorder::~HttpRecorder() {
    stopping_ = true;
    // Joining the acceptor first stops workers_ and open_fds_ from growing.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // shutdown wakes a worker blocked in send_all or recv; each worker still closes its own
        // descriptor.
        for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        // Joined after the lock is released, because each exiting worker locks mutex_ to drop its
        // fd, so joining under the lock would deadlock.
        workers = std::move(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
}

std::string HttpRecorder::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Applies to requests recorded afterwards; a worker already holding a copy keeps using it.
void HttpRecorder::set_responder(Responder reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

std::vector<RecordedRequest> HttpRecorder::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpRecorder::wait_for_requests(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    // Counts every request since construction; false if fewer than count arrive within timeout_ms.
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= count; });
}

void HttpRecorder::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // The fd is registered in the same critical section that starts its worker, so the
        // destructor sees every live connection.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpRecorder::serve(int fd) {
    Reader reader(fd, stopping_);
    for (;;) {
        RecordedRequest request;
        std::string head;
        // The loop ends when the connection closes, the recorder stops, or a body is cut short, so
        // an incomplete request is never recorded.
        if (!reader.read_until("\r\n\r\n", head)) break;
        const auto line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        const auto sp1 = line.find(' ');
        // Splits the request line on spaces: "GET /a?b=1 HTTP/1.1" gives method "GET" and target
        // "/a?b=1".
        const auto sp2 = line.find(' ', sp1 + 1);
        request.method = line.substr(0, sp1);
        request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        request.headers = parse_header_lines(
            line_end == std::string::npos ? std::string_view() : std::string_view(head).substr(line_end + 2));

        if (const auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue"))
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

        bool ok = true;
        const auto te = request.header("Transfer-Encoding");
        // Chunked coding takes precedence over Content-Length; with neither, the body stays empty.
        if (te && te->find("chunked") != std::string::npos) {
            request.chunked = true;
            for (;;) {
                std::string size_line;
                if (!reader.read_until("\r\n", size_line)) {
                    ok = false;
                    break;
                }
                // stoul reads hex and stops at the first non-hex character, so text after ";" on
                // the size line is ignored.
                const std::size_t size = std::stoul(size_line, nullptr, 16);
                if (size == 0) {
                    std::string trailer;
                    // After the zero-size chunk only one more line is read, which ends the body
                    // when there are no trailers.
                    ok = reader.read_until("\r\n", trailer);
                    break;
                }
                std::string crlf;
                if (!reader.read_exact(size, request.body) || !reader.read_exact(2, crlf)) {
                    ok = false;
                    break;
                }
            }
        } else if (const auto length = request.header("Content-Length")) {
            ok = reader.read_exact(std::stoul(*length), request.body);
        }
        if (!ok) break;

        Responder reply;
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            // The zero-based index equals the request's position in requests(), counted across all
            // connections.
            index = requests_.size();
            requests_.push_back(request);
            // The responder is copied under the lock and called outside it, so a slow responder
            // blocks neither other workers, requests() nor set_responder.
            reply = reply_;
        }
        arrived_.notify_all();
        // Without a responder, each request gets the JSON body {"ok": true} at json()'s default
        // status.
        const CannedReply answer = reply ? reply(request, index) : CannedReply::json(R"({"ok": true})");
        // drop closes the connection without any reply; the request is already recorded.
        if (answer.drop) break;
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n";
        for (const auto& [n, v] : answer.headers) out += n + ": " + v + "\r\n";
        // Content-Length always follows the reply's own headers and comes from the body size; the
        // reason phrase is always "Canned".
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
        out += answer.body;
        send_all(fd, out);
    }
    std::lock_guard lock(mutex_);
    // The fd leaves open_fds_ before it is closed, so the destructor never shuts down a descriptor
    // number that may already be reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

}  // namespace mordaxel::testing
