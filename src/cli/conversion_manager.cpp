#include "cli/conversion_manager.hpp"

#include <cstdio>

namespace mordaxel::detail {

ConversionManager::ConversionManager() = default;
ConversionManager::~ConversionManager() = default;

void ConversionManager::setup_signal_handlers(ConversionManager&) {}

void ConversionManager::convert(const ParsedArgs&) { std::puts("The convert command is not available yet."); }

}  // namespace mordaxel::detail
