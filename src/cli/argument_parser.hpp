#pragma once

// A small general-purpose command-line parser: options, flags, positionals,
// argument groups, sub-commands, help screens and usage errors. mordaxel's
// own commands are declared with it in cli/command_grammar.hpp.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parsed_args.hpp"

namespace mordaxel::detail {

// The parse ends the program: help or version text on standard output
// (status 0), or a usage error on standard error (status 2). The parser never
// exits by itself; main writes the text and returns the status.
class ParserExit : public std::exception {
public:
    ParserExit(int status, std::string text, bool to_stderr)
        : status_(status), text_(std::move(text)), to_stderr_(to_stderr) {}

    int status() const noexcept { return status_; }
    const std::string& text() const noexcept { return text_; }
    bool to_stderr() const noexcept { return to_stderr_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    int status_;
    std::string text_;
    bool to_stderr_;
};

// How many words an argument takes.
enum class Nargs {
    Zero,        // a flag
    One,         // exactly one
    OneOrMore,   // every following word up to the next option (at least one)
    ZeroOrMore,  // positionals only: any number, an empty list when none
};

enum class ArgAction {
    Store,      // store the value(s)
    StoreTrue,  // a flag: true when given, false otherwise
    Help,       // print this parser's help and end with status 0
    Version,    // print `version` and end with status 0
};

// One argument as the program declares it.
struct ArgumentSpec {
    // Option strings ("-t", "--to"), or a single name for a positional.
    std::vector<std::string> names{};
    // Field of the record; by default the first long option without its
    // dashes (with '-' turned into '_'), or the positional's name.
    std::string dest{};
    ArgAction action = ArgAction::Store;
    // Default: Zero for flags, One otherwise.
    std::optional<Nargs> nargs{};
    // Shown for the value in help and usage; by default the destination in
    // capitals for options, the name for positionals.
    std::string metavar{};
    // Value of the field when the argument is not given. Flags default to
    // false, zero-or-more positionals to an empty list, the rest to absent.
    ArgValue default_value{};
    bool required = false;
    // Applied to every word before the choice test.
    std::function<std::string(std::string_view)> type{};
    // When not empty, every (converted) value must be one of these.
    std::vector<std::string> choices{};
    std::string help{};
    // The text a Version action prints (a line feed is added).
    std::string version{};
};

struct ParserSettings {
    std::string prog{};
    // The usage line after "usage: "; "{prog}" stands for the program name.
    // Generated from the arguments when empty.
    std::string usage{};
    std::string description{};
    std::string epilog{};
    // Adds "-h, --help".
    bool add_help = true;
    // Accepts unambiguous prefixes of long options.
    bool allow_abbrev = true;
    // Keeps the line breaks of description and epilog instead of re-filling them.
    bool raw_description = false;
};

class ArgumentParser;
struct Argument;

// A read-only description of one declared argument, for tools that document
// the grammar (the manual page, the shell completions).
struct ArgumentInfo {
    std::vector<std::string> option_strings{};  // empty for positionals
    std::string dest{};                         // empty when it stores nothing
    ArgAction action = ArgAction::Store;
    Nargs nargs = Nargs::One;
    // The value's placeholder; for a positional, how help names it.
    std::string metavar{};
    ArgValue default_value{};
    bool required = false;
    std::vector<std::string> choices{};
    std::string help{};
    // The sub-command slot that add_subparsers creates.
    bool command_slot = false;

    bool positional() const { return option_strings.empty(); }
    bool takes_value() const { return action == ArgAction::Store; }
};

// A titled section of the help screen; its arguments parse like any other.
class ArgumentGroup {
public:
    ArgumentGroup(ArgumentParser& parser, std::string title) : parser_(parser), title_(std::move(title)) {}
    ArgumentGroup(const ArgumentGroup&) = delete;
    ArgumentGroup& operator=(const ArgumentGroup&) = delete;

    void add_argument(ArgumentSpec spec);

