#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parsed_args.hpp"
#include "mordaxel/api/credential.hpp"
#include "mordaxel/api/response.hpp"

namespace mordaxel::detail {

// Runs the `api` command on its parsed record: one raw request, its answer
// printed, beautified or saved.
class APIManager {
public:
    explicit APIManager(const ParsedArgs& args);

    // Sends the request and writes the answer. Lets through: a blank --app or
    // --token (InvalidValueError), an empty endpoint (InvalidValueError with the
    // usage line), transport failures (TransportError), a file field that
    // cannot be opened and an output file that cannot be written
    // (std::filesystem::filesystem_error). Returns the exit status: 1 when
    // --fail was given and the answer's HTTP status is 400 or more, else 0.
    int run();

    // Sends one raw request on the manager's credential (the stored one when absent).
    std::unique_ptr<HttpResponse> perform_api_request(std::string_view endpoint, std::string_view method,
                                                      const std::optional<std::vector<std::string>>& field_params,
                                                      const std::optional<std::string>& version, bool stream = false);

private:
    const ParsedArgs& args_;
    std::optional<Credential> credential_;
};

// The indented form that --beautify prints, or nullopt when the text is not JSON.
std::optional<std::string> beautify_json(std::string_view text);

}  // namespace mordaxel::detail
