/*
 * A deliberately misbehaving loopback server for tests. Each constructor binds an ephemeral port,
 * then starts one background thread. In plain mode the thread accepts one connection at a time,
 * reads the request head into last_head_, bumps requests_, and hands the raw socket to the
 * caller's script. In TLS mode it completes a handshake and writes one fixed reply. Every loop
 * polls in short slices and checks stopping_, which the destructor sets before joining.
 */
#include "support/hostile_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/process.hpp"

namespace mordaxel::testing {

TlsFiles make_self_signed_certificate(const std::filesystem::path& directory) {
    TlsFiles files{directory / "certificate.pem", directory / "key.pem"};
    const RunResult r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                             "-keyout", files.key.string(), "-out", files.certificate.string()});
    // Throws with openssl's stderr so the test failure shows why generation failed.
    if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
    return files;
}

HostileServer::HostileServer(Script script) : script_(std::move(script)) {
    // Listening finishes before the thread starts, so port_ and listen_fd_ are set by the time
    // base_url() or the thread reads them.
    listen_on_loopback();
    thread_ = std::thread([this] { serve(); });
}

HostileServer::HostileServer(std::string reply, const TlsFiles& tls) : reply_(std::move(reply)), tls_(tls) {
    listen_on_loopback();
    thread_ = std::thread([this] { serve_tls(); });
}

HostileServer::~HostileServer() {
    stopping_ = true;
    // Returns within about one 100 ms poll slice between connections; a script that ignores
    // stopping_ holds the join until it returns.
    thread_.join();
    ::close(listen_fd_);
}

void HostileServer::listen_on_loopback() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() short-circuits, so bind never sees -1. The zeroed address leaves the port
    // at 0, so the kernel picks a free one, which getsockname reads back.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("cannot listen");
    socklen_t length = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
}

std::string HostileServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HostileServer::last_head() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_head_;
}

// Sends are nonblocking and gated by 100 ms polls. Each pass rechecks stopping, retries on EAGAIN
// or EINTR, and advances past partial writes. It fails on POLLERR/POLLHUP or a zero or failed
// send. MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
bool HostileServer::send_text(int fd, std::string_view text, const std::atomic<bool>& stopping) {
    while (!text.empty()) {
        if (stopping) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool HostileServer::send_text(int fd, std::string_view text) {
    // This flag never turns true, so the overload ends only when every byte is sent or the peer is
    // gone.
    const std::atomic<bool> never{false};
    return send_text(fd, text, never);
}

bool HostileServer::idle(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stopping && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // MSG_PEEK inspects one byte without consuming it; recv returning 0 means the peer closed.
        if (::poll(&p, 1, 50) > 0) {
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
        }
    }
    // True when the limit elapsed with the peer still connected.
    return !stopping;
}

void HostileServer::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        char buffer[4096];
        // Reads until the blank line ending the head, or until the peer closes or errors. Body
        // bytes arriving in the same recv are consumed here, never reaching the script.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Stores the head without its blank line. If none arrived, find yields npos and the
            // whole partial head is kept.
            last_head_ = head.substr(0, head.find("\r\n\r\n"));
        }
        // Incremented after last_head_ is stored, so a test that sees the new count reads the
        // matching head.
        ++requests_;
        // The script runs on the server thread, so the next connection waits in the backlog until
        // it returns.
        script_(fd, stopping_);
        ::close(fd);
    }
}

void HostileServer::serve_tls() {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // On setup failure the thread simply ends, leaving connections queued unaccepted.
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, tls_->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls_->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        return;
    }
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A 5 s receive timeout bounds how long a silent client can block SSL_accept or SSL_read
        // and so delay shutdown.
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> guard(mutex_);
                last_head_ = head.substr(0, head.find("\r\n\r\n"));
            }
            ++requests_;
            // Only handshaken requests are counted. The whole reply goes in one unchecked
            // SSL_write, then SSL_shutdown sends close_notify.
            SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(context);
}

}  // namespace mordaxel::testing
