#pragma once

// A server on loopback that misbehaves on purpose: after reading a request's
// head, a script writes whatever it likes on the raw connection (endless or
// lying bodies, compressed bombs, stalls), which no well-behaved server
// library would send. One connection at a time. With TLS files, it answers
// every request with one canned reply over TLS instead.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mordaxel::testing {

// A throwaway self-signed certificate for 127.0.0.1 (made with the openssl
// program), to be trusted only by the test that made it.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};
TlsFiles make_self_signed_certificate(const std::filesystem::path& directory);

class HostileServer {
public:
    using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit HostileServer(Script script);
    HostileServer(std::string reply, const TlsFiles& tls);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::string base_url() const;
    int port() const { return port_; }
    // Requests whose head arrived so far.
    int requests() const { return requests_; }
    std::string last_head() const;

    // Sends all bytes; false when the peer is gone or the server stops.
    static bool send_text(int fd, std::string_view text, const std::atomic<bool>& stopping);
    static bool send_text(int fd, std::string_view text);
    // Waits up to `limit` while the peer stays connected; false when it left.
    static bool idle(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds limit);

private:
    void listen_on_loopback();
    void serve();
    void serve_tls();

    Script script_;
    std::string reply_;
    std::optional<TlsFiles> tls_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::string last_head_;
    std::thread thread_;
};

}  // namespace mordaxel::testing
