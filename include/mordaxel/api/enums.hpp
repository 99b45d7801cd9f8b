#pragma once

/// Enumerations of the version-1 endpoints. Each member stands for its text,
/// which is what goes on the wire.

#include <ostream>
#include <string_view>

namespace mordaxel {

/// How the service processes a conversion.
enum class InterfaceStrategyMode {
    ASYNC,  ///< "async": the caller polls the task (the only mode the system uses)
    SYNC,   ///< "sync"
};

/// Which list of formats convert_formats asks for.
enum class InterfaceSublistMode {
    INPUTS,   ///< "inputs"
    OUTPUTS,  ///< "outputs"
};

/// The wire text of a member; empty for a value that is no member.
constexpr std::string_view to_string(InterfaceStrategyMode mode) noexcept {
    switch (mode) {
        case InterfaceStrategyMode::ASYNC:
            return "async";
        case InterfaceStrategyMode::SYNC:
            return "sync";
    }
    return {};
}

constexpr std::string_view to_string(InterfaceSublistMode sublist) noexcept {
    switch (sublist) {
        case InterfaceSublistMode::INPUTS:
            return "inputs";
        case InterfaceSublistMode::OUTPUTS:
            return "outputs";
    }
    return {};
}

inline std::ostream& operator<<(std::ostream& os, InterfaceStrategyMode mode) { return os << to_string(mode); }
inline std::ostream& operator<<(std::ostream& os, InterfaceSublistMode sublist) { return os << to_string(sublist); }

}  // namespace mordaxel
