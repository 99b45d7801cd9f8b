/*
 * raise_for_response searches a parsed response body for an error object, maps its code through
 * ERROR_CODE_MAP to an exception class, and raises it with the message "[code] message". It also
 * hands any warnings it finds to an optional handler as one text. The tests also pin the exception
 * hierarchy, ErrorWrapper's defaults and the order in which it gathers warnings. Values that are
 * not text appear in a Python-like text form, and control characters are replaced before any
 * service text reaches a message.
 */
#include "client/exception_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "mordaxel/exceptions.hpp"
#include "client/data_wrappers.hpp"

namespace mordaxel::detail {
namespace {

using json = nlohmann::ordered_json;

// What raise_for_response did with a body: the dynamic type and message of
// the error it raised, or nothing.
struct Outcome {
    bool raised = false;
    // typeid(void) stands for "nothing was raised".
    std::type_index type = typeid(void);
    std::string message;
};

// Records the first APIException thrown; any other exception type escapes and fails the test.
Outcome raise_for(const std::string& body_text) {
    Outcome outcome;
    try {
        ExceptionHandler::raise_for_response(json::parse(body_text));
    } catch (const APIException& e) {
        outcome.raised = true;
        outcome.type = typeid(e);
        outcome.message = e.what();
    }
    return outcome;
}

struct MappingCase {
    const char* body;
    std::type_index type;  // typeid(void): nothing raised
    const char* message;
};

// The body, its error, result.error and result.output.result.error are searched in that order. The
// first object with a set code or message is raised, so NOT_FOUND under error beats EMPTY_FILE
// under result.error. result.output.error is not searched, and an error that is text or null is
// skipped.
TEST(ExceptionHandler, MapsErrorObjectsToClassesAndMessages) {
    // Only a missing code becomes UNKNOWN_ERROR, and only a missing message becomes "No error
    // message available.". An empty code gives "[] M", a null message gives "None", and an unknown
    // code raises a plain APIException.
    const std::vector<MappingCase> cases{
        {R"({"error": {"code": "INVALID_CREDENTIAL", "message": "Bad token"}})", typeid(InvalidCredentialError),
         "[INVALID_CREDENTIAL] Bad token"},
        // The body itself is the first candidate.
        {R"({"code": "NOT_FOUND", "message": "Nope"})", typeid(NotFoundError), "[NOT_FOUND] Nope"},
        {R"({"message": "All good?", "result": {}})", typeid(APIException), "[UNKNOWN_ERROR] All good?"},
        {R"({"error": {"code": "SOMETHING_NEW", "message": "M"}})", typeid(APIException), "[SOMETHING_NEW] M"},
        {R"({"error": {"code": "EMPTY_FILE"}})", typeid(EmptyFileError), "[EMPTY_FILE] No error message available."},
        // An object whose code and message are both empty is no error: the search goes on.
        {R"({"error": {"code": "", "message": ""}, "result": {"error": {"code": "FAILED_CONVERT", "message": "M"}}})",
         typeid(FailedConvertError), "[FAILED_CONVERT] M"},
        {R"({"error": {"code": "", "message": "M"}})", typeid(APIException), "[] M"},
        {R"({"error": null, "result": {"error": {"code": "FAILED_CONVERT", "message": "M"}}})",
         typeid(FailedConvertError), "[FAILED_CONVERT] M"},
        {R"({"error": "broken"})", typeid(void), ""},
        {R"({"result": {"output": {"error": {"code": "FAILED_CONVERT", "message": "M"}}}})", typeid(void), ""},
        {R"({"result": {"output": {"result": {"error": {"code": "DOWNLOAD_EXPIRED", "message": "late"}}}}})",
         typeid(DownloadExpiredError), "[DOWNLOAD_EXPIRED] late"},
        {R"({"error": {"code": "NOT_FOUND", "message": "first"}, "result": {"error": {"code": "EMPTY_FILE", "message": "second"}}})",
         typeid(NotFoundError), "[NOT_FOUND] first"},
        // Codes are matched exactly.
        {R"({"error": {"code": "not_found", "message": "m"}})", typeid(APIException), "[not_found] m"},
        // Values that are not text, written in their Python text form.
        {R"({"error": {"code": "EMPTY_FILE", "message": 42}})", typeid(EmptyFileError), "[EMPTY_FILE] 42"},
        {R"({"error": {"code": "EMPTY_FILE", "message": null}})", typeid(EmptyFileError), "[EMPTY_FILE] None"},
        {R"({"error": {"code": true, "message": ["a", 1.5]}})", typeid(APIException), "[True] ['a', 1.5]"},
        // "Set" means neither null, false, 0, "", [] nor {}.
        {R"({"error": {"code": 0, "message": false}, "message": []})", typeid(void), ""},
        {R"({"error": {"code": {}, "message": null}})", typeid(void), ""},
        {"[1, 2]", typeid(void), ""},
        {R"("just text")", typeid(void), ""},
        {"42", typeid(void), ""},
        {"null", typeid(void), ""},
        // The service's words reach terminals: escape sequences are neutralised.
        {R"({"error": {"code": "INVALID_CREDENTIAL", "message": "\u001b]0;title\u0007\u001b[2J\r\nx\u007f\u009b2J"}})",
         typeid(InvalidCredentialError), "[INVALID_CREDENTIAL] ?]0;title??[2J  x??2J"},
        {R"({"error": {"code": "\u001b[31mRED", "message": "caf\u00e9 \u2014 ok"}})", typeid(APIException),
         "[?[31mRED] caf\u00e9 \u2014 ok"},
    };
    // Both the flag and the exact dynamic type are compared, so a subclass where a base is
    // expected fails. In the escape cases, each control character becomes "?" while CR and LF each
    // become a space, so "\r\n" turns into two spaces. Printable non-ASCII text passes unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Outcome outcome = raise_for(c.body);
        EXPECT_EQ(outcome.raised, c.type != typeid(void));
        EXPECT_EQ(outcome.type, c.type);
        EXPECT_EQ(outcome.message, c.message);
    }
}

// The map must list exactly these codes in this order. A body with each code raises exactly that
// class with "[code] m".
TEST(ExceptionHandler, MapsEveryCodeInOrder) {
    // The service's codes and the class names, exactly as they are spelled.
    const std::vector<std::pair<std::string, std::type_index>> expected{
        {"INTERNAL_SERVER_ERROR", typeid(InternalServerError)},
        {"NOT_FOUND", typeid(NotFoundError)},
        {"POST_METHOD_ALLOWED", typeid(PostMethodAllowedError)},
        {"MISSING_AUTHORIZATION_HEADER", typeid(MissingAuthorizationHeaderError)},
        {"INVALID_AUTHORIZATION_HEADER", typeid(InvalidAuthorizationHeaderError)},
        {"INVALID_FIELD", typeid(InvalidFieldError)},
        {"MISSING_REQUIRED_FIELD", typeid(MissingRequiredFieldError)},
        {"WRONG_TYPE_FIELD", typeid(WrongTypeFieldError)},
        {"INVALID_DATA_KEY", typeid(InvalidDataKeyError)},
        {"MISSING_REQUIRED_DATA_KEY", typeid(MissingRequiredDataKeyError)},
        {"WRONG_TYPE_DATA_KEY", typeid(WrongTypeDataKeyError)},
        {"WRONG_VALUE_DATA_KEY", typeid(WrongValueDataKeyError)},
        {"INVALID_CREDENTIAL", typeid(InvalidCredentialError)},
        {"FREE_PLAN_DISALLOWED", typeid(FreePlanDisallwedError)},
        {"INSUFFICIENT_MCREDITS", typeid(InsufficentMCreditsError)},
        {"INVALID_CALLBACK", typeid(InvalidCallbackError)},
        {"UNVERIFIED_DOMAIN_CALLBACK", typeid(UnverifiedDomainCallbackError)},
        {"NO_CONNECTOR_DEPENDENT_TASK", typeid(NoConnectorDependentTaskError)},
        {"NOT_READY_DEPENDENT_TASK", typeid(NotReadyDependentTaskError)},
        {"MISMATCH_VERSION_DEPENDENT_TASK", typeid(MismatchVersionDependentTaskError)},
        {"MISMATCH_DEPENDENT_TASK", typeid(MismatchDependentTaskError)},
        {"FILE_NOT_EXISTS", typeid(FileNotExistsError)},
        {"DOWNLOAD_EXPIRED", typeid(DownloadExpiredError)},
        {"ONLY_DEVELOPMENT_REQUEST", typeid(OnlyDevelopmentRequestError)},
        {"INVALID_PARAMETER", typeid(InvalidParameterError)},
        {"MISSING_REQUIRED_PARAMETER", typeid(MissingRequiredParameterError)},
        {"WRONG_TYPE_PARAMETER", typeid(WrongTypeParameterError)},
        {"WRONG_VALUE_PARAMETER", typeid(WrongValueParameterError)},
        {"ONLY_DEVELOPMENT_FILE", typeid(OnlyDevelopmentFileError)},
        {"NOT_VALID_EXTENSION", typeid(NotValidExtensionError)},
        {"LIMIT_UPLOAD_SIZE", typeid(LimitUploadSizeError)},
        {"EMPTY_FILE", typeid(EmptyFileError)},
        {"WRONG_OUTPUT_FORMAT_STRUCTURE", typeid(WrongOutputFormatStructureError)},
        {"INVALID_OUTPUT_FORMAT", typeid(InvalidOutputFormatError)},
        {"WRONG_INPUT_FORMAT_STRUCTURE", typeid(WrongInputFormatStructureError)},
        {"INVALID_INPUT_FORMAT", typeid(InvalidInputFormatError)},
        {"NO_CONVERTER_INPUT_TO_OUTPUT", typeid(NoConverterInputToOutputError)},
        {"NOT_MATCH_EXTENSION_AND_INPUT", typeid(NotMatchExtensionAndInputError)},
        {"TOO_MANY_REQUESTS", typeid(TooManyRequestsError)},
        {"FREE_APP_LIMITED", typeid(FreeAppLimitedError)},
        {"DISABLED_FOR_FREE_APP", typeid(DisabledForFreeAppError)},
        {"WRONG_FORMAT_STRUCTURE", typeid(WrongFormatStructureError)},
        {"INVALID_FORMAT", typeid(InvalidFormatError)},
        {"FAILED_CONVERT", typeid(FailedConvertError)},
    };
    const auto& map = ERROR_CODE_MAP();
    // Checked first, so indexing expected in the loop cannot run past its end.
    ASSERT_EQ(map.size(), expected.size());
    for (std::size_t i = 0; i < map.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(map[i].code, expected[i].first);
        const std::string body = R"({"error": {"code": ")" + expected[i].first + R"(", "message": "m"}})";
        try {
            ExceptionHandler::raise_for_response(json::parse(body));
            ADD_FAILURE() << "nothing raised";
        } catch (const APIError& e) {  // every mapped class is an APIError
            EXPECT_EQ(std::type_index(typeid(e)), expected[i].second);
            EXPECT_EQ(std::string(e.what()), "[" + expected[i].first + "] m");
            // The class name recorded with the entry is the class raised.
            EXPECT_NE(std::string(typeid(e).name()).find(std::string(map[i].class_name)), std::string::npos);
        }
    }
}

TEST(ExceptionHandler, HierarchyIsCatchableByEveryAncestor) {
    // Raises the same error three times, catching it as APIError, then APIResponseError, then
    // APIException. A type that misses any of these catches escapes the lambda and fails the test.
    const auto caught_as_all = [](auto raise) {
        try {
            raise();
        } catch (const APIError&) {
            try {
                raise();
            } catch (const APIResponseError&) {
                try {
                    raise();
                } catch (const APIException&) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(caught_as_all([] { throw InsufficentMCreditsError("x"); }));
    EXPECT_TRUE(caught_as_all([] { throw FreePlanDisallwedError("x"); }));

    EXPECT_THROW(throw InvalidJSONResponseError("x"), APIResponseError);
    EXPECT_THROW(throw HTTPResponseError("x"), APIResponseError);
    EXPECT_THROW(throw EntityStatusNotRunningError(), APITaskError);
    EXPECT_THROW(throw OutputWriteError("x"), APIException);
    EXPECT_THROW(throw NetworkConnectionError("x"), APIException);
    EXPECT_THROW(throw APIException("x"), std::runtime_error);

    // Siblings do not catch each other; ordinary errors stay outside.
    const auto is_api_exception = [](auto raise) {
        try {
            raise();
        } catch (const APIException&) {
            return true;
        } catch (...) {}
        return false;
    };
    EXPECT_FALSE(is_api_exception([] { throw InvalidValueError("x"); }));
    EXPECT_FALSE(is_api_exception([] { throw MissingMemberError("x"); }));
    EXPECT_FALSE(is_api_exception([] { throw APIWarning("x"); }));
    const auto is_api_response_error = [](auto raise) {
        try {
            raise();
        } catch (const APIResponseError&) {
            return true;
        } catch (...) {}
        return false;
    };
    EXPECT_FALSE(is_api_response_error([] { throw NetworkConnectionError("x"); }));

    // This error takes no argument and carries an empty message.
    EXPECT_STREQ(EntityStatusNotRunningError().what(), "");
    EXPECT_STREQ(OtherError("text form").what(), "text form");
}

// Warnings are gathered from the root, result, result.output and result.output.result, and handed
// as one line. Each object is written Python-style, with single quotes, True and None, and double
// quotes around a string holding an apostrophe. An error found in the body means no warning is
// handed.
TEST(ExceptionHandler, HandsWarningsToTheHandlerAsOneLineInDebugForm) {
    const struct {
        const char* body;
        const char* handed;
    } cases[] = {
        {R"({"result": {"warning": {"code": "W1", "message": "first"}, "output": {"warning": {"message": "it's \"x\"", "n": 2, "ok": true, "none": null}}}})",
         "Warning(s) encountered: [{'code': 'W1', 'message': 'first'}, {'message': 'it\\'s \"x\"', 'n': 2, 'ok': True, "
         "'none': None}]"},
        {R"({"warning": {"message": "it's"}, "result": {"output": {"result": {"warning": {"code": "LAST"}}}}})",
         "Warning(s) encountered: [{'message': \"it's\"}, {'code': 'LAST'}]"},
        // An error wins: it is raised and no warning is printed.
        {R"({"warning": {"code": "W"}, "error": {"code": "NOT_FOUND", "message": "m"}})", ""},
        // Objects without a set code or message are no warnings.
        {R"({"warning": {"code": "", "message": null}, "result": {"warning": "text"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::string> handed;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        try {
            ExceptionHandler::raise_for_response(json::parse(c.body),
                                                 [&](const APIWarning& warning) { handed.push_back(warning.what()); });
        } catch (const APIException&) {}
        // Without a handler the warnings are dropped.
        try {
            ExceptionHandler::raise_for_response(json::parse(c.body));
        } catch (const APIException&) {}
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // An empty expected string stands for "the handler was never called".
        if (*c.handed == '\0')
            EXPECT_TRUE(handed.empty());
        else
            EXPECT_EQ(handed, std::vector<std::string>{c.handed});
    }
}

// With no error present, has_error is false, get_error is an empty object, and the message and
// code fall back to their defaults. Warnings come from the root, result, result.output and
// result.output.result in that order, so codes A to D read "ABCD".
TEST(ErrorWrapper, ReportsDefaultsAndWarningsInPathOrder) {
    const json none = json::parse(R"({"result": {"output": {"status": "ok"}}})");
    const ErrorWrapper empty(none);
    EXPECT_FALSE(empty.has_error());
    EXPECT_EQ(empty.get_error(), json::object());
    EXPECT_EQ(empty.get_error_message(), "No error message available.");
    EXPECT_EQ(empty.get_error_code(), "UNKNOWN_ERROR");
    EXPECT_FALSE(empty.has_warning());
    EXPECT_TRUE(empty.get_warnings().empty());

    const json all = json::parse(R"({
        "result": {"output": {"result": {"warning": {"code": "D"}}, "warning": {"code": "C"}}, "warning": {"code": "B"}},
        "warning": {"code": "A"}})");
    const ErrorWrapper four(all);
    ASSERT_TRUE(four.has_warning());
    std::string order;
    for (const auto& w : four.get_warnings()) order += w["code"].get<std::string>();
    EXPECT_EQ(order, "ABCD");
}

}  // namespace
}  // namespace mordaxel::detail
