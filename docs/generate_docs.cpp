// mordaxel-docgen: writes the manual page and the shell completions from the
// program's own command grammar and built-in settings, so that neither can
// drift from what the program accepts.
//
//   mordaxel-docgen TEMPLATE OUTDIR DATE
//
// writes OUTDIR/mordaxel.1 (TEMPLATE with its @PLACEHOLDERS@ filled in, DATE
// as the page's date),
// OUTDIR/mordaxel.bash, OUTDIR/_mordaxel (zsh) and OUTDIR/mordaxel.fish.
// Nothing is executed: the parser is only constructed and read.

#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_grammar.hpp"
#include "mordaxel/version.hpp"
#include "config/settings.hpp"
#include "core/text.hpp"

namespace {

using mordaxel::detail::ArgAction;
using mordaxel::detail::ArgumentInfo;
using mordaxel::detail::ArgumentParser;
using mordaxel::detail::join;
using mordaxel::detail::Nargs;

// ------------------------------------------------------------------ model ----

// What the grammar itself does not tell: which values name files, and what
// else a shell may offer for a value. Every entry must name an argument of
// the grammar; an argument without an entry takes free text (or its choices).
enum class ValueKind {
    Text,       // anything: nothing to offer
    File,       // a file name
    Choice,     // one of the argument's choices
    Field,      // key=value, or key=@file
    ConfigKey,  // section.key of the configuration (then a value, in pairs)
};

// One row of VALUE_HINTS, keyed by a command's name and an argument's dest; read_grammar checks
// that the pair names a real argument before copying the kind into Grammar::hints.
struct ValueHint {
    std::string command;
    std::string dest;
    ValueKind kind;
};

// Only commands are searched when these are checked, so a hint for a top-level argument (empty
// command name) would make read_grammar throw.
const std::vector<ValueHint> VALUE_HINTS = {
    {"convert", "input", ValueKind::File},     {"convert", "file_list", ValueKind::File},
    {"convert", "output", ValueKind::File},    {"convert", "output_dir", ValueKind::File},
    {"api", "output", ValueKind::File},        {"api", "field", ValueKind::Field},
    {"config", "pairs", ValueKind::ConfigKey},
};

// What each configuration key means. Every key of the built-in defaults needs
// one, and every entry must be such a key.
const std::map<std::string, std::string> SETTING_MEANINGS = {
    {"api.app", "The application ID."},
    {"api.token", "The security token, sent as the bearer token of every request."},
    {"api.endpoint", "The base URL of the service."},
    {"connection_settings.retries", "Attempts per request."},
    {"connection_settings.default_timeout", "Timeout of ordinary requests, in seconds."},
    {"connection_settings.long_timeout", "Timeout of uploads and downloads, in seconds."},
    {"connection_settings.stream_chunk_size",
     "Bytes per chunk of streamed uploads and downloads, wherever the specific key below is unset or 0."},
    {"connection_settings.stream_upload_chunk_size", "Bytes per chunk of uploads."},
    {"connection_settings.stream_download_chunk_size", "Bytes per chunk of downloads."},
};

// One parser as the documents see it: the top level (empty name) or a command.
struct Command {
    std::string name;
    std::string help;
    // Points at the parser given to describe and does not own it; in main that parser outlives
    // every Command made from it.
    const ArgumentParser* parser;
    // Help sections in help-screen order, without empty ones; the top level's
    // command slot is left out (the commands are listed on their own).
    std::vector<std::pair<std::string, std::vector<ArgumentInfo>>> sections;

