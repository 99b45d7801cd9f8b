// test-labels: threads
// One transport shared by several threads while another closes it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/test_config.hpp"
#include "mordaxel/api/interface.hpp"
#include "mordaxel/exceptions.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::detail {
namespace {

using namespace std::chrono_literals;
using testing::ConfigScope;
using testing::LocalService;

// Returns a new RequestOptions on each call, so concurrent senders never share one object; the
// request body travels as JSON text in the `data` form field.
RequestOptions formats_request() {
    RequestOptions options;
    options.data = {{"data", R"({"app": "free", "parameters": {"sublist": "outputs"}})"}};
    options.timeout = 60;
    return options;
}

// Counts events and lets a thread wait for a number of them.
class Counter {
public:
    // The count is raised under the lock, but waiters are notified only after the guard is
    // released, so a woken waiter does not at once block on a mutex that add still holds.
    void add() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // Returns true once count_ has reached `count` and false if `limit` passes first; the
    // predicate form also covers a count that was already reached before the call, as well as
    // spurious wakeups.
    bool wait_for(int count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }
    int value() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Two threads each send up to 5000 requests through one Interface while a third closes it after 20
// answers. A request in flight at the close may still finish, but every send after it must be
// refused.
TEST(InterfaceThreads, TwoSendersShareTheSessionWhileAThirdClosesIt) {
    LocalService service;
    ConfigScope config({{"api", {{"endpoint", service.base_url()}}}, {"connection_settings", {{"retries", 3}}}});
    Interface transport;
    transport.set_version(1);

    Counter answered;
    std::atomic<int> refused{0};
    std::atomic<int> unexpected{0};
    const auto sender = [&] {
        for (int i = 0; i < 5000; ++i) {
            try {
                const CustomResponse response = transport.send_request("/convert/formats", "POST", formats_request());
                // A reply with the wrong sublist counts as unexpected but still as answered, so
                // the loop goes on and the final check reports it.
                if (response.nested("result.output.sublist").as_string() != "outputs") ++unexpected;
                answered.add();
            } catch (const NetworkConnectionError& e) {
                // Only a closed session refuses; a request in flight at the close completes.
                if (!transport.is_closed()) ++unexpected;
                // Each sender returns on its first refusal, so `refused` gains at most one per
                // thread; the expected 2 means both threads met the close instead of finishing all
                // 5000 requests.
                ++refused;
                return;
            } catch (...) {
                ++unexpected;
                return;
            }
        }
    };
    std::thread first(sender);
    std::thread second(sender);
    std::thread closer([&] {
        // The result of the wait is ignored: after 20 answers or 120 seconds the transport is
        // closed either way, and a shortfall is reported by the EXPECT_GE below.
        answered.wait_for(20, 120s);
        transport.close();
    });
    first.join();
    second.join();
    closer.join();

    EXPECT_GE(answered.value(), 20);
    EXPECT_EQ(refused.load(), 2);
    EXPECT_EQ(unexpected.load(), 0);
    // A fresh send after the close, with no threads left running, must still fail with the same
    // error.
    EXPECT_THROW((void)transport.send_request("/convert/formats", "POST", formats_request()), NetworkConnectionError);
}

// Waits until the service's statistics file shows at least `count` for `key`.
bool wait_for_stat(const std::filesystem::path& file, const char* key, int count) {
    // Polls every 20 ms for up to 60 seconds; a stats file that is missing, half written or not
    // yet JSON throws from the read or the parse and is simply tried again, and `value(key, 0)`
    // treats an absent key as 0.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            const auto stats = nlohmann::json::parse(testing::read_file(file));
            if (stats.value(key, 0) >= count) return true;
        } catch (const std::exception&) {
            // not written yet
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(InterfaceThreads, CloseWakesEveryThreadInABackOffWait) {
    testing::TempDir dir;
    const auto stats = dir / "stats.json";
    // The service drops connections and records how many it dropped in stats.json, which
    // wait_for_stat reads to learn when both first attempts have failed.
    LocalService service({"--drop-connections", "1000", "--stats-file", stats.string()});
    ConfigScope config({{"api", {{"endpoint", service.base_url()}}}, {"connection_settings", {{"retries", 4}}}});
    auto transport = std::make_unique<Interface>();

    std::atomic<int> failed{0};
    const auto sender = [&] {
        try {
            (void)transport->send_request("/v1/convert/formats", "POST", formats_request());
        } catch (const NetworkConnectionError&) {
            ++failed;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread first(sender);
    std::thread second(sender);
    // Both have made their first attempt once the service dropped two
    // connections; without the close they would wait 2 + 4 + 8 seconds.
    EXPECT_TRUE(wait_for_stat(stats, "dropped", 2));
    // Closing while both threads sleep between attempts must end each of their sends with
    // NetworkConnectionError, so `failed` reaches 2.
    transport->close();
    first.join();
    second.join();
    EXPECT_EQ(failed.load(), 2);
    // The 2 + 4 + 8 seconds of waiting add up to 14, so finishing in under 10 seconds proves the
    // close cut the sleeps short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A streamed response must stay readable after its transport has been closed and destroyed on
// another thread, so the response cannot rely on the Interface object staying alive.
TEST(InterfaceThreads, AStreamedAnswerOutlivesTheClosedTransport) {
    // The service answers this path with an HTML page and status 404, which comes back as an
    // ordinary response and not as an exception.
    LocalService service({"--html-error", "/v1/convert/formats:404"});
    ConfigScope config({{"api", {{"endpoint", service.base_url()}}}});
    auto transport = std::make_unique<Interface>();
    transport->set_version(1);
    RequestOptions options = formats_request();
    options.stream = true;
    const CustomResponse response = transport->send_request("/convert/formats", "POST", options);

    std::thread([&] {
        transport->close();
        transport.reset();
    }).join();

    std::string body;
    // The body is read in chunks of 64 bytes only after `transport` was reset, so every read
    // happens with the Interface already gone.
    response.iter_content(64, [&](std::string_view chunk) { body.append(chunk); });
    EXPECT_EQ(response.status_code(), 404);
    EXPECT_NE(body.find("<html"), std::string::npos) << body;
}

}  // namespace
}  // namespace mordaxel::detail
