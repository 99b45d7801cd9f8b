#include "cli/config_manager.hpp"

#include <cstdio>

namespace mordaxel::detail {

ConfigManager::ConfigManager(const ParsedArgs& args) : args_(args) {}

void ConfigManager::run() { std::puts("The config command is not available yet."); }

}  // namespace mordaxel::detail
