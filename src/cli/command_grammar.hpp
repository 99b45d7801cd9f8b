#pragma once

// mordaxel's command grammar, declared with the general parser of
// cli/argument_parser.hpp: the top-level options and the commands with their
// options, help texts and handlers.

#include "cli/argument_parser.hpp"
#include "cli/parsed_args.hpp"

namespace mordaxel::detail {

// The home page named at the end of the main help, and the service web site
// where users get their Application ID and Security Token.
inline constexpr const char* HOME_PAGE_URL = "https://www.mordaxel.com";
inline constexpr const char* SERVICE_DOMAIN = "mordaxel.com";

// mordaxel's command grammar: the top-level options and the commands
// `convert`, `api`, `config` and `help`, each wired to its handler.
class MordaxelArgumentParser : public ArgumentParser {
public:
    // The raw-description layout is always used; add_help and allow_abbrev
    // are taken as given (main passes both off).
    explicit MordaxelArgumentParser(ParserSettings settings);

    SubParsers& subparsers() { return *commands_; }

    static int execute_convert(const ParsedArgs& args);
    static int execute_api(const ParsedArgs& args);
    static int execute_config(const ParsedArgs& args);
    // Throws ParserExit with the help text that "[COMMAND] --help" gives.
    static int execute_help(const ParsedArgs& args);

private:
    void add_optional_arguments();
    void add_subparser_commands();
    void add_convert_parser();
    void add_api_parser();
    void add_config_parser();
    void add_help_parser();

    SubParsers* commands_ = nullptr;
};

// The settings main passes to MordaxelArgumentParser: program name, usage,
// the wrapped description, the epilog, no automatic help, no abbreviations.
ParserSettings mordaxel_parser_settings();

}  // namespace mordaxel::detail
