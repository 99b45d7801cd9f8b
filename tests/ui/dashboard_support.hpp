#pragma once

// Helpers of the dashboard tests: a writer that captures what the dashboard
// writes, a clock the test sets, and a small screen that interprets the
// escape sequences the dashboard uses.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/dashboard_progress.hpp"

namespace mordaxel::testing {

// Keeps everything written, for any number of threads. With hold_other_threads()
// a write from any thread but the one that called it blocks until release().
class CaptureWriter final : public detail::TerminalWriter {
public:
    void write(std::string_view text) override {
        std::unique_lock lock(mutex_);
        if (holding_ && std::this_thread::get_id() != owner_) {
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
        }
        text_ += text;
        changed_.notify_all();
    }
    void flush() override {
        const std::lock_guard lock(mutex_);
        ++flushes_;
    }

    std::string text() const {
        const std::lock_guard lock(mutex_);
        return text_;
    }
    int flushes() const {
        const std::lock_guard lock(mutex_);
        return flushes_;
    }
    // Waits until the text written so far contains `needle` (at least `count` times).
    bool wait_for(std::string_view needle, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return occurrences(text_, needle) >= count; });
    }
    void hold_other_threads() {
        const std::lock_guard lock(mutex_);
        holding_ = true;
        owner_ = std::this_thread::get_id();
    }
    // Waits until a write of another thread is being held.
    bool wait_until_held(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return held_ > 0; });
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }

    static int occurrences(std::string_view text, std::string_view needle) {
        int n = 0;
        for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::string text_;
    int flushes_ = 0;
    bool holding_ = false;
    int held_ = 0;
    std::thread::id owner_;
};

// A clock that stands still until the test moves it.
class ManualClock {
public:
    explicit ManualClock(double start = 1000.0) : now_(std::make_shared<std::atomic<double>>(start)) {}
    void set(double seconds) { now_->store(seconds); }
    std::function<double()> function() const {
        return [now = now_] { return now->load(); };
    }

private:
    std::shared_ptr<std::atomic<double>> now_;
};

// The screen a terminal would show for the output: line feeds (as a terminal
// with output post-processing: to the first column of the next line), the
// erase-to-end-of-line and previous-line sequences, cursor visibility; colour
// sequences are dropped. Lines are returned without trailing spaces.
class Screen {
public:
    explicit Screen(std::string_view output) { feed(output); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& cells : rows_) {
            std::string line;
            for (const auto& cell : cells) line += cell.empty() ? std::string(" ") : cell;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.push_back(line);
        }
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
    int cursor_row() const { return row_; }
    bool cursor_visible() const { return visible_; }
    bool understood_everything() const { return unknown_.empty(); }
    const std::string& unknown() const { return unknown_; }

private:
    void feed(std::string_view s) {
        std::size_t i = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '\n') {
                ++row_;
                col_ = 0;
                ++i;
            } else if (c == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
                std::size_t j = i + 2;
                while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?'))
                    ++j;
                if (j >= s.size()) break;
                const std::string params(s.substr(i + 2, j - i - 2));
                const char final = s[j];
                if (final == 'm') {
                } else if (final == 'K' && (params.empty() || params == "0")) {
                    row(row_).resize(std::min(row(row_).size(), static_cast<std::size_t>(col_)));
                } else if (final == 'F') {
                    row_ = std::max(0, row_ - (params.empty() ? 1 : std::stoi(params)));
                    col_ = 0;
                } else if (final == 'l' && params == "?25") {
                    visible_ = false;
                } else if (final == 'h' && params == "?25") {
                    visible_ = true;
                } else {
                    unknown_ += std::string(s.substr(i, j + 1 - i));
                }
                i = j + 1;
            } else {
                std::size_t len = 1;
                const auto b = static_cast<unsigned char>(c);
                if (b >= 0xF0)
                    len = 4;
                else if (b >= 0xE0)
                    len = 3;
                else if (b >= 0xC0)
                    len = 2;
                auto& cells = row(row_);
                if (cells.size() <= static_cast<std::size_t>(col_)) cells.resize(static_cast<std::size_t>(col_) + 1);
                cells[static_cast<std::size_t>(col_)] = std::string(s.substr(i, len));
                ++col_;
                i += len;
            }
        }
    }
    std::vector<std::string>& row(int r) {
        if (rows_.size() <= static_cast<std::size_t>(r)) rows_.resize(static_cast<std::size_t>(r) + 1);
        return rows_[static_cast<std::size_t>(r)];
    }

    std::vector<std::vector<std::string>> rows_;
    int row_ = 0;
    int col_ = 0;
    bool visible_ = true;
    std::string unknown_;
};

}  // namespace mordaxel::testing
