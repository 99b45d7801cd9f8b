#include "cli/config_manager.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "mordaxel/exceptions.hpp"
#include "core/signal_block.hpp"
#include "core/text.hpp"
#include "config/sensitive_keys.hpp"
#include "config/settings.hpp"

namespace mordaxel::detail {

namespace {

std::string shown(std::string_view key, const std::string& value) {
    return is_sensitive_key(key) ? mask_secret(value) : value;
}

// A full key "section.key", split at its first dot; false when it has none.
bool split_full_key(const std::string& full_key, std::string& section, std::string& key) {
    const std::size_t dot = full_key.find('.');
    if (dot == std::string::npos) return false;
    section = full_key.substr(0, dot);
    key = full_key.substr(dot + 1);
    return true;
}

// The signal that ended a prompt; 0 while none did. The handler only records it.
volatile std::sig_atomic_t g_prompt_signal = 0;

extern "C" void record_prompt_signal(int signal_number) { g_prompt_signal = signal_number; }

// Typing on the terminal is not echoed while it lives. The signals that end
// the program from a terminal or a session are caught meanwhile, and let
// through only while waiting for input, so that the echo is back before such
// a signal takes its usual course (see raise_caught_signal).
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_prompt_signal = 0;
        blocked_.emplace(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT});
        for (std::size_t k = 0; k < kSignals.size(); ++k) {
            struct sigaction action {};
            action.sa_handler = record_prompt_signal;  // no SA_RESTART: the wait ends
            sigemptyset(&action.sa_mask);
            ::sigaction(kSignals[k], nullptr, &previous_[k]);
            // A signal the user's shell ignores (nohup) stays ignored.
            if (previous_[k].sa_handler != SIG_IGN) ::sigaction(kSignals[k], &action, nullptr);
        }
        quiet_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~QuietTerminal() { restore(); }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    // Waits until the terminal has input; false when a caught signal came first.
    bool wait_for_input() const {
        if (!blocked_) return true;
        for (;;) {
            if (g_prompt_signal != 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // The caught signals are let through only during the wait, so one
            // that arrived before it is seen at once.
            const int ready = ::ppoll(&p, 1, nullptr, &blocked_->previous_mask());
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return true;  // the read reports it
        }
    }

    // Puts the echo, the signal handlers and the signal mask back as they were.
    void restore() {
        if (!blocked_) return;
        if (quiet_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
        for (std::size_t k = 0; k < kSignals.size(); ++k) ::sigaction(kSignals[k], &previous_[k], nullptr);
        blocked_.reset();
    }

    // After restore(): the caught signal takes its usual course, which ends
    // the program as if it had never been caught.
    static void raise_caught_signal() {
        const int signal_number = g_prompt_signal;
        if (signal_number == 0) return;
        ::raise(signal_number);
        std::_Exit(128 + signal_number);  // its handler returned
    }

private:
    static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    int fd_;
    termios saved_{};
    bool quiet_ = false;                                // the echo is off
    std::optional<TerminationSignalsBlocked> blocked_;  // while the signals are caught
    std::array<struct sigaction, kSignals.size()> previous_{};
};

// One line of standard input, without its line end; nullopt at the end of
// the input. On a terminal, typing is not echoed (the value is a secret as
// often as not) and a prompt goes to standard error.
std::optional<std::string> read_value_line(const std::string& full_key) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::optional<QuietTerminal> quiet;
    if (terminal) {
        quiet.emplace(STDIN_FILENO);
        std::fprintf(stderr, "Value for %s: ", full_key.c_str());
        std::fflush(stderr);
    }
    std::string line;
    bool got_any = false;
    for (;;) {
        if (quiet && !quiet->wait_for_input()) break;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);  // byte by byte: nothing beyond the line is taken
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got_any = true;
        if (c == '\n') break;
        line += c;
    }
    if (quiet) {
        quiet->restore();
        std::fputc('\n', stderr);
        std::fflush(stderr);
        QuietTerminal::raise_caught_signal();
    }
    if (!got_any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool is_permission_error(const std::system_error& e) {
    return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

}  // namespace

ConfigManager::ConfigManager(const ParsedArgs& args, std::FILE* out, std::FILE* err)
    : args_(args), config_(), pairs_(args.values("pairs").value_or(std::vector<std::string>{})), out_(out), err_(err) {}

void ConfigManager::print(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void ConfigManager::run() {
    if (args_.flag("list")) {
        list_configs();
    } else if (args_.flag("unset")) {
        unset_config();
    } else if (pairs_.size() == 1) {
        get_config();
    } else if (pairs_.size() >= 2 && pairs_.size() % 2 == 0) {
        set_configs();
    } else if (pairs_.size() % 2 == 1) {
        print("Error: Invalid number of arguments. Provide key-value pairs.");
    } else {
        print("Error: Invalid usage. Use --list, --unset key, or key-value pairs for setting/getting configurations.");
    }
}

void ConfigManager::list_configs() {
    const ConfigLayer sections = config_.config_dict();
    if (sections.empty()) {
        print("No configuration settings found.");
        return;
    }
    for (const auto& [section, entries] : sections)
        for (const auto& [key, value] : entries)
            print(fmt::format("{}.{}={}", section, key, shown(key, value.to_string())));
}

void ConfigManager::get_config() {
    const std::string& full_key = pairs_.front();
    std::string section;
    std::string key;
    if (!split_full_key(full_key, section, key)) {
        print("Error: Key should be in the format `section.key`");
        return;
    }
    const SettingValue value = config_.get(section, key);
    if (value.is_absent())
        print(fmt::format("No configuration found for key '{}'.", full_key));
    else
        print(value.to_string());
}

void ConfigManager::check_values(const std::vector<std::optional<std::string>>& values) const {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i + 1 < pairs_.size(); i += 2) {
        std::string section;
        std::string key;
        const std::optional<std::string>& value = values[i / 2];
        if (!value || !split_full_key(pairs_[i], section, key)) continue;
        const auto range = whole_number_range(section, key);
        if (!range) continue;
        const auto number = parse_whole_number(*value);
        if (!number || *number < range->min || *number > range->max)
            problems.push_back(
                fmt::format("Error: {} must be a whole number from {} to {}, not '{}'. Nothing was saved.", pairs_[i],
                            range->min, range->max, *value));
    }
    if (!problems.empty()) throw InvalidValueError(join(problems, "\n"));
}

void ConfigManager::warn_unknown_key(const std::string& section, const std::string& key) const {
    for (const auto& [known_section, entries] : DEFAULT_CONFIG()) {
        if (known_section != section) continue;
        std::vector<std::string> known;
        for (const auto& entry : entries) {
            if (entry.first == key) return;
            known.push_back(entry.first);
        }
        const std::string line = fmt::format("Warning: '{}' is not a known key of section '{}' (known keys: {}).\n",
                                             key, section, join(known, ", "));
        std::fwrite(line.data(), 1, line.size(), err_);
        std::fflush(err_);
        return;
    }
}

void ConfigManager::set_configs() {
    // The values, those given as "-" read from standard input in order, one
    // line each (a token given as an argument can be read by every local user
    // while the program runs). Absent: a key that is not "section.key", or no
    // line left for it.
    std::vector<std::optional<std::string>> values;
    for (std::size_t i = 0; i + 1 < pairs_.size(); i += 2) {
        std::string section;
        std::string key;
        if (!split_full_key(pairs_[i], section, key))
            values.emplace_back();
        else if (pairs_[i + 1] == "-")
            values.push_back(read_value_line(pairs_[i]));
        else
            values.push_back(pairs_[i + 1]);
    }
    // A value that would break every later command is refused before
    // anything is written.
    check_values(values);
    for (std::size_t i = 0; i + 1 < pairs_.size(); i += 2) {
        const std::string& full_key = pairs_[i];
        std::string section;
        std::string key;
        if (!split_full_key(full_key, section, key)) {
            print(fmt::format("Error: Unable to process key '{}'. Must be in format `section.key`.", full_key));
            continue;
        }
        warn_unknown_key(section, key);
        const std::optional<std::string>& value = values[i / 2];
        if (!value) {
            print(fmt::format("Error: No value for '{}' on standard input.", full_key));
            continue;
        }
        config_.set(section, key, SettingValue(*value));
        if (save_reporting_permission()) print(fmt::format("Set {} to {}.", full_key, shown(key, *value)));
    }
}

void ConfigManager::unset_config() {
    if (pairs_.size() != 1) {
        print("Error: The --unset option requires exactly one configuration key.");
        return;
    }
    const std::string& full_key = pairs_.front();
    std::string section;
    std::string key;
    if (!split_full_key(full_key, section, key)) {
        print("Error: Key should be in the `section.key` format.");
        return;
    }
    try {
        config_.remove(section, std::string_view(key));
    } catch (const MissingKeyError&) {
        print(fmt::format("No configuration found for key '{}'.", full_key));
        return;
    }
    if (save_reporting_permission()) print(fmt::format("Removed configuration '{}'.", full_key));
}

bool ConfigManager::save_reporting_permission() {
    try {
        config_.save();
        return true;
    } catch (const std::system_error& e) {
        if (!is_permission_error(e)) throw;
        print("Permission error writing to configuration file.");
        return false;
    }
}

}  // namespace mordaxel::detail
