#pragma once

#include <filesystem>

namespace mordaxel {

/// A file-system path given as text or as a path object: std::filesystem::path
/// converts implicitly from both.
using PathType = std::filesystem::path;

}  // namespace mordaxel
