/*
 * Runs the `api` command on a record that is already parsed. It builds a credential only when
 * --app and --token are both given and non-empty, and sends one raw request through a fresh
 * Interface. The answer then goes one of two ways. With --output it streams into that file.
 * Otherwise it goes to standard output, optionally preceded by the status and headers (--include)
 * and optionally re-indented as JSON (--beautify).
 */
#include "cli/api_manager.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "mordaxel/api/interface.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"
#include "core/json_text.hpp"

namespace mordaxel::detail {

namespace {

// Size of each piece handed to the file stream while an --output answer is streamed: 65536 bytes
// per callback.
constexpr std::size_t OUTPUT_PIECE_SIZE = 64 * 1024;

// Writes the bytes through stdio's stdout as they are, so the body is printed with no line-end or
// encoding change.
void write_stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

// An exact JSON parse decides: text that does not parse yields nullopt, and run() prints an error
// line in place of the body. Valid JSON is dumped with two-space indents.
std::optional<std::string> beautify_json(std::string_view text) {
    const auto parsed = parse_json_exact(text);
    if (!parsed) return std::nullopt;
    return dump_json_indented(*parsed, 2);
}

APIManager::APIManager(const ParsedArgs& args) : args_(args) {}

std::unique_ptr<HttpResponse> APIManager::perform_api_request(
    std::string_view endpoint, std::string_view method, const std::optional<std::vector<std::string>>& field_params,
    const std::optional<std::string>& version, bool stream) {
    Interface transport(credential_);
    return transport.request(endpoint, method, field_params, version, stream);
}

int APIManager::run() {
    const auto app = args_.value("app");
    const auto token = args_.value("token");
    // A credential is built only from a non-empty app and a non-empty token. With either one
    // missing or blank, credential_ stays empty.
    if (app && token && !app->empty() && !token->empty()) credential_.emplace(*app, *token);

    const std::string endpoint = args_.value("endpoint").value_or("");
    if (endpoint.empty())
        throw InvalidValueError(
            "mordaxel api: error: the endpoint must not be empty\n"
            "usage: mordaxel api [options] <endpoint> [<args>]");
    // Without --method the request is a POST.
    const std::string method = args_.value("method").value_or("POST");

    const auto output = args_.value("output");
    // An answer for a file streams into it, replacing the file only once it is
    // complete, whatever its size.
    const auto response =
        perform_api_request(endpoint, method, args_.values("field"), args_.value("version"), output.has_value());
    // The answer is shown either way; --fail only changes the exit status.
    const int status = args_.flag("fail") && response->status_code() >= 400 ? 1 : 0;

    // With --output nothing reaches standard output, so --include and --beautify have no effect on
    // a saved answer.
    if (output) {
        FileOutput file(*output, FileOutputOptions{.atomic = true});
        const std::unique_ptr<OutputStream> stream = file.open();
        response->iter_content(OUTPUT_PIECE_SIZE,
                               [&](std::string_view piece) { stream->write(piece.data(), piece.size()); });
        // The atomic temporary file replaces the destination only here. If a write throws first,
        // the stream ends without close() and the destination keeps its old content.
        stream->close();
        return status;
    }

    if (args_.flag("include")) {
        std::string block = "Status\t" + std::to_string(response->status_code()) + "\n\nResponse Headers\n";
        for (const auto& [name, value] : response->headers()) block += name + ": " + value + "\n";
        block += '\n';
        write_stdout(block);
    }

    const std::string text = response->text();
    if (args_.flag("beautify")) {
        const auto pretty = beautify_json(text);
        write_stdout(pretty ? *pretty : std::string("Error beautifying response: Invalid JSON.\n"));
    } else {
        write_stdout(text);
    }
    // A newline always follows the printed body, even an empty one, and even after the beautify
    // error line that already ends in one.
    write_stdout("\n");
    std::fflush(stdout);
    return status;
}

}  // namespace mordaxel::detail
