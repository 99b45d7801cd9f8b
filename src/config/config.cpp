/*
 * Holds the configuration behind Config: one State per process, shared through a shared_ptr by the
 * Config objects built while it stands, and created under its own mutex the first time a Config is
 * built. A lookup searches three layers in turn: the overrides set by update, then the layer read
 * from the user's INI file and changed by set and remove, then the built-in defaults, with an
 * optional cast applied last. Only the file layer is written back by save, formatted as INI and
 * passed to write_file_atomically with owner_only set. Readers take the State's shared lock and
 * writers its exclusive lock; casts and file writes run after the lock is released.
 */
#include "mordaxel/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include "mordaxel/exceptions.hpp"
#include "config/settings.hpp"
#include "config/ini.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "config/sensitive_keys.hpp"

namespace mordaxel {

// Text comes back unchanged and integers in decimal; any value that is neither prints as "None".
std::string SettingValue::to_string() const {
    if (is_text()) return text();
    if (is_integer()) return std::to_string(integer());
    return "None";
}

std::ostream& operator<<(std::ostream& os, const SettingValue& value) { return os << value.to_string(); }

// Values outside the two enumerators fall through the switch to "unknown".
std::string_view cast_name(Cast cast) noexcept {
    switch (cast) {
        case Cast::none:
            return "none";
        case Cast::integer:
            return "integer";
    }
    return "unknown";
}

// Shared by every Config built from it: the three lookup layers, the path that SAVE_TO_OPENED_FILE
// saves to, and the lock guarding them all. initialized is set only after loading completes, and
// obtain_state stores only such states.
struct Config::State {
    mutable std::shared_mutex mutex;
    PathType user_config_path;
    ConfigLayer default_config;
    ConfigLayer config;
    ConfigLayer overrides;
    std::filesystem::path current_config_path;
    bool initialized = false;
};

namespace {

namespace fs = std::filesystem;

// Guards the process-wide instance pointer below; it is distinct from State::mutex, which guards
// the contents of one state.
std::mutex& instance_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<Config::State>& instance() {
    static std::shared_ptr<Config::State> state;
    return state;
}

// Linear search of a vector of name/value pairs, returning a pointer to the first match's value
// (const when the layer is) or nullptr. The pointer dies with any insertion into or erasure from
// that vector.
template <typename Layer>
auto find_entry(Layer& layer, std::string_view name) -> decltype(&layer.begin()->second) {
    for (auto& [key, value] : layer)
        if (key == name) return &value;
    return nullptr;
}

// Null when either the section or the key is missing, so get can fall through to the next layer.
const SettingValue* find_value(const ConfigLayer& layer, std::string_view section, std::string_view key) {
    const ConfigSection* s = find_entry(layer, section);
    return s == nullptr ? nullptr : find_entry(*s, key);
}

// The file contents, or nullopt when nothing readable is there: a missing
// file, a directory or any other non-regular file, a failure to open or read.
std::optional<std::string> read_if_readable(const fs::path& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat check below then
    // rejects it as not regular.
    const detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    std::optional<std::string> content;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::string data;
        char buffer[8192];
        for (;;) {
            // A read interrupted by a signal (EINTR) is retried; any other error leaves content
            // empty, so a partly read file gives nullopt rather than truncated text.
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                data.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                content = std::move(data);
                break;
            } else if (errno != EINTR) {
                break;
            }
        }
    }
    return content;
}

// Only Cast::integer converts. An integer passes through, and text is handed to
// parse_whole_number, whose number is returned. Absent values are never cast, so a missing key
// with an absent fallback stays absent.
SettingValue convert(const SettingValue& value, Cast cast) {
    if (cast == Cast::none || value.is_absent()) return value;
    // Cast::integer
    if (value.is_integer()) return value;
    if (auto number = detail::parse_whole_number(value.text())) return *number;
    // Throwing and catching here lets throw_with_nested attach the low-level error, which carries
    // the literal, as the nested cause of the InvalidValueError.
    try {
        throw std::invalid_argument(fmt::format("invalid literal for an integer: '{}'", value.text()));
    } catch (const std::invalid_argument&) {
        std::throw_with_nested(
            InvalidValueError(fmt::format("Cannot cast '{}' to {}", value.to_string(), cast_name(cast))));
    }
}

