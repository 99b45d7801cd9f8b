#pragma once

namespace mordaxel {

/// The package version: printed by `mordaxel --version` and sent in the User-Agent.
inline constexpr const char* VERSION = "2.2.0";

}  // namespace mordaxel
