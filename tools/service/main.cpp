// mordaxel-service: a local stand-in for the conversion service, for tests,
// demos and offline integration work. See --help.

#include "http.hpp"
#include "options.hpp"
#include "service.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace mordaxel::service;

#if defined(__SANITIZE_THREAD__)
// libcpp-httplib comes from the system, built without ThreadSanitizer: the
// synchronisation inside it (guards of its function-local statics) is invisible
// to the sanitizer, which then reports its internal accesses as races. Our own
// code stays fully checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}
#endif

namespace {

// Creates a new directory under `parent`, or under $TMPDIR when that is set and not empty, or else
// under /tmp. mkdtemp replaces the trailing XXXXXX in the buffer with unique characters and
// creates the directory, so templ ends up holding the final path. Failure, such as a missing
// parent, throws std::system_error carrying errno.
fs::path make_work_dir(const fs::path& parent) {
    fs::path base = parent;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
    }
    std::string templ = (base / "mordaxel-service-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot create a directory in " + base.string());
    return templ;
}

// Runs the server until SIGINT or SIGTERM arrives or the listener thread ends by itself, then
// shuts down and returns 0 or 1. The order matters: signals are blocked before any thread exists,
// the service is installed on the server before binding, and on shutdown the flag is set, the
// server stopped, the listener joined and the workers joined.
int serve(const Options& options) {
    // SIGINT and SIGTERM are taken by sigwait below; every thread started from
    // here on inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // This must run before any thread is created; otherwise a thread that left the signals
    // unblocked could take one with the default action and end the process before the cleanup
    // below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, writing to a connection the client has closed returns an error instead
    // of killing the process.
    signal(SIGPIPE, SIG_IGN);

    const fs::path work_dir = make_work_dir(options.work_dir);
    std::atomic<bool> stopping{false};
    Stats stats(options.stats_file);
    int status = 0;
    {
        Service service(options, work_dir, stopping);
        service.report_to(stats);
        ServerSettings settings;
        settings.io_timeout_seconds = options.io_timeout;
        settings.threads = options.threads;
        settings.drop_connections = options.drop_connections;
        settings.verbose = options.verbose;
        ServiceServer server(settings, stats, stopping);
        service.install(server);

        int port = options.port;
        // With port 0, bind_to_any_port returns the chosen port (positive on success), and it is
        // stored back so the "listening" line shows the real port; the failure message shows the
        // requested one.
        const bool bound =
            port == 0 ? (port = server.bind_to_any_port("127.0.0.1")) > 0 : server.bind_to_port("127.0.0.1", port);
        if (!bound) {
            std::cerr << fmt::format("mordaxel-service: cannot listen on 127.0.0.1:{}\n", options.port);
            status = 1;
        } else {
            stats.write_file();
            std::atomic<bool> listener_ended{false};
            std::thread listener([&server, &listener_ended] {
                server.listen_after_bind();
                listener_ended = true;
            });
            std::cout << fmt::format("listening on 127.0.0.1:{}", port) << std::endl;

            // sigtimedwait returns -1 when the 200 ms slice passes without a signal, so
            // listener_ended is checked about five times a second.
            const timespec slice{0, 200 * 1000 * 1000};
            while (true) {
                const int sig = sigtimedwait(&stop_signals, nullptr, &slice);
                if (sig == SIGINT || sig == SIGTERM) break;
                if (listener_ended) {
                    std::cerr << "mordaxel-service: the server stopped unexpectedly\n";
                    status = 1;
                    break;
                }
            }
            stopping = true;
            server.stop();
            listener.join();
            service.join_workers();
        }
    }
    // The error_code overload keeps a failed removal from throwing, so the stats are still written
    // and the summary printed.
    std::error_code ec;
    fs::remove_all(work_dir, ec);
    stats.write_file();
    std::cout << "stopped\n" << stats.summary() << std::flush;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        // argv + 1 skips the program name. Exit codes: 2 for a usage error, 0 after --help,
        // otherwise the status from serve, or 1 if it throws.
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "mordaxel-service: " << e.what() << "\nTry 'mordaxel-service --help'.\n";
        return 2;
    }
    if (options.help) {
        std::cout << help_text();
        return 0;
    }
    try {
        return serve(options);
    } catch (const std::exception& e) {
        std::cerr << "mordaxel-service: " << e.what() << '\n';
        return 1;
    }
}
