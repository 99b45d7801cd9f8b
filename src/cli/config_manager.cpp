#include "cli/config_manager.hpp"

#include <fmt/format.h>

#include <system_error>

#include "mordaxel/exceptions.hpp"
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

void ConfigManager::check_values() const {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i + 1 < pairs_.size(); i += 2) {
        std::string section;
        std::string key;
        if (!split_full_key(pairs_[i], section, key)) continue;
        const auto range = whole_number_range(section, key);
        if (!range) continue;
        const auto number = parse_whole_number(pairs_[i + 1]);
        if (!number || *number < range->min || *number > range->max)
            problems.push_back(
                fmt::format("Error: {} must be a whole number from {} to {}, not '{}'. Nothing was saved.", pairs_[i],
                            range->min, range->max, pairs_[i + 1]));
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
    // A value that would break every later command is refused before
    // anything is written.
    check_values();
    for (std::size_t i = 0; i + 1 < pairs_.size(); i += 2) {
        const std::string& full_key = pairs_[i];
        const std::string& value = pairs_[i + 1];
        std::string section;
        std::string key;
        if (!split_full_key(full_key, section, key)) {
            print(fmt::format("Error: Unable to process key '{}'. Must be in format `section.key`.", full_key));
            continue;
        }
        warn_unknown_key(section, key);
        config_.set(section, key, SettingValue(value));
        if (save_reporting_permission()) print(fmt::format("Set {} to {}.", full_key, shown(key, value)));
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
