// Drawing cost of the dashboard: 10,000 tasks and a flood of reports from two
// threads. A report updates the counts of its own task only, so it costs the
// same with 1,000 tasks as with 100,000, and writes nothing; the display
// thread draws at most two frames a second and stays under 1% of one core.
// Besides the report, one line per figure:
//   RESULT<TAB>figure<TAB>value<TAB>unit<TAB>target

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/dashboard_progress.hpp"

namespace {

using mordaxel::detail::DashboardEnvironment;
using mordaxel::detail::HybridProgress;
using mordaxel::detail::TerminalWriter;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 10'000;
// Both reporter threads measure this span from `began`, which is taken just before
// `progress.start()`, so the flood and the display thread run over the same interval.
constexpr auto kFlood = std::chrono::seconds(4);

// Set only inside the reporter threads. Because it is thread_local, output written on any other
// thread (the display thread or main) never reaches `reporter_bytes`.
thread_local bool tl_reporter = false;

// Discards the output, counting it, and what of it came from reporting threads.
class CountingWriter final : public TerminalWriter {
public:
    // Both counters are atomic because the display thread and the reporter threads may call
    // `write` at the same time.
    void write(std::string_view text) override {
        bytes.fetch_add(text.size());
        if (tl_reporter) reporter_bytes.fetch_add(text.size());
    }
    void flush() override {}
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> reporter_bytes{0};
};

// The width is a minimum, so id 7 gives "document-00007.docx" while 100,000 gives a six-digit
// name.
std::vector<std::string> names(int tasks = kTasks) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(tasks));
    for (int i = 1; i <= tasks; ++i) out.push_back(fmt::format("document-{:05d}.docx", i));
    return out;
}

// Microseconds per report with one thread and no display thread, over a
// batch's life: every task starts, reports progress, and ends.
double single_report_micros(int tasks) {
    DashboardEnvironment environment;
    environment.writer = std::make_shared<CountingWriter>();
    HybridProgress progress(tasks, 2, names(tasks), std::nullopt, environment);
    const auto began = Clock::now();
    std::uint64_t reports = 0;
    for (int id = 1; id <= tasks; ++id) {
        // Each task gets twelve progress reports (5, 10, ... 60) plus one final report counted
        // below, so 1,000 tasks make 13,000 reports.
        for (int percent = 5; percent <= 60; percent += 5, ++reports) progress.update(id, percent, "Converting...");
        // Every tenth task ends in an error, so 1,000 tasks end with 100 errors and 900
        // completions.
        if (id % 10 == 0)
            progress.add_error(id, "failed");
        else
            progress.update(id, 100, "completed");
        ++reports;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - began).count() / static_cast<double>(reports);
}

}  // namespace

