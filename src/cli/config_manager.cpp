#include "cli/config_manager.hpp"

#include <fmt/format.h>

#include <system_error>

#include "mordaxel/exceptions.hpp"
#include "core/text.hpp"
#include "config/sensitive_keys.hpp"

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

ConfigManager::ConfigManager(const ParsedArgs& args, std::FILE* out)
    : args_(args), config_(), pairs_(args.values("pairs").value_or(std::vector<std::string>{})), out_(out) {}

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

void ConfigManager::set_configs() {
    for (std::size_t i = 0; i + 1 < pairs_.size(); i += 2) {
        const std::string& full_key = pairs_[i];
        const std::string& value = pairs_[i + 1];
        std::string section;
        std::string key;
        if (!split_full_key(full_key, section, key)) {
            print(fmt::format("Error: Unable to process key '{}'. Must be in format `section.key`.", full_key));
            continue;
        }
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
