// The dashboard on a real terminal: this program, started with
// "--drive <dir>", drives a dashboard on its standard output; the test runs it
// inside tmux and reads the screen at each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "ui/dashboard_progress.hpp"
#include "ui/text_layout.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
    const fs::path partial = path.string() + ".part";
    {
        std::ofstream out(partial, std::ios::binary);
        for (const auto& line : lines) out << mordaxel::detail::strip_sgr(line) << '\n';
    }
    fs::rename(partial, path);  // the reader never sees half a file
}

// Hands the expected screen to the test and waits for its go-ahead.
bool checkpoint(const fs::path& dir, const std::string& name, const std::vector<std::string>& expected) {
    write_lines(dir / ("expect-" + name), expected);
    return wait_for_file(dir / ("go-" + name), 60s);
}

// The driver: a batch of four files reported step by step on the real terminal.
int drive(const fs::path& dir) {
    using mordaxel::detail::create_smart_progress;
    const auto progress =
        create_smart_progress(4, 2, {"quarterly-report-2024-final.docx", "photo.png", "notes.txt", "slides.pptx"});
    progress->start();
    if (!checkpoint(dir, "start", progress->frame_lines())) return 2;

    progress->update(1, 5, "Uploading");
    progress->update(2, 5, "Uploading");
    progress->update(1, 15, "Converting...");
    progress->update(2, 40, "Converting...");
    if (!checkpoint(dir, "running", progress->frame_lines())) return 2;

    progress->update(1, 100, "completed");
    progress->add_error(2, "Upload failed:\nthe server said no");
    progress->update(3, 5, "Uploading");
    progress->update(4, 80, "Downloading");
    if (!checkpoint(dir, "mixed", progress->frame_lines())) return 2;

    progress->update(3, 100, "completed");
    progress->update(4, 100, "completed");
    progress->stop();
    std::fflush(stdout);
    if (!checkpoint(dir, "summary", progress->summary_lines())) return 2;
    return 0;
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// Run as the driver before the tests are set up.
const int kDriver = [] {
    const auto args = own_arguments();
    if (args.size() >= 3 && args[1] == "--drive") std::exit(drive(args[2]));
    return 0;
}();

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> split_screen(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

int count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

class Tmux {
public:
    // A private server on a socket in the test's own directory.
    explicit Tmux(const fs::path& dir) : socket_((dir / "tmux.sock").string()) {}
    ~Tmux() { run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    mordaxel::testing::RunResult run(std::vector<std::string> args) const {
        std::vector<std::string> argv{"tmux", "-S", socket_, "-f", "/dev/null", "-u"};
        argv.insert(argv.end(), args.begin(), args.end());
        mordaxel::testing::RunOptions options;
        options.env = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"TMUX", std::nullopt}};
        options.timeout = 30s;
        return mordaxel::testing::run(argv, options);
    }
    // The whole pane, scrolled-off history included.
    std::vector<std::string> screen() const {
        return split_screen(run({"capture-pane", "-p", "-S", "-", "-t", "dash"}).out);
    }
    std::string cursor_flag() const {
        std::string flag = run({"display-message", "-p", "-t", "dash", "#{cursor_flag}"}).out;
        while (!flag.empty() && (flag.back() == '\n' || flag.back() == '\r')) flag.pop_back();
        return flag;
    }

private:
    std::string socket_;
};

bool tmux_available() {
    try {
        return mordaxel::testing::run({"tmux", "-V"}).exit_code == 0;
    } catch (...) {
        return false;
    }
}

TEST(DashboardTerminal, OneBoxRedrawnInPlaceThenTheSummary) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    const mordaxel::testing::TempDir dir;
    const Tmux tmux(dir.path());
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto started = tmux.run({"new-session", "-d", "-x", "100", "-y", "40", "-s", "dash",
                                   "'" + self + "' --drive '" + dir.path().string() + "'"});
    ASSERT_EQ(started.exit_code, 0) << started.err;

    for (const std::string step : {"start", "running", "mixed", "summary"}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(wait_for_file(dir / ("expect-" + step), 60s)) << "the driver did not reach this step";
        const auto expected = read_lines(dir / ("expect-" + step));

        // The display thread draws within half a second of a change.
        std::vector<std::string> screen;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            screen = tmux.screen();
            if (screen == expected) break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);

        // Exactly one box on the whole screen and in its history: each frame
        // replaced the one before, and the summary replaced the last frame.
        EXPECT_EQ(screen, expected);
        EXPECT_EQ(count_lines_starting(screen, "┌"), 1);
        if (step == "summary") {
            EXPECT_EQ(tmux.cursor_flag(), "1");
            EXPECT_EQ(screen.at(1), "│                      Conversion Complete!                     │");
            EXPECT_EQ(screen.at(3), "│                 Partially completed: 3 files/4                │");
        } else {
            EXPECT_EQ(tmux.cursor_flag(), "0");
            EXPECT_EQ(screen.at(1), "│            Mordaxel CLI - File Conversion Dashboard           │");
        }
        if (step == "mixed") {
            // The message's line break became a space: the row stays one line.
            EXPECT_NE(std::find(screen.begin(), screen.end(),
                                "│✗ photo.png    - Upload failed: the server said no             │"),
                      screen.end());
        }
        std::ofstream(dir / ("go-" + step)).put('\n');
    }
}

}  // namespace
