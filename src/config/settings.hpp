#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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

namespace detail {

// The values a whole-number setting accepts.
struct WholeNumberRange {
    std::int64_t min;
    std::int64_t max;
};

// The range of a known whole-number setting (retries, timeouts, chunk sizes),
// or nullopt for any other key.
std::optional<WholeNumberRange> whole_number_range(std::string_view section, std::string_view key);

}  // namespace detail

// The service's public API base URL (no trailing slash).
inline constexpr const char* DEFAULT_ENDPOINT = "https://api.mordaxel.com";

}  // namespace mordaxel
