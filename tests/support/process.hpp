#pragma once

// Helpers for tests that work with real files and real processes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mordaxel::testing {

// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

    // Creates parent directories as needed and writes the bytes.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

struct RunOptions {
    // Variables to set (value) or to remove (nullopt) on top of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::filesystem::path cwd;  // empty: this process's working directory
    std::string stdin_data;     // fed to the child, then its standard input is closed
    int stdin_fd = -1;          // when set: the child's standard input instead (a terminal, say)
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

struct RunResult {
    int exit_code = -1;   // the exit status, or -1 when the process was killed by a signal
    int term_signal = 0;  // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH when it has no slash) to completion and
// captures both outputs. A process still running at the timeout is killed.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built mordaxel program with the given arguments.
RunResult run_mordaxel(const std::vector<std::string>& args, const RunOptions& options = {});

std::filesystem::path mordaxel_binary();
std::filesystem::path source_dir();

// A process running in the background with its standard output (and standard
// error, merged or not) piped to the test. Killed on destruction if still running.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const RunOptions& options = {}, bool merge_stderr = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Reads the next line of standard output (without its line feed); nullopt on
    // end of output or timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the output so far contains the text; returns false on timeout or end.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void signal(int sig) const;
    // Waits for the process to end, reading the rest of its output; kills it at the timeout.
    RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Everything read from standard output so far.
    const std::string& output() const { return out_; }

private:
    bool read_some(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t consumed_ = 0;
    bool finished_ = false;
    RunResult result_;
};

}  // namespace mordaxel::testing
