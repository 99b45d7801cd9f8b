/*
 * Runs the local service as a background Child with merged output on port 0, learns the real port
 * from its first line and stops it with SIGTERM on request or on destruction. stop() keeps the
 * output and exit code, so later calls and the destructor only return them. write_user_config
 * writes an owner-only ini file whose endpoint points at the running service.
 */
#include "support/service.hpp"

#include "support/process.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace mordaxel::testing {

namespace fs = std::filesystem;

fs::path service_binary() {
#ifdef MORDAXEL_SERVICE_BINARY
    return MORDAXEL_SERVICE_BINARY;
#else
    throw std::runtime_error("mordaxel-service is not part of this build (MORDAXEL_BUILD_TOOLS is off)");
#endif
}

LocalService::LocalService(std::vector<std::string> extra_args) {
    // Port 0 lets the service pick a free port, which it reports on its first line.
    std::vector<std::string> argv{service_binary().string(), "--port", "0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_ = std::make_unique<Child>(argv, RunOptions{}, /*merge_stderr=*/true);
    const std::string prefix = "listening on 127.0.0.1:";
    // Generous: sanitizer builds on a busy machine start slowly.
    const auto line = child_->read_line(std::chrono::seconds(60));
    if (line && line->rfind(prefix, 0) == 0) {
        try {
            port_ = std::stoi(line->substr(prefix.size()));
        } catch (const std::exception&) {
            port_ = 0;
        }
    }
    if (port_ <= 0) {
        // Stopping first collects everything the service printed, so the exception shows why it
        // did not start.
        const std::string printed = stop();
        throw std::runtime_error("mordaxel-service did not start: " + (line ? *line + "\n" : std::string()) + printed);
    }
}

LocalService::~LocalService() {
    try {
        // A destructor must not throw, so errors from stopping are swallowed.
        stop();
    } catch (...) {}
}

std::string LocalService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LocalService::stop() {
    if (stopped_) return output_;
    stopped_ = true;
    child_->signal(SIGTERM);
    const RunResult result = child_->wait(std::chrono::seconds(60));
    exit_code_ = result.exit_code;
    output_ = result.out + result.err;
    return output_;
}

void LocalService::write_user_config(const fs::path& home, std::string_view extra_ini) const {
    fs::create_directories(home);
    const fs::path file = home / ".mordaxel";
    std::string text = "[api]\nendpoint = " + base_url() + "\n";
    text += extra_ini;
    // Ends the file with a line feed even when extra_ini lacks one.
    if (!text.empty() && text.back() != '\n') text += '\n';
    write_file(file, text);
    // replace sets exactly owner read and write, clearing any other bits.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace mordaxel::testing
