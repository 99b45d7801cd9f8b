// The reading of the service's answers over arbitrary JSON: the error and
// warning objects (ErrorWrapper, ExceptionHandler) and the nested member
// lookups of the response wrappers. The first line of the input is a dotted
// member path; the rest is the answer's body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "mordaxel/api/response.hpp"
#include "mordaxel/exceptions.hpp"
#include "client/data_wrappers.hpp"
#include "client/exception_handler.hpp"
#include "core/json_text.hpp"
#include "core/printable.hpp"

using namespace mordaxel;
using namespace mordaxel::detail;
using json = nlohmann::ordered_json;
using mordaxel::fuzz::check;

namespace {

void read_member(const NestedPropertyWrapper& root, const std::string& path) {
    try {
        const NestedPropertyWrapper member = root.path(path);
        (void)member.keys();
        (void)static_cast<bool>(member);
        (void)member.to_string();
        (void)member.debug_string();
        (void)member.contains("code");
        try {
            (void)member.as_string();
        } catch (const InvalidValueError&) {}
        try {
            (void)member.as_integer();
        } catch (const InvalidValueError&) {}
    } catch (const MissingMemberError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = mordaxel::fuzz::as_text(data, size);
    const std::size_t line_end = input.find('\n');
    const std::string path(input.substr(0, line_end));
    const std::string_view body_text =
        line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    // The body as the transport decodes it.
    json body;
    try {
        body = parse_json(body_text);
    } catch (const json::parse_error&) {
        // A JSON answer that does not decode: the response wrapper refuses it
        // the same way.
        CustomResponse response(std::make_unique<HttpResponse>(200, HeaderList{{"Content-Type", "application/json"}},
                                                               std::string(body_text)));
        try {
            (void)response.nested();
            mordaxel::fuzz::fail("an undecodable body was read as properties");
        } catch (const json::parse_error&) {}
        return 0;
    }

    const ErrorWrapper wrapper(body);
    const bool has_error = wrapper.has_error();
    const std::string code = wrapper.get_error_code();
    const std::string message = wrapper.get_error_message();
    if (!has_error) {
        check(code == "UNKNOWN_ERROR" && message == "No error message available.", "an error read from no error");
        check(wrapper.get_error() == json::object(), "an error object read from no error");
    }
    check(wrapper.has_warning() == !wrapper.get_warnings().empty(), "has_warning differs from get_warnings");

    try {
        ExceptionHandler::raise_for_response(body);
        check(!has_error, "an error in the body raised nothing");
    } catch (const APIException& e) {
        check(has_error, "an error was raised for a body without one", e.what());
        // The service's words with their control characters neutralised
        // (a NUL among them would otherwise end what()).
        const std::string expected = "[" + printable_text(code) + "] " + printable_text(message);
        check(e.what() == expected, "the raised error has another message", e.what());
    }

    // The same body through the response wrapper, and member lookups.
    CustomResponse response(
        std::make_unique<HttpResponse>(200, HeaderList{{"Content-Type", "application/json"}}, std::string(body_text)));
    const NestedPropertyWrapper root = response.nested();
    read_member(root, path);
    for (const char* known : {"id", "result.output", "result.output.connector", "error.code", "warning.message"})
        read_member(root, known);
    try {
        (void)response.nested(path);
    } catch (const MissingMemberError&) {}
    return 0;
}
