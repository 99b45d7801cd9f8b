/*
 * Runs programs for tests and manages scratch files. Both run() and Child go through prepare(),
 * which builds argv and an environment from this process's own plus RunOptions.env, and spawn(),
 * which forks and execs with close-on-exec pipes wired to the child's standard streams. run() then
 * polls until both output pipes reach end of file, feeding stdin_data through a non-blocking pipe
 * as space allows, and reaps the process. Child keeps the read ends so the test can read lines or
 * wait for text on demand, and reaps in wait() or its destructor. TempDir's destructor removes its
 * directory even after a test revoked rights inside it.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

// The process environment, walked by prepare() as the base that RunOptions.env overrides.
extern char** environ;

namespace mordaxel::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "mordaxel-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, which is why it
    // gets the string's own mutable buffer.
    if (mkdtemp(templ.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    // canonical resolves any symlink on the way to the temporary directory, so the stored path is
    // the real location.
    path_ = fs::canonical(templ);
}

TempDir::~TempDir() {
    // Every step takes this error_code, so the destructor never throws; a failure only leaves
    // files behind.
    std::error_code ec;
    // Restore rights that a test may have taken away, so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added to each entry before increment() descends into it, so an unreadable
        // subdirectory is opened up before the iterator enters it; symlinks are skipped because
        // permissions() would follow them to their targets.
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iterator never visits the root itself, so it gets its rights here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Returns the full path written, e.g. write("a/b.txt", "x") creates the directory a under path_
// and the file a/b.txt in it.
fs::path TempDir::write(const fs::path& relative, std::string_view content) const {
    const fs::path target = path_ / relative;
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    write_file(target, content);
    return target;
}

// Binary mode returns the bytes unchanged; throws when the file cannot be opened.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view content) {
    // trunc replaces any earlier content rather than appending.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

fs::path mordaxel_binary() { return MORDAXEL_BINARY; }
fs::path source_dir() { return MORDAXEL_SOURCE_DIR; }

namespace {

// Owns the strings so that the char* arrays, which point into them, stay valid until exec; both
// arrays end with nullptr as exec requires.
struct Prepared {
    std::vector<std::string> argv_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// An inherited variable is dropped when its name appears in options.env at all; only entries with
// a value are appended, so nullopt removes it. For example, with env {{"HOME", "/t"}, {"LANG",
// nullopt}}, the inherited HOME and LANG both go and HOME=/t is added.
Prepared prepare(const std::vector<std::string>& argv, const RunOptions& options) {
    Prepared p;
    p.argv_storage = argv;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& [key, value] : options.env)
            if (key == name) overridden = true;
        if (!overridden) p.env_storage.push_back(std::move(entry));
    }
    for (const auto& [key, value] : options.env)
        if (value) p.env_storage.push_back(key + "=" + *value);
    // Pointers are taken only after both storages are complete, since growing a vector of strings
    // can move their characters.
    for (auto& s : p.argv_storage) p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    for (auto& s : p.env_storage) p.envp.push_back(s.data());
    p.envp.push_back(nullptr);
    return p;
}

void set_cloexec_pipe(int fds[2]) {
    // Close-on-exec keeps the pipe ends out of the exec'd program; the descriptors 0, 1 and 2 that
    // dup2 makes in the child do not carry the flag, so only those survive exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
}

// Forks and execs; returns the pid. Pipes: in (child reads), out, err (child writes).
pid_t spawn(const Prepared& p, const RunOptions& options, int in_fd, int out_fd, int err_fd) {
    // Built before fork because the child may only make async-signal-safe calls, and building a
    // string allocates.
    const std::string cwd = options.cwd.string();
    // A name without a slash is looked up in PATH by execvpe; one with a slash is executed as
    // given.
    const bool search = p.argv_storage.front().find('/') == std::string::npos;
    const pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        sigset_t none;
        // The child inherits this process's signal mask and dispositions; resetting them lets
        // SIGINT and SIGTERM end it and restores SIGPIPE's default for it.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // An explicit stdin_fd wins over the pipe.
        if (options.stdin_fd >= 0)
            dup2(options.stdin_fd, 0);
        else if (in_fd >= 0)
            dup2(in_fd, 0);
        // out_fd and err_fd are the same descriptor when a Child merges standard error.
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // _exit runs no atexit handlers and flushes none of the parent's copied stdio buffers; 126
        // marks a working directory that could not be entered, 127 a failed exec, and a test sees
        // either as an ordinary exit code.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (search)
            execvpe(p.argv[0], p.argv.data(), p.envp.data());
        else
            execve(p.argv[0], p.argv.data(), p.envp.data());
        _exit(127);
    }
    return pid;
}

// A normal exit stores its code; a death by signal stores -1 and the signal, e.g. SIGKILL at a
// timeout gives exit_code -1 and term_signal 9.
void decode_status(int status, RunResult& r) {
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.exit_code = -1;
        r.term_signal = WTERMSIG(status);
    }
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    const Prepared p = prepare(argv, options);
    int in[2], out[2], err[2];
    set_cloexec_pipe(in);
    set_cloexec_pipe(out);
    set_cloexec_pipe(err);
    const pid_t pid = spawn(p, options, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Non-blocking so a write takes only what fits: the loop keeps draining stdout and stderr, and
    // neither side ends up blocked writing to the other.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    RunResult result;
    std::size_t written = 0;
    int in_fd = in[1];
    // With nothing to send, standard input is closed at once so the child reads end of file
    // instead of waiting.
    if (options.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = Clock::now() + options.timeout;
    char buffer[65536];
    // Ends when both output pipes reach end of file; pending input alone does not keep it running
    // and is closed after the loop.
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd pfds[3];
        int n = 0;
        // map records what each pollfd slot stands for: 0 stdout, 1 stderr, 2 stdin.
        int map[3];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                pfds[n] = {fds[i], POLLIN, 0};
                map[n++] = i;
            }
        if (in_fd >= 0) {
            pfds[n] = {in_fd, POLLOUT, 0};
            map[n++] = 2;
        }
        // Recomputed each turn so the timeout covers the whole run, not each poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            // The output gathered so far is kept; waitpid below reaps the killed process.
            kill(pid, SIGKILL);
            break;
        }
        // After EINTR every revents is still 0, so the loop below does nothing and the next turn
        // polls again.
        if (poll(pfds, static_cast<nfds_t>(n), static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int k = 0; k < n; ++k) {
            // revents also reports a hang-up, which the read then sees as 0 bytes.
            if (pfds[k].revents == 0) continue;
            if (map[k] == 2) {
                const ssize_t w =
                    write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A failed write closes the pipe just like the last byte sent, so the child sees
                // end of file.
                if (w < 0 || written == options.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const int i = map[k];
            const ssize_t r = read(fds[i], buffer, sizeof buffer);
            if (r > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (in_fd >= 0) close(in_fd);
    int status = 0;
    // Retries a wait interrupted by a signal, so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    decode_status(status, result);
    return result;
}

RunResult run_mordaxel(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{mordaxel_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

// With merge_stderr the child's descriptors 1 and 2 both lead to the stdout pipe; err[1] is still
// closed below, so err_fd_ reads end of file at once and only out_ receives text.
Child::Child(const std::vector<std::string>& argv, const RunOptions& options, bool merge_stderr) {
    const Prepared p = prepare(argv, options);
    int in[2], out[2], err[2];
    set_cloexec_pipe(in);
    set_cloexec_pipe(out);
    set_cloexec_pipe(err);
    pid_ = spawn(p, options, in[0], out[1], merge_stderr ? out[1] : err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!options.stdin_data.empty()) {
        // Small inputs only: written at once, then standard input is closed.
        [[maybe_unused]] ssize_t w = write(in[1], options.stdin_data.data(), options.stdin_data.size());
    }
    close(in[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

// A child never waited for is killed and reaped here, so a failing test leaves no process behind.
Child::~Child() {
    if (!finished_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// One poll and at most one read per ready pipe. Returns false when no pipe is open, nothing became
// ready within the timeout, or poll failed; otherwise true when stdout gave data or a pipe is
// still open, so callers loop on it.
bool Child::read_some(std::chrono::milliseconds timeout) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    pollfd pfds[2];
    int n = 0;
    if (out_fd_ >= 0) pfds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) pfds[n++] = {err_fd_, POLLIN, 0};
    const int ready = poll(pfds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
    if (ready <= 0) return false;
    char buffer[65536];
    bool got_output = false;
    for (int k = 0; k < n; ++k) {
        if (pfds[k].revents == 0) continue;
        // A reference, so closing writes -1 back into the member.
        int& fd = pfds[k].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& sink = pfds[k].fd == out_fd_ ? out_ : err_;
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r > 0) {
            sink.append(buffer, static_cast<std::size_t>(r));
            if (&sink == &out_) got_output = true;
        } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
            close(fd);
            fd = -1;
        }
    }
    return got_output || out_fd_ >= 0 || err_fd_ >= 0;
}

// consumed_ marks how much of out_ was handed out as lines, e.g. out_ "a\nb" with consumed_ 0
// gives "a" and consumed_ 2. Text after the last line feed is never returned: once stdout ends,
// the result is nullopt.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto nl = out_.find('\n', consumed_);
        if (nl != std::string::npos) {
            std::string line = out_.substr(consumed_, nl - consumed_);
            consumed_ = nl + 1;
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !read_some(left)) return std::nullopt;
        if (out_fd_ < 0 && out_.find('\n', consumed_) == std::string::npos) return std::nullopt;
    }
}

// Searches all of out_, including lines already taken by read_line.
bool Child::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !read_some(left)) return false;
        // Once stdout has closed no more text can come, so the last check decides.
        if (out_fd_ < 0) return out_.find(text) != std::string::npos;
    }
    return true;
}

void Child::signal(int sig) const {
    // After wait() reaped the process its pid may belong to another, so no signal is sent.
    if (!finished_) kill(pid_, sig);
}

// Later calls return the stored result. Outputs are drained to end of file before waitpid, so a
// child blocked on a full pipe can still finish; at the timeout it is killed and then reaped.
RunResult Child::wait(std::chrono::milliseconds timeout) {
    if (finished_) return result_;
    const auto deadline = Clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result_.timed_out = true;
            kill(pid_, SIGKILL);
            break;
        }
        read_some(left);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    finished_ = true;
    decode_status(status, result_);
    result_.out = out_;
    result_.err = err_;
    return result_;
}

}  // namespace mordaxel::testing
