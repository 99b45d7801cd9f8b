// Batches at scale through the real `mordaxel convert` against the local
// service.
//
// Throughput: N small Markdown files converted with --jobs J (default 2,000
// files, 64 jobs), the service completing every conversion at its first
// status check. Every task waits one second at each of its three
// checkpoints, so the batch cannot end sooner than 3 s x ceil(N / J).
// Targets:
//   * wall time within 10% of that floor;
//   * mordaxel's CPU time (user + system) under 5% of the wall time;
//   * at most J + 2 TCP connections accepted by the service.
//
// Scale: a directory of F files (10,000 and 100,000 by default), converted
// with the default settings against a service whose conversions never
// complete, and interrupted (SIGINT) 2 s after the start. Targets:
//   * the program ends within 2 s of the signal, at every size;
//   * peak RSS under 64 MiB at the largest size;
//   * from the smallest size to the largest, peak RSS and the time until the
//     first upload reaches the service grow no faster than the number of
//     files (ratio <= the ratio of the sizes).
//
// Usage: bench_batch_scale [--files N] [--jobs J] [--scale F1,F2]
//                          [--only throughput|scale] [--binary PATH]
//                          [--service PATH] [--work-dir DIR]
// Besides the report, one line per figure:
//   RESULT<TAB>figure<TAB>value<TAB>unit<TAB>target

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "batch_support.hpp"