// Returns the stored state when there is one, so the path given to a later Config is ignored.
// Otherwise it builds a new state. A missing or unreadable file leaves the file layer empty, while
// a parse error propagates as ConfigFileError before anything is stored, so the next construction
// tries again.
std::shared_ptr<Config::State> obtain_state(const PathType* path) {
    // Held through the whole load, so concurrent first constructions build a single state.
    std::lock_guard lock(instance_mutex());
    std::shared_ptr<Config::State>& current = instance();
    if (current && current->initialized) return current;

    auto state = std::make_shared<Config::State>();
    state->user_config_path = path != nullptr ? *path : USER_CONFIG_PATH();
    state->current_config_path = fs::path(state->user_config_path);
    state->default_config = DEFAULT_CONFIG();
    if (auto text = read_if_readable(state->current_config_path))
        state->config = detail::parse_ini(*text, state->current_config_path);
    state->initialized = true;
    current = state;
    return state;
}

}  // namespace

Config::Config() : state_(obtain_state(nullptr)) {}

Config::Config(const PathType& user_config_path) : state_(obtain_state(&user_config_path)) {}

// The winning value is copied under the shared lock and cast after the lock is released, so a
// failing cast never holds it. Example: a key set in both the file layer and the defaults returns
// the file value; a key in none of the three returns fallback, cast.
SettingValue Config::get(std::string_view section, std::string_view key, const SettingValue& fallback,
                         Cast cast) const {
    SettingValue found;
    {
        std::shared_lock lock(state_->mutex);
        const SettingValue* value = find_value(state_->overrides, section, key);
        if (value == nullptr) value = find_value(state_->config, section, key);
        if (value == nullptr) value = find_value(state_->default_config, section, key);
        found = value != nullptr ? *value : fallback;
    }
    return convert(found, cast);
}

// An absent result (a missing key with an absent fallback) gives nullopt; any other result is an
// integer after the cast.
std::optional<std::int64_t> Config::get_integer(std::string_view section, std::string_view key,
                                                const SettingValue& fallback) const {
    const SettingValue value = get(section, key, fallback, Cast::integer);
    if (value.is_absent()) return std::nullopt;
    return value.integer();
}

// Merges into the overrides key by key instead of replacing them: existing keys take the new value
// in place, and new sections and keys are appended. save writes only the file layer, so overrides
// never reach the file.
void Config::update(const ConfigLayer& overrides) {
    std::unique_lock lock(state_->mutex);
    for (const auto& [section_name, entries] : overrides) {
        ConfigSection* section = find_entry(state_->overrides, section_name);
        // The pointer points into overrides; below, only this section's own entries grow, which
        // keeps it valid.
        if (section == nullptr) section = &state_->overrides.emplace_back(section_name, ConfigSection{}).second;
        for (const auto& [key, value] : entries) {
            if (SettingValue* existing = find_entry(*section, key))
                *existing = value;
            else
                section->emplace_back(key, value);
        }
    }
}

void Config::clear_overrides() {
    std::unique_lock lock(state_->mutex);
    state_->overrides.clear();
}

// Writes the file layer, so save stores the value and to_string shows it, yet an override of the
// same key still wins in get.
void Config::set(std::string_view section_name, std::string_view key, const SettingValue& value) {
    std::unique_lock lock(state_->mutex);
    ConfigSection* section = find_entry(state_->config, section_name);
    if (section == nullptr) section = &state_->config.emplace_back(std::string(section_name), ConfigSection{}).second;
    if (SettingValue* existing = find_entry(*section, key))
        *existing = value;
    else
        section->emplace_back(std::string(key), value);
}

