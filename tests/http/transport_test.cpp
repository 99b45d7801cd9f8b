// The transport against real peers on loopback: the local service with its
// fault switches, and a scripted socket server for timing faults.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/test_config.hpp"
#include "client/upload_sources.hpp"
#include "mordaxel/api/interface.hpp"
#include "mordaxel/exceptions.hpp"
#include "support/service.hpp"

namespace mordaxel::detail {
namespace {

using namespace std::chrono_literals;
using testing::ConfigScope;
using testing::LocalService;
using testing::StringSource;

struct WaitLog {
    std::mutex mutex;
    std::vector<long> seconds;
    Interface::BackoffWait function() {
        return [this](std::chrono::milliseconds wait) {
            std::lock_guard<std::mutex> guard(mutex);
            seconds.push_back(static_cast<long>(wait.count() / 1000));
        };
    }
};

RequestOptions formats_request() {
    RequestOptions options;
    options.data = {{"data", R"({"app": "free", "parameters": {"sublist": "outputs"}})"}};
    options.timeout = 30;
    return options;
}

// Serves every connection by reading the request head and then running the
// script on the socket.
class ScriptedServer {
public:
    using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stopping_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sends all bytes; false when the peer is gone.
    static bool send_text(int fd, std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits up to `limit` while the peer stays connected; false when it left.
    static bool idle(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!stopping && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char c;
                if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
            }
        }
        return !stopping;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            script_(fd, stopping_);
            ::close(fd);
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class Transport : public ::testing::Test {
protected:
    void start(std::vector<std::string> service_args, int retries = 3) {
        service_ = std::make_unique<LocalService>(std::move(service_args));
        config_ = std::make_unique<ConfigScope>(ConfigLayer{{"api", {{"endpoint", service_->base_url()}}},
                                                            {"connection_settings", {{"retries", retries}}}});
        transport_ = std::make_unique<Interface>();
        transport_->set_version(1);
        transport_->set_backoff_wait(waits_.function());
    }
    void TearDown() override {
        transport_.reset();
        config_.reset();
    }

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<ConfigScope> config_;
    std::unique_ptr<Interface> transport_;
    WaitLog waits_;
};

TEST_F(Transport, DroppedConnectionsAreRetriedWithGrowingWaits) {
    start({"--drop-connections", "2"}, 3);
    const CustomResponse response = transport_->send_request("/convert/formats", "POST", formats_request());
    EXPECT_EQ(response.nested("result.output.sublist").as_string(), "outputs");
    EXPECT_EQ(waits_.seconds, (std::vector<long>{2, 4}));
    transport_.reset();
    EXPECT_NE(service_->stop().find("connections accepted: 3\n"), std::string::npos) << service_->stop();
}

TEST_F(Transport, TheLastTransportErrorEndsTheRetries) {
    start({"--drop-connections", "5"}, 3);
    try {
        (void)transport_->send_request("/convert/formats", "POST", formats_request());
        FAIL() << "no error";
    } catch (const NetworkConnectionError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("All 3 retries failed! Error: ", 0), 0U) << message;
        try {
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const TransportError& cause) {
            EXPECT_EQ(message, std::string("All 3 retries failed! Error: ") + cause.what());
        }
    }
    EXPECT_EQ(waits_.seconds, (std::vector<long>{2, 4}));
    transport_.reset();
    EXPECT_NE(service_->stop().find("connections accepted: 3\n"), std::string::npos) << service_->stop();
}

TEST_F(Transport, ConnectionsAreReusedAcrossRequests) {
    start({});
    for (int i = 0; i < 3; ++i) (void)transport_->send_request("/convert/formats", "POST", formats_request());
    transport_.reset();
    const std::string stats = service_->stop();
    EXPECT_NE(stats.find("connections accepted: 1\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("requests served: 3\n"), std::string::npos) << stats;
}

TEST_F(Transport, AnHtmlErrorPageIsReturnedAsAnAnswer) {
    start({"--html-error", "/v1/convert/formats:503"});
    const CustomResponse response = transport_->send_request("/convert/formats", "POST", formats_request());
    EXPECT_EQ(response.status_code(), 503);
    EXPECT_FALSE(response.is_json());
    EXPECT_NE(response.text().find("<html"), std::string::npos) << response.text();
    EXPECT_TRUE(waits_.seconds.empty());
}

TEST_F(Transport, AnErrorObjectIsRaisedAfterOneAttempt) {
    start({"--error", "/v1/convert/formats:INSUFFICIENT_MCREDITS:Top up first."});
    try {
        (void)transport_->send_request("/convert/formats", "POST", formats_request());
        FAIL() << "no error";
    } catch (const InsufficentMCreditsError& e) {
        EXPECT_STREQ(e.what(), "[INSUFFICIENT_MCREDITS] Top up first.");
    }
    transport_.reset();
    EXPECT_NE(service_->stop().find("requests served: 1\n"), std::string::npos);
}

TEST_F(Transport, WarningsGoToTheHandlerAndTheAnswerIsReturned) {
    start({"--warning", "result.output.warning=SLOW_DOWN:Easy."});
    std::vector<std::string> handed;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    (void)transport_->send_request("/convert/formats", "POST", formats_request());  // no handler: dropped
    transport_->set_warning_handler([&](const APIWarning& warning) { handed.push_back(warning.what()); });
    const CustomResponse response = transport_->send_request("/convert/formats", "POST", formats_request());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(handed, std::vector<std::string>{"Warning(s) encountered: [{'code': 'SLOW_DOWN', 'message': 'Easy.'}]"});
    EXPECT_EQ(response.nested("result.output.sublist").as_string(), "outputs");
}

TEST_F(Transport, CompressedBodiesAreDecoded) {
    start({"--gzip"});
    const CustomResponse response = transport_->send_request("/convert/formats", "POST", formats_request());
    EXPECT_EQ(response.header("Content-Encoding"), "gzip");
    EXPECT_EQ(response.nested("result.output.sublist").as_string(), "outputs");
}

TEST_F(Transport, RedirectsAreFollowedWithTheWholeUpload) {
    start({"--redirect-once"});
    const std::string content(300000, 'u');
    StringSource source(content);
    RequestOptions options;
    options.data = {{"data", R"({"app": "free"})"}};
    options.files = {{"file", "big.bin", std::string("application/octet-stream"), &source}};
    options.timeout = 30;
    const CustomResponse response = transport_->send_request("/upload/file", "POST", options);
    EXPECT_NE(response.url().find("/redirected/v1/upload/file"), std::string::npos) << response.url();
    EXPECT_EQ(response.nested("result.output.size").as_integer(), 300000);
    EXPECT_EQ(response.nested("result.output.name").as_string(), "big.bin");
}

TEST_F(Transport, AStalledAnswerTimesOut) {
    start({"--stall", "/v1/convert/formats"}, 2);
    RequestOptions options = formats_request();
    options.timeout = 1;
    const auto begin = std::chrono::steady_clock::now();
    try {
        (void)transport_->send_request("/convert/formats", "POST", options);
        FAIL() << "no error";
    } catch (const NetworkConnectionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("All 2 retries failed! Error: ", 0), 0U) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_EQ(waits_.seconds, (std::vector<long>{2}));
}

// ---------------------------------------------------------------- timing faults

class TimingFaults : public ::testing::Test {
protected:
    std::unique_ptr<Interface> transport_for(const ScriptedServer& server, int retries = 1) {
        config_ = std::make_unique<ConfigScope>(
            ConfigLayer{{"api", {{"endpoint", server.base_url()}}}, {"connection_settings", {{"retries", retries}}}});
        auto transport = std::make_unique<Interface>(Credential("a", "b"));
        transport->set_backoff_wait([](std::chrono::milliseconds) {});
        return transport;
    }
    void TearDown() override { config_.reset(); }
    std::unique_ptr<ConfigScope> config_;
};

TEST_F(TimingFaults, ALongTransferWithSteadyDataDoesNotTimeOut) {
    // Ten bytes, one every 0.4 s: longer than the time-out in all, never silent that long.
    ScriptedServer server([](int fd, const std::atomic<bool>& stopping) {
        if (!ScriptedServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"))
            return;
        for (char c = '0'; c <= '9'; ++c) {
            if (!ScriptedServer::idle(fd, stopping, 400ms) || !ScriptedServer::send_text(fd, std::string(1, c))) return;
        }
    });
    auto transport = transport_for(server);
    RequestOptions options;
    options.timeout = 2;
    const CustomResponse response = transport->send_request("/slow", "GET", options);
    EXPECT_EQ(response.text(), "0123456789");
}

TEST_F(TimingFaults, SilenceInTheMiddleOfABodyTimesOut) {
    ScriptedServer server([](int fd, const std::atomic<bool>& stopping) {
        if (!ScriptedServer::send_text(
                fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nhello"))
            return;
        ScriptedServer::idle(fd, stopping, 60s);
    });
    auto transport = transport_for(server);
    RequestOptions options;
    options.timeout = 1;
    options.stream = true;
    const auto begin = std::chrono::steady_clock::now();
    const CustomResponse response = transport->send_request("/silent", "GET", options);
    std::string received;
    try {
        response.iter_content(2, [&](std::string_view chunk) { received.append(chunk); });
        FAIL() << "no error";
    } catch (const TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("Read timed out"), std::string::npos) << e.what();
    }
    EXPECT_EQ(received, "hell");  // the last piece was not complete when the wait ended
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

TEST_F(TimingFaults, ABodyCutShortIsATransportError) {
    ScriptedServer server([](int fd, const std::atomic<bool>&) {
        ScriptedServer::send_text(fd,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Length: 100000\r\n\r\n" +
                                      std::string(1000, 'x'));
    });
    auto transport = transport_for(server, 2);
    RequestOptions options;
    options.stream = true;
    const CustomResponse streamed = transport->send_request("/cut", "GET", options);
    std::size_t received = 0;
    EXPECT_THROW(streamed.iter_content(4096, [&](std::string_view chunk) { received += chunk.size(); }),
                 TransportError);
    EXPECT_EQ(received, 0U);  // a chunk is handed out only when full or at the end

    // Read at once, the broken body is retried like any transport error.
    options.stream = false;
    try {
        (void)transport->send_request("/cut", "GET", options);
        FAIL() << "no error";
    } catch (const NetworkConnectionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("All 2 retries failed! Error: ", 0), 0U) << e.what();
    }
}

}  // namespace
}  // namespace mordaxel::detail