namespace {

using namespace bench;

constexpr double checkpoint_seconds = 3.0;
constexpr double target_wall_ratio = 1.10;
constexpr double target_cpu_percent = 5.0;
constexpr double target_end_seconds = 2.0;
constexpr double target_rss_mib = 64.0;
constexpr auto interrupt_after = std::chrono::seconds(2);

struct Paths {
    fs::path binary;
    fs::path service;
    fs::path work;
};

void write_config(const fs::path& home, const std::string& url) {
    fs::create_directories(home);
    write_text(home / ".mordaxel", fmt::format("[api]\nendpoint = {}\n", url));
    fs::permissions(home / ".mordaxel", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

bool throughput(const Paths& paths, int files, int jobs) {
    const fs::path root = paths.work / "throughput";
    const fs::path docs = root / "docs";
    const fs::path service_dir = root / "service";
    for (const auto& d : {docs, service_dir}) fs::create_directories(d);
    for (int i = 1; i <= files; ++i) write_text(docs / fmt::format("doc{:05d}.md", i), markdown(i));

    const fs::path stats_file = root / "stats.json";
    Service service(paths.service, service_dir, stats_file);
    write_config(root / "home", service.base_url());
    const fs::path screen = root / "screen.txt";
    const ProgramRun run =
        run_program({paths.binary.string(), "convert", "docs", "-t", "html", "--jobs", std::to_string(jobs)},
                    root / "home", root, screen, std::chrono::seconds(120 + 4 * files));
    const Counts counts = read_counts(stats_file);
    if (run.exit_code != 0)
        throw std::runtime_error(fmt::format("mordaxel convert ended with status {}", run.exit_code));
    int converted = 0;
    for (int i = 1; i <= files; ++i)
        if (fs::exists(docs / fmt::format("doc{:05d}.html", i))) ++converted;
    if (converted != files) throw std::runtime_error(fmt::format("only {} of {} files converted", converted, files));

    const double floor = checkpoint_seconds * std::ceil(static_cast<double>(files) / jobs);
    const double wall_ratio = run.seconds / floor;
    const double cpu_percent = run.cpu_seconds / run.seconds * 100.0;
    const auto connections = static_cast<double>(counts.connections);
    const bool wall_ok = wall_ratio <= target_wall_ratio;
    const bool cpu_ok = cpu_percent < target_cpu_percent;
    const bool connections_ok = connections <= jobs + 2;
    const auto mark = [](bool ok) { return ok ? "ok" : "MISSED"; };
    fmt::print("throughput: {} Markdown files to html, --jobs {}\n", files, jobs);
    fmt::print("  wall time        {:8.2f} s, floor {:.0f} s: x{:.3f}   target <= {:.2f}   {}\n", run.seconds, floor,
               wall_ratio, target_wall_ratio, mark(wall_ok));
    fmt::print("  mordaxel CPU     {:8.2f} s = {:.2f}% of wall   target < {:.0f}%   {}\n", run.cpu_seconds, cpu_percent,
               target_cpu_percent, mark(cpu_ok));
    fmt::print("  connections      {:8.0f}   target <= {}   {}\n", connections, jobs + 2, mark(connections_ok));
    fmt::print("  requests         {:8d} ({:.2f} per file)\n", counts.requests,
               static_cast<double>(counts.requests) / files);
    fmt::print("  peak RSS         {:8.2f} MiB\n", static_cast<double>(run.max_rss_kib) / 1024.0);
    result_line("throughput: wall time / floor", wall_ratio, "x", fmt::format("<= {:.2f}", target_wall_ratio));
    result_line("throughput: mordaxel CPU / wall time", cpu_percent, "%", fmt::format("< {:.0f}", target_cpu_percent));
    result_line("throughput: connections", connections, "", fmt::format("<= {}", jobs + 2));
    fs::remove_all(root);
    return wall_ok && cpu_ok && connections_ok;
}

struct ScaleRun {
    int files = 0;
    double end_seconds = 0;   // from the signal to the end of the process
    double rss_mib = 0;       // peak, interrupted 2 s in
    double first_upload = 0;  // seconds from the start until the service saw a request
};

// One size: a run interrupted 2 s in, and one interrupted as soon as the first
// request reaches the service, for the time until the first upload.
ScaleRun scale_run(const Paths& paths, int files) {
    const fs::path root = paths.work / fmt::format("scale-{}", files);
    const fs::path many = root / "many";
    const fs::path service_dir = root / "service";
    for (const auto& d : {many, service_dir}) fs::create_directories(d);
    for (int i = 0; i < files; ++i) write_text(many / fmt::format("f{:06d}.md", i), "# x\n");

    const fs::path stats_file = root / "stats.json";
    Service service(paths.service, service_dir, stats_file, {"--delay", "3600"});
    write_config(root / "home", service.base_url());
    const std::vector<std::string> args{paths.binary.string(), "convert", "many", "-t", "html"};
    const auto limit = std::chrono::seconds(300);
    ScaleRun out;
    out.files = files;

    std::optional<Clock::time_point> signalled;
    const ProgramRun interrupted =
        run_program(args, root / "home", root, root / "screen.txt", limit, [&](pid_t pid, Clock::duration since) {
            if (!signalled && since >= interrupt_after) {
                ::kill(pid, SIGINT);
                signalled = Clock::now();
            }
        });
    if (!signalled) throw std::runtime_error("the program ended before the interrupt");
    if (interrupted.exit_code != 0)
        throw std::runtime_error(fmt::format("mordaxel convert ended with status {}", interrupted.exit_code));
    out.end_seconds = std::chrono::duration<double>(interrupted.ended - *signalled).count();
    out.rss_mib = static_cast<double>(interrupted.max_rss_kib) / 1024.0;

    const std::uint64_t before = read_counts(stats_file).requests;
    std::optional<double> first;
    const auto poll_every = std::chrono::milliseconds(10);
    auto next_poll = Clock::duration::zero();
    const ProgramRun timed =
        run_program(args, root / "home", root, root / "screen2.txt", limit, [&](pid_t pid, Clock::duration since) {
            if (first || since < next_poll) return;
            next_poll = since + poll_every;
            if (read_counts(stats_file).requests > before) {
                first = std::chrono::duration<double>(since).count();
                ::kill(pid, SIGINT);
            }
        });
    if (!first || timed.exit_code != 0) throw std::runtime_error("no upload reached the service");
    out.first_upload = *first;
    fs::remove_all(root);
    return out;
}

bool scale(const Paths& paths, const std::vector<int>& sizes) {
    std::vector<ScaleRun> runs;
    for (const int files : sizes) runs.push_back(scale_run(paths, files));
    const auto mark = [](bool ok) { return ok ? "ok" : "MISSED"; };
    bool all_ok = true;
    fmt::print("scale: a directory converted with the default settings, interrupted {} s in\n",
               interrupt_after.count());
    for (const ScaleRun& r : runs) {
        const bool end_ok = r.end_seconds <= target_end_seconds;
        all_ok = all_ok && end_ok;
        fmt::print(
            "  {:7d} files: ended {:.3f} s after the signal ({}), peak RSS {:.2f} MiB, first upload after "
            "{:.3f} s\n",
            r.files, r.end_seconds, mark(end_ok), r.rss_mib, r.first_upload);
        result_line(fmt::format("scale: end after the signal, {} files", r.files).c_str(), r.end_seconds, "s",
                    fmt::format("<= {:.0f}", target_end_seconds));
    }
    const ScaleRun& small = runs.front();
    const ScaleRun& large = runs.back();
    const bool rss_ok = large.rss_mib < target_rss_mib;
    const double size_ratio = static_cast<double>(large.files) / small.files;
    const double rss_growth = large.rss_mib / small.rss_mib;
    const double upload_growth = large.first_upload / small.first_upload;
    const bool rss_growth_ok = rss_growth <= size_ratio;
    const bool upload_growth_ok = upload_growth <= size_ratio;
    all_ok = all_ok && rss_ok && rss_growth_ok && upload_growth_ok;
    fmt::print("  peak RSS at {} files {:.2f} MiB   target < {:.0f} MiB   {}\n", large.files, large.rss_mib,
               target_rss_mib, mark(rss_ok));
    fmt::print("  from {} to {} files (x{:.0f}): peak RSS x{:.2f} ({}), first upload x{:.2f} ({})\n", small.files,
               large.files, size_ratio, rss_growth, mark(rss_growth_ok), upload_growth, mark(upload_growth_ok));
    result_line(fmt::format("scale: peak RSS, {} files", large.files).c_str(), large.rss_mib, "MiB",
                fmt::format("< {:.0f}", target_rss_mib));
    result_line(fmt::format("scale: peak RSS growth, {} to {} files", small.files, large.files).c_str(), rss_growth,
                "x", fmt::format("<= {:.0f}", size_ratio));
    result_line(fmt::format("scale: time to first upload growth, {} to {} files", small.files, large.files).c_str(),
                upload_growth, "x", fmt::format("<= {:.0f}", size_ratio));
    return all_ok;
}

std::vector<int> parse_sizes(const std::string& text) {
    std::vector<int> sizes;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) sizes.push_back(std::max(1, std::atoi(part.c_str())));
    if (sizes.size() < 2) throw std::invalid_argument("--scale needs two sizes");
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 2000;
    int jobs = 64;
    std::vector<int> sizes{10'000, 100'000};
    std::string only;
    Paths paths{default_binary(), default_service(), fs::temp_directory_path()};
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            const bool has_value = i + 1 < argc;
            if (a == "--files" && has_value)
                files = std::max(1, std::atoi(argv[++i]));
            else if (a == "--jobs" && has_value)
                jobs = std::clamp(std::atoi(argv[++i]), 1, 64);
            else if (a == "--scale" && has_value)
                sizes = parse_sizes(argv[++i]);
            else if (a == "--only" && has_value)
                only = argv[++i];
            else if (a == "--binary" && has_value)
                paths.binary = argv[++i];
            else if (a == "--service" && has_value)
                paths.service = argv[++i];
            else if (a == "--work-dir" && has_value)
                paths.work = argv[++i];
            else
                throw std::invalid_argument("unknown argument " + a);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "bench_batch_scale: %s\nusage: bench_batch_scale [--files N] [--jobs J] [--scale F1,F2] "
                     "[--only throughput|scale] [--binary PATH] [--service PATH] [--work-dir DIR]\n",
                     e.what());
        return 2;
    }

    std::string templ = (paths.work / "mordaxel-scale-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    paths.work = templ;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{paths.work};

    try {
        bool met = true;
        if (only.empty() || only == "throughput") met = throughput(paths, files, jobs) && met;
        if (only.empty() || only == "scale") met = scale(paths, sizes) && met;
        fmt::print("{}\n", met ? "All targets met." : "TARGET MISSED.");
        return met ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_batch_scale: %s\n", e.what());
        return 2;
    }
}