// Without a key the whole section is removed; with one, only that key, and a section left empty is
// dropped as well. Both cases look only at the file layer, so a name held just by the defaults or
// overrides throws MissingKeyError.
void Config::remove(std::string_view section_name, std::optional<std::string_view> key) {
    std::unique_lock lock(state_->mutex);
    ConfigLayer& layer = state_->config;
    auto section = std::find_if(layer.begin(), layer.end(), [&](const auto& s) { return s.first == section_name; });
    if (section == layer.end())
        throw MissingKeyError(fmt::format("Section '{}' does not exist in the configuration.", section_name));
    if (!key) {
        layer.erase(section);
        return;
    }
    ConfigSection& entries = section->second;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == *key; });
    if (entry == entries.end())
        throw MissingKeyError(fmt::format("Key '{}' does not exist in section '{}'.", *key, section_name));
    entries.erase(entry);
    if (entries.empty()) layer.erase(section);
}

// SAVE_TO_OPENED_FILE is the only flag accepted and saves to the path the state was loaded from.
// The path is copied under the lock so that the write runs without it.
void Config::save(int flag) {
    if (flag != SAVE_TO_OPENED_FILE) throw InvalidValueError(fmt::format("Unknown save flag: {}", flag));
    fs::path target;
    {
        std::shared_lock lock(state_->mutex);
        target = state_->current_config_path;
    }
    save(target);
}

// format_ini throws InvalidValueError for a layer the format cannot carry, before
// write_file_atomically is reached, so a refused save writes nothing.
void Config::save(const PathType& path) {
    std::string text;
    {
        std::shared_lock lock(state_->mutex);
        text = detail::format_ini(state_->config);
    }
    // Owner read and write only: the file holds the token.
    detail::write_file_atomically(path, text, {.owner_only = true, .what = "Cannot write configuration file"});
}

ConfigLayer Config::config_dict() const {
    std::shared_lock lock(state_->mutex);
    return state_->config;
}

// Example: section api with token "abc" and retries 3 gives "Current Configuration:\napi: {token="
// plus mask_secret("abc") plus ", retries=3}", with sections separated by a line break. Only text
// values of sensitive keys are masked; integers print as they are.
std::string Config::to_string() const {
    std::shared_lock lock(state_->mutex);
    std::string out = "Current Configuration:\n";
    bool first_section = true;
    for (const auto& [section, entries] : state_->config) {
        if (!first_section) out += '\n';
        first_section = false;
        out += section;
        out += ": {";
        bool first_entry = true;
        for (const auto& [key, value] : entries) {
            if (!first_entry) out += ", ";
            first_entry = false;
            out += key;
            out += '=';
            out += value.is_text() && detail::is_sensitive_key(key) ? detail::mask_secret(value.text())
                                                                    : value.to_string();
        }
        out += '}';
    }
    return out;
}

// The overrides appear only as a flag telling whether any exist, never with their values.
std::string Config::debug_string() const {
    std::shared_lock lock(state_->mutex);
    std::ostringstream path;
    path << state_->user_config_path;  // quoted, with escapes
    return fmt::format("Config(user_config_path={}, _initialized={}, overrides={})", path.str(), state_->initialized,
                       !state_->overrides.empty());
}

// is_sensitive_key compares these with lower-cased keys, so an entry must be lower case to ever
// match.
const std::vector<std::string>& Config::SENSITIVE_KEYS() {
    static const std::vector<std::string> keys{"token", "password", "secret"};
    return keys;
}

// Drops the process-wide state so the next Config loads afresh; Config objects already built keep
// their shared_ptr to the old state and keep using it.
void Config::reset_for_testing() {
    std::lock_guard lock(instance_mutex());
    instance().reset();
}

std::ostream& operator<<(std::ostream& os, const Config& config) { return os << config.to_string(); }

}  // namespace mordaxel

namespace mordaxel::detail {

// Whole-key, ASCII case-insensitive match: "Token" and "PASSWORD" match, while "api_token" does
// not.
bool is_sensitive_key(std::string_view key) {
    std::string lowered(key);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const std::string& s : Config::SENSITIVE_KEYS())
        if (lowered == s) return true;
    return false;
}

}  // namespace mordaxel::detail
