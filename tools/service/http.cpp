/*
 * Serves each accepted connection itself inside an httplib server subclass. It counts the
 * connection, drops it unanswered if configured to, or runs requests over it until keep-alive
 * ends. ConnectionStream adapts the raw socket to httplib::Stream with buffered reads, and it
 * polls in 100 ms slices so that setting the stopping flag ends every wait quickly. While a
 * connection is served, a thread-local pointer exposes its Connection, so handlers on that thread
 * can ask to close, abandon or reset it. Stats guards all its counters with one mutex and rewrites
 * its JSON file after each change.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "core/atomic_file.hpp"

namespace mordaxel::service {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each pool thread serves one connection at a time. The pointer is set before requests run and
// cleared before the socket closes, so it is non-null only inside a handler.
thread_local Connection* tl_connection = nullptr;

// Polls in short slices so that a stopping service is noticed quickly.
constexpr int kSliceMs = 100;

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    // If the name lookup fails, ip and port are left as they were. For a family other than IPv4 or
    // IPv6, ip becomes empty and port stays unchanged.
    const int rc = peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        port = ntohs(in4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    ip = text;
}

// A blocking socket read and written with timeouts, buffered for reading.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, int timeout_seconds, const std::atomic<bool>& stopping)
        : fd_(fd), timeout_ms_(timeout_seconds * 1000), stopping_(stopping), buffer_(64 * 1024) {}

    using httplib::Stream::write;

    // Data already buffered counts as readable even when the socket itself has nothing waiting.
    bool is_readable() const override { return buffered() > 0 || wait_for(POLLIN, timeout_ms_); }
    bool is_writable() const override { return wait_for(POLLOUT, timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        // Buffered bytes are handed out first, and the buffer is refilled only once it is empty. A
        // caller asking for 64 KiB or more reads straight from the socket. Returns 0 when the peer
        // has closed, and -1 on a timeout or once stopping is set.
        if (buffered() > 0) return take(ptr, size);
        if (!wait_for(POLLIN, timeout_ms_)) return -1;
        if (size >= buffer_.size()) return receive(ptr, size);
        const ssize_t n = receive(buffer_.data(), buffer_.size());
        if (n <= 0) return n;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return take(ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait_for(POLLOUT, timeout_ms_)) return -1;
        while (true) {
            // A single send that may write fewer bytes than asked, leaving the caller to handle
            // the rest. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
            // Only EINTR is retried.
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    std::size_t buffered() const { return end_ - begin_; }

    // Waits up to `timeout_ms` until `events` (or a hang-up or error) occur;
    // false on timeout, on a poll failure and when the service is stopping.
    bool wait_for(short events, int timeout_ms) const {
        // The deadline is fixed once, so retries after EINTR and the 100 ms slices never stretch
        // the total wait. A hang-up or error also makes poll return above zero, which counts as
        // ready.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!stopping_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

private:
    // Advances begin_. Once begin_ meets end_, buffered() is 0 and the next read refills the
    // buffer from offset 0.
    ssize_t take(char* ptr, size_t size) {
        const std::size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t receive(char* ptr, size_t size) const {
        while (true) {
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    int fd_;
    int timeout_ms_;
    const std::atomic<bool>& stopping_;
    // Bytes in [begin_, end_) are received but not yet handed to httplib.
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Reads what a client sends on a connection that is about to be dropped, so
// that closing it ends the connection plainly instead of resetting it.
void drain_briefly(int fd) {
    // Draining stops after 1 second, after 1 MiB, or after a quiet pause: 500 ms before the first
    // bytes arrive and 100 ms after that.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    int quiet_ms = 500;  // the first bytes may take a moment to arrive
    while (Clock::now() < deadline && total < (1U << 20)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0) break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        quiet_ms = 100;
    }
}

void close_socket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------- Stats

Stats::Stats(fs::path file) : file_(std::move(file)) {}

// Every counter change rewrites the stats file while the mutex is held, so file writes happen once
// per connection and per request.
void Stats::connection_accepted() {
    const std::lock_guard lock(mutex_);
    ++connections_;
    write_file_locked();
}

void Stats::connection_dropped() {
    const std::lock_guard lock(mutex_);
    ++dropped_;
    write_file_locked();
}

void Stats::request_received(const std::string& method, const std::string& path) {
    const std::lock_guard lock(mutex_);
    ++requests_;
    // Bounded, whatever paths clients make up.
    std::string key = method + " " + path.substr(0, 200);
    // Keys are capped at 1000 distinct entries of at most 200 path characters. Once 1000 keys
    // exist, each new method and path pair is counted under "other", which can add one key beyond
    // the cap.
    if (per_request_.size() >= 1000 && per_request_.count(key) == 0) key = "other";
    ++per_request_[key];
    write_file_locked();
}

void Stats::conversions_open(std::uint64_t open) {
    const std::lock_guard lock(mutex_);
    // Only a new maximum is recorded and written. Lower counts change nothing.
    if (open <= most_conversions_open_) return;
    most_conversions_open_ = open;
    write_file_locked();
}

std::uint64_t Stats::connections() const {
    const std::lock_guard lock(mutex_);
    return connections_;
}

std::uint64_t Stats::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::string Stats::summary() const {
    const std::lock_guard lock(mutex_);
    return fmt::format("connections accepted: {}\nconnections dropped: {}\nrequests served: {}\n", connections_,
                       dropped_, requests_);
}

void Stats::write_file() const {
    const std::lock_guard lock(mutex_);
    write_file_locked();
}

void Stats::write_file_locked() const {
    // Must be called with mutex_ held. An empty path turns mirroring off.
    if (file_.empty()) return;
    nlohmann::ordered_json j;
    j["connections"] = connections_;
    j["dropped"] = dropped_;
    j["requests"] = requests_;
    j["most_conversions_open"] = most_conversions_open_;
    j["per_request"] = nlohmann::ordered_json::object();
    for (const auto& [key, count] : per_request_) j["per_request"][key] = count;
    // Through a random temporary name beside the file (never a fixed name
    // that another user could plant a link at); a failure loses the update.
    try {
        // The replace handler stops invalid UTF-8 in request paths from making dump throw. Any
        // other failure is swallowed, so the stats file can lag behind the counters.
        mordaxel::detail::write_file_atomically(
            file_, j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n');
    } catch (const std::exception&) {}
}

// ----------------------------------------------------------- Connection

Connection* current_connection() { return tl_connection; }

void Connection::abandon() {
    // Repeat calls do nothing. The descriptor stays open until process_and_close_socket closes it.
    if (abandoned_) return;
    abandoned_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

void Connection::reset() {
    // A linger of on with a zero timeout makes the later close send a reset instead of an orderly
    // end.
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    abandon();
}

bool Connection::peer_gone(int wait_ms) const {
    pollfd p{fd_, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, wait_ms);
    // Plain incoming data without a hang-up gives false, as does a timeout. POLLHUP and POLLERR
    // are reported even though only POLLRDHUP is requested.
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// -------------------------------------------------------- ServiceServer

ServiceServer::ServiceServer(const ServerSettings& settings, Stats& stats, const std::atomic<bool>& stopping)
    : settings_(settings), stats_(stats), stopping_(stopping) {
    const std::size_t threads = settings_.threads;
    // The thread count is captured by value because httplib calls this factory later to build its
    // pool.
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    set_read_timeout(settings_.io_timeout_seconds);
    set_write_timeout(settings_.io_timeout_seconds);
    set_keep_alive_timeout(settings_.keep_alive_seconds);
    set_keep_alive_max_count(settings_.keep_alive_requests);
    // Answers go out at once: with Nagle's algorithm every answer on a reused
    // connection waited for the client's delayed acknowledgement (~40 ms).
    set_tcp_nodelay(true);
}

bool ServiceServer::process_and_close_socket(socket_t sock) {
    // Connections are numbered from 1 and counted before the stopping check, so connections
    // refused during shutdown also appear in the stats.
    const std::uint64_t number = ++accepted_;
    stats_.connection_accepted();
    if (stopping_) {
        close_socket(sock);
        return false;
    }
    // With drop_connections = 2, connections 1 and 2 are drained and closed unanswered, and
    // connection 3 is served.
    if (number <= settings_.drop_connections) {
        stats_.connection_dropped();
        if (settings_.verbose) std::cerr << fmt::format("connection {} dropped\n", number) << std::flush;
        drain_briefly(sock);
        close_socket(sock);
        return true;
    }

    ConnectionStream stream(sock, settings_.io_timeout_seconds, stopping_);
    Connection connection(sock);
    // stream and connection live on this stack frame, so the pointer to connection must be cleared
    // before the function returns.
    tl_connection = &connection;
    const auto setup = [this](httplib::Request& req) {
        stats_.request_received(req.method, req.path);
        if (settings_.verbose) std::cerr << fmt::format("{} {}\n", req.method, req.path) << std::flush;
        // A request without a length and without chunks has no body; httplib
        // would otherwise read until the client closes the connection.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            req.set_header("Content-Length", "0");
        // Answers are compressed only when --gzip asks for it.
        req.headers.erase("Accept-Encoding");
    };
    bool ret = false;
    for (std::size_t left = settings_.keep_alive_requests; left > 0 && !stopping_; --left) {
        // Between requests, the loop waits up to the keep-alive time for the next one. Bytes
        // already buffered, such as a pipelined request, skip that wait.
        if (stream.buffered() == 0 && !stream.wait_for(POLLIN, settings_.keep_alive_seconds * 1000)) break;
        bool closed = false;
        // left == 1 tells httplib that this is the last request allowed, so its answer closes the
        // connection.
        ret = process_request(stream, left == 1, closed, setup);
        // Also stops once a handler has asked to close after its answer, or has abandoned or reset
        // the socket.
        if (!ret || closed || connection.closing() || connection.abandoned()) break;
    }
    tl_connection = nullptr;
    close_socket(sock);
    return ret;
}

}  // namespace mordaxel::service
