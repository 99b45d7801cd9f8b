// Recursive input expansion on a generated tree of many files.
//
// Targets:
//   * `--recursive` expansion of the tree with two exclusion patterns (a
//     wildcard and a regular expression) takes at most twice the time of
//     `find . -type f` on the same tree, measured in the same run;
//   * memory grows linearly with the number of files: the peak memory of an
//     expansion of the tree is about twice that of a tree of half the size.
//
// Usage: bench_expansion [--files N]   (default 100000; the tree is made under
// the temporary directory and removed afterwards)
// Besides the report, one line per figure:
//   RESULT<TAB>figure<TAB>value<TAB>unit<TAB>target

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "select/expansion.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mordaxel::detail::expand_inputs;

constexpr int top_dirs = 10;
constexpr int mid_dirs = 10;
constexpr int leaf_dirs = 10;

const std::vector<std::string> exclusions{"*.tmp", "^d[0-9]+/s3/"};

// d{0..9}/s{0..9}/t{0..9}/ with an equal share of the files in each leaf;
// every tenth file is a .tmp file.
void make_tree(const fs::path& root, int files) {
    const int leaves = top_dirs * mid_dirs * leaf_dirs;
    const int per_leaf = (files + leaves - 1) / leaves;
    int made = 0;
    for (int d = 0; d < top_dirs; ++d)
        for (int s = 0; s < mid_dirs; ++s)
            for (int t = 0; t < leaf_dirs; ++t) {
                const fs::path dir = root / fmt::format("d{}", d) / fmt::format("s{}", s) / fmt::format("t{}", t);
                fs::create_directories(dir);
                for (int i = 0; i < per_leaf && made < files; ++i, ++made) {
                    const fs::path file = dir / fmt::format("file{}.{}", i, i % 10 == 9 ? "tmp" : "txt");
                    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
                    ::close(fd);
                }
            }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs `find . -type f` in the current directory with its output discarded.
double time_find() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"find", ".", "-type", "f", nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnp find");
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("find failed");
    return elapsed;
}

double time_expansion(std::size_t& found) {
    const auto start = Clock::now();
    const auto files = expand_inputs({"."}, true, exclusions);
    const double elapsed = seconds_since(start);
    found = files.size();
    return elapsed;
}

struct Memory {
    long peak_kib = 0;             // peak resident size of a process that ran one expansion
    std::size_t result_bytes = 0;  // heap held by the result
    std::size_t files = 0;
};

// Expands the tree in a new process (this program started again with
// --measure), so that its peak resident size shows this expansion alone.
Memory measure_memory(const std::string& self, const fs::path& tree) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> args{self, "--measure", tree.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::system_error(rc, std::generic_category(), "posix_spawn");
    }
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Memory m;
    unsigned long long result_bytes = 0, count = 0;
    long peak_kib = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(out.c_str(), "%llu %llu %ld", &result_bytes, &count, &peak_kib) != 3)
        throw std::runtime_error("memory measurement failed");
    m.peak_kib = peak_kib;
    m.result_bytes = result_bytes;
    m.files = count;
    return m;
}

// The --measure mode: one recursive expansion of the tree's root, then the heap
// the result holds, the file count and the peak resident size.
int measure(const char* tree) {
    if (::chdir(tree) != 0) return 1;
    const std::size_t before = mallinfo2().uordblks;
    const auto files = expand_inputs({"."}, true, exclusions);
    const std::size_t held = mallinfo2().uordblks - before;
    // The peak resident size of this process image (ru_maxrss would also count
    // the process it was started from).
    long peak_kib = -1;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "VmHWM: %ld kB", &peak_kib) == 1) break;
        std::fclose(status);
    }
    std::printf("%zu %zu %ld\n", held, files.size(), peak_kib);
    return peak_kib >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--measure") == 0) return argc == 3 ? measure(argv[2]) : 2;
    int files = 100000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = std::atoi(argv[++i]);
        } else {
            fmt::print(stderr, "usage: {} [--files N]\n", argv[0]);
            return 2;
        }
    }

    const std::string self = fs::canonical("/proc/self/exe").string();
    std::string templ = (fs::temp_directory_path() / "mordaxel-bench-expansion-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = templ;
    const fs::path previous = fs::current_path();
    int status = 0;
    try {
        fmt::print("generating trees of {} and {} files under {} ...\n", files, files / 2, root.string());
        make_tree(root / "large", files);
        make_tree(root / "small", files / 2);
        fs::create_directory(root / "empty");
        fs::current_path(root / "large");

        // Warm the caches, then alternate the two so that both see the same load.
        std::size_t found = 0;
        time_find();
        time_expansion(found);
        std::vector<double> find_times, expand_times;
        for (int round = 0; round < 5; ++round) {
            find_times.push_back(time_find());
            expand_times.push_back(time_expansion(found));
        }
        const double find_s = median(find_times);
        const double expand_s = median(expand_times);
        const double ratio = expand_s / find_s;
        const bool time_ok = ratio <= 2.0;
        fmt::print("\nrecursive expansion of . with exclusions \"{}\" and \"{}\": {} files kept\n", exclusions[0],
                   exclusions[1], found);
        fmt::print("  find . -type f   median {:8.1f} ms\n", find_s * 1000);
        fmt::print("  expand_inputs    median {:8.1f} ms\n", expand_s * 1000);
        fmt::print("  ratio            {:8.2f}   target <= 2.00   {}\n", ratio, time_ok ? "PASS" : "FAIL");
        fmt::print("RESULT\texpansion: {} files, time / time of find\t{:.3f}\tx\t<= 2\n", files, ratio);

        // Memory: the two trees, and an empty directory as the baseline.
        const Memory base = measure_memory(self, root / "empty");
        const Memory small = measure_memory(self, root / "small");
        const Memory large = measure_memory(self, root / "large");
        const auto peak_growth = [&](const Memory& m) { return static_cast<double>(m.peak_kib - base.peak_kib); };
        const double growth_ratio = peak_growth(large) / std::max(1.0, peak_growth(small));
        const double file_ratio =
            static_cast<double>(large.files) / static_cast<double>(std::max<std::size_t>(1, small.files));
        // Linear: the growth follows the file count within a quarter either way.
        const bool memory_ok = growth_ratio <= file_ratio * 1.25 && growth_ratio >= file_ratio * 0.75;
        fmt::print(
            "\nmemory (peak resident size of a process doing one expansion, above one expanding an empty directory)\n");
        for (const auto* m : {&small, &large})
            fmt::print(
                "  {:7} files: peak +{:7.1f} MiB ({:5.0f} bytes/file), result holds {:7.1f} MiB ({:4.0f} bytes/file)\n",
                m->files, peak_growth(*m) / 1024, peak_growth(*m) * 1024 / static_cast<double>(m->files),
                static_cast<double>(m->result_bytes) / (1024 * 1024),
                static_cast<double>(m->result_bytes) / static_cast<double>(m->files));
        fmt::print("  growth ratio     {:8.2f}   target {:.2f} +/- 25% (file ratio)   {}\n", growth_ratio, file_ratio,
                   memory_ok ? "PASS" : "FAIL");
        // Linear growth: the growth ratio over the file ratio is about 1.
        fmt::print("RESULT\texpansion: memory growth / file count growth\t{:.3f}\tx\t0.75..1.25\n",
                   growth_ratio / file_ratio);
        status = time_ok && memory_ok ? 0 : 1;
    } catch (const std::exception& e) {
        fmt::print(stderr, "error: {}\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::current_path(previous, ec);
    fs::remove_all(root, ec);
    return status;
}