    const std::string& title() const { return title_; }
    // The group's arguments in the order they were added.
    std::vector<ArgumentInfo> arguments() const;

private:
    friend class ArgumentParser;
    ArgumentParser& parser_;
    std::string title_;
    std::vector<const Argument*> members_;
};

struct SubParsersSpec {
    std::string title;    // help section; "positional arguments" when empty
    std::string metavar;  // shown for the command slot; "{a,b,c}" when empty
    bool required = true;
    std::string help{};
};

// The registry of sub-commands. The chosen command's name goes to the
// record's `command`, and the words after it are parsed by its own parser.
class SubParsers {
public:
    SubParsers(const SubParsers&) = delete;
    SubParsers& operator=(const SubParsers&) = delete;

    // A plain parser for the command; its program name is the parent's, a
    // space and the command's name (settings.prog is ignored).
    ArgumentParser& add_parser(const std::string& name, ParserSettings settings, std::string help);

    const ArgumentParser* find(std::string_view name) const;
    std::vector<std::string> names() const;

    struct CommandInfo {
        std::string name;
        std::string help;
        const ArgumentParser* parser;
    };
    // The commands in registration order.
    std::vector<CommandInfo> commands() const;

private:
    friend class ArgumentParser;
    explicit SubParsers(const ArgumentParser& parent) : parent_(parent) {}

    struct Entry {
        std::string name;
        std::string help;
        std::unique_ptr<ArgumentParser> parser;
    };
    const ArgumentParser& parent_;
    std::vector<Entry> entries_;
};

class ArgumentParser {
public:
    using Handler = std::function<int(const ParsedArgs&)>;

    explicit ArgumentParser(ParserSettings settings);
    virtual ~ArgumentParser();
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    // Adds an argument to the default section ("positional arguments" or "options").
    void add_argument(ArgumentSpec spec);
    // A new titled section, listed after the default ones in creation order.
    ArgumentGroup& add_argument_group(std::string title);
    // The sub-command slot: a required positional that hands the remaining
    // words to the chosen command's parser. At most one per parser, after
    // any positional that takes exactly one word.
    SubParsers& add_subparsers(SubParsersSpec spec);
    // The handler the record gets when this parser (as a sub-command) is chosen.
    void set_handler(Handler handler) { handler_ = std::move(handler); }

    // Parses the words after the program name. Throws ParserExit for help,
    // version and usage errors.
    ParsedArgs parse_args(const std::vector<std::string>& args) const;

    // "usage: ...\n"
    std::string format_usage() const;
    // The help screen laid out for a terminal `columns` wide (0: the
    // terminal's width, from $COLUMNS or standard output, else 80).
    std::string format_help(std::size_t columns = 0) const;
    // Throws the usage error: usage line, then "{prog}: error: {message}".
    [[noreturn]] void error(const std::string& message) const;

    const std::string& prog() const { return settings_.prog; }

    // Read-only view of the declarations, for tools that document the grammar.
    const ParserSettings& settings() const { return settings_; }
    // Every help section in help-screen order, the empty default ones included.
    std::vector<const ArgumentGroup*> groups() const;
    // The sub-command registry, or null when the parser has none.
    const SubParsers* subcommands() const { return subparsers_.get(); }

protected:
    ParserSettings settings_;

private:
    friend class ArgumentGroup;
    friend class SubParsers;

    enum class Word {
        Value,
        Option,
        EndOfOptions
    };
    struct Match {
        const Argument* argument = nullptr;
        std::optional<std::string> explicit_value;
        std::string option_string;
    };

    const Argument& register_argument(ArgumentSpec spec);
    Word classify(std::string_view word) const;
    // The options a word names: one, or several for a cluster of short flags;
    // empty when the word names no option of this parser.
    std::vector<Match> match_option(const std::string& word) const;
    const Argument* find_option(std::string_view option_string) const;
    std::string convert_value(const Argument& argument, const std::string& word) const;
    void parse_into(const std::vector<std::string>& args, std::size_t start, ParsedArgs& out) const;
    std::string generated_usage() const;

    Handler handler_;
    std::vector<std::unique_ptr<Argument>> arguments_;
    std::vector<std::unique_ptr<ArgumentGroup>> groups_;  // [0] positionals, [1] options
    std::unique_ptr<SubParsers> subparsers_;
    const Argument* subparsers_argument_ = nullptr;
};

// The word in ASCII capitals; as an ArgumentSpec::type it makes choices
// case-insensitive.
std::string to_upper_ascii(std::string_view text);

}  // namespace mordaxel::detail
