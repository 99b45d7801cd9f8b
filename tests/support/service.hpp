#pragma once

// The local service (tools/service) as a real process on a free loopback port,
// for tests that need an HTTP peer speaking the version-1 API.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mordaxel::testing {

class Child;

class LocalService {
public:
    // Starts mordaxel-service with "--port 0" and the extra arguments (such as
    // {"--drop-connections", "2"}) and waits until it listens. Throws
    // std::runtime_error, with what the service printed, when it does not start.
    explicit LocalService(std::vector<std::string> extra_args = {});
    // Stops the service (SIGTERM; SIGKILL if it does not end in time).
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>", without the API version: clients add "/v1".
    std::string base_url() const;

    // Stops the service now and returns everything it printed (standard output
    // and standard error), the final counts included, for example
    // "connections accepted: 3" and "requests served: 5". Later calls return
    // the same text.
    std::string stop();
    // The exit status after stop(): 0 for a clean stop.
    int exit_code() const { return exit_code_; }

    // Writes <home>/.mordaxel (owner-only) pointing mordaxel at this service:
    // an [api] section with "endpoint = <base_url()>", followed by the extra
    // lines, which may add keys to [api] and further sections.
    void write_user_config(const std::filesystem::path& home, std::string_view extra_ini = {}) const;

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
    bool stopped_ = false;
    int exit_code_ = -1;
    std::string output_;
};

// The built mordaxel-service program.
std::filesystem::path service_binary();

}  // namespace mordaxel::testing
