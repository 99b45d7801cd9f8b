/*
 * Checks incoming API requests: the bearer token, the form body that carries the request, and the
 * JSON object in its `data` field. read_form gathers the fields of a multipart or URL-encoded body
 * into a Form, recording only the first problem in form.error instead of throwing, since its
 * callbacks always return true and reading continues. parse_data must come after it: it throws
 * that stored error, or checks the fields, parses `data`, verifies `app` and rejects unknown keys.
 * The remaining helpers read members of the parsed object, and each rule they enforce throws an
 * ApiError with its own code and a message for the client.
 */
#include "service.hpp"

#include "service_internal.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace mordaxel::service {

namespace {

// '+' becomes a space and "%XX" with two hex digits becomes that byte; anything else, including a
// stray "%4" or "%zz", is copied as it is. Example: "a%20b+c" decodes to "a b c".
std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Two hex digits give a value from 0 to 255, stored as one char.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Passes each char as unsigned char, since std::tolower needs a value representable as unsigned
// char for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// ---- Reading members of the `data` object and of its `parameters`.

std::string string_key(const Json& data, const char* key) {
    // Three separate failures, each with its own code: missing key, non-string value (for {"app":
    // 5} the message says "not number"), and empty string.
    if (!data.contains(key))
        throw ApiError{"MISSING_REQUIRED_DATA_KEY", fmt::format("The key `{}` is missing from `data`.", key)};
    const Json& value = data[key];
    if (!value.is_string())
        throw ApiError{"WRONG_TYPE_DATA_KEY",
                       fmt::format("The key `{}` of `data` must be a string, not {}.", key, value.type_name())};
    if (value.get_ref<const std::string&>().empty())
        throw ApiError{"WRONG_VALUE_DATA_KEY", fmt::format("The key `{}` of `data` must not be empty.", key)};
    return value.get<std::string>();
}

// Requires `parameters` to be an object whose keys are all in `allowed`, but requires none of them
// to be present. The returned reference points into `data` and lives only as long as it does.
const Json& parameters_of(const Json& data, std::initializer_list<std::string_view> allowed) {
    if (!data.contains("parameters"))
        throw ApiError{
            "MISSING_REQUIRED_DATA_KEY",
            fmt::format("The key `parameters` is missing from `data`: it must be an object with {}.", join(allowed))};
    const Json& params = data["parameters"];
    if (!params.is_object())
        throw ApiError{"WRONG_TYPE_DATA_KEY",
                       fmt::format("The key `parameters` of `data` must be an object, not {}.", params.type_name())};
    for (const auto& [key, value] : params.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            throw ApiError{
                "INVALID_PARAMETER",
                fmt::format("The parameter `{}` is not accepted here; the parameters are: {}.", key, join(allowed))};
    }
    return params;
}

// An absent optional parameter gives nullopt; a present one must be a string, and unlike
// string_key an empty string is accepted.
std::optional<std::string> string_parameter(const Json& params, const char* key, bool required) {
    if (!params.contains(key)) {
        if (!required) return std::nullopt;
        throw ApiError{"MISSING_REQUIRED_PARAMETER", fmt::format("The parameter `{}` is missing.", key)};
    }
    const Json& value = params[key];
    if (!value.is_string())
        throw ApiError{"WRONG_TYPE_PARAMETER",
                       fmt::format("The parameter `{}` must be a string, not {}.", key, value.type_name())};
    return value.get<std::string>();
}

// Checks the shape first and then whether the format is known, so callers can tell a malformed
// format from an unknown one by the code.
void check_format(const std::string& format, const char* structure_code, const char* invalid_code, const char* what) {
    if (!well_formed_format(format))
        throw ApiError{structure_code, fmt::format("The {} format '{}' is malformed: {}.", what, format, kFormatShape)};
    if (find_format(format) == nullptr)
        throw ApiError{invalid_code, fmt::format("'{}' is not a valid {} format. Valid formats: {}.", format, what,
                                                 join(all_outputs()))};
}

std::vector<std::string> include_list(const Json& data, std::vector<std::string> defaults) {
    // Only a missing key gives the defaults; an explicit empty array yields an empty list.
    if (!data.contains("include")) return defaults;
    const Json& include = data["include"];
    if (!include.is_array())
        throw ApiError{"WRONG_TYPE_DATA_KEY", fmt::format("The key `include` of `data` must be an array of strings, "
                                                          "not {}.",
                                                          include.type_name())};
    std::vector<std::string> result;
    for (const auto& item : include) {
        // Non-strings fail before the comparison; duplicates such as ["result","result"] are kept
        // as given.
        if (!item.is_string() || (item != "result" && item != "entity"))
            throw ApiError{
                "WRONG_VALUE_DATA_KEY",
                fmt::format("The key `include` of `data` may list \"result\" and \"entity\", not {}.", item.dump())};
        result.push_back(item.get<std::string>());
    }
    return result;
}

// ------------------------------------------------------ request checks

void Service::check_authorization(const httplib::Request& req) const {
    if (!req.has_header("Authorization"))
        throw ApiError{"MISSING_AUTHORIZATION_HEADER",
                       "The request has no Authorization header: send 'Authorization: Bearer <token>' with your "
                       "security token."};
    const std::string value = req.get_header_value("Authorization");
    const auto space = value.find(' ');
    // The token is whatever follows the first space, with leading spaces removed, so "Bearer
    // abc" gives "abc". The scheme is compared case-insensitively ("BEARER abc" passes), but
    // trailing spaces stay in the token and make it differ.
    std::string token = space == std::string::npos ? std::string() : value.substr(space + 1);
    token.erase(0, token.find_first_not_of(' '));
    if (space == std::string::npos || lower(value.substr(0, space)) != "bearer" || token.empty())
        throw ApiError{"INVALID_AUTHORIZATION_HEADER",
                       "The Authorization header is malformed: it must read 'Bearer <token>'."};
    if (token != options_.token)
        throw ApiError{"INVALID_CREDENTIAL", "The security token is not valid: check the token of your application."};
}

// Reads the whole body even after an error, so the field caps and form.error bound memory without
// aborting the read. form.broken records separately that the reader itself failed.
Service::Form Service::read_form(const httplib::Request& req, const httplib::ContentReader& reader) {
    Form form;
    // Sets the error only if none is stored yet, so the first problem found is the one reported.
    const auto too_large = [&form] {
        if (!form.error)
            form.error = ApiError{
                "INVALID_FIELD",
                fmt::format("The form is too large: a form field holds at most {} KiB.", kMaxFieldBytes >> 10)};
    };
    if (req.is_multipart_form_data()) {
        std::optional<std::size_t> current;
        const bool ok = reader(
            [&](const httplib::MultipartFormData& part) {
                // Each new part resets current first, so content for a rejected part or a file
                // part is not appended to the previous field. The field is tracked by index
                // because emplace_back may reallocate and invalidate a reference.
                current.reset();
                if (!part.filename.empty()) {
                    if (!form.error)
                        form.error = ApiError{"INVALID_FIELD", fmt::format("The file part '{}' is not accepted here: "
                                                                           "only {} takes a file.",
                                                                           part.name, kUploadPath)};
                } else if (form.fields.size() >= kMaxFields) {
                    too_large();
                } else {
                    form.fields.emplace_back(part.name, std::string());
                    current = form.fields.size() - 1;
                }
                return true;
            },
            [&](const char* data, size_t n) {
                // Content with no current field (file part, excess part, or a field already over
                // its cap) is read and discarded.
                if (!current) return true;
                std::string& value = form.fields[*current].second;
                // A field that would pass kMaxFieldBytes stops collecting at once; its partial
                // value stays, but form.error already makes parse_data throw.
                if (value.size() + n > kMaxFieldBytes) {
                    too_large();
                    current.reset();
                } else {
                    value.append(data, n);
                }
                return true;
            });
        form.broken = !ok;
        return form;
    }

    std::string body;
    bool overflow = false;
    form.broken = !reader([&](const char* data, size_t n) {
        // Once the total would pass kMaxFieldBytes, overflow stays true and even small later
        // chunks are dropped, so body never holds a cut-off tail.
        if (body.size() + n > kMaxFieldBytes)
            overflow = true;
        else if (!overflow)
            body.append(data, n);
        return true;
    });
    if (overflow) {
        too_large();
        return form;
    }
    // An empty body leaves no fields, and parse_data then reports `data` as missing.
    if (body.empty()) return form;
    const std::string type = req.get_header_value("Content-Type");
    // Matches a prefix, case-insensitively, so "application/x-www-form-urlencoded; charset=utf-8"
    // is accepted.
    if (lower(type).rfind("application/x-www-form-urlencoded", 0) != 0) {
        form.error = ApiError{"MISSING_REQUIRED_FIELD",
                              fmt::format("The form field `data` was not found: the body must be "
                                          "application/x-www-form-urlencoded or multipart/form-data, not '{}'.",
                                          type.empty() ? std::string("(no Content-Type)") : type)};
        return form;
    }
    std::size_t start = 0;
    // Splits on '&', skips empty pairs such as the one in "a=1&&b=2", and decodes name and value
    // separately, so "%26" inside a value stays part of it. Example: "data=%7B%7D&x" gives
    // ("data", "{}") and ("x", ""). Pairs after kMaxFields fields are not read.
    while (start <= body.size() && form.fields.size() < kMaxFields) {
        auto end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string_view pair(body.data() + start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            form.fields.emplace_back(url_decode(pair.substr(0, eq)),
                                     eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return form;
}

// Checks run in a fixed order: the stored form error, the field names, JSON syntax, object type,
// `app`, then the allowed keys. Because `app` itself must be in `keys`, a caller that leaves it
// out gets INVALID_DATA_KEY for every request.
Json Service::parse_data(const Form& form, std::initializer_list<std::string_view> keys) const {
    if (form.error) throw *form.error;
    const std::string* text = nullptr;
    for (const auto& [name, value] : form.fields) {
        if (name == "data") {
            // Also catches the same field given twice in a URL-encoded body, where both pairs are
            // kept in fields.
            if (text != nullptr) throw ApiError{"INVALID_FIELD", "The form field `data` was given more than once."};
            text = &value;
        } else {
            throw ApiError{"INVALID_FIELD", fmt::format("The form field '{}' is not accepted: the request's members "
                                                        "belong in the JSON object of the form field `data`.",
                                                        name)};
        }
    }
    if (text == nullptr)
        throw ApiError{"MISSING_REQUIRED_FIELD",
                       "The form field `data` is missing: it must hold the request's JSON object, such as "
                       "{\"app\": \"<application ID>\"}."};
    Json data;
    try {
        data = Json::parse(*text);
    } catch (const Json::exception& e) {
        throw ApiError{"WRONG_TYPE_FIELD",
                       fmt::format("The form field `data` must hold a JSON object, but it is not JSON: {}", e.what())};
    }
    if (!data.is_object())
        throw ApiError{"WRONG_TYPE_FIELD",
                       fmt::format("The form field `data` must hold a JSON object, not {}.", data.type_name())};
    // The application ID is checked before the unknown keys, so a wrong `app` is reported first.
    const std::string app = string_key(data, "app");
    if (app != options_.app)
        throw ApiError{"INVALID_CREDENTIAL",
                       fmt::format("The application ID '{}' is not valid for this security token.", app)};
    for (const auto& [key, value] : data.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            throw ApiError{"INVALID_DATA_KEY", fmt::format("The key `{}` of `data` is not accepted here; the keys "
                                                           "are: {}.",
                                                           key, join(keys))};
    }
    return data;
}

}  // namespace mordaxel::service
