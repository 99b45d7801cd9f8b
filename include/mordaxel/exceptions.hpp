#pragma once

#include <stdexcept>
#include <string>

namespace mordaxel {

/// Ordinary errors raised outside the service error hierarchy. Each carries its
/// message as the text returned by what().

/// A bad argument or value (also a configuration value that cannot be converted).
class InvalidValueError : public std::invalid_argument {
public:
    explicit InvalidValueError(const std::string& message) : std::invalid_argument(message) {}
};

/// A member path that a JSON answer lacks.
class MissingMemberError : public std::runtime_error {
public:
    explicit MissingMemberError(const std::string& message) : std::runtime_error(message) {}
};

/// A section or key missing from the configuration store.
class MissingKeyError : public std::runtime_error {
public:
    explicit MissingKeyError(const std::string& message) : std::runtime_error(message) {}
};

/// An operation that a type deliberately does not offer.
class NotImplementedError : public std::logic_error {
public:
    explicit NotImplementedError(const std::string& message) : std::logic_error(message) {}
};

// ---------------------------------------------------------------------------
/// The system's own errors. Catching APIException catches every one of them; the
/// text form (what()) of each is its message, empty when constructed without one.

class APIException : public std::runtime_error {
public:
    APIException() : std::runtime_error(std::string()) {}
    explicit APIException(const std::string& message) : std::runtime_error(message) {}
};

#define MORDAXEL_DEFINE_ERROR(Name, Base) \
    class Name : public Base {            \
    public:                               \
        using Base::Base;                 \
    };

/// An error of unknown cause.
MORDAXEL_DEFINE_ERROR(OtherError, APIException)
/// An input file is missing on disk.
MORDAXEL_DEFINE_ERROR(InputNotFoundError, APIException)
/// The service could not be reached: after the client's retries, or at once
/// for a failure that retrying cannot heal. When raised by the client it
/// carries the last TransportError as a nested exception
/// (std::rethrow_if_nested gives it back).
MORDAXEL_DEFINE_ERROR(NetworkConnectionError, APIException)

/// Problems with the service's answers.
MORDAXEL_DEFINE_ERROR(APIResponseError, APIException)
/// An answer declared as JSON could not be decoded.
MORDAXEL_DEFINE_ERROR(InvalidJSONResponseError, APIResponseError)
/// Errors that the service reports with a code (see ERROR_CODE_MAP).
MORDAXEL_DEFINE_ERROR(APIError, APIResponseError)
/// The service answered with a status of 400 to 599.
MORDAXEL_DEFINE_ERROR(HTTPResponseError, APIResponseError)

/// A service task that is in an unexpected state.
MORDAXEL_DEFINE_ERROR(APITaskError, APIException)
/// A conversion request was answered with a task status other than "running".
MORDAXEL_DEFINE_ERROR(EntityStatusNotRunningError, APITaskError)

/// Writing an output file to disk failed.
MORDAXEL_DEFINE_ERROR(OutputWriteError, APIException)

/// The service's error codes, one class each (the spellings are part of the
/// public interface).
MORDAXEL_DEFINE_ERROR(InternalServerError, APIError)
MORDAXEL_DEFINE_ERROR(NotFoundError, APIError)
MORDAXEL_DEFINE_ERROR(PostMethodAllowedError, APIError)
MORDAXEL_DEFINE_ERROR(MissingAuthorizationHeaderError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidAuthorizationHeaderError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidFieldError, APIError)
MORDAXEL_DEFINE_ERROR(MissingRequiredFieldError, APIError)
MORDAXEL_DEFINE_ERROR(WrongTypeFieldError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidDataKeyError, APIError)
MORDAXEL_DEFINE_ERROR(MissingRequiredDataKeyError, APIError)
MORDAXEL_DEFINE_ERROR(WrongTypeDataKeyError, APIError)
MORDAXEL_DEFINE_ERROR(WrongValueDataKeyError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidCredentialError, APIError)
MORDAXEL_DEFINE_ERROR(FreePlanDisallwedError, APIError)
MORDAXEL_DEFINE_ERROR(InsufficentMCreditsError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidCallbackError, APIError)
MORDAXEL_DEFINE_ERROR(UnverifiedDomainCallbackError, APIError)
MORDAXEL_DEFINE_ERROR(NoConnectorDependentTaskError, APIError)
MORDAXEL_DEFINE_ERROR(NotReadyDependentTaskError, APIError)
MORDAXEL_DEFINE_ERROR(MismatchVersionDependentTaskError, APIError)
MORDAXEL_DEFINE_ERROR(MismatchDependentTaskError, APIError)
MORDAXEL_DEFINE_ERROR(FileNotExistsError, APIError)
MORDAXEL_DEFINE_ERROR(DownloadExpiredError, APIError)
MORDAXEL_DEFINE_ERROR(OnlyDevelopmentRequestError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidParameterError, APIError)
MORDAXEL_DEFINE_ERROR(MissingRequiredParameterError, APIError)
MORDAXEL_DEFINE_ERROR(WrongTypeParameterError, APIError)
MORDAXEL_DEFINE_ERROR(WrongValueParameterError, APIError)
MORDAXEL_DEFINE_ERROR(OnlyDevelopmentFileError, APIError)
MORDAXEL_DEFINE_ERROR(NotValidExtensionError, APIError)
MORDAXEL_DEFINE_ERROR(LimitUploadSizeError, APIError)
MORDAXEL_DEFINE_ERROR(EmptyFileError, APIError)
MORDAXEL_DEFINE_ERROR(WrongOutputFormatStructureError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidOutputFormatError, APIError)
MORDAXEL_DEFINE_ERROR(WrongInputFormatStructureError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidInputFormatError, APIError)
MORDAXEL_DEFINE_ERROR(NoConverterInputToOutputError, APIError)
MORDAXEL_DEFINE_ERROR(NotMatchExtensionAndInputError, APIError)
MORDAXEL_DEFINE_ERROR(TooManyRequestsError, APIError)
MORDAXEL_DEFINE_ERROR(FreeAppLimitedError, APIError)
MORDAXEL_DEFINE_ERROR(DisabledForFreeAppError, APIError)
MORDAXEL_DEFINE_ERROR(WrongFormatStructureError, APIError)
MORDAXEL_DEFINE_ERROR(InvalidFormatError, APIError)
MORDAXEL_DEFINE_ERROR(FailedConvertError, APIError)

#undef MORDAXEL_DEFINE_ERROR

/// What kind of failure a TransportError is. The client retries the kinds that
/// waiting can heal and fails at once on the others (see Interface::send_request).
enum class TransportErrorCode {
    connection_failed,     ///< refused, reset or unreachable: nobody answered (yet)
    name_not_resolved,     ///< the host name could not be resolved
    timed_out,             ///< no connection, or no data, within the time-out
    transfer_broken,       ///< the exchange broke off: send or receive failed, body cut short, empty reply
    tls_failed,            ///< the TLS handshake failed for a reason other than the certificate
    malformed_url,         ///< the URL cannot be parsed (a missing scheme included)
    unsupported_protocol,  ///< a scheme other than http and https
    certificate_rejected,  ///< the peer's certificate did not pass verification
    too_many_redirects,    ///< the redirect limit was reached
    session_closed,        ///< the request was made on (or cut short by) a closed session
    client_unavailable,    ///< the HTTP library could not be loaded or set up
    other,                 ///< anything else the HTTP library reports
};

/// One failure of an HTTP exchange below the level of HTTP answers: no
/// connection, name resolution, TLS, time-out, too many redirects, malformed
/// URL, broken transfer, a closed session. what() is the full reason; code()
/// says which kind it is.
class TransportError : public std::runtime_error {
public:
    TransportError(TransportErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    /// A failure of kind TransportErrorCode::other.
    explicit TransportError(const std::string& message) : TransportError(TransportErrorCode::other, message) {}

    TransportErrorCode code() const noexcept { return code_; }

private:
    TransportErrorCode code_;
};

/// The warnings of one answer of the service. It stands outside APIException:
/// the client never raises it but hands it to the warning handler of the
/// client (see ClientOptions::warning_handler) and carries on. what() is one
/// line, "Warning(s) encountered: [{...}, ...]", each warning object in
/// debug form.
class APIWarning : public std::runtime_error {
public:
    APIWarning() : std::runtime_error(std::string()) {}
    explicit APIWarning(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace mordaxel
