#pragma once

#include <array>
#include <filesystem>

#include "mordaxel/config.hpp"

namespace mordaxel {

// Built-in defaults: the lowest layer of the configuration store.
const ConfigLayer& DEFAULT_CONFIG();

// The user's configuration file: ".mordaxel" in the home directory ($HOME,
// falling back to the user database). Computed once.
const std::filesystem::path& USER_CONFIG_PATH();

inline constexpr const char* USER_AGENT_PRODUCT_CLI = "MordaxelCLI";
inline constexpr const char* USER_AGENT_PRODUCT_LIB = "MordaxelPythonLib";

// Delays between status polls, in seconds: used in order, the last one repeats.
inline constexpr std::array<int, 3> SLEEP_PATTERN{10, 10, 15};

inline constexpr int MAX_CONCURRENT_CONVERSIONS = 2;

// The service's public API base URL (no trailing slash).
inline constexpr const char* DEFAULT_ENDPOINT = "https://api.mordaxel.com";

}  // namespace mordaxel
