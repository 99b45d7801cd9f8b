#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mordaxel/types.hpp"

namespace mordaxel {

/// One setting value: absent, text, or a whole number. Values read from the
/// user's file are always text; the built-in defaults carry their own types.
class SettingValue {
public:
    SettingValue() = default;  ///< absent
    SettingValue(std::nullopt_t) {}
    SettingValue(std::string text) : value_(std::move(text)) {}
    SettingValue(const char* text) : value_(std::string(text)) {}
    SettingValue(std::string_view text) : value_(std::string(text)) {}
    SettingValue(std::int64_t number) : value_(number) {}
    SettingValue(int number) : value_(std::int64_t{number}) {}

    bool is_absent() const noexcept { return std::holds_alternative<std::monostate>(value_); }
    bool is_text() const noexcept { return std::holds_alternative<std::string>(value_); }
    bool is_integer() const noexcept { return std::holds_alternative<std::int64_t>(value_); }

    /// Preconditions: is_text() / is_integer() respectively.
    const std::string& text() const { return std::get<std::string>(value_); }
    std::int64_t integer() const { return std::get<std::int64_t>(value_); }

    /// Text form: the text itself, the number in decimal, "None" when absent.
    std::string to_string() const;

    friend bool operator==(const SettingValue&, const SettingValue&) = default;

private:
    std::variant<std::monostate, std::string, std::int64_t> value_;
};

std::ostream& operator<<(std::ostream& os, const SettingValue& value);

/// Ordered maps: keys keep the order in which they were first inserted.
using ConfigSection = std::vector<std::pair<std::string, SettingValue>>;
using ConfigLayer = std::vector<std::pair<std::string, ConfigSection>>;

/// The conversion that `Config::get` may apply to the value it finds. A value
/// that cannot be converted fails with InvalidValueError
/// "Cannot cast '{value}' to {cast}", {cast} being the name below ("integer").
enum class Cast {
    none,
    integer
};

/// The name of a conversion in error messages.
std::string_view cast_name(Cast cast) noexcept;

/// The configuration file could not be loaded: it is not valid UTF-8 or breaks
/// the INI syntax. The message names the file and, where one applies, the line.
class ConfigFileError : public std::runtime_error {
public:
    ConfigFileError(const std::string& message, std::filesystem::path path, std::size_t line)
        : std::runtime_error(message), path_(std::move(path)), line_(line) {}

    const std::filesystem::path& path() const noexcept { return path_; }
    /// The 1-based line of the fault, or 0 when the fault has no line.
    std::size_t line() const noexcept { return line_; }

private:
    std::filesystem::path path_;
    std::size_t line_;
};

/// The process-wide configuration store. Every Config object is a handle to the
/// same store: the first construction in the process loads the user's INI file,
/// later constructions ignore their argument and share that store.
///
/// Lookup order: overrides (update), the user's file, the built-in defaults, the
/// caller's fallback. Every operation locks the store: `get` may run on several
/// threads at once, also while another thread changes the store.
class Config {
public:
    static constexpr int SAVE_TO_OPENED_FILE = 1;

    /// The first construction in the process loads the file (throws
    /// ConfigFileError when it is malformed; a missing or unreadable file counts
    /// as empty); later constructions share that store and ignore the path.
    Config();  ///< the user's file, USER_CONFIG_PATH
    explicit Config(const PathType& user_config_path);

    SettingValue get(std::string_view section, std::string_view key, const SettingValue& fallback = {},
                     Cast cast = Cast::none) const;
    /// get(section, key, fallback, Cast::integer) as an optional number.
    std::optional<std::int64_t> get_integer(std::string_view section, std::string_view key,
                                            const SettingValue& fallback = {}) const;

    void update(const ConfigLayer& overrides);
    void clear_overrides();

    void set(std::string_view section, std::string_view key, const SettingValue& value);
    /// Without a key, removes the whole section. Throws MissingKeyError.
    void remove(std::string_view section, std::optional<std::string_view> key = std::nullopt);
    /// Writes the user layer to the file opened at first construction, or to
    /// `path`. The file is replaced atomically (a temporary file in the same
    /// directory, renamed over it; a symbolic link is followed and kept) and is
    /// readable and writable by its owner only. Throws InvalidValueError, before
    /// touching the file, for values the file cannot hold, and
    /// std::filesystem::filesystem_error when the file cannot be written.
    void save(int flag = SAVE_TO_OPENED_FILE);
    void save(const PathType& path);

    /// A snapshot of the user layer.
    ConfigLayer config_dict() const;

    std::string to_string() const;
    std::string debug_string() const;

    /// Key names whose text values the text form masks.
    static const std::vector<std::string>& SENSITIVE_KEYS();

    /// Forgets the process-wide store so that the next construction loads again.
    /// For tests only: no other Config handle may be in use.
    static void reset_for_testing();

    struct State;

private:
    std::shared_ptr<State> state_;
};

std::ostream& operator<<(std::ostream& os, const Config& config);

}  // namespace mordaxel