    // Copies the arguments of all sections, in section order and then in order within each
    // section, into a fresh vector on every call. Every generator walks arguments in this order,
    // so the manual and the completions list them alike.
    std::vector<ArgumentInfo> arguments() const {
        std::vector<ArgumentInfo> all;
        for (const auto& [title, args] : sections) all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

struct Setting {
    std::string key;  // section.key
    // Empty when the key has no default; has_default keeps that apart from a default that is
    // itself the empty string.
    std::string default_text;
    bool has_default;
    std::string meaning;
};

// Everything the generators read, built once by read_grammar and then only read.
struct Grammar {
    Command top;
    std::vector<Command> commands;
    std::vector<Setting> settings;
    // Keyed by (command name, dest); filled only from VALUE_HINTS after each one has been checked
    // against the grammar.
    std::map<std::pair<std::string, std::string>, ValueKind> hints;

    // Choices take precedence over any hint. Top-level arguments are looked up under the empty
    // command name, which has no hints, so they come out as Choice or Text.
    ValueKind kind_of(const std::string& command, const ArgumentInfo& a) const {
        if (!a.choices.empty()) return ValueKind::Choice;
        auto it = hints.find({command, a.dest});
        return it == hints.end() ? ValueKind::Text : it->second;
    }
};

// Walks the parser's groups in their help order and keeps each non-empty group as a section. The
// command slot argument is dropped, so the top level's list of commands never shows up as an
// option or positional.
Command describe(std::string name, std::string help, const ArgumentParser& parser) {
    Command command{std::move(name), std::move(help), &parser, {}};
    for (const auto* group : parser.groups()) {
        std::vector<ArgumentInfo> args;
        for (auto& a : group->arguments())
            if (!a.command_slot) args.push_back(std::move(a));
        if (!args.empty()) command.sections.emplace_back(group->title(), std::move(args));
    }
    return command;
}

// Checks in both directions that the hand-written tables match the grammar and the built-in
// defaults, throwing std::runtime_error at the first mismatch; main reports it and exits with
// status 1.
Grammar read_grammar(const ArgumentParser& parser) {
    Grammar g;
    g.top = describe("", "", parser);
    // The top level is described first; a parser without a subcommand table is rejected here
    // because every generator lists commands.
    if (!parser.subcommands()) throw std::runtime_error("the parser has no commands");
    for (const auto& c : parser.subcommands()->commands()) g.commands.push_back(describe(c.name, c.help, *c.parser));

    for (const auto& hint : VALUE_HINTS) {
        bool found = false;
        // A hint matches any argument of its command, positional or option, as long as command
        // name and dest both agree.
        for (const auto& c : g.commands)
            for (const auto& a : c.arguments()) found = found || (c.name == hint.command && a.dest == hint.dest);
        if (!found) throw std::runtime_error("value hint for an unknown argument: " + hint.command + " " + hint.dest);
        // A repeated (command, dest) pair would pass the check, and the later row's kind would
        // replace the earlier one.
        g.hints[{hint.command, hint.dest}] = hint.kind;
    }

    std::set<std::string> defined;
    // The order of DEFAULT_CONFIG's iteration becomes the order of keys in the manual and in every
    // completion script.
    for (const auto& [section, keys] : mordaxel::DEFAULT_CONFIG()) {
        for (const auto& [key, value] : keys) {
            const std::string full = section + "." + key;
            auto meaning = SETTING_MEANINGS.find(full);
            if (meaning == SETTING_MEANINGS.end()) throw std::runtime_error("no meaning given for the setting " + full);
            g.settings.push_back(
                {full, value.is_absent() ? "" : value.to_string(), !value.is_absent(), meaning->second});
            defined.insert(full);
        }
    }
    // The reverse check: a meaning for a key that no longer exists in the defaults is an error,
    // not silently dropped.
    for (const auto& [key, meaning] : SETTING_MEANINGS)
        if (!defined.contains(key)) throw std::runtime_error("meaning given for an unknown setting " + key);
    return g;
}

// Each search resumes just past the inserted text, so a replacement that contains `from` is not
// expanded again. Example: "a'b" with ' replaced by '\'' (four characters) becomes "a'\''b"; the
// next search starts at 1+4=5 and finds nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The usage line of a parser without "usage: " and the line feed.
std::string usage_of(const ArgumentParser& parser) {
    std::string usage = parser.format_usage();
    // 7 is the length of "usage: ".
    if (usage.starts_with("usage: ")) usage.erase(0, 7);
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    return usage;
}

// Line feeds and tabs become spaces so that roff_line can refill a multi-line description as one
// paragraph.
std::string flatten(std::string_view text) {
    std::string flat;
    for (char c : text) flat += (c == '\n' || c == '\t') ? ' ' : c;
    return flat;
}

// ------------------------------------------------------------------- roff ----

// Text for a roff text line: backslashes, hyphens (which would otherwise
// become hyphenation points or typographic dashes) and quotes escaped. The
// text must not start a line with a control character; roff_line sees to that.
std::string roff(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            // roff's \e prints a literal backslash.
            case '\\':
                out += "\\e";
                break;
            // \- is a true minus sign, needed so that option names stay searchable and copyable.
            case '-':
                out += "\\-";
                break;
            // \(aq and \(ga are roff's straight apostrophe and grave accent glyphs. This also
            // means no escaped text can start with an apostrophe, roff's other control character.
            case '\'':
                out += "\\(aq";
                break;
            case '`':
                out += "\\(ga";
                break;
            // A line feed inside the text would end the roff text line early, so it becomes a
            // space.
            case '\n':
                out += ' ';
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Running text as roff text lines: re-filled to short lines, escaped, and
// guarded where a line would start with a dot and be read as a request.
std::string roff_line(std::string_view text) {
    std::string out;
    // Splits into lines of at most 70 columns before escaping, so the escapes may make a printed
    // source line longer than that.
    for (const auto& line : mordaxel::detail::split_into_lines(text, 70)) {
        std::string escaped = roff(line);
        // \& is a zero-width character; with it in front, a leading dot is printed instead of
        // being read as a request.
        if (escaped.starts_with('.')) escaped.insert(0, "\\&");
        out += escaped + "\n";
    }
    return out;
}

// A help text as a sentence of the manual: capitalised, with a full stop.
std::string sentence(std::string_view text) {
    std::string out(text);
    // Converts through unsigned char, since std::toupper is undefined for negative char values.
    // Example: "show the version" becomes "Show the version.".
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    if (!out.empty() && out.back() != '.' && out.back() != '?' && out.back() != '!') out += '.';
    return out;
}

// \fR returns to the roman font after each span, so a bold or italic run never carries over into
// the text that follows.
std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

// A usage line: the program name in bold, placeholders such as <input> in italics.
std::string roff_usage(const std::string& usage, const std::string& prog) {
    std::string out = bold(prog);
    // When the usage does not start with prog, the whole usage follows the bold program name.
    std::string_view rest = std::string_view(usage).substr(usage.starts_with(prog) ? prog.size() : 0);
    while (!rest.empty()) {
        const std::size_t open = rest.find('<');
        const std::size_t close = open == std::string_view::npos ? open : rest.find('>', open);
        if (close == std::string_view::npos) {
            out += roff(rest);
            break;
        }
        out += roff(rest.substr(0, open)) + italic(rest.substr(open, close - open + 1));
        rest.remove_prefix(close + 1);
    }
    return out;
}

// The tag of an argument: "-t, --to <format[-type]>", or the positional's name.
std::string roff_invocation(const ArgumentInfo& a) {
    std::string out;
    if (a.positional()) {
        out = italic(a.metavar);
        if (a.nargs == Nargs::ZeroOrMore || a.nargs == Nargs::OneOrMore) out += " ...";
        return out;
    }
    std::vector<std::string> names;
    for (const auto& s : a.option_strings) names.push_back(bold(s));
    out = join(names, ", ");
    if (a.takes_value()) {
        out += " " + italic(a.metavar);
        if (a.nargs == Nargs::OneOrMore) out += " ...";
    }
    return out;
}

// Each argument becomes a .TP tagged paragraph: the tag line, the help as a sentence, then its
// choices and its default when there are any.
std::string roff_arguments(const std::vector<ArgumentInfo>& args) {
    std::string out;
    for (const auto& a : args) {
        // The tag is escaped already and starts with a font change.
        out += ".TP\n" + roff_invocation(a) + "\n";
        out += roff_line(sentence(a.help));
        if (!a.choices.empty()) {
            std::vector<std::string> choices;
            for (const auto& c : a.choices) choices.push_back(bold(c));
            out += "One of " + join(choices, ", ") + ".\n";
        }
        // Only a string default of a value-taking option is shown; defaults of other types in the
        // variant, such as a flag's, are left out.
        if (a.takes_value() && std::holds_alternative<std::string>(a.default_value))
            out += "Default: " + bold(std::get<std::string>(a.default_value)) + ".\n";
    }
    return out;
}

// Builds each section's roff text from the grammar, then substitutes it into the template; the
// template supplies every fixed part of the page, such as the headings.
std::string manual_page(const Grammar& g, const std::string& page_template, const std::string& date) {
    const std::string& prog = g.top.parser->prog();

    // One usage line for the top level and one per command, each after a .br so that every usage
    // starts on its own output line.
    std::string synopsis = roff_usage(usage_of(*g.top.parser), prog) + "\n";
    for (const auto& c : g.commands) synopsis += ".br\n" + roff_usage(usage_of(*c.parser), c.parser->prog()) + "\n";

    std::string commands;
    for (const auto& c : g.commands) {
        // Each command gets its help as the tag's body, then its description (if any) and its
        // usage as indented paragraphs, each introduced by .IP.
        commands += ".TP\n" + bold(c.name) + "\n" + roff_line(sentence(c.help));
        if (!c.parser->settings().description.empty())
            commands += ".IP\n" + roff_line(flatten(c.parser->settings().description));
        commands += ".IP\nUsage: " + roff_usage(usage_of(*c.parser), c.parser->prog()) + "\n";
    }

    std::string options = "The options before the command:\n";
    for (const auto& [title, args] : g.top.sections) options += roff_arguments(args);
    for (const auto& c : g.commands) {
        // Each command's options are grouped under a subsection headed by that parser's prog name,
        // quoted so that a name with spaces stays one argument of .SS.
        options += ".SS \"" + roff(c.parser->prog()) + "\"\n";
        for (const auto& [title, args] : c.sections) options += roff_arguments(args);
    }

    std::string keys;
    for (const auto& s : g.settings) {
        keys += ".TP\n" + bold(s.key) + "\n" + roff_line(s.meaning);
        // Keys without a default read "Default: unset." rather than showing an empty bold span.
        keys += "Default: " + (s.has_default ? bold(s.default_text) : std::string("unset")) + ".\n";
    }

    std::string page = page_template;
    // Block placeholders include their line feed, which the inserted text (always ending in its
    // own line feed) replaces, so no blank line is left behind; @VERSION@ and @DATE@ are filled in
    // inline. The date is inserted as given, without escaping.
    const std::vector<std::pair<std::string, std::string>> fills = {
        {"@VERSION@", roff(mordaxel::VERSION)},
        {"@DATE@", date},
        {"@SYNOPSIS@\n", synopsis},
        {"@DESCRIPTION@\n", roff_line(flatten(g.top.parser->settings().description))},
        {"@COMMANDS@\n", commands},
        {"@OPTIONS@\n", options},
        {"@CONFIG_KEYS@\n", keys},
        {"@HOME_PAGE@\n", roff_line(mordaxel::detail::HOME_PAGE_URL)},
    };
    // Every placeholder must occur at least once, and each occurrence is replaced.
    for (const auto& [placeholder, text] : fills) {
        if (page.find(placeholder) == std::string::npos)
            throw std::runtime_error("the template lacks " + placeholder.substr(0, placeholder.find('\n')));
        page = replace_all(page, placeholder, text);
    }
    return page;
}

// ------------------------------------------------------------ completions ----

std::vector<std::string> option_strings(const Command& c) {
    // Every spelling of every argument, in argument order.
    std::vector<std::string> all;
    for (const auto& a : c.arguments()) all.insert(all.end(), a.option_strings.begin(), a.option_strings.end());
    return all;
}

std::vector<std::string> setting_keys(const Grammar& g) {
    std::vector<std::string> keys;
    for (const auto& s : g.settings) keys.push_back(s.key);
    return keys;
}

// These words are exactly the KIND values that the bash script's case statements test for. Text,
// and any value outside the enum, falls through to "text".
const char* kind_word(ValueKind kind) {
    switch (kind) {
        case ValueKind::File:
            return "file";
        case ValueKind::Choice:
            return "choice";
        case ValueKind::Field:
            return "field";
        case ValueKind::ConfigKey:
            return "key";
        case ValueKind::Text:
            break;
    }
    return "text";
}

// A word in single quotes for bash and zsh.
std::string sh_quote(std::string_view text) { return "'" + replace_all(std::string(text), "'", "'\\''") + "'"; }

// Emits shell functions and variables filled from the grammar, followed by a fixed script body
// that only asks those functions about options, kinds and names.
std::string bash_script(const Grammar& g) {
    std::ostringstream out;
    out << "# bash completion for mordaxel. Generated by mordaxel-docgen from the program's\n"
           "# command grammar: change the grammar or the generator, not this file.\n"
           "# It needs nothing but bash: source it, or install it where bash-completion\n"
           "# looks for completions by command name.\n\n";

    out << "# The options of a command (no name: the options before the command).\n"
           "_mordaxel_options() {\n    case $1 in\n";
    // The empty case matches the empty command argument, which is how the script asks for the
    // options before any command.
    out << "        '') echo " << sh_quote(join(option_strings(g.top), " ")) << " ;;\n";
    for (const auto& c : g.commands)
        out << "        " << c.name << ") echo " << sh_quote(join(option_strings(c), " ")) << " ;;\n";
    out << "    esac\n}\n\n";

    out << "# What option $2 of command $1 takes: \"0\" for a flag, else \"1 KIND\" (one\n"
           "# value) or \"+ KIND\" (every following word up to the next option), KIND being\n"
           "# file, choice (followed by the choices), field, key or text. Prints nothing\n"
           "# for an unknown option.\n"
           "_mordaxel_option_spec() {\n    case \"$1 $2\" in\n";
    // One case arm per option, matching "command option" against "$1 $2". For the top level the
    // pattern begins with a space, e.g. ' -v', which is what "$1 $2" gives when $1 is empty.
    // Example specs: '0', '1 file', '+ choice a b'.
    auto spec_lines = [&](const Command& c) {
        for (const auto& a : c.arguments()) {
            if (a.positional()) continue;
            std::vector<std::string> patterns;
            for (const auto& s : a.option_strings) patterns.push_back(sh_quote(c.name + " " + s));
            std::string spec = "0";
            if (a.takes_value()) {
                // Only a single-value option gets "1"; any other nargs of a value-taking option is
                // treated as taking every word up to the next option.
                spec = std::string(a.nargs == Nargs::One ? "1 " : "+ ") + kind_word(g.kind_of(c.name, a));
                if (!a.choices.empty()) spec += " " + join(a.choices, " ");
            }
            out << "        " << join(patterns, "|") << ") echo " << sh_quote(spec) << " ;;\n";
        }
    };
    spec_lines(g.top);
    for (const auto& c : g.commands) spec_lines(c);
    out << "    esac\n}\n\n";

    out << "# What the positional words of a command are.\n"
           "_mordaxel_positional_kind() {\n    case $1 in\n        '') echo command ;;\n";
    // When a command has several positionals, the last one's kind is kept for all its positional
    // words; a command without any prints text.
    for (const auto& c : g.commands) {
        std::string kind = "text";
        for (const auto& a : c.arguments())
            if (a.positional()) kind = kind_word(g.kind_of(c.name, a));
        out << "        " << c.name << ") echo " << kind << " ;;\n";
    }
    out << "    esac\n}\n\n";

    // The list is padded with spaces so that the script's test *" $command "* matches whole names
    // only. The top level is never listed, so its long options are not completed from prefixes.
    std::vector<std::string> abbreviating;
    for (const auto& c : g.commands)
        if (c.parser->settings().allow_abbrev) abbreviating.push_back(c.name);
    out << "# The commands that accept unambiguous prefixes of their long options.\n"
           "_mordaxel_abbreviating="
        << sh_quote(" " + join(abbreviating, " ") + " ") << "\n";
    std::vector<std::string> names;
    for (const auto& c : g.commands) names.push_back(c.name);
    out << "_mordaxel_commands=" << sh_quote(join(names, " ")) << "\n";
    out << "_mordaxel_config_keys=" << sh_quote(join(setting_keys(g), " ")) << "\n";

    // The fixed body first rejoins the pieces bash split at '=' or ':', finds the command, then
    // replays the words after it to learn which option still awaits a value and how many
    // positional words came before. From that it completes option names, an option's value, or a
    // positional word.
    out << R"BASH(
# The spec (see _mordaxel_option_spec) of what an option word on the line
# leaves to the words after it: "--name=value", "-tpdf" and "-ri" are complete.
_mordaxel_word_spec() {
    local command=$1 word=$2 spec rest candidates=() option
    if [[ $word == --* ]]; then
        [[ $word == *=* ]] && { echo 0; return; }
        spec=$(_mordaxel_option_spec "$command" "$word")
        if [[ -z $spec && $_mordaxel_abbreviating == *" $command "* ]]; then
            for option in $(_mordaxel_options "$command"); do
                [[ $option == "$word"* ]] && candidates+=("$option")
            done
            ((${#candidates[@]} == 1)) && spec=$(_mordaxel_option_spec "$command" "${candidates[0]}")
        fi
        echo "${spec:-0}"
        return
    fi
    rest=${word#-}
    while [[ -n $rest ]]; do
        spec=$(_mordaxel_option_spec "$command" "-${rest:0:1}")
        rest=${rest:1}
        [[ -z $spec ]] && { echo 0; return; }
        if [[ $spec != 0 ]]; then
            [[ -n $rest ]] && echo 0 || echo "$spec"
            return
        fi
    done
    echo 0
}

# Adds the values of a kind that start with $3 to COMPREPLY, each preceded by $2.
_mordaxel_values() {
    # Lines of compgen's output are the candidates (file names may hold blanks).
    local kind=$1 prefix=$2 value=$3 choices=${4:-} IFS=$'\n' candidates=()
    case $kind in
        file)
            compopt -o filenames 2>/dev/null
            candidates=($(compgen -f -- "$value"))
            ;;
        choice)
            choices=${choices// /$'\n'}
            candidates=($(compgen -W "$choices" -- "$value"))
            # The parser takes the choices in any case.
            ((${#candidates[@]})) || candidates=($(compgen -W "$choices" -- "${value^^}"))
            ;;
        field)
            if [[ $value == *=@* ]]; then
                compopt -o filenames 2>/dev/null
                prefix+=${value%%=@*}=@
                candidates=($(compgen -f -- "${value#*=@}"))
            fi
            ;;
        key)
            candidates=($(compgen -W "${_mordaxel_config_keys// /$'\n'}" -- "$value"))
            ;;
        command)
            candidates=($(compgen -W "${_mordaxel_commands// /$'\n'}" -- "$value"))
            ;;
    esac
    local candidate
    for candidate in "${candidates[@]}"; do COMPREPLY+=("$prefix$candidate"); done
}

_mordaxel() {
    COMPREPLY=()
    # bash splits the line for completion also at characters such as '=' and
    # ':'. Join the pieces that touch into the words the program will get.
    local line=${COMP_LINE:0:COMP_POINT} pos=0 i piece joined words=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        piece=${COMP_WORDS[i]}
        joined=1
        while [[ $pos -lt ${#line} && ${line:pos:1} == [[:space:]] ]]; do
            pos=$((pos + 1))
            joined=0
        done
        if ((i > 0 && joined)); then
            words[${#words[@]} - 1]+=$piece
        else
            words+=("$piece")
        fi
        pos=$((pos + ${#piece}))
    done
    local cur=${words[${#words[@]} - 1]}
    # bash replaces only the part of the word after its last break character
    # (passed as $2): what comes before it is dropped from the candidates.
    local keep=''
    [[ $cur == *"$2" ]] && keep=${cur%"$2"}

    # The command is the first word that is no option (the options before it
    # take no values).
    local command='' start=1
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            start=$((i + 1))
            break
        fi
    done

    # Which option the words after the command leave open, and how many
    # positional words there are.
    local expect=0 kind=text choices='' spec word ended=0 count=0
    for ((i = start; i < ${#words[@]} - 1; i++)); do
        word=${words[i]}
        if ((!ended)) && [[ $word == -?* ]]; then
            if [[ $word == -- ]]; then
                ended=1
                expect=0
                continue
            fi
            spec=$(_mordaxel_word_spec "$command" "$word")
            read -r expect kind choices <<<"$spec"
            continue
        fi
        case $expect in
            1) expect=0 ;;
            +) ;;
            *) count=$((count + 1)) ;;
        esac
    done

    if ((!ended)) && [[ $cur == -* ]]; then
        if [[ $cur == --*=* || $cur == -[!-]=* ]]; then
            local option=${cur%%=*} name
            spec=$(_mordaxel_option_spec "$command" "$option")
            if [[ -z $spec && $_mordaxel_abbreviating == *" $command "* ]]; then
                for name in $(_mordaxel_options "$command"); do
                    [[ $name == "$option"* ]] && spec=$(_mordaxel_option_spec "$command" "$name")
                done
            fi
            read -r expect kind choices <<<"$spec"
            [[ ${expect:-0} != 0 ]] && _mordaxel_values "$kind" "$option=" "${cur#*=}" "$choices"
        else
            local IFS=' '
            COMPREPLY=($(compgen -W "$(_mordaxel_options "$command")" -- "$cur"))
        fi
    elif [[ $expect != 0 ]]; then
        _mordaxel_values "$kind" '' "$cur" "$choices"
    else
        kind=$(_mordaxel_positional_kind "$command")
        # Configuration words come in pairs: a key, then its value.
        [[ $kind == key ]] && ((count % 2)) && kind=text
        _mordaxel_values "$kind" '' "$cur"
    fi

    if [[ -n $keep ]]; then
        local k
        for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]=${COMPREPLY[k]#"$keep"}; done
    fi
    return 0
}

complete -F _mordaxel mordaxel
)BASH";
    // The script is returned whole; nothing is written until main calls write_text.
    return out.str();
}

// Text inside the brackets of a zsh _arguments spec.
std::string zsh_description(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c == '\n' ? ' ' : c;
    }
    return out;
}

// A message or name of a zsh spec, where colons separate the fields.
std::string zsh_field(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Returns the action field of a spec. Field and Text return a single space, which gives zsh no
// candidates and makes it show only the message.
std::string zsh_action(const Grammar& g, const std::string& command, const ArgumentInfo& a) {
    switch (g.kind_of(command, a)) {
        case ValueKind::File:
            return "_files";
        case ValueKind::Choice:
            return "(" + join(a.choices, " ") + ")";
        case ValueKind::ConfigKey:
            return "_mordaxel_config_keys";
        case ValueKind::Field:
        case ValueKind::Text:
            break;
    }
    return " ";
}

// Each spec ends with " \" and a line feed so that the specs continue the _arguments command they
// are pasted into.
std::string zsh_specs(const Grammar& g, const Command& c) {
    std::string out;
    for (const auto& a : c.arguments()) {
        std::string spec;
        if (a.positional()) {
            // A positional that takes other than exactly one word gets a leading "*" so that zsh
            // keeps completing it for each further word.
            spec = std::string(a.nargs == Nargs::One ? "" : "*") + ":" + zsh_field(a.metavar) + ":" +
                   zsh_action(g, c.name, a);
        } else {
            const std::string help = "[" + zsh_description(a.help) + "]";
            const std::string value =
                a.takes_value() ? ":" + zsh_field(a.metavar) + ":" + zsh_action(g, c.name, a) : "";
            const std::string repeat = a.nargs == Nargs::OneOrMore ? "*" : "";
            std::vector<std::string> forms;
            for (const auto& s : a.option_strings)
                forms.push_back(s + (a.takes_value() ? (s.starts_with("--") ? "=" : "+") : ""));
            // A single spelling gives one quoted spec, e.g. '--to=[help]:format:action', marked
            // repeatable with "*" when it is one-or-more.
            if (forms.size() == 1) {
                spec = repeat + forms.front() + help + value;
            } else {
                // '(-f --from)'{-f+,--from=}'[help]:value:action'; a repeatable
                // option does not exclude its other spelling: '*'{-F+,--field=}...
                const std::string exclusions = repeat.empty() ? "(" + join(a.option_strings, " ") + ")" : repeat;
                // The brace group is left outside the quotes so that zsh expands it into one spec
                // per spelling, all sharing the exclusion list (or the "*") and the help and value
                // fields.
                out += "    " + sh_quote(exclusions) + "{" + join(forms, ",") + "}" + sh_quote(help + value) + " \\\n";
                continue;
            }
        }
        out += "    " + sh_quote(spec) + " \\\n";
    }
    return out;
}

// The top-level _arguments -C call handles the options before the command, then uses states: the
// first positional word enters the "command" state and the remaining words the "arguments" state,
// where the command's own _arguments call is dispatched on $words[1].
std::string zsh_script(const Grammar& g) {
    std::ostringstream out;
    out << "#compdef mordaxel\n"
           "# zsh completion for mordaxel. Generated by mordaxel-docgen from the program's\n"
           "# command grammar: change the grammar or the generator, not this file.\n\n";
    out << "_mordaxel_config_keys() {\n    local -a keys\n    keys=(" << join(setting_keys(g), " ")
        << ")\n    _describe -t keys 'configuration key' keys\n}\n\n";
    out << "_mordaxel() {\n"
           "    local curcontext=$curcontext state state_descr line ret=1\n"
           "    typeset -A opt_args\n"
           "    _arguments -C \\\n"
        << zsh_specs(g, g.top)
        << "    ': :->command' \\\n"
           "    '*:: :->arguments' && ret=0\n\n"
           "    case $state in\n"
           "        command)\n"
           "            local -a commands\n"
           "            commands=(\n";
    // Only the name is escaped for colons, since _describe splits each entry at its first
    // unescaped colon and the rest is the description.
    for (const auto& c : g.commands) out << "                " << sh_quote(zsh_field(c.name) + ":" + c.help) << "\n";
    out << "            )\n"
           "            _describe -t commands 'mordaxel command' commands && ret=0\n"
           "            ;;\n"
           "        arguments)\n"
           "            curcontext=${curcontext%:*:*}:mordaxel-$words[1]:\n"
           "            case $words[1] in\n";
    for (const auto& c : g.commands) {
        out << "                " << c.name << ")\n"
            << "                    _arguments -s -S \\\n"
            << replace_all(zsh_specs(g, c), "\n    ", "\n                        ").insert(0, "                    ")
            << "                        && ret=0\n"
            << "                    ;;\n";
    }
    out << "            esac\n"
           "            ;;\n"
           "    esac\n"
           "    return ret\n"
           "}\n\n"
           "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
           "    _mordaxel \"$@\"\n"
           "else\n"
           "    compdef _mordaxel mordaxel\n"
           "fi\n";
    return out.str();
}

// A word in single quotes for fish, which reads \' and \\ inside them.
std::string fish_quote(std::string_view text) {
    // Line feeds become spaces so that each complete command stays on one line.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c == '\n' ? ' ' : c;
    }
    return out + "'";
}

// Writes one fish complete command per option, command name and positional kind, with conditions
// based on which command name has already been typed.
std::string fish_script(const Grammar& g) {
    std::ostringstream out;
    out << "# fish completion for mordaxel. Generated by mordaxel-docgen from the program's\n"
           "# command grammar: change the grammar or the generator, not this file.\n\n";
    std::vector<std::string> names;
    for (const auto& c : g.commands) names.push_back(c.name);
    // File name completion is switched off for mordaxel as a whole; only options and positionals
    // whose kind is File turn it back on with -F.
    out << "complete -c mordaxel -f\n";

    auto option_lines = [&](const Command& c, const std::string& condition) {
        for (const auto& a : c.arguments()) {
            if (a.positional()) continue;
            out << "complete -c mordaxel -n " << fish_quote(condition);
            for (const auto& s : a.option_strings)
                out << (s.starts_with("--") ? " -l " + s.substr(2) : " -s " + s.substr(1));
            if (a.takes_value()) {
                switch (g.kind_of(c.name, a)) {
                    case ValueKind::File:
                        // -r requires a value and -F offers file names for it.
                        out << " -r -F";
                        break;
                    case ValueKind::Choice:
                        // -x (a required value, no files) with the choices as the only candidates.
                        out << " -x -a " << fish_quote(join(a.choices, " "));
                        break;
                    default:
                        // Field, ConfigKey and Text values still need a value but get no
                        // candidates here.
                        out << " -x";
                        break;
                }
            }
            out << " -d " << fish_quote(a.help) << "\n";
        }
    };

    // True until any command name appears on the line, so the top-level options and the command
    // names are offered only before a command.
    const std::string no_command = "not __fish_seen_subcommand_from " + join(names, " ");
    option_lines(g.top, no_command);
    for (const auto& c : g.commands)
        out << "complete -c mordaxel -n " << fish_quote(no_command) << " -a " << c.name << " -d " << fish_quote(c.help)
            << "\n";
    for (const auto& c : g.commands) {
        out << "\n";
        // Each command's options and positionals are offered only once that command's name has
        // been seen.
        const std::string condition = "__fish_seen_subcommand_from " + c.name;
        option_lines(c, condition);
        for (const auto& a : c.arguments()) {
            if (!a.positional()) continue;
            switch (g.kind_of(c.name, a)) {
                case ValueKind::File:
                    out << "complete -c mordaxel -n " << fish_quote(condition) << " -F\n";
                    break;
                case ValueKind::ConfigKey:
                    // Every key is offered, with its meaning as the description, at each
                    // positional word of the command; key/value pairs are not tracked here.
                    for (const auto& s : g.settings)
                        out << "complete -c mordaxel -n " << fish_quote(condition) << " -a " << s.key << " -d "
                            << fish_quote(s.meaning) << "\n";
                    break;
                default:
                    break;
            }
        }
    }
    return out.str();
}

// ------------------------------------------------------------------- main ----

std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are, with no line-ending translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Reads the whole file into one string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Truncates any existing file, so a shorter output leaves no old tail behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The check comes after close, so a failure to flush the data is reported as well as a failed
    // open.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        // Status 2 is for a wrong number of arguments; any exception thrown below exits with
        // status 1 instead.
        std::cerr << "usage: mordaxel-docgen TEMPLATE OUTDIR DATE\n";
        return 2;
    }
    try {
        // The parser is built with the program's own settings and is then only read, never used to
        // parse.
        const mordaxel::detail::MordaxelArgumentParser parser(mordaxel::detail::mordaxel_parser_settings());
        const Grammar grammar = read_grammar(parser);
        const std::filesystem::path dir = argv[2];
        // Creates any missing parent directories; an existing directory is not an error.
        std::filesystem::create_directories(dir);
        // The template is read and the page built before this write begins, so a bad template
        // leaves no manual page; a later failure keeps the files already written.
        write_text(dir / "mordaxel.1", manual_page(grammar, read_text(argv[1]), argv[3]));
        write_text(dir / "mordaxel.bash", bash_script(grammar));
        write_text(dir / "_mordaxel", zsh_script(grammar));
        write_text(dir / "mordaxel.fish", fish_script(grammar));
    } catch (const std::exception& e) {
        std::cerr << "mordaxel-docgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
