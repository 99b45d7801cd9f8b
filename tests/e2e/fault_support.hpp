#pragma once

// Shared pieces of the fault-injection runs: the screen text of a batch, the
// error rows it shows, directory listings, and a local service that a test can
// kill outright.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing::faults {

namespace fs = std::filesystem;

// The text of the output without colour and cursor sequences.
inline std::string plain(const std::string& text) {
    static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]");
    return std::regex_replace(text, escapes, "");
}

// Success when a program's output holds no report of a sanitizer.
inline ::testing::AssertionResult no_sanitizer_report(const std::string& output) {
    for (const char* mark : {"Sanitizer", "runtime error:"})
        if (output.find(mark) != std::string::npos) return ::testing::AssertionFailure() << output;
    return ::testing::AssertionSuccess();
}

// Stops the service and checks that it ended cleanly.
inline void expect_clean_stop(LocalService& service) {
    const std::string printed = service.stop();
    EXPECT_EQ(service.exit_code(), 0) << printed;
    EXPECT_TRUE(no_sanitizer_report(printed));
}

// Every entry of a directory, recursively, as sorted relative paths.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(entry.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the message of a dashboard error row (as drawn) is `expected`, or
// begins with it when `prefix_only`. Rows have 63 columns inside the box, of
// which the marker, the task name (padded or cut to 12) and " - " take 17; a
// longer message is cut to 43 characters followed by "...".
inline bool row_shows(const std::string& drawn, std::string_view expected, bool prefix_only) {
    constexpr std::size_t space = 63 - 17;
    if (!prefix_only && expected.size() <= space) return drawn == expected;
    const std::size_t n = std::min(expected.size(), space - 3);
    return drawn.compare(0, n, expected.substr(0, n)) == 0;
}

// The error rows of every frame, as "name - message" (the name padded to 12).
inline std::vector<std::string> error_rows(const std::string& screen) {
    std::vector<std::string> rows;
    static const std::string marker = "\xE2\x9C\x97 ";  // the error row's ballot X and a space
    std::size_t at = 0;
    while ((at = screen.find(marker, at)) != std::string::npos) {
        at += marker.size();
        const auto end = screen.find('\n', at);
        std::string row = screen.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Drop the right border and the padding before it.
        static const std::string border = "\xE2\x94\x82";
        if (row.size() >= border.size() && row.compare(row.size() - border.size(), border.size(), border) == 0)
            row.resize(row.size() - border.size());
        while (!row.empty() && row.back() == ' ') row.pop_back();
        if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
    }
    return rows;
}

// The message of the error row of the task named `name`, as drawn.
inline std::optional<std::string> error_row_of(const std::string& screen, const std::string& name) {
    for (const auto& row : error_rows(screen)) {
        const auto dash = row.find(" - ");
        if (dash == std::string::npos) continue;
        std::string shown_name = row.substr(0, dash);
        while (!shown_name.empty() && shown_name.back() == ' ') shown_name.pop_back();
        if (shown_name == name) return row.substr(dash + 3);
    }
    return std::nullopt;
}

// The local service as a child process of the test, with its work directory in
// a place the test owns, so that it can also be killed without a chance to
// clean up.
class KillableService {
public:
    explicit KillableService(const fs::path& work_dir, std::vector<std::string> extra_args = {}) {
        fs::create_directories(work_dir);
        std::vector<std::string> argv{service_binary().string(), "--port", "0", "--work-dir", work_dir.string()};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        child_ = std::make_unique<Child>(argv, RunOptions{}, /*merge_stderr=*/true);
        const std::string prefix = "listening on 127.0.0.1:";
        const auto line = child_->read_line(std::chrono::seconds(60));
        if (!line || line->rfind(prefix, 0) != 0) throw std::runtime_error("the service did not start");
        port_ = std::stoi(line->substr(prefix.size()));
    }
    ~KillableService() {
        if (!ended_) kill(SIGTERM);
    }
    KillableService(const KillableService&) = delete;
    KillableService& operator=(const KillableService&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void kill(int sig) {
        ended_ = true;
        child_->signal(sig);
        child_->wait(std::chrono::seconds(60));
    }

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
    bool ended_ = false;
};

inline void write_config(const fs::path& home, const std::string& base_url, std::string_view extra_ini) {
    fs::create_directories(home);
    const fs::path file = home / ".mordaxel";
    write_file(file, "[api]\nendpoint = " + base_url + "\n" + std::string(extra_ini));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace mordaxel::testing::faults
