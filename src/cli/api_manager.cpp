#include "cli/api_manager.hpp"

#include <cstdio>

namespace mordaxel::detail {

APIManager::APIManager(const ParsedArgs& args) : args_(args) {}

void APIManager::run() { std::puts("The api command is not available yet."); }

}  // namespace mordaxel::detail
