/*
 * Turns a service answer that reports an error into a thrown exception, and passes warnings to a
 * callback. ERROR_CODE_MAP pairs each service error code with a class name and a function that
 * throws the matching exception type. find_error_code searches that table. raise_for_response uses
 * the answer readers to get the code and message, builds the text and picks what to throw. Errors
 * win over warnings: when an error is found, warnings in the same answer are never reported.
 */
#include "client/exception_handler.hpp"

#include <string>

#include "mordaxel/exceptions.hpp"
#include "client/data_wrappers.hpp"
#include "core/json_text.hpp"
#include "core/printable.hpp"

namespace mordaxel::detail {

namespace {

// One instantiation per exception type gives each table entry a plain function pointer. Because it
// is noreturn, a call through it leaves the caller only by the throw.
template <typename Error>
[[noreturn]] void raise_as(const std::string& message) {
    throw Error(message);
}

}  // namespace

const std::array<ErrorCodeEntry, 44>& ERROR_CODE_MAP() {
    // A function-local static, built once on first use. The 44 in the type must match the list: a
    // longer list fails to compile, and a shorter one leaves default-initialized entries with no
    // raise function.
    static const std::array<ErrorCodeEntry, 44> map{{
        {"INTERNAL_SERVER_ERROR", "InternalServerError", &raise_as<InternalServerError>},
        {"NOT_FOUND", "NotFoundError", &raise_as<NotFoundError>},
        {"POST_METHOD_ALLOWED", "PostMethodAllowedError", &raise_as<PostMethodAllowedError>},
        {"MISSING_AUTHORIZATION_HEADER", "MissingAuthorizationHeaderError", &raise_as<MissingAuthorizationHeaderError>},
        {"INVALID_AUTHORIZATION_HEADER", "InvalidAuthorizationHeaderError", &raise_as<InvalidAuthorizationHeaderError>},
        {"INVALID_FIELD", "InvalidFieldError", &raise_as<InvalidFieldError>},
        {"MISSING_REQUIRED_FIELD", "MissingRequiredFieldError", &raise_as<MissingRequiredFieldError>},
        {"WRONG_TYPE_FIELD", "WrongTypeFieldError", &raise_as<WrongTypeFieldError>},
        {"INVALID_DATA_KEY", "InvalidDataKeyError", &raise_as<InvalidDataKeyError>},
        {"MISSING_REQUIRED_DATA_KEY", "MissingRequiredDataKeyError", &raise_as<MissingRequiredDataKeyError>},
        {"WRONG_TYPE_DATA_KEY", "WrongTypeDataKeyError", &raise_as<WrongTypeDataKeyError>},
        {"WRONG_VALUE_DATA_KEY", "WrongValueDataKeyError", &raise_as<WrongValueDataKeyError>},
        {"INVALID_CREDENTIAL", "InvalidCredentialError", &raise_as<InvalidCredentialError>},
        {"FREE_PLAN_DISALLOWED", "FreePlanDisallwedError", &raise_as<FreePlanDisallwedError>},
        {"INSUFFICIENT_MCREDITS", "InsufficentMCreditsError", &raise_as<InsufficentMCreditsError>},
        {"INVALID_CALLBACK", "InvalidCallbackError", &raise_as<InvalidCallbackError>},
        {"UNVERIFIED_DOMAIN_CALLBACK", "UnverifiedDomainCallbackError", &raise_as<UnverifiedDomainCallbackError>},
        {"NO_CONNECTOR_DEPENDENT_TASK", "NoConnectorDependentTaskError", &raise_as<NoConnectorDependentTaskError>},
        {"NOT_READY_DEPENDENT_TASK", "NotReadyDependentTaskError", &raise_as<NotReadyDependentTaskError>},
        {"MISMATCH_VERSION_DEPENDENT_TASK", "MismatchVersionDependentTaskError",
         &raise_as<MismatchVersionDependentTaskError>},
        {"MISMATCH_DEPENDENT_TASK", "MismatchDependentTaskError", &raise_as<MismatchDependentTaskError>},
        {"FILE_NOT_EXISTS", "FileNotExistsError", &raise_as<FileNotExistsError>},
        {"DOWNLOAD_EXPIRED", "DownloadExpiredError", &raise_as<DownloadExpiredError>},
        {"ONLY_DEVELOPMENT_REQUEST", "OnlyDevelopmentRequestError", &raise_as<OnlyDevelopmentRequestError>},
        {"INVALID_PARAMETER", "InvalidParameterError", &raise_as<InvalidParameterError>},
        {"MISSING_REQUIRED_PARAMETER", "MissingRequiredParameterError", &raise_as<MissingRequiredParameterError>},
        {"WRONG_TYPE_PARAMETER", "WrongTypeParameterError", &raise_as<WrongTypeParameterError>},
        {"WRONG_VALUE_PARAMETER", "WrongValueParameterError", &raise_as<WrongValueParameterError>},
        {"ONLY_DEVELOPMENT_FILE", "OnlyDevelopmentFileError", &raise_as<OnlyDevelopmentFileError>},
        {"NOT_VALID_EXTENSION", "NotValidExtensionError", &raise_as<NotValidExtensionError>},
        {"LIMIT_UPLOAD_SIZE", "LimitUploadSizeError", &raise_as<LimitUploadSizeError>},
        {"EMPTY_FILE", "EmptyFileError", &raise_as<EmptyFileError>},
        {"WRONG_OUTPUT_FORMAT_STRUCTURE", "WrongOutputFormatStructureError",
         &raise_as<WrongOutputFormatStructureError>},
        {"INVALID_OUTPUT_FORMAT", "InvalidOutputFormatError", &raise_as<InvalidOutputFormatError>},
        {"WRONG_INPUT_FORMAT_STRUCTURE", "WrongInputFormatStructureError", &raise_as<WrongInputFormatStructureError>},
        {"INVALID_INPUT_FORMAT", "InvalidInputFormatError", &raise_as<InvalidInputFormatError>},
        {"NO_CONVERTER_INPUT_TO_OUTPUT", "NoConverterInputToOutputError", &raise_as<NoConverterInputToOutputError>},
        {"NOT_MATCH_EXTENSION_AND_INPUT", "NotMatchExtensionAndInputError", &raise_as<NotMatchExtensionAndInputError>},
        {"TOO_MANY_REQUESTS", "TooManyRequestsError", &raise_as<TooManyRequestsError>},
        {"FREE_APP_LIMITED", "FreeAppLimitedError", &raise_as<FreeAppLimitedError>},
        {"DISABLED_FOR_FREE_APP", "DisabledForFreeAppError", &raise_as<DisabledForFreeAppError>},
        {"WRONG_FORMAT_STRUCTURE", "WrongFormatStructureError", &raise_as<WrongFormatStructureError>},
        {"INVALID_FORMAT", "InvalidFormatError", &raise_as<InvalidFormatError>},
        {"FAILED_CONVERT", "FailedConvertError", &raise_as<FailedConvertError>},
    }};
    return map;
}

// The comparison is linear, exact and case-sensitive, so "not_found" matches nothing and falls
// through to the generic exception.
const ErrorCodeEntry* find_error_code(std::string_view code) {
    for (const auto& entry : ERROR_CODE_MAP())
        if (entry.code == code) return &entry;
    return nullptr;
}

void ExceptionHandler::raise_for_response(const nlohmann::ordered_json& body, const WarningHandler& on_warning) {
    const ErrorWrapper wrapper(body);
    if (wrapper.has_error()) {
        // The raw code is kept for the lookup; only the displayed text is cleaned. A missing code
        // becomes "UNKNOWN_ERROR", which is not in the table, and a non-text code such as 404 is
        // matched in its text form "404".
        const std::string code = wrapper.get_error_code();
        // The service's words reach terminals: no escape sequences in them.
        const std::string message = "[" + printable_text(code) + "] " + printable_text(wrapper.get_error_message());
        // A found entry throws its own type and never returns, so the generic APIException below
        // is reached only for codes outside the table.
        if (const ErrorCodeEntry* entry = find_error_code(code)) entry->raise(message);
        throw APIException(message);
    }
    // Warnings are gathered only when a handler is given; without one, the warning paths are not
    // searched at all.
    if (on_warning && wrapper.has_warning()) {
        std::string line = "Warning(s) encountered: [";
        bool first = true;
        for (const auto& warning : wrapper.get_warnings()) {
            if (!first) line += ", ";
            first = false;
            // Each warning object is written in its Python repr form, comma-separated inside one
            // bracketed list, and the whole line is passed to the handler as one APIWarning.
            line += python_repr(warning);
        }
        line += ']';
        on_warning(APIWarning(line));
    }
}

}  // namespace mordaxel::detail
