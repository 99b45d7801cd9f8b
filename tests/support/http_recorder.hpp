#pragma once

// A small HTTP/1.1 server on 127.0.0.1 that records every request exactly as
// it arrived (head and body bytes) and answers with whatever the test says:
// for checking what a client puts on the wire.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mordaxel::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // the request target as sent, e.g. "/v1/upload/file"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // after undoing a chunked transfer encoding
    bool chunked = false;

    // The value of a header (name compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// One part of a multipart/form-data body.
struct MultipartPart {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content;

    std::optional<std::string> header(std::string_view name) const;
};

// The parts of a multipart/form-data request, in order (the boundary is taken
// from its Content-Type). Empty when the body is not multipart.
std::vector<MultipartPart> multipart_parts(const RecordedRequest& request);

// The decoded value of `name` in an application/x-www-form-urlencoded body.
std::optional<std::string> form_value(std::string_view body, std::string_view name);

struct CannedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
    std::string body;
    bool drop = false;  // close the connection without answering (after reading the request)

    static CannedReply json(std::string body, int status = 200);
    static CannedReply html(std::string body, int status);
};

class HttpRecorder {
public:
    // `reply` is called for every request, with its number (0, 1, ...), on the
    // connection's thread; by default every request gets {"ok": true}.
    using Responder = std::function<CannedReply(const RecordedRequest&, std::size_t index)>;

    explicit HttpRecorder(Responder reply = {});
    ~HttpRecorder();
    HttpRecorder(const HttpRecorder&) = delete;
    HttpRecorder& operator=(const HttpRecorder&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    int port() const { return port_; }

    void set_responder(Responder reply);
    // A copy of what arrived so far.
    std::vector<RecordedRequest> requests() const;
    // Waits until `count` requests have arrived; false after the timeout.
    bool wait_for_requests(std::size_t count, int timeout_ms = 10000) const;

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Responder reply_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

}  // namespace mordaxel::testing
