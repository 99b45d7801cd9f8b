#include "cli/api_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "mordaxel/api/interface.hpp"
#include "mordaxel/exceptions.hpp"
#include "client/json_text.hpp"

namespace mordaxel::detail {

namespace {

constexpr std::size_t OUTPUT_PIECE_SIZE = 128;

void write_stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// An output file written through a buffer; every failure is an exception.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {
        do {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) fail("cannot open file", path_, errno);
    }
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view piece) {
        buffer_.append(piece);
        if (buffer_.size() >= 65536) flush();
    }

    void close() {
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) fail("cannot write file", path_, errno);
    }

private:
    void flush() {
        std::size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write file", path_, errno);
            }
            done += static_cast<std::size_t>(n);
        }
        buffer_.clear();
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace

std::optional<std::string> beautify_json(std::string_view text) {
    const auto parsed = parse_json_exact(text);
    if (!parsed) return std::nullopt;
    return dump_json_indented(*parsed, 2);
}

APIManager::APIManager(const ParsedArgs& args) : args_(args) {}

std::unique_ptr<HttpResponse> APIManager::perform_api_request(
    std::string_view endpoint, std::string_view method, const std::optional<std::vector<std::string>>& field_params,
    const std::optional<std::string>& version) {
    Interface transport(credential_);
    return transport.request(endpoint, method, field_params, version);
}

int APIManager::run() {
    const auto app = args_.value("app");
    const auto token = args_.value("token");
    if (app && token && !app->empty() && !token->empty()) credential_.emplace(*app, *token);

    const std::string endpoint = args_.value("endpoint").value_or("");
    if (endpoint.empty())
        throw InvalidValueError(
            "mordaxel api: error: the endpoint must not be empty\n"
            "usage: mordaxel api [options] <endpoint> [<args>]");
    const std::string method = args_.value("method").value_or("POST");

    const auto response = perform_api_request(endpoint, method, args_.values("field"), args_.value("version"));
    // The answer is shown either way; --fail only changes the exit status.
    const int status = args_.flag("fail") && response->status_code() >= 400 ? 1 : 0;

    if (const auto output = args_.value("output")) {
        const std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(*output));
        OutputFile file(path);
        response->iter_content(OUTPUT_PIECE_SIZE, [&](std::string_view piece) { file.write(piece); });
        file.close();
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
    write_stdout("\n");
    std::fflush(stdout);
    return status;
}

}  // namespace mordaxel::detail
