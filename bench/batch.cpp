// Cost of a batch of small conversions through the real `mordaxel convert`
// against the local service: what the program adds per file beyond the
// service's own work, how many requests each file takes, how many connections
// the whole batch opens, and the program's peak memory.
//
// The batch is N small Markdown files converted to HTML. Two figures frame it:
//   * the designed waits: every successful task waits one full second at each
//     of its three checkpoints, and two tasks run at a time, so the batch
//     cannot end sooner than 3 s x ceil(N / 2);
//   * the service's own work: the same requests (upload, conversion, one
//     status check, download connector, download) sent for every file, one
//     file after the other, straight through the library in this process.
//     Two workers share it, so ceil(N / 2) / N of it lies on the batch's path.
// The overhead per file is what the batch's wall time exceeds the sum of the
// two by, divided by N: start-up, the dashboard, the main thread's 0.1 s
// completion checks, and whatever each request costs beyond the bare one.
//
// Targets:
//   * overhead per file <= 20 ms;
//   * requests per file <= 5 (the five requests above, nothing more);
//   * connections opened for the whole batch <= 4 (connections are reused;
//     the transport keeps at most 4 idle);
//   * peak RSS of the mordaxel process < 16 MiB.
//
// Usage: bench_batch [--files N] [--binary PATH] [--service PATH]
//                    [--work-dir DIR] [--strict]
// (defaults: 50; the program and the service of this build; the temporary
// directory). --strict makes the exit status 1 when a target is missed.
// Besides the report, one line per figure:
//   RESULT<TAB>figure<TAB>value<TAB>unit<TAB>target

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "batch_support.hpp"
#include "mordaxel/api/v1.hpp"
#include "mordaxel/config.hpp"
#include "mordaxel/io/adapters.hpp"

namespace {

using namespace bench;

constexpr const char* APP = "free";
constexpr const char* TOKEN = "GUEST-PASS";
constexpr const char* TARGET_FORMAT = "html";

constexpr double target_overhead_ms = 20.0;
constexpr double target_requests_per_file = 5.0;
constexpr double target_connections = 4.0;
constexpr double target_peak_rss_mib = 16.0;
// Seconds every successful task spends in its three checkpoints.
constexpr double checkpoint_seconds = 3.0;
constexpr int workers = 2;

// ---------------------------------------------------------------- the service's own work

// The requests of one conversion, straight through the library, without any
// wait but a short one between status checks of a task not yet done. Every
// request goes on a new connection: on a reused one the local service's
// answers wait for the client's delayed acknowledgement (it sends them in
// pieces with Nagle's algorithm on), which is not the service's work.
void convert_directly(const fs::path& input, const fs::path& output) {
    const auto api = [] { return mordaxel::API(mordaxel::Credential(APP, TOKEN)); };
    mordaxel::FileInput in(input);
    const std::string uploaded = api().upload_file(in).nested("result.output.connector").as_string();
    const std::string task = api().convert_file(uploaded, TARGET_FORMAT).nested("entity.id").as_string();
    for (int i = 0; i < 2000; ++i) {
        const auto answer = api().task_response(task);
        if (answer.nested("result.output.entity.status").as_string() == "completed") {
            if (answer.nested("result.output.result.output.status").as_string() != "successful")
                throw std::runtime_error("the service failed to convert " + input.string());
            const std::string connector = api().download_url(task).nested("result.output.connector").as_string();
            mordaxel::FileOutput out(output);
            api().download_url_get(out, connector);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the service did not complete the conversion of " + input.string());
}

struct Direct {
    double seconds = 0;
    Counts counts;
};

// Every file converted directly, one after the other.
Direct convert_all_directly(const fs::path& stats_file, const fs::path& docs, const std::vector<std::string>& names,
                            const fs::path& out_dir) {
    const Counts before = read_counts(stats_file);
    const auto start = Clock::now();
    for (const auto& name : names) convert_directly(docs / name, out_dir / fs::path(name).replace_extension(".html"));
    Direct d;
    d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Counts after = read_counts(stats_file);
    d.counts = {after.connections - before.connections, after.requests - before.requests};
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 50;
    fs::path binary = default_binary();
    fs::path service_binary = default_service();
    fs::path work_parent = fs::temp_directory_path();
    bool strict = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files" && i + 1 < argc) {
            files = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--binary" && i + 1 < argc) {
            binary = argv[++i];
        } else if (a == "--service" && i + 1 < argc) {
            service_binary = argv[++i];
        } else if (a == "--work-dir" && i + 1 < argc) {
            work_parent = argv[++i];
        } else if (a == "--strict") {
            strict = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_batch [--files N] [--binary PATH] [--service PATH] [--work-dir DIR] "
                         "[--strict]\n");
            return 2;
        }
    }
    for (const auto& p : {binary, service_binary})
        if (!fs::is_regular_file(p)) {
            std::fprintf(stderr, "bench_batch: not found: %s\n", p.c_str());
            return 2;
        }

