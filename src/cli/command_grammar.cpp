/*
 * Declares mordaxel's own command grammar on the generic ArgumentParser: the top-level settings,
 * the --version and -h/--help options, and four sub-commands (convert, api, config, help), each
 * bound to a static handler that receives the parsed record. The constructor fills the parser in a
 * fixed order: command slot, then options, then commands, with help last so it can list the others
 * as its topics. Handlers pass the record to the conversion, API and config managers. The help
 * handler and convert's usage errors build a fresh parser from mordaxel_parser_settings, so their
 * text matches what the parser itself prints.
 */
#include "cli/command_grammar.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/api_manager.hpp"
#include "cli/config_manager.hpp"
#include "cli/conversion_manager.hpp"
#include "mordaxel/version.hpp"
#include "core/text.hpp"

namespace mordaxel::detail {

namespace {

// Runs in the constructor's initializer list, so raw_description is set before the base parser
// copies the settings; the description's own line breaks, made by split_into_lines, are then kept
// rather than re-filled.
ParserSettings with_raw_description(ParserSettings settings) {
    settings.raw_description = true;
    return settings;
}

// The value of --jobs: a whole number from MIN_JOBS to MAX_JOBS, in decimal digits.
std::string jobs_value(std::string_view word) {
    // Builds the exception only when a test fails; the message quotes the word as given and states
    // the accepted range.
    const auto refuse = [&] {
        return std::invalid_argument("invalid value: '" + std::string(word) + "' (a whole number from " +
                                     std::to_string(MIN_JOBS) + " to " + std::to_string(MAX_JOBS) + ")");
    };
    // At most three characters, so the digit loop cannot overflow int before the range test.
    // Leading zeros count toward the limit: "007" is accepted but "0008" is refused, and an empty
    // word is refused.
    if (word.empty() || word.size() > 3) throw refuse();
    int n = 0;
    for (const char c : word) {
        // Only ASCII digits are accepted, so a sign or a space is refused: "+4", "-1" and " 4" all
        // fail here.
        if (c < '0' || c > '9') throw refuse();
        n = n * 10 + (c - '0');
    }
    if (n < MIN_JOBS || n > MAX_JOBS) throw refuse();
    // Returns the number in canonical form, so "007" is stored as "7".
    return std::to_string(n);
}

}  // namespace

// Settings for the top-level parser, which the handlers below also reuse to rebuild it. add_help
// is off because the constructor declares -h/--help itself, after --version. allow_abbrev is off,
// so long options must be spelled in full: "--vers" is not taken for --version.
ParserSettings mordaxel_parser_settings() {
    ParserSettings settings;
    settings.prog = "mordaxel";
    settings.usage = "{prog} [options] <command> [<args>]";
    settings.description =
        join(split_into_lines("A small, yet powerful command-line utility for converting digital files to a variety of "
                              "file formats using Mordaxel public API."),
             "\n");
    settings.epilog = std::string("Convert utility by Mordaxel - ") + HOME_PAGE_URL;
    settings.add_help = false;
    settings.allow_abbrev = false;
    return settings;
}

// The slot must exist before any option or command is added. The top level has no other
// positionals, which meets the rule that the slot comes after every one-word positional.
MordaxelArgumentParser::MordaxelArgumentParser(ParserSettings settings)
    : ArgumentParser(with_raw_description(std::move(settings))) {
    // required makes the command word mandatory; commands_ points into the registry the base
    // parser owns.
    commands_ = &add_subparsers({.title = "commands", .metavar = "<command>", .required = true});
    add_optional_arguments();
    add_subparser_commands();
}

// The Version action prints "mordaxel version" and the version number, then ends the parse with
// status 0 through ParserExit, as does the Help action below.
void MordaxelArgumentParser::add_optional_arguments() {
    add_argument({.names = {"--version"},
                  .action = ArgAction::Version,
                  .help = "Output version information and exit",
                  .version = std::string("mordaxel version ") + VERSION});
    add_argument({.names = {"-h", "--help"}, .action = ArgAction::Help, .help = "Display this help message and exit"});
}

// The order is significant: add_help_parser reads commands_->names() for its topic choices, so it
// must come after convert, api and config.
void MordaxelArgumentParser::add_subparser_commands() {
    add_convert_parser();
    add_api_parser();
    add_config_parser();
    add_help_parser();
}

// The sub-parser's program name becomes "mordaxel convert". The input positional goes to the
// default "positional arguments" section and every option to the "args" group; both parse alike.
void MordaxelArgumentParser::add_convert_parser() {
    ArgumentParser& parser = commands_->add_parser(
        "convert",
        {.usage = "{prog} [options] <input> [<args>]",
         .description = "Convert files using flexible input options, including stdin (use `-`), single/multiple "
                        "files, wildcard patterns, directories, file lists, brace expansion {a,b,c}, ranges {1..5}, "
                        "and recursive patterns **/*."},
        "convert files or read from stdin");
    parser.set_handler(&MordaxelArgumentParser::execute_convert);
    ArgumentGroup& args = parser.add_argument_group("args");
    // ZeroOrMore gives an empty list when no input word is given, so the record always holds a
    // list here.
    parser.add_argument({.names = {"input"},
                         .nargs = Nargs::ZeroOrMore,
                         .metavar = "<input>",
                         .help = "input file(s), directories, wildcard patterns, or '-' for stdin. Supports brace "
                                 "expansion {a,b,c}, ranges {1..5}, and recursive patterns **/*"});
    args.add_argument({.names = {"--file-list"},
                       .dest = "file_list",
                       .metavar = "<file>",
                       .help = "path to a file containing a list of file paths to convert"});
    args.add_argument({.names = {"-f", "--from"},
                       .dest = "input_format",
                       .metavar = "<format[-type]>",
                       .help = "input file format[-type] (required for stdin)"});
    // The only required option: a convert command without -t/--to is a usage error raised by the
    // parser.
    args.add_argument({.names = {"-t", "--to"},
                       .dest = "output_format",
                       .metavar = "<format[-type]>",
                       .required = true,
                       .help = "output file format[-type] (required)"});
    args.add_argument({.names = {"--output"},
                       .dest = "output",
                       .metavar = "<output>",
                       .help = "output file name or path, or '-' for stdout"});
    args.add_argument({.names = {"-r", "--recursive"},
                       .dest = "recursive",
                       .action = ArgAction::StoreTrue,
                       .help = "recursively search through directories for files"});
    // OneOrMore takes every following word up to the next option. In "--exclude '*.tmp' a.txt",
    // a.txt becomes a pattern, not an input, unless it comes before --exclude.
    args.add_argument({.names = {"--exclude"},
                       .dest = "exclude",
                       .nargs = Nargs::OneOrMore,
                       .metavar = "<pattern>",
                       .help = "exclude files matching the given pattern(s). Supports glob patterns, directory "
                               "patterns ending with /, and regex patterns starting with ^"});
    args.add_argument({.names = {"--modified-since"},
                       .dest = "modified_since",
                       .metavar = "<date>",
                       .help = "filter files modified since the specified date in ISO 8601 format (YYYY-MM-DD)"});
    // The default is stored as a string, so jobs is present even when -j is absent. jobs_value
    // checks each given word and normalises it.
    args.add_argument({.names = {"-j", "--jobs"},
                       .dest = "jobs",
                       .metavar = "<n>",
                       .default_value = std::to_string(DEFAULT_JOBS),
                       .type = jobs_value,
                       .help = "files converted at once, " + std::to_string(MIN_JOBS) + " to " +
                               std::to_string(MAX_JOBS) + " (default: " + std::to_string(DEFAULT_JOBS) + ")"});
    args.add_argument({.names = {"--skip-existing"},
                       .dest = "skip_existing",
                       .action = ArgAction::StoreTrue,
                       .help = "skip every input whose output file already exists"});
    args.add_argument({.names = {"--update"},
                       .dest = "update",
                       .action = ArgAction::StoreTrue,
                       .help = "skip every input whose output file exists and is not older than the input"});
    args.add_argument({.names = {"-n", "--dry-run"},
                       .dest = "dry_run",
                       .action = ArgAction::StoreTrue,
                       .help = "show each input's output path, and which inputs would be skipped or refused, "
                               "without contacting the service or writing any file"});
    args.add_argument({.names = {"--output-dir"},
                       .dest = "output_dir",
                       .metavar = "<dir>",
                       .help = "write the outputs under this directory, at each input's relative path (inputs given "
                               "as absolute paths or with '..' at their base name); missing directories are created"});
    // With no type conversion the choice test is case-sensitive: "json" is accepted, "JSON" is
    // refused.
    args.add_argument({.names = {"--progress"},
                       .dest = "progress",
                       .metavar = "<mode>",
                       .default_value = std::string("dashboard"),
                       .choices = {"dashboard", "plain", "json", "none"},
                       .help = "how a batch shows its progress: a live dashboard (default), plain lines, JSON Lines "
                               "on stdout, or nothing"});
}

void MordaxelArgumentParser::add_api_parser() {
    ArgumentParser& parser = commands_->add_parser(
        "api",
        {.usage = "{prog} [options] <endpoint> [<args>]",
         .description = "Makes an authenticated HTTP request to the Mordaxel API and prints the response."},
        "send requests to the Mordaxel API");
    parser.set_handler(&MordaxelArgumentParser::execute_api);
    ArgumentGroup& args = parser.add_argument_group("args");
    // With the default Nargs::One, exactly one endpoint word is required.
    parser.add_argument({.names = {"endpoint"}, .help = "the endpoint to the API"});
    // Like --exclude, this takes every word up to the next option, so "-F a=1 /x" makes /x a field
    // rather than the endpoint.
    args.add_argument({.names = {"-F", "--field"},
                       .dest = "field",
                       .nargs = Nargs::OneOrMore,
                       .metavar = "<key=value>",
                       .help = "add a typed parameter in `key=value` format"});
    // This is a stored value of the api sub-command, separate from the top-level --version action;
    // the words after "api" reach only the sub-parser.
    args.add_argument({.names = {"-v", "--version"},
                       .dest = "version",
                       .metavar = "<number>",
                       .help = "the version number of the API"});
    // to_upper_ascii runs before the choice test, so "get" is stored as "GET" and accepted;
    // "fetch" becomes "FETCH" and is refused.
    args.add_argument({.names = {"-X", "--method"},
                       .dest = "method",
                       .metavar = "<string>",
                       .default_value = std::string("POST"),
                       .type = to_upper_ascii,
                       .choices = {"GET", "POST", "PUT", "DELETE"},
                       .help = "the HTTP method for the request"});
    args.add_argument({.names = {"-o", "--output"},
                       .dest = "output",
                       .metavar = "<file>",
                       .help = "write to file instread of stdout"});
    args.add_argument({.names = {"-i", "--include"},
                       .dest = "include",
                       .action = ArgAction::StoreTrue,
                       .help = "include HTTP response status line and headers in the output"});
    args.add_argument({.names = {"--beautify"},
                       .dest = "beautify",
                       .action = ArgAction::StoreTrue,
                       .help = "create human readable output (only in stdout)"});
    args.add_argument({.names = {"--app"},
                       .dest = "app",
                       .metavar = "<app-id>",
                       .help = std::string("the Application ID retrieved from ") + SERVICE_DOMAIN});
    args.add_argument({.names = {"--token"},
                       .dest = "token",
                       .metavar = "<token>",
                       .help = std::string("the Security Token retrieved from ") + SERVICE_DOMAIN +
                               " (visible to other local users; safer: the MORDAXEL_TOKEN environment variable, "
                               "or store it with 'mordaxel config api.token -', which reads standard input)"});
    args.add_argument({.names = {"--fail"},
                       .dest = "fail",
                       .action = ArgAction::StoreTrue,
                       .help = "exit with status 1 when the HTTP status of the response is 400 or more"});
}

// No positional is required here: pairs may be empty, as with "mordaxel config --list".
void MordaxelArgumentParser::add_config_parser() {
    ArgumentParser& parser = commands_->add_parser(
        "config", {.usage = "{prog} [options] [<args>]", .description = "Set Mordaxel user-specific configuration."},
        "configure user-specific config file");
    parser.set_handler(&MordaxelArgumentParser::execute_config);
    ArgumentGroup& args = parser.add_argument_group("args");
    args.add_argument({.names = {"--list"},
                       .dest = "list",
                       .action = ArgAction::StoreTrue,
                       .help = "list all user-defined configurations"});
    args.add_argument({.names = {"--unset"},
                       .dest = "unset",
                       .action = ArgAction::StoreTrue,
                       .help = "unset (remove) a user-defined configuration key"});
    args.add_argument(
        {.names = {"pairs"}, .nargs = Nargs::ZeroOrMore, .help = "configuration key-value pairs (section.key value)"});
}

// topics copies convert, api and config before help itself exists, then adds "help" so that
// "mordaxel help help" passes the choice test. Any other word is refused by the parser.
void MordaxelArgumentParser::add_help_parser() {
    std::vector<std::string> topics = commands_->names();
    topics.emplace_back("help");
    ArgumentParser& parser = commands_->add_parser(
        "help",
        {.usage = "{prog} [<command>]",
         .description = "Show the help of mordaxel, or of one command: the same text as --help gives."},
        "show the help of mordaxel or of a command");
    parser.set_handler(&MordaxelArgumentParser::execute_help);
    parser.add_argument({.names = {"topic"},
                         .nargs = Nargs::ZeroOrMore,
                         .metavar = "<command>",
                         .choices = std::move(topics),
                         .help = "the command whose help to show"});
}

// Rebuilds the grammar and parses, for example, {"convert", "--help"}: the top level hands those
// words to the convert sub-parser, whose Help action throws ParserExit with its help text and
// status 0. With no topic, {"--help"} gives the top-level help. The exception carries the text out
// to the caller.
int MordaxelArgumentParser::execute_help(const ParsedArgs& args) {
    // The help text comes from parsing "[COMMAND] --help", so it is exactly
    // what that prints.
    const MordaxelArgumentParser parser(mordaxel_parser_settings());
    std::vector<std::string> words = args.values("topic").value_or(std::vector<std::string>{});
    // ZeroOrMore accepts several topics, so the limit of one is enforced here. Raising the error
    // on the help sub-parser puts its own usage line before the message and ends with status 2.
    if (words.size() > 1) parser.subcommands()->find("help")->error("at most one command: " + join(words, " "));
    words.emplace_back("--help");
    parser.parse_args(words);
    return 0;
}

int MordaxelArgumentParser::execute_convert(const ParsedArgs& args) {
    ConversionManager manager;
    // The signal handlers are bound to this manager before the conversion starts.
    ConversionManager::setup_signal_handlers(manager);
    try {
        return manager.convert(args);
    } catch (const ConvertUsageError& e) {
        // Usage that only the selected inputs show to be wrong: reported as the
        // parser reports its own usage errors.
        const MordaxelArgumentParser parser(mordaxel_parser_settings());
        // error is noreturn and throws ParserExit, so the catch block needs no return. The message
        // appears under convert's usage line with status 2, just as the parser's own errors do.
        parser.subcommands()->find("convert")->error(e.what());
    }
}

// The API manager's run result is the exit status.
int MordaxelArgumentParser::execute_api(const ParsedArgs& args) { return APIManager(args).run(); }

int MordaxelArgumentParser::execute_config(const ParsedArgs& args) {
    // Any value run produces is not used; the handler returns 0 once run returns.
    ConfigManager(args).run();
    return 0;
}

}  // namespace mordaxel::detail
