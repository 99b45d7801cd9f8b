// The transport against real peers on loopback: the local service with its
// fault switches, and a scripted socket server for timing faults.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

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
#include "support/hostile_server.hpp"
#include "support/service.hpp"
#include "http/session.hpp"

namespace mordaxel::detail {
namespace {

using namespace std::chrono_literals;
using testing::ConfigScope;
using testing::LocalService;
using testing::StringSource;

// Logs each back-off wait the transport asks for instead of sleeping, so the tests run fast and
// can check the schedule. The mutex serialises the appends to the list.
struct WaitLog {
    std::mutex mutex;
    std::vector<long> seconds;
    Interface::BackoffWait function() {
        return [this](std::chrono::milliseconds wait) {
            std::lock_guard<std::mutex> guard(mutex);
            // Milliseconds are truncated to whole seconds, so a wait of 2500 ms would be logged as
            // 2.
            seconds.push_back(static_cast<long>(wait.count() / 1000));
        };
    }
};

// A formats request whose answer the tests expect to carry "outputs" at result.output.sublist,
// which shows a full answer came back. The 30 s timeout is there so a fault switch that hangs
// cannot block the test for long.
RequestOptions formats_request() {
    RequestOptions options;
    options.data = {{"data", R"({"app": "free", "parameters": {"sublist": "outputs"}})"}};
    options.timeout = 30;
    return options;
}

using ScriptedServer = testing::HostileServer;

class Transport : public ::testing::Test {
protected:
    // Starts the local service with the given fault switches, then points a configuration scope at
    // its URL with the given retry count. Then it builds a transport for API version 1 whose
    // back-off waits are logged, not slept.
    void start(std::vector<std::string> service_args, int retries = 3) {
        service_ = std::make_unique<LocalService>(std::move(service_args));
        config_ = std::make_unique<ConfigScope>(ConfigLayer{{"api", {{"endpoint", service_->base_url()}}},
                                                            {"connection_settings", {{"retries", retries}}}});
        transport_ = std::make_unique<Interface>();
        transport_->set_version(1);
        transport_->set_backoff_wait(waits_.function());
    }
    // The transport is destroyed before the configuration scope, the reverse of the order in which
    // they were made.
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
    // Two dropped connections with three attempts allowed: the third attempt succeeds. Two waits
    // come before it, 2 s and then 4 s.
    start({"--drop-connections", "2"}, 3);
    const CustomResponse response = transport_->send_request("/convert/formats", "POST", formats_request());
    EXPECT_EQ(response.nested("result.output.sublist").as_string(), "outputs");
    EXPECT_EQ(waits_.seconds, (std::vector<long>{2, 4}));
    transport_.reset();
    // stop() returns the service's statistics as text. Three accepted connections means one
    // connection per attempt.
    EXPECT_NE(service_->stop().find("connections accepted: 3\n"), std::string::npos) << service_->stop();
}

TEST_F(Transport, TheLastTransportErrorEndsTheRetries) {
    // Five drops are more than the three attempts, so every attempt fails.
    start({"--drop-connections", "5"}, 3);
    try {
        (void)transport_->send_request("/convert/formats", "POST", formats_request());
        FAIL() << "no error";
    } catch (const NetworkConnectionError& e) {
        const std::string message = e.what();
        // The message begins with the retry count and ends with the text of the last transport
        // error. That error is nested inside the exception as its cause.
        EXPECT_EQ(message.rfind("All 3 retries failed! Error: ", 0), 0U) << message;
        try {
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const TransportError& cause) {
            EXPECT_EQ(message, std::string("All 3 retries failed! Error: ") + cause.what());
        }
    }
    // Three attempts give only two waits, because no wait follows the last failure.
    EXPECT_EQ(waits_.seconds, (std::vector<long>{2, 4}));
    transport_.reset();
    EXPECT_NE(service_->stop().find("connections accepted: 3\n"), std::string::npos) << service_->stop();
}

TEST_F(Transport, ConnectionsAreReusedAcrossRequests) {
    start({});
    // Three requests served over a single accepted connection show that the connection is kept and
    // reused between requests.
    for (int i = 0; i < 3; ++i) (void)transport_->send_request("/convert/formats", "POST", formats_request());
    transport_.reset();
    const std::string stats = service_->stop();
    EXPECT_NE(stats.find("connections accepted: 1\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("requests served: 3\n"), std::string::npos) << stats;
}

TEST_F(Transport, AnHtmlErrorPageIsReturnedAsAnAnswer) {
    start({"--html-error", "/v1/convert/formats:503"});
    const CustomResponse response = transport_->send_request("/convert/formats", "POST", formats_request());
    // A 503 answer with an HTML body is neither raised nor retried. It comes back as an ordinary
    // response that is not JSON, and no back-off wait is logged.
    EXPECT_EQ(response.status_code(), 503);
    EXPECT_FALSE(response.is_json());
    EXPECT_NE(response.text().find("<html"), std::string::npos) << response.text();
    EXPECT_TRUE(waits_.seconds.empty());
}

TEST_F(Transport, AnErrorObjectIsRaisedAfterOneAttempt) {
    // The switch makes the service answer with a JSON error object that has this code and message.
    // The object is raised as its own exception type with the text "[code] message".
    start({"--error", "/v1/convert/formats:INSUFFICIENT_MCREDITS:Top up first."});
    try {
        (void)transport_->send_request("/convert/formats", "POST", formats_request());
        FAIL() << "no error";
    } catch (const InsufficentMCreditsError& e) {
        EXPECT_STREQ(e.what(), "[INSUFFICIENT_MCREDITS] Top up first.");
    }
    transport_.reset();
    // A single request served shows that API errors are not retried.
    EXPECT_NE(service_->stop().find("requests served: 1\n"), std::string::npos);
}

TEST_F(Transport, WarningsGoToTheHandlerAndTheAnswerIsReturned) {
    // The switch puts a SLOW_DOWN warning at result.output.warning in each answer.
    start({"--warning", "result.output.warning=SLOW_DOWN:Easy."});
    std::vector<std::string> handed;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    (void)transport_->send_request("/convert/formats", "POST", formats_request());  // no handler: dropped
    // Before a handler is set, warnings are dropped and nothing is printed to either stream. Once
    // it is set, the handler receives the warning's text and the answer is still returned.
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
    // The Content-Encoding header stays visible on the response, while the JSON is read from the
    // decoded body.
    EXPECT_EQ(response.header("Content-Encoding"), "gzip");
    EXPECT_EQ(response.nested("result.output.sublist").as_string(), "outputs");
}

TEST_F(Transport, RedirectsAreFollowedWithTheWholeUpload) {
    start({"--redirect-once"});
    // The service redirects the first request once. The answer from the new URL reports all 300
    // 000 bytes and the file name, so the whole multipart body was sent again after the redirect.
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
    // A stalled answer with a one-second timeout and two attempts allowed: both attempts time out,
    // with one 2 s wait between them. The check against 30 s shows the timeout really ends each
    // attempt.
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
    // Builds a transport with a placeholder credential against a scripted server. Its back-off
    // wait returns at once, so retries cost no time.
    std::unique_ptr<Interface> transport_for(const ScriptedServer& server, int retries = 1) {
        config_.reset();  // before the next scope starts: its end resets the store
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
        // The server announces ten bytes and then sends one every 400 ms, about 4 s in all. The 2
        // s timeout is longer than any gap and shorter than the whole transfer, so it limits the
        // silence between data, not the whole transfer.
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
        // The server sends "hello" out of a promised 100 bytes, then stays silent for up to 60 s
        // or until it is stopped.
        if (!ScriptedServer::send_text(
                fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nhello"))
            return;
        ScriptedServer::idle(fd, stopping, 60s);
    });
    auto transport = transport_for(server);
    RequestOptions options;
    options.timeout = 1;
    // With streaming, send_request returns once the headers arrive, so the timeout is raised
    // later, from iter_content.
    options.stream = true;
    const auto begin = std::chrono::steady_clock::now();
    const CustomResponse response = transport->send_request("/silent", "GET", options);
    std::string received;
    try {
        // Chunks of 2 from "hello" hand out "he" and "ll". The last "o" still waits for a second
        // byte when the read times out.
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
        // Only 1000 of the announced 100 000 bytes are sent before the script ends.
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
        // Both configured attempts fetch the same short body, so the error names 2 retries.
        EXPECT_EQ(std::string(e.what()).rfind("All 2 retries failed! Error: ", 0), 0U) << e.what();
    }
}

}  // namespace
}  // namespace mordaxel::detail

namespace mordaxel::detail {
namespace {

// ------------------------------------------------------------- hostile answers

constexpr std::string_view ENDLESS_JSON_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";

// A JSON answer that never ends: the same bytes again and again.
void send_endless_json(int fd, const std::atomic<bool>& stopping) {
    // After the headers the script opens an array. It then repeats a 16 384-byte piece made of
    // 8192 copies of "0," until a send fails or the server is stopping.
    if (!ScriptedServer::send_text(fd, std::string(ENDLESS_JSON_HEAD) + "\r\n[", stopping)) return;
    const std::string piece = [] {
        std::string text;
        for (int i = 0; i < 8192; ++i) text += "0,";
        return text;
    }();
    while (ScriptedServer::send_text(fd, piece, stopping)) {}
}

// A gzip-compressed answer that decodes to far more than it weighs: zeros
// compress about a thousand to one, and it never ends either.
void send_gzip_bomb(int fd, const std::atomic<bool>& stopping) {
    if (!ScriptedServer::send_text(fd, std::string(ENDLESS_JSON_HEAD) + "Content-Encoding: gzip\r\n\r\n", stopping))
        return;
    z_stream z{};
    // A windowBits value of 15 + 16 makes zlib write a gzip wrapper. Level 9 is the strongest
    // compression and memLevel 9 the largest memory use.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return;
    std::string zeros(1 << 20, '0');
    std::string out(1 << 16, '\0');
    bool open = true;
    // Each pass feeds 1 MiB of '0' characters and sends whatever compressed bytes deflate
    // produced. It stops only when a send fails or stopping is set.
    while (open && !stopping) {
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        while (open && z.avail_in > 0) {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            // With Z_NO_FLUSH, deflate may keep output back, so a step can produce nothing to
            // send.
            deflate(&z, Z_NO_FLUSH);
            const std::size_t produced = out.size() - z.avail_out;
            if (produced > 0) open = ScriptedServer::send_text(fd, std::string_view(out.data(), produced), stopping);
        }
    }
    deflateEnd(&z);
}

class HostileAnswers : public TimingFaults {};

// Answers read whole are JSON; past 64 MiB (after decoding), they fail at once,
// without further attempts that would only fetch them again.
TEST_F(HostileAnswers, JsonAnswersAreCappedAfterDecoding) {
    // Each script is served to a request read whole and to a streamed one, with three attempts
    // configured. server.requests() equal to 2 afterwards shows that each request was tried only
    // once.
    for (const auto& script : {ScriptedServer::Script(send_gzip_bomb), ScriptedServer::Script(send_endless_json)}) {
        ScriptedServer server(script);
        auto transport = transport_for(server, 3);
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(stream ? "streamed" : "read whole");
            RequestOptions options = formats_request();
            options.stream = stream;
            try {
                (void)transport->send_request("/formats", "POST", options);
                ADD_FAILURE() << "no error";
            } catch (const InvalidJSONResponseError& e) {
                // (libcurl itself refuses to hold more than that of a paused stream.)
                const std::string text = e.what();
                // Two messages are accepted: the size limit of the library, or the message about
                // data that expands too far at once.
                EXPECT_TRUE(text.find("is larger than 64 MiB") != std::string::npos ||
                            text.find("expands to more data at once") != std::string::npos)
                    << text;
            }
        }
        EXPECT_EQ(server.requests(), 2);
    }
}

TEST_F(HostileAnswers, ABodyLongerThanAnnouncedIsNoResult) {
    ScriptedServer server([](int fd, const std::atomic<bool>&) {
        ScriptedServer::send_text(fd,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Length: 1000\r\n\r\n" +
                                      std::string(5000, 'x'));
    });
    // This test goes straight to HttpSession, with no Interface and so no retries. The 5000 bytes
    // sent are more than the 1000 announced.
    HttpSession session;
    HttpRequest request;
    request.url = server.base_url() + "/long";
    request.stream = true;
    const auto response = session.send(request);
    std::size_t received = 0;
    try {
        response->iter_content(100, [&](std::string_view chunk) { received += chunk.size(); });
        ADD_FAILURE() << "no error";
    } catch (const TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("longer than its announced Content-Length"), std::string::npos)
            << e.what();
    }
}

// What went out over TLS must never go out again in clear text: a redirect
// from https to http is refused before anything reaches the clear-text server.
TEST_F(HostileAnswers, HttpsNeverFollowsARedirectToHttp) {
    testing::TempDir dir;
    const testing::TlsFiles tls = testing::make_self_signed_certificate(dir.path());
    // A clear-text server that would answer "ok" if it were ever reached.
    ScriptedServer clear([](int fd, const std::atomic<bool>&) {
        ScriptedServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    const auto redirect_to = [](const std::string& location) {
        return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    // The TLS server answers every request with a 307 to the clear-text server's upload URL.
    ScriptedServer secure(redirect_to(clear.base_url() + "/upload/file"), tls);

    HttpSession session;
    HttpRequest request;
    request.method = "POST";
    request.url = secure.base_url() + "/upload/file";
    request.fields = {{"app", "my-app-id"}};
    // The self-signed certificate is trusted only through this option on the request.
    request.ca_file = tls.certificate.string();
    try {
        (void)session.send(request);
        ADD_FAILURE() << "the redirect was followed";
    } catch (const TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("Refused to follow a redirect"), std::string::npos) << e.what();
    }
    EXPECT_EQ(secure.requests(), 1);
    EXPECT_EQ(clear.requests(), 0);

    // The certificate is trusted through the option only, and https to https goes on.
    ScriptedServer secure_target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", tls);
    // A TLS hop that redirects to another TLS server is followed, and the final answer "ok" comes
    // back.
    ScriptedServer hop(redirect_to(secure_target.base_url() + "/there"), tls);
    request.url = hop.base_url() + "/here";
    EXPECT_EQ(session.send(request)->text(), "ok");
    // Without the CA file the self-signed certificate is not trusted, so the same request fails
    // with a transport error.
    request.ca_file.reset();
    EXPECT_THROW((void)session.send(request), TransportError);
}

}  // namespace
}  // namespace mordaxel::detail