    std::string templ = (work_parent / "mordaxel-batch-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path work = templ;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{work};

    try {
        const fs::path home = work / "home";
        const fs::path docs = work / "docs";
        const fs::path direct = work / "direct";
        const fs::path service_dir = work / "service";
        for (const auto& d : {home, docs, direct, service_dir}) fs::create_directories(d);
        std::vector<std::string> names;
        for (int i = 1; i <= files; ++i) {
            names.push_back(fmt::format("doc{:03d}.md", i));
            write_text(docs / names.back(), markdown(i));
        }

        const fs::path stats_file = work / "stats.json";
        Service service(service_binary, service_dir, stats_file);
        const std::string url = service.base_url();

        // The service's own work, one file after the other.
        {
            mordaxel::Config config("/nonexistent/.mordaxel");  // defaults only, whatever the user's file says
            config.update({{"api", {{"endpoint", url}}}});
        }
        // Measured before and after the batch, for a fairer share of whatever
        // else the machine is doing.
        convert_directly(docs / names.front(), direct / "warm-up.html");  // loads libcurl
        const Direct direct_before = convert_all_directly(stats_file, docs, names, direct);
        const double service_cpu_before = service.cpu_seconds();

        // The batch through the program.
        write_text(home / ".mordaxel", fmt::format("[api]\nendpoint = {}\n", url));
        fs::permissions(home / ".mordaxel", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        std::vector<std::string> args{binary.string(), "convert"};
        for (const auto& name : names) args.push_back((fs::path("docs") / name).string());
        args.insert(args.end(), {"-t", TARGET_FORMAT});
        const Counts before = read_counts(stats_file);
        const fs::path screen = work / "screen.txt";
        const auto limit = std::chrono::seconds(60 + 10 * files);
        const ProgramRun run = run_program(args, home, work, screen, limit);
        const Counts after = read_counts(stats_file);
        const double service_cpu = service.cpu_seconds() - service_cpu_before;
        const Direct direct_after = convert_all_directly(stats_file, docs, names, direct);
        const double direct_seconds = (direct_before.seconds + direct_after.seconds) / 2;
        const Counts direct_counts = direct_after.counts;
        if (run.exit_code != 0)
            throw std::runtime_error(
                fmt::format("mordaxel convert ended with status {}:\n{}", run.exit_code, read_text(screen)));
        int converted = 0;
        for (const auto& name : names) {
            const fs::path out = docs / fs::path(name).replace_extension(".html");
            if (fs::exists(out) && read_text(out).find("<h1>") != std::string::npos) ++converted;
        }
        if (converted != files)
            throw std::runtime_error(
                fmt::format("only {} of {} files were converted:\n{}", converted, files, read_text(screen)));

        const double n = files;
        const double per_worker = std::ceil(n / workers);
        const double waits = checkpoint_seconds * per_worker;
        const double service_work = direct_seconds / n * per_worker;
        const double overhead_ms = (run.seconds - waits - service_work) / n * 1000.0;
        const double requests_per_file = static_cast<double>(after.requests - before.requests) / n;
        const auto connections = static_cast<double>(after.connections - before.connections);
        const double rss_mib = static_cast<double>(run.max_rss_kib) / 1024.0;

        const bool overhead_ok = overhead_ms <= target_overhead_ms;
        const bool requests_ok = requests_per_file <= target_requests_per_file;
        const bool connections_ok = connections <= target_connections;
        const bool rss_ok = rss_mib < target_peak_rss_mib;
        const auto mark = [](bool ok) { return ok ? "ok" : "MISSED"; };

        fmt::print("batch of {} Markdown files converted to {} by `mordaxel convert`, {} at a time\n", files,
                   TARGET_FORMAT, workers);
        fmt::print("  batch wall time          {:8.3f} s ({:.1f} ms per file)\n", run.seconds, run.seconds / n * 1e3);
        fmt::print("  designed waits           {:8.3f} s (3 s per task, {} tasks per worker)\n", waits, per_worker);
        fmt::print(
            "  service's own work       {:8.3f} s on the batch's path ({:.1f} ms per file: {} requests for {} "
            "files sent directly, {:.3f} s before and {:.3f} s after the batch)\n",
            service_work, direct_seconds / n * 1e3, direct_counts.requests, files, direct_before.seconds,
            direct_after.seconds);
        fmt::print("  service CPU in the batch {:8.3f} s\n", service_cpu);
        fmt::print("  overhead per file        {:8.2f} ms   target <= {:.0f} ms   {}\n", overhead_ms,
                   target_overhead_ms, mark(overhead_ok));
        fmt::print("  requests per file        {:8.2f}      target <= {:.0f}      {}\n", requests_per_file,
                   target_requests_per_file, mark(requests_ok));
        fmt::print("  connections for batch    {:8.0f}      target <= {:.0f}      {}\n", connections,
                   target_connections, mark(connections_ok));
        fmt::print("  peak RSS of mordaxel     {:8.2f} MiB  target < {:.0f} MiB  {}\n", rss_mib, target_peak_rss_mib,
                   mark(rss_ok));
        result_line("batch: overhead per file", overhead_ms, "ms", fmt::format("<= {}", target_overhead_ms));
        result_line("batch: requests per file", requests_per_file, "", fmt::format("<= {}", target_requests_per_file));
        result_line("batch: connections for the batch", connections, "", fmt::format("<= {}", target_connections));
        result_line("batch: peak RSS of mordaxel", rss_mib, "MiB", fmt::format("< {}", target_peak_rss_mib));
        const bool met = overhead_ok && requests_ok && connections_ok && rss_ok;
        fmt::print("{}\n", met ? "All targets met." : "TARGET MISSED.");
        return strict && !met ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_batch: %s\n", e.what());
        return 1;
    }
}
