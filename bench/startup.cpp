// Start-up cost of the mordaxel program: runs `mordaxel --version` and
// `mordaxel config api.app` (with HOME in a fresh temporary directory) many
// times and reports the median wall time and the peak resident set size of
// each, against the targets: median under 5 ms, peak RSS under 8 MiB.
//
// Usage: bench_startup [path/to/mordaxel [runs]]
// Exit status: 0 when both commands meet both targets, 1 when one is missed,
// 2 when the program cannot be run.
// Besides the report, one line per figure:
//   RESULT<TAB>figure<TAB>value<TAB>unit<TAB>target

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double target_median_ms = 5.0;
constexpr double target_peak_rss_mib = 8.0;
constexpr int warm_up_runs = 5;

fs::path default_binary() {
#ifdef MORDAXEL_BINARY
    return MORDAXEL_BINARY;
#else
    // The program sits at the top of the build tree, this benchmark in bench/.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("mordaxel") : self.parent_path().parent_path() / "mordaxel";
#endif
}

struct Sample {
    double wall_ms = 0;
    double cpu_ms = 0;  // user + system time of the child
    long max_rss_kib = 0;
};

// Runs the program once with its output discarded; false when it could not
// be started or did not end with status 0.
bool run_once(const std::vector<std::string>& argv, const std::vector<std::string>& env, Sample& sample) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
        return false;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return false;
        }
    }
    const auto end = Clock::now();
    sample.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
    sample.max_rss_kib = usage.ru_maxrss;  // kibibytes on Linux
    sample.cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s did not end with status 0\n", args[0], args.size() > 2 ? args[1] : "");
        return false;
    }
    return true;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    if (p == 50 && n % 2 == 0) return (values[n / 2 - 1] + values[n / 2]) / 2;
    const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(n - 1) + 0.5);
    return values[std::min(index, n - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path binary = argc > 1 ? fs::path(argv[1]) : default_binary();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    std::error_code ec;
    if (!fs::is_regular_file(binary, ec)) {
        std::fprintf(stderr, "mordaxel program not found: %s (pass its path as the first argument)\n", binary.c_str());
        return 2;
    }

    std::string home_template = (fs::temp_directory_path() / "mordaxel-bench-XXXXXX").string();
    if (!mkdtemp(home_template.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path home = home_template;

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());

    struct Command {
        const char* label;
        std::vector<std::string> argv;
    };
    const std::vector<Command> commands{
        {"mordaxel --version", {binary.string(), "--version"}},
        {"mordaxel config api.app", {binary.string(), "config", "api.app"}},
    };

    std::printf("start-up of %s, %d runs each (targets: median < %.0f ms, peak RSS < %.0f MiB)\n", binary.c_str(), runs,
                target_median_ms, target_peak_rss_mib);
    bool all_met = true;
    bool failed = false;
    for (const Command& command : commands) {
        Sample sample;
        for (int i = 0; i < warm_up_runs && !failed; ++i) failed = !run_once(command.argv, env, sample);
        std::vector<double> times;
        std::vector<double> cpu_times;
        long peak_kib = 0;
        for (int i = 0; i < runs && !failed; ++i) {
            failed = !run_once(command.argv, env, sample);
            times.push_back(sample.wall_ms);
            cpu_times.push_back(sample.cpu_ms);
            peak_kib = std::max(peak_kib, sample.max_rss_kib);
        }
        if (failed) break;
        const double median = percentile(times, 50);
        const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
        const bool met = median < target_median_ms && peak_mib < target_peak_rss_mib;
        all_met = all_met && met;
        std::printf("%-24s median %6.2f ms (min %.2f, p90 %.2f; cpu %.2f)  peak RSS %5.2f MiB  %s\n", command.label,
                    median, percentile(times, 0), percentile(times, 90), percentile(cpu_times, 50), peak_mib,
                    met ? "ok" : "MISSED");
        std::printf("RESULT\tstartup: median of `%s`\t%.3f\tms\t< %g\n", command.label, median, target_median_ms);
        std::printf("RESULT\tstartup: peak RSS of `%s`\t%.3f\tMiB\t< %g\n", command.label, peak_mib,
                    target_peak_rss_mib);
    }
    fs::remove_all(home, ec);
    if (failed) return 2;
    std::printf("%s\n", all_met ? "all start-up targets met" : "start-up target missed");
    return all_met ? 0 : 1;
}
