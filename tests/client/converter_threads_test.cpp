// test-labels: threads
// One converter shared by worker threads, and closed from another thread while
// their requests are in flight, against the local service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mordaxel/api/converter.hpp"
#include "mordaxel/config.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"
#include "client/local_converter.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel {
namespace {

using testing::read_file;
using testing::TempDir;

class SharedConverterTest : public testing::LocalConverterTest {
protected:
    void start(std::vector<std::string> args) { start_service(std::move(args), 1); }
};

// Polls until done, at most `limit` times, with short pauses.
void poll_until_done(Conversion& conversion, int limit = 400) {
    for (int i = 0; i < limit; ++i) {
        if (conversion.done()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the task did not complete");
}

// Two threads each run four full conversions through the one converter, with distinct names so
// files never clash. Each worker writes only its own failures entry, so no lock is needed.
TEST_F(SharedConverterTest, TwoWorkersShareOneConverter) {
    start({});
    constexpr int per_worker = 4;
    std::vector<std::string> failures[2];
    auto worker = [&](int w) {
        for (int i = 0; i < per_worker; ++i) {
            const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
            try {
                FileInput input(dir_.write(name + ".md", "# " + name + "\n"));
                FileOutput output(dir_ / (name + ".html"));
                auto conversion = converter_->convert(input, output, "html");
                poll_until_done(conversion);
                if (!conversion.successful()) throw std::runtime_error("unsuccessful");
                conversion.download();
                if (read_file(output.path()).find("<h1>" + name + "</h1>") == std::string::npos)
                    throw std::runtime_error("wrong content");
            } catch (const std::exception& e) {
                failures[w].push_back(name + ": " + e.what());
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_TRUE(failures[0].empty() && failures[1].empty())
        << (failures[0].empty() ? "" : failures[0].front()) << (failures[1].empty() ? "" : failures[1].front());
    converter_->close();
}

TEST_F(SharedConverterTest, CloseWhileRequestsAreInFlight) {
    // Status polls are answered only after two seconds, so that close comes
    // while the workers wait for them.
    start({"--stall", "/v1/task/response:2"});
    std::mutex mutex;
    std::condition_variable cv;
    // Counts workers that have started a conversion; guarded by mutex and signalled through cv.
    int polling = 0;
    std::atomic<int> closed_errors{0};
    std::vector<std::string> unexpected;

    auto worker = [&](int w) {
        try {
            BytesInput input("# doc " + std::to_string(w) + "\n", "doc.md");
            FileOutput output(dir_ / ("doc" + std::to_string(w) + ".html"));
            auto conversion = converter_->convert(input, output, "html");
            {
                std::lock_guard lock(mutex);
                ++polling;
            }
            cv.notify_all();
            // Each done() call stalls for two seconds at the service, so close is expected to land
            // during one of them.
            for (int i = 0; i < 100; ++i) {
                if (conversion.done()) break;
            }
            conversion.download();
            // Closed before any further step: the steps fail at once.
            std::lock_guard lock(mutex);
            unexpected.push_back("worker " + std::to_string(w) + " finished after close");
        } catch (const NetworkConnectionError&) {
            ++closed_errors;
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            unexpected.push_back(e.what());
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    {
        std::unique_lock lock(mutex);
        // Waits up to 60 s for both workers; the ASSERT ends the test if they never get there.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return polling == 2; }));
    }
    // Both workers are now inside (or about to start) a stalled poll.
    std::thread closer([&] { converter_->close(); });
    converter_->close();
    closer.join();
    a.join();
    b.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    EXPECT_EQ(closed_errors.load(), 2);
}

}  // namespace
}  // namespace mordaxel
