#include "cli/main.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/printable.hpp"

#include "cli/command_grammar.hpp"

namespace mordaxel::detail {

namespace {

void write_text(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Flushes standard output before the process ends. Output that could not be
// written (a full disk, a closed descriptor) must not end with status 0.
int finish(int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::string message = "mordaxel: error writing to standard output";
        if (error != 0) {
            message += ": ";
            message += std::strerror(error);
        }
        message += '\n';
        write_text(stderr, message);
        return status == 0 ? 1 : status;
    }
    return status;
}

// The description of an error that escaped a handler, as standard error shows it.
void report_error(std::string_view description) {
    std::fflush(stdout);
    // Descriptions may quote a service's answer or a URL it redirected to.
    std::string line = printable_text(description, true);
    line += '\n';
    write_text(stderr, line);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const MordaxelArgumentParser parser(mordaxel_parser_settings());

        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        // A start without arguments shows the main help, exactly as --help does.
        if (args.empty()) args.emplace_back("--help");

        ParsedArgs parsed;
        try {
            parsed = parser.parse_args(args);
        } catch (const ParserExit& exit) {
            write_text(exit.to_stderr() ? stderr : stdout, exit.text());
            return finish(exit.status());
        }

        if (!parsed.func) {
            write_text(stdout, parser.format_help());
            return finish(1);
        }
        try {
            return finish(parsed.func(parsed));
        } catch (const ParserExit& exit) {  // `help` ends as --help does
            write_text(exit.to_stderr() ? stderr : stdout, exit.text());
            return finish(exit.status());
        }
    } catch (const std::exception& e) {
        report_error(e.what());
    } catch (...) {
        report_error("mordaxel: unexpected error");
    }
    return 1;
}

}  // namespace mordaxel::detail