int main() {
    const double small_report = single_report_micros(1'000);
    const double one_report = single_report_micros(kTasks);
    const double large_report = single_report_micros(100'000);
    // The per-report cost at 100,000 tasks divided by that at 1,000. For example, 0.6 us against
    // 0.4 us gives 1.5, which passes the check below 2.
    const double growth = large_report / small_report;

    const auto writer = std::make_shared<CountingWriter>();
    DashboardEnvironment environment;
    environment.writer = writer;
    HybridProgress progress(kTasks, 2, names(), std::nullopt, environment);

    const auto began = Clock::now();
    progress.start();
    std::atomic<std::uint64_t> reports{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 2; ++t) {
        reporters.emplace_back([&, t] {
            tl_reporter = true;
            // For t = 0 the range is 1..5,000 and for t = 1 it is 5,001..10,000, so the two
            // threads never report on the same task.
            const int first = 1 + t * (kTasks / 2);
            const int last = first + kTasks / 2 - 1;
            std::uint64_t mine = 0;
            for (int round = 0; Clock::now() - began < kFlood; ++round) {
                // Round 0 gives 5, round 9 gives 95, and round 10 onward stays at 100. The
                // description switches to "Downloading" at 60 and to "completed" at 100.
                const int percent = std::min(5 + round * 10, 100);
                const char* description = percent < 60 ? "Converting..." : percent < 100 ? "Downloading" : "completed";
                // The clock is checked here too, so a round that runs past the flood stops partway
                // through its range.
                for (int id = first; id <= last && Clock::now() - began < kFlood; ++id) {
                    progress.update(id, percent, description);
                    ++mine;
                }
            }
            // Counting in a local and adding once at the end keeps the shared atomic out of the
            // per-report loop.
            reports.fetch_add(mine);
        });
    }
    for (auto& thread : reporters) thread.join();
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    // Frames and report counts are read while the display thread still runs. The CPU time is read
    // only after `stop`.
    const auto during = progress.stats();
    progress.stop();
    const auto after = progress.stats();

    // Two threads each ran for `wall` seconds, so the thread-microseconds are divided by all
    // reports. For example, 4 s with 8,000,000 reports gives 1 us.
    const double flood_report = wall * 2.0 * 1e6 / static_cast<double>(reports.load());
    // The extra one allows for a frame at start. With 4.0 s of wall time and a rate of 0.5, the
    // limit is 1 + 8 = 9.
    const auto frame_limit = static_cast<std::uint64_t>(1 + wall / progress.refresh_rate());
    const double cpu_share = after.display_cpu_seconds / wall * 100.0;
    // The dashboard must have counted every update the threads made, with none lost under
    // contention.
    const bool report_ok = during.reports == reports.load();
    const bool growth_ok = growth < 2.0;
    const bool silent_ok = writer->reporter_bytes.load() == 0;
    const bool frames_ok = during.frames <= frame_limit;
    const bool cpu_ok = cpu_share < 1.0;

    fmt::print("dashboard: {} tasks, 2 reporting threads for {:.2f} s\n", kTasks, wall);
    fmt::print("  reports:                {}\n", reports.load());
    fmt::print("  reports counted:        {} of {}   {}\n", during.reports, reports.load(),
               report_ok ? "ok" : "MISSED");
    fmt::print("  time per report:        {:.2f} us per thread with two threads sharing the lock, {:.2f} us alone\n",
               flood_report, one_report);
    fmt::print(
        "  alone, by batch size:   {:.2f} us with 1,000 tasks, {:.2f} us with 100,000: x{:.2f}   (target < 2)   {}\n",
        small_report, large_report, growth, growth_ok ? "ok" : "MISSED");
    fmt::print("  bytes from reports:     {}   (target 0)           {}\n", writer->reporter_bytes.load(),
               silent_ok ? "ok" : "MISSED");
    fmt::print("  frames drawn:           {}   (at most {})          {}\n", during.frames, frame_limit,
               frames_ok ? "ok" : "MISSED");
    fmt::print("  bytes drawn:            {}\n", during.bytes_written);
    fmt::print("  display thread CPU:     {:.2f} ms = {:.3f}% of wall   (target < 1%)   {}\n",
               after.display_cpu_seconds * 1e3, cpu_share, cpu_ok ? "ok" : "MISSED");
    fmt::print("RESULT\tdashboard: time per report, 100,000 tasks / 1,000 tasks\t{:.3f}\tx\t< 2\n", growth);
    fmt::print("RESULT\tdashboard: bytes written by reporting threads\t{}\tB\t== 0\n", writer->reporter_bytes.load());
    fmt::print("RESULT\tdashboard: frames drawn / frames allowed\t{:.3f}\tx\t<= 1\n",
               static_cast<double>(during.frames) / static_cast<double>(frame_limit));
    fmt::print("RESULT\tdashboard: display thread CPU / wall time\t{:.3f}\t%\t< 1\n", cpu_share);
    // Exits 0 only when all five checks hold, and 1 otherwise.
    return report_ok && growth_ok && silent_ok && frames_ok && cpu_ok ? 0 : 1;
}
