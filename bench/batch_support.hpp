/*
 * Starts the local service on a port it picks itself and learns that port from the service's first
 * "listening on" line before any URL can be built. The service is stopped with SIGTERM and reaped
 * when its Service object is destroyed. read_counts taken before and after a run gives the
 * requests and connections that run caused. run_program starts mordaxel with its own HOME, sends
 * its output to a file and polls it every 2 ms until it ends. It returns wall time, CPU time and
 * peak RSS from the child's rusage.
 */
#pragma once

// What the benchmarks share: the local service as a child process (with its
// stats file, when asked for), and `mordaxel` run as a child with its time,
// CPU and memory measured.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

// Declared by hand for posix_spawn. The service inherits the whole environment; run_program copies
// it with HOME replaced.
extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Without the build-time macro, the binary sits two levels above the running executable, e.g.
// /b/bench/bench_batch gives /b/mordaxel. This relies on /proc, so it works on Linux only.
inline fs::path default_binary() {
#ifdef MORDAXEL_BINARY
    return MORDAXEL_BINARY;
#else
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "mordaxel";
#endif
}

inline fs::path default_service() {
#ifdef MORDAXEL_SERVICE_BINARY
    return MORDAXEL_SERVICE_BINARY;
#else
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "service" / "mordaxel-service";
#endif
}

// A file that cannot be opened yields an empty string, not an exception.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush result reflects the open and the write, so either failing throws.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// ---------------------------------------------------------------- the service

// The local service; `stats_file` empty: no stats file.
class Service {
public:
    // Port 0 leaves the choice of port to the service; the constructor blocks until the service
    // announces it or closes its output.
    Service(const fs::path& binary, const fs::path& work_dir, const fs::path& stats_file,
            const std::vector<std::string>& extra_args = {}) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        const std::string b = binary.string();
        std::vector<std::string> args{b, "--port", "0", "--work-dir", work_dir.string()};
        if (!stats_file.empty()) args.insert(args.end(), {"--stats-file", stats_file.string()});
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only the child's stdout goes into the pipe. Both original descriptors are closed in the
        // child, so it holds no stray copy of either end.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const int rc = posix_spawn(&pid_, b.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error(fmt::format("cannot start {}: {}", b, std::strerror(rc)));
        }
        out_ = ::fdopen(fds[0], "r");
        char line[256];
        while (std::fgets(line, sizeof line, out_) != nullptr) {
            const std::string text = line;
            const auto at = text.find("listening on 127.0.0.1:");
            if (at != std::string::npos) {
                port_ = std::stoi(text.substr(at + 23));
                break;
            }
        }
        if (port_ == 0) {
            stop();
            throw std::runtime_error("the service did not start");
        }
    }
    ~Service() { stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

    // Seconds of CPU (user + system) the service has used so far.
    double cpu_seconds() const {
        std::ifstream in(fmt::format("/proc/{}/stat", pid_));
        std::string stat(std::istreambuf_iterator<char>(in), {});
        // rfind skips the command name in parentheses, which may itself hold spaces or ')'.
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos) return 0;
        // Fields after the command name; utime and stime are fields 14 and 15.
        std::vector<std::string> fields;
        // This starts at field 3, the state, so fields[11] is field 14 (utime) and fields[12] is
        // field 15 (stime).
        std::size_t pos = paren + 2;
        while (pos < stat.size() && fields.size() < 13) {
            const auto space = stat.find(' ', pos);
            fields.push_back(stat.substr(pos, space - pos));
            if (space == std::string::npos) break;
            pos = space + 1;
        }
        if (fields.size() < 13) return 0;
        // The stat fields count clock ticks, so they are divided by ticks per second.
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }

private:
    // waitpid blocks until the service has exited. Setting pid_ to -1 makes a second stop a no-op.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ != nullptr) std::fclose(out_);
        out_ = nullptr;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    FILE* out_ = nullptr;
};

struct Counts {
    std::uint64_t connections = 0;
    std::uint64_t requests = 0;
};

// The service rewrites its stats file after every connection and request.
inline Counts read_counts(const fs::path& stats_file) {
    // This throws if the file is missing or empty, or lacks either key.
    const auto j = nlohmann::json::parse(read_text(stats_file));
    return {j.at("connections").get<std::uint64_t>(), j.at("requests").get<std::uint64_t>()};
}

// ---------------------------------------------------------------- the program

struct ProgramRun {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system
    long max_rss_kib = 0;
    int exit_code = -1;
    // The steady-clock instant the child was reaped; callers subtract their signal time from it.
    Clock::time_point ended;
};

// Runs the program to its end (killed at `limit`); `tick`, when given, is
// called every few milliseconds with the process id and the time since the start.
inline ProgramRun run_program(const std::vector<std::string>& args, const fs::path& home, const fs::path& cwd,
                              const fs::path& out_file, std::chrono::seconds limit,
                              const std::function<void(pid_t, Clock::duration)>& tick = {}) {
    // HOME is replaced so the program reads the .mordaxel written into `home` rather than the
    // user's.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The copy gives mutable buffers for the char* argv that posix_spawn takes.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // stderr shares stdout's file, so the screen file holds both streams in order.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A glibc extension; the child changes directory before exec, so relative arguments such as
    // "docs" resolve under cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));

    int status = 0;
    rusage usage{};
    bool killed = false;
    for (;;) {
        // With WNOHANG this returns 0 while the child runs; usage is filled only when the child is
        // reaped.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("wait4 failed");
        // SIGKILL is sent once; after it tick is no longer called and the loop waits only for the
        // reap.
        if (!killed && Clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (tick && !killed) tick(pid, Clock::now() - start);
        // The 2 ms sleep bounds the resolution of seconds, `ended` and the tick times.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ProgramRun r;
    r.ended = Clock::now();
    r.seconds = std::chrono::duration<double>(r.ended - start).count();
    r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.max_rss_kib = usage.ru_maxrss;  // a spawned child: its own image only
    // -2 means killed at the limit, -1 means ended by some other signal, anything else is the exit
    // status.
    r.exit_code = killed ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A small Markdown document, different for every file.
inline std::string markdown(int i) {
    // Each document starts with a level-one heading carrying its number, so every file differs and
    // converts to HTML with an h1.
    std::string text = fmt::format("# Document {}\n\nA paragraph with *emphasis* and `code` in file {}.\n\n", i, i);
    for (int k = 0; k < 8; ++k)
        text += fmt::format("- item {} of list {}: some words to make a line of ordinary length\n", k, i);
    text += "\n```\nprintf(\"hello\");\n```\n";
    return text;
}

// Tab-separated, value to three decimals: ("x", 1.5, "ms", "<= 20") prints
// "RESULT\tx\t1.500\tms\t<= 20".
inline void result_line(const char* figure, double value, const char* unit, const std::string& target) {
    fmt::print("RESULT\t{}\t{:.3f}\t{}\t{}\n", figure, value, unit, target);
}

}  // namespace bench
