#pragma once

// The mapping from the service's error codes to error classes, and the handler
// that raises the mapped error for an answer.

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mordaxel/api/client_options.hpp"

namespace mordaxel::detail {

struct ErrorCodeEntry {
    std::string_view code;                      // the service's code, e.g. "INSUFFICIENT_MCREDITS"
    std::string_view class_name;                // the class raised, e.g. "InsufficentMCreditsError"
    void (*raise)(const std::string& message);  // throws that class with the message
};

// All 44 codes, in the service's order.
const std::array<ErrorCodeEntry, 44>& ERROR_CODE_MAP();

// The entry of a code (matched exactly), or nullptr.
const ErrorCodeEntry* find_error_code(std::string_view code);

class ExceptionHandler {
public:
    ExceptionHandler() = delete;

    // Raises the error that the body reports, as the class mapped from its code
    // (APIException for an unknown code) with the message "[{code}] {message}".
    // Without an error, hands the service's warnings to `on_warning` as one
    // APIWarning "Warning(s) encountered: [{...}, ...]" (when it is set) and
    // returns.
    static void raise_for_response(const nlohmann::ordered_json& body, const WarningHandler& on_warning = {});
};

}  // namespace mordaxel::detail
