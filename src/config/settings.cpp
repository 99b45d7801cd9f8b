/*
 * Supplies the built-in configuration defaults, the accepted ranges of whole-number connection
 * settings, and the path of the user's configuration file. Both the defaults and the path are
 * function-local statics, built on the first call and then shared by reference.
 */
#include "config/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mordaxel {

const ConfigLayer& DEFAULT_CONFIG() {
    // Built on the first call and returned by reference on every later one; C++ guarantees that
    // concurrent first calls initialise it only once.
    static const ConfigLayer defaults{
        {"api",
         {
             {"app", "free"},
             {"token", "GUEST-PASS"},
             {"endpoint", DEFAULT_ENDPOINT},
         }},
        {"connection_settings",
         {
             {"retries", 5},
             {"default_timeout", 30},
             {"long_timeout", 300},
             {"stream_chunk_size", 4096},
             {"stream_upload_chunk_size", SettingValue{}},
             {"stream_download_chunk_size", SettingValue{}},
         }},
    };
    return defaults;
}

namespace detail {

std::optional<WholeNumberRange> whole_number_range(std::string_view section, std::string_view key) {
    // Only keys of the connection_settings section are bounded, so the same key name in any other
    // section gets nullopt.
    if (section != "connection_settings") return std::nullopt;
    // At least one of each; at most what keeps the arithmetic on them sound
    // (milliseconds of a timeout, a buffer of one chunk).
    if (key == "retries") return WholeNumberRange{1, 1000};
    if (key == "default_timeout" || key == "long_timeout") return WholeNumberRange{1, 31'536'000};  // a year
    if (key == "stream_chunk_size" || key == "stream_upload_chunk_size" || key == "stream_download_chunk_size")
        return WholeNumberRange{1, 1LL << 30};  // 1 GiB
    return std::nullopt;
}

}  // namespace detail

namespace {

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // sysconf returns -1 when the limit is indeterminate, and 16384 bytes is then used as the
    // buffer size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    // With neither HOME nor a user database entry, the configuration file lands in the working
    // directory.
    return std::filesystem::current_path();
}

}  // namespace

const std::filesystem::path& USER_CONFIG_PATH() {
    static const std::filesystem::path path = home_directory() / ".mordaxel";
    return path;
}

}  // namespace mordaxel
