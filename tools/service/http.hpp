#pragma once

// The connection layer of the service: an httplib server that serves each
// accepted connection itself, so that it can count connections, drop them
// unanswered, and let handlers hold or abandon the connection they run on.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace mordaxel::service {

// Counts of what the service has served; optionally mirrored into a JSON file.
class Stats {
public:
    explicit Stats(std::filesystem::path file);

    void connection_accepted();
    void connection_dropped();
    void request_received(const std::string& method, const std::string& path);
    // The number of conversions now open (created, result not yet fetched);
    // the stats keep the most there ever were at once.
    void conversions_open(std::uint64_t open);

    std::uint64_t connections() const;
    std::uint64_t requests() const;

    // The lines printed when the service stops.
    std::string summary() const;
    // Rewrites the stats file (if any) atomically.
    void write_file() const;

private:
    void write_file_locked() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::uint64_t connections_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t requests_ = 0;
    std::uint64_t most_conversions_open_ = 0;
    std::map<std::string, std::uint64_t> per_request_;
};

// The connection the calling thread is serving (null outside a handler).
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

    // Ends the connection once the answer in progress has been written.
    void close_after_answer() { close_after_ = true; }
    bool closing() const { return close_after_; }

    // Shuts the socket down: nothing more is sent or received on it, so the
    // answer in progress never reaches the client.
    void abandon();
    bool abandoned() const { return abandoned_; }

    // Like abandon(), and closing the socket later resets the connection
    // instead of ending it in order.
    void reset();

    // True when the client has closed or reset the connection; waits up to
    // `wait_ms` for that to happen.
    bool peer_gone(int wait_ms) const;

private:
    int fd_;
    bool close_after_ = false;
    bool abandoned_ = false;
};

Connection* current_connection();

struct ServerSettings {
    int io_timeout_seconds = 60;
    int keep_alive_seconds = 5;
    // Requests answered on one connection before it is closed: as many as a
    // busy client sends in a long batch, as common web servers allow.
    std::size_t keep_alive_requests = 1000;
    std::size_t threads = 64;
    std::uint64_t drop_connections = 0;
    bool verbose = false;
};

class ServiceServer : public httplib::Server {
public:
    ServiceServer(const ServerSettings& settings, Stats& stats, const std::atomic<bool>& stopping);

private:
    bool process_and_close_socket(socket_t sock) override;

    ServerSettings settings_;
    Stats& stats_;
    const std::atomic<bool>& stopping_;
    std::atomic<std::uint64_t> accepted_{0};
};

}  // namespace mordaxel::service
