/*
 * Parses command-line words against declared arguments and formats usage and help text. An
 * ArgumentParser owns every Argument, and its groups only point at them for the help screen. There
 * can be at most one sub-command slot, whose SubParsers owns one child parser per command name.
 * parse_into walks the words: classify sorts each into option, value or end of options, and
 * match_option resolves option strings, unique long prefixes and short clusters. Values are
 * converted and checked against choices, and positional words are shared out after the walk. A
 * command word hands every later word to its child parser, which fills the same ParsedArgs. Errors
 * throw ParserExit with status 2, while help and version throw it with status 0.
 */
#include "cli/argument_parser.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace mordaxel::detail {

// One declared argument, resolved: destination, word count, metavar and
// default filled in.
struct Argument {
    std::vector<std::string> option_strings;  // empty for positionals
    std::string name;                         // positionals: the declared name
    std::string dest;                         // empty: stores nothing (help, version, command slot)
    ArgAction action = ArgAction::Store;
    Nargs nargs = Nargs::One;
    // Filled at registration: the declared metavar, else the positional's name, else the
    // upper-cased dest.
    std::string metavar;
    // std::monostate means no default; parse_into still writes it into the fields under dest.
    ArgValue default_value;
    // For positionals this is derived from the word count in register_argument, not taken from the
    // spec.
    bool required = false;
    // Optional converter applied to each value; a std::invalid_argument it throws becomes a usage
    // error.
    std::function<std::string(std::string_view)> type;
    // Empty means any value is accepted; otherwise the converted value must equal one of these.
    std::vector<std::string> choices;
    std::string help;
    // The text that a Version action prints before exiting.
    std::string version;
    const SubParsers* subparsers = nullptr;  // set for the sub-command slot

    bool positional() const { return option_strings.empty(); }

    // How usage errors name the argument: "-t/--to", or the metavar.
    std::string display_name() const {
        if (positional()) return metavar;
        std::string text;
        for (const auto& s : option_strings) {
            if (!text.empty()) text += '/';
            text += s;
        }
        return text;
    }

    // The left column of the help screen: "-t, --to <format[-type]>".
    std::string invocation() const {
        if (positional()) return metavar;
        std::string text;
        for (const auto& s : option_strings) {
            if (!text.empty()) text += ", ";
            text += s;
        }
        // Only stored options show a metavar; flags, help and version show their option strings
        // alone, e.g. "-f, --field FIELD [FIELD ...]" for a repeatable value.
        if (action == ArgAction::Store) {
            text += ' ';
            text += metavar;
            if (nargs == Nargs::OneOrMore || nargs == Nargs::ZeroOrMore) text += " [" + metavar + " ...]";
        }
        return text;
    }
};

namespace {

// {"pdf", "html"} becomes "'pdf', 'html'", as used in invalid-choice messages.
std::string quoted_list(const std::vector<std::string>& words) {
    std::vector<std::string> quoted;
    quoted.reserve(words.size());
    for (const auto& w : words) quoted.push_back("'" + w + "'");
    return join(quoted, ", ");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-1", "-20", "-2.5", "-.5": words that read as negative numbers.
bool looks_like_negative_number(std::string_view word) {
    // Digits may appear on both sides of one dot. "-5" and "-.5" qualify; "-", "-5." and "-1a" do
    // not.
    if (word.size() < 2 || word[0] != '-') return false;
    std::size_t i = 1;
    std::size_t digits = 0;
    while (i < word.size() && is_digit(word[i])) ++i, ++digits;
    if (i < word.size() && word[i] == '.') {
        ++i;
        std::size_t decimals = 0;
        while (i < word.size() && is_digit(word[i])) ++i, ++decimals;
        // A dot must be followed by at least one digit, so "-2." is not a number.
        if (decimals == 0) return false;
        digits += decimals;
    }
    return i == word.size() && digits > 0;
}

bool is_short_option(std::string_view s) { return s.size() == 2 && s[0] == '-' && s[1] != '-'; }
bool is_long_option(std::string_view s) { return s.size() > 2 && s[0] == '-' && s[1] == '-'; }

// COLUMNS wins when it is a whole decimal number from 1 to 9999. Otherwise the width of the
// terminal on standard output is used, and 80 when that is unknown.
std::size_t terminal_columns() {
    if (const char* env = std::getenv("COLUMNS"); env && *env) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(env, &end, 10);
        // A value such as "80x", "0" or "abc" is ignored and falls through to the terminal query.
        if (end && *end == '\0' && value > 0 && value < 10000) return value;
    }
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Wraps prose to `width` columns using the same line splitter as the help column.
std::string fill(std::string_view text, std::size_t width) { return join(split_into_lines(text, width), "\n"); }

// Replaces every "{prog}" in a custom usage string. For example, "{prog} api <endpoint>" with prog
// "mordaxel" gives "mordaxel api <endpoint>".
std::string replace_prog(std::string_view usage, std::string_view prog) {
    std::string text;
    constexpr std::string_view placeholder = "{prog}";
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = usage.find(placeholder, pos);
        if (found == std::string_view::npos) break;
        text.append(usage.substr(pos, found - pos));
        text.append(prog);
        pos = found + placeholder.size();
    }
    text.append(usage.substr(pos));
    return text;
}

// Serves as "no upper bound" for word counts and as the starting best score in closest_match.
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

std::string to_lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Edits that turn one word into the other: insertions, deletions,
// substitutions and swaps of two neighbouring characters (bytes).
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of two neighbouring bytes costs one edit, counted from two rows and columns
            // back.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The candidate closest to a mistyped word, when one is close enough to be
// what was meant: letter case aside, at most two edits and at most a third of
// its name (one edit for short names), and never all of it ("-v" is not a
// typo of "-h"); the name is what follows the dashes of an option. Of equally
// close ones, one that differs only in case wins, then the first.
std::optional<std::string> closest_match(std::string_view word, const std::vector<std::string>& candidates) {
    // Words over 64 bytes get no suggestion, which keeps the quadratic table small.
    if (word.empty() || word.size() > 64) return std::nullopt;
    const std::string lower_word = to_lower_ascii(word);
    std::optional<std::string> best;
    std::size_t best_score = unlimited;
    for (const auto& candidate : candidates) {
        // The word itself is never suggested back.
        if (candidate == word) continue;
        // Only the part after the leading dashes counts: "--to" has a name length of 2, and "-h"
        // has 1.
        const std::size_t name_length = candidate.size() - std::min(candidate.find_first_not_of('-'), candidate.size());
        // The allowed edits are a third of the name, clamped to 1..2. "--to" allows 1, "--format"
        // (6 letters) allows 2, and a 12-letter name still allows only 2.
        const std::size_t allowed = std::clamp<std::size_t>(name_length / 3, 1, 2);
        const std::size_t distance = edit_distance(lower_word, to_lower_ascii(candidate));
        // A distance equal to the name length means every letter differs, so "-v" (distance 1,
        // length 1) is never offered for "-h".
        if (distance > allowed || distance >= name_length) continue;
        // The score doubles the case-blind distance and adds 1 when exact case needs more edits.
        // "--To" scores 1 against "--to", ahead of any one-edit match scoring 2. Because the test
        // is strict "<", the first of equal scores is kept.
        const std::size_t score = 2 * distance + (edit_distance(word, candidate) > distance ? 1 : 0);
        if (score < best_score) {
            best = candidate;
            best_score = score;
        }
    }
    return best;
}

std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates) {
    const auto match = closest_match(word, candidates);
    return match ? "; did you mean '" + *match + "'?" : std::string();
}

// Word counts per nargs: One takes exactly 1, OneOrMore takes 1 or more, and ZeroOrMore takes 0 or
// more. These counts are used when positional words are shared out.
std::size_t min_words(const Argument& a) { return a.nargs == Nargs::One || a.nargs == Nargs::OneOrMore ? 1 : 0; }
std::size_t max_words(const Argument& a) { return a.nargs == Nargs::One ? 1 : unlimited; }

}  // namespace

// Builds default metavars, so dest "output_file" gives "OUTPUT_FILE". Only ASCII letters change.
std::string to_upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// ---------------------------------------------------------------- groups ----

void ArgumentGroup::add_argument(ArgumentSpec spec) { members_.push_back(&parser_.register_argument(std::move(spec))); }

// Copies a read-only view of each member; command_slot marks the sub-command slot, which has no
// option strings and no dest.
std::vector<ArgumentInfo> ArgumentGroup::arguments() const {
    std::vector<ArgumentInfo> result;
    result.reserve(members_.size());
    for (const Argument* a : members_)
        result.push_back({.option_strings = a->option_strings,
                          .dest = a->dest,
                          .action = a->action,
                          .nargs = a->nargs,
                          .metavar = a->metavar,
                          .default_value = a->default_value,
                          .required = a->required,
                          .choices = a->choices,
                          .help = a->help,
                          .command_slot = a->subparsers != nullptr});
    return result;
}

// ----------------------------------------------------------- sub-commands ----

ArgumentParser& SubParsers::add_parser(const std::string& name, ParserSettings settings, std::string help) {
    // Command names must be unique within the set. The child's prog is always the parent's prog
    // plus the name, whatever the settings carried.
    if (find(name)) throw std::logic_error("duplicate command: " + name);
    settings.prog = parent_.prog() + " " + name;
    // Each child is held by unique_ptr, so the returned reference stays valid while more commands
    // are added.
    entries_.push_back(Entry{name, std::move(help), std::make_unique<ArgumentParser>(std::move(settings))});
    return *entries_.back().parser;
}

// Exact, case-sensitive lookup; returns nullptr when no command has the name.
const ArgumentParser* SubParsers::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.name == name) return e.parser.get();
    return nullptr;
}

std::vector<std::string> SubParsers::names() const {
    std::vector<std::string> result;
    for (const auto& e : entries_) result.push_back(e.name);
    return result;
}

std::vector<SubParsers::CommandInfo> SubParsers::commands() const {
    std::vector<CommandInfo> result;
    for (const auto& e : entries_) result.push_back({e.name, e.help, e.parser.get()});
    return result;
}

// ---------------------------------------------------------------- parser ----

ArgumentParser::ArgumentParser(ParserSettings settings) : settings_(std::move(settings)) {
    // Group 0 holds positionals and group 1 holds options, and add_argument depends on this order.
    // Groups added later follow them on the help screen.
    groups_.push_back(std::make_unique<ArgumentGroup>(*this, "positional arguments"));
    groups_.push_back(std::make_unique<ArgumentGroup>(*this, "options"));
    if (settings_.add_help)
        add_argument({.names = {"-h", "--help"}, .action = ArgAction::Help, .help = "show this help message and exit"});
}

ArgumentParser::~ArgumentParser() = default;

std::vector<const ArgumentGroup*> ArgumentParser::groups() const {
    std::vector<const ArgumentGroup*> result;
    for (const auto& g : groups_) result.push_back(g.get());
    return result;
}

void ArgumentParser::add_argument(ArgumentSpec spec) {
    // A spec with no names goes to the options group, where register_argument throws for it.
    const bool positional = !spec.names.empty() && !spec.names.front().starts_with('-');
    groups_[positional ? 0 : 1]->add_argument(std::move(spec));
}

ArgumentGroup& ArgumentParser::add_argument_group(std::string title) {
    groups_.push_back(std::make_unique<ArgumentGroup>(*this, std::move(title)));
    return *groups_.back();
}

// The slot is a synthetic argument without option strings or dest. The chosen command name
// therefore lands in ParsedArgs::command, not in fields.
SubParsers& ArgumentParser::add_subparsers(SubParsersSpec spec) {
    if (subparsers_) throw std::logic_error(prog() + ": only one set of sub-commands is allowed");
    subparsers_.reset(new SubParsers(*this));
    auto argument = std::make_unique<Argument>();
    argument->metavar = spec.metavar;
    argument->required = spec.required;
    argument->help = std::move(spec.help);
    argument->subparsers = subparsers_.get();
    argument->nargs = Nargs::One;
    // parse_into and generated_usage find the slot through this pointer and the subparsers link.
    // parse_into leaves it out of the ordinary positionals.
    subparsers_argument_ = argument.get();
    // The slot is shown under "positional arguments" unless a title asks for a group of its own.
    // It is pushed directly, bypassing register_argument's checks.
    ArgumentGroup& group = spec.title.empty() ? *groups_[0] : add_argument_group(std::move(spec.title));
    group.members_.push_back(argument.get());
    arguments_.push_back(std::move(argument));
    return *subparsers_;
}

// Validates the spec and fills in everything it leaves open, then takes ownership. Errors here are
// programming errors (std::logic_error), not usage errors.
const Argument& ArgumentParser::register_argument(ArgumentSpec spec) {
    if (spec.names.empty()) throw std::logic_error(prog() + ": an argument needs a name");
    auto a = std::make_unique<Argument>();
    const bool positional = !spec.names.front().starts_with('-');
    if (positional) {
        if (spec.names.size() != 1) throw std::logic_error(prog() + ": a positional argument has one name");
        if (spec.action != ArgAction::Store) throw std::logic_error(prog() + ": a positional argument stores values");
        a->name = spec.names.front();
    } else {
        for (const auto& s : spec.names) {
            if (!is_short_option(s) && !is_long_option(s))
                throw std::logic_error(prog() + ": invalid option string '" + s + "'");
            // Every option string must be unused by arguments registered earlier, in any group.
            if (find_option(s)) throw std::logic_error(prog() + ": conflicting option string '" + s + "'");
        }
        a->option_strings = spec.names;
    }

    a->action = spec.action;
    // Help and Version keep an empty dest, so they never appear in the parsed fields.
    const bool stores = spec.action == ArgAction::Store || spec.action == ArgAction::StoreTrue;
    if (stores) {
        a->dest = spec.dest;
        if (a->dest.empty()) {
            if (positional) {
                a->dest = a->name;
            } else {
                // The dest comes from the first long option without its "--", else the first short
                // option without its "-", with dashes turned into underscores. {"-t", "--to"}
                // gives "to", {"--output-file"} gives "output_file", and {"-v"} gives "v".
                auto long_name = std::find_if(spec.names.begin(), spec.names.end(), is_long_option);
                a->dest = (long_name != spec.names.end() ? *long_name : spec.names.front())
                              .substr(long_name != spec.names.end() ? 2 : 1);
                std::replace(a->dest.begin(), a->dest.end(), '-', '_');
            }
        }
    }

    if (spec.action == ArgAction::Store) {
        // A stored argument defaults to one word. An option may take one or more words, but only a
        // positional may take none.
        a->nargs = spec.nargs.value_or(Nargs::One);
        if (a->nargs == Nargs::Zero) throw std::logic_error(prog() + ": a stored argument takes values");
        if (a->nargs == Nargs::ZeroOrMore && !positional)
            throw std::logic_error(prog() + ": options take one or more values");
    } else {
        // Every other action consumes no words.
        if (spec.nargs && *spec.nargs != Nargs::Zero) throw std::logic_error(prog() + ": a flag takes no value");
        a->nargs = Nargs::Zero;
    }

    a->metavar = spec.metavar;
    if (a->metavar.empty()) a->metavar = positional ? a->name : to_upper_ascii(a->dest);

    a->default_value = std::move(spec.default_value);
    // Defaults are supplied only when the spec gave none: a flag starts false, and an optional
    // list positional starts as an empty list.
    if (std::holds_alternative<std::monostate>(a->default_value)) {
        if (spec.action == ArgAction::StoreTrue) a->default_value = false;
        if (positional && a->nargs == Nargs::ZeroOrMore) a->default_value = std::vector<std::string>{};
    }
    // A positional that needs a word is required; one that may take none is not.
    a->required = positional ? min_words(*a) > 0 : spec.required;
    a->type = std::move(spec.type);
    a->choices = std::move(spec.choices);
    a->help = std::move(spec.help);
    a->version = std::move(spec.version);

    arguments_.push_back(std::move(a));
    // Ownership stays in arguments_. The reference stays valid because each Argument lives on the
    // heap.
    return *arguments_.back();
}

// Exact lookup across all groups in registration order; nullptr when no option string matches.
const Argument* ArgumentParser::find_option(std::string_view option_string) const {
    for (const auto& a : arguments_)
        for (const auto& s : a->option_strings)
            if (s == option_string) return a.get();
    return nullptr;
}

// An empty result means the word is not an option of this parser. More than one match comes only
// from a short cluster. For example, "--to=pdf" gives one match for "--to" with explicit value
// "pdf".
std::vector<ArgumentParser::Match> ArgumentParser::match_option(const std::string& word) const {
    std::vector<Match> matches;
    if (const Argument* exact = find_option(word)) {
        matches.push_back({exact, std::nullopt, word});
        return matches;
    }
    if (word.starts_with("--")) {
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = word.substr(eq + 1);
        if (const Argument* exact = find_option(name)) {
            matches.push_back({exact, value, name});
            return matches;
        }
        // Prefix matching applies only to long names of at least three characters, and only when
        // abbreviations are allowed.
        if (!settings_.allow_abbrev || name.size() <= 2) return matches;
        std::vector<std::pair<const Argument*, std::string>> candidates;
        for (const auto& a : arguments_)
            for (const auto& s : a->option_strings)
                if (is_long_option(s) && s.starts_with(name)) candidates.emplace_back(a.get(), s);
        // An ambiguous prefix is a usage error naming every candidate, e.g. "--o" with "--output"
        // and "--open".
        if (candidates.size() > 1) {
            std::vector<std::string> names;
            for (const auto& c : candidates) names.push_back(c.second);
            error("ambiguous option: " + name + " could match " + join(names, ", "));
        }
        if (candidates.size() == 1) matches.push_back({candidates.front().first, value, candidates.front().second});
        return matches;
    }

    // A cluster of short options: "-ri" is "-r -i", "-tpdf" and "-t=pdf" are "-t pdf".
    if (word.size() <= 2 || word[0] != '-') return matches;
    std::size_t pos = 1;
    // Each character names a short option. For example, "-rtpdf" yields -r as a flag, then -t,
    // which is stored and takes "pdf".
    while (pos < word.size()) {
        const std::string option_string = std::string("-") + word[pos];
        const Argument* a = find_option(option_string);
        if (!a) {
            if (matches.empty()) return matches;  // not an option of this parser
            // The rest of the cluster is no option: it is a value the previous flag refuses.
            std::string rest = word.substr(pos);
            if (rest.starts_with('=')) rest.erase(0, 1);
            // The leftover becomes an explicit value on the last flag. parse_into then rejects it,
            // e.g. "-rz" with no -z.
            matches.back().explicit_value = rest;
            return matches;
        }
        ++pos;
        if (a->action == ArgAction::Store) {
            std::optional<std::string> value;
            // A stored option takes the rest of the cluster as its value, dropping one "=" after
            // it, so "-t=pdf" and "-tpdf" both give "pdf".
            if (pos < word.size()) value = word.substr(word[pos] == '=' ? pos + 1 : pos);
            matches.push_back({a, value, option_string});
            return matches;
        }
        matches.push_back({a, std::nullopt, option_string});
        // "-r=1" attaches "1" to the flag, which parse_into then reports as ignored.
        if (pos < word.size() && word[pos] == '=') {
            matches.back().explicit_value = word.substr(pos + 1);
            return matches;
        }
    }
    return matches;
}

// Any dash word not caught by a rule below counts as an option, even when unknown; match_option
// later files it as unrecognized.
ArgumentParser::Word ArgumentParser::classify(std::string_view word) const {
    if (word == "--") return Word::EndOfOptions;
    if (word.empty() || word[0] != '-' || word == "-") return Word::Value;
    if (find_option(word)) return Word::Option;
    // A word that names an option (maybe with "=value", as a prefix or as a
    // short cluster) is an option, even when the prefix is ambiguous.
    const std::string_view name = word.starts_with("--") ? word.substr(0, word.find('=')) : word.substr(0, 2);
    if (find_option(name)) return Word::Option;
    if (settings_.allow_abbrev && word.starts_with("--") && name.size() > 2)
        for (const auto& a : arguments_)
            for (const auto& s : a->option_strings)
                if (is_long_option(s) && s.starts_with(name)) return Word::Option;
    // Negative numbers are values unless the parser has options that look like them.
    if (looks_like_negative_number(word)) {
        for (const auto& a : arguments_)
            for (const auto& s : a->option_strings)
                if (looks_like_negative_number(s)) return Word::Option;
        return Word::Value;
    }
    // A word with a space cannot be an option the user meant to type.
    if (word.find(' ') != std::string_view::npos) return Word::Value;
    return Word::Option;
}

// The type converter runs before the choices check. Only std::invalid_argument becomes a usage
// error; other exceptions propagate unchanged.
std::string ArgumentParser::convert_value(const Argument& argument, const std::string& word) const {
    std::string value;
    try {
        value = argument.type ? argument.type(word) : word;
    } catch (const std::invalid_argument& e) {
        error("argument " + argument.display_name() + ": " + e.what());
    }
    // Choices are compared with the converted value, but the message quotes the word as typed.
    if (!argument.choices.empty() &&
        std::find(argument.choices.begin(), argument.choices.end(), value) == argument.choices.end())
        error("argument " + argument.display_name() + ": invalid choice: '" + word + "' (choose from " +
              quoted_list(argument.choices) + ")" + did_you_mean(value, argument.choices));
    return value;
}

ParsedArgs ArgumentParser::parse_args(const std::vector<std::string>& args) const {
    ParsedArgs out;
    parse_into(args, 0, out);
    return out;
}

// Writes into `out`, which may already hold a parent's fields. The child's defaults are inserted
// there too, so a dest shared with the parent ends with the child's value or default.
void ArgumentParser::parse_into(const std::vector<std::string>& args, std::size_t start, ParsedArgs& out) const {
    std::vector<const Argument*> positionals;
    for (const auto& a : arguments_) {
        if (a->positional() && !a->subparsers) positionals.push_back(a.get());
        // Every dest starts at its default, so arguments that never appear still have a field.
        if (!a->dest.empty()) out.fields.insert_or_assign(a->dest, a->default_value);
    }
    // A command's handler replaces its parent's, because the child parses after the parent.
    if (handler_) out.func = handler_;

    std::vector<std::string> words;         // positional words, in order
    std::vector<std::string> unrecognized;  // words that name no option of this parser
    std::vector<const Argument*> seen;
    bool options_ended = false;

    // Gives the positional words to the positionals in order: each takes as
    // many as it may while leaving enough for the ones after it. Returns the
    // arguments left without a needed word; `leftover` gets the unused words.
    auto assign_positionals = [&](std::vector<std::string>& leftover) {
        std::vector<std::string> missing;
        std::size_t index = 0;
        for (std::size_t k = 0; k < positionals.size(); ++k) {
            const Argument& a = *positionals[k];
            std::size_t needed_after = 0;
            for (std::size_t j = k + 1; j < positionals.size(); ++j) needed_after += min_words(*positionals[j]);
            const std::size_t remaining = words.size() - index;
            const std::size_t available = remaining > needed_after ? remaining - needed_after : 0;
            const std::size_t take = std::min(max_words(a), available);
            if (take < min_words(a)) {
                missing.push_back(a.display_name());
                // A missing positional consumes no words, so the ones after it still receive
                // theirs.
                continue;
            }
            if (a.nargs == Nargs::One) {
                out.fields.insert_or_assign(a.dest, convert_value(a, words[index]));
            } else if (take > 0) {
                std::vector<std::string> values;
                for (std::size_t j = 0; j < take; ++j) values.push_back(convert_value(a, words[index + j]));
                out.fields.insert_or_assign(a.dest, std::move(values));
            }
            index += take;
        }
        leftover.assign(words.begin() + static_cast<std::ptrdiff_t>(index), words.end());
        return missing;
    };

    // Checks only options marked required, using the `seen` record of matched arguments.
    auto required_options_missing = [&]() {
        std::vector<std::string> missing;
        for (const auto& a : arguments_)
            if (!a->positional() && a->required && std::find(seen.begin(), seen.end(), a.get()) == seen.end())
                missing.push_back(a->display_name());
        return missing;
    };

    // A mistyped option gets the closest option string of this parser.
    auto report_unrecognized = [&](const std::vector<std::string>& extra) {
        if (extra.empty()) return;
        std::string hint;
        std::vector<std::string> option_strings;
        for (const auto& a : arguments_)
            option_strings.insert(option_strings.end(), a->option_strings.begin(), a->option_strings.end());
        for (const auto& word : extra) {
            if (!word.starts_with('-') || word == "-") continue;
            hint = did_you_mean(std::string_view(word).substr(0, word.find('=')), option_strings);
            if (!hint.empty()) break;
        }
        error("unrecognized arguments: " + join(extra, " ") + hint);
    };

    auto report_missing = [&](const std::vector<std::string>& missing) {
        if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
    };

    for (std::size_t i = start; i < args.size(); ++i) {
        const std::string& word = args[i];
        // After "--", every word is a value, including a second "--".
        const Word kind = options_ended ? Word::Value : classify(word);
        if (kind == Word::EndOfOptions) {
            options_ended = true;
            continue;
        }
        if (kind == Word::Value) {
            // The command is the value that arrives once every ordinary positional has one word.
            // With no positionals, the first value is the command.
            if (subparsers_argument_ && words.size() == positionals.size()) {
                // The command's name: everything after it belongs to the command.
                report_unrecognized(unrecognized);
                std::vector<std::string> leftover;
                std::vector<std::string> missing = assign_positionals(leftover);
                const ArgumentParser* command = subparsers_->find(word);
                if (!command)
                    error("argument " + subparsers_argument_->display_name() + ": invalid choice: '" + word +
                          "' (choose from " + quoted_list(subparsers_->names()) + ")" +
                          did_you_mean(word, subparsers_->names()));
                auto more = required_options_missing();
                missing.insert(missing.end(), more.begin(), more.end());
                report_missing(missing);
                out.command = word;
                // The child parses from the next word on, into the same record.
                command->parse_into(args, i + 1, out);
                return;
            }
            words.push_back(word);
            continue;
        }

        const std::vector<Match> matches = match_option(word);
        // Unknown options are gathered so they can be reported together, with one hint.
        if (matches.empty()) {
            unrecognized.push_back(word);
            continue;
        }
        for (const Match& match : matches) {
            const Argument& a = *match.argument;
            // A flag given a value, as in "--verbose=1" or "-r=x", is a usage error.
            if (a.action != ArgAction::Store && match.explicit_value)
                error("argument " + a.display_name() + ": ignored explicit argument '" + *match.explicit_value + "'");
            switch (a.action) {
                case ArgAction::Help:
                    // Help and version exit immediately with status 0, even if later words contain
                    // errors.
                    throw ParserExit(0, format_help(), false);
                case ArgAction::Version:
                    throw ParserExit(0, a.version + "\n", false);
                case ArgAction::StoreTrue:
                    out.fields.insert_or_assign(a.dest, true);
                    break;
                case ArgAction::Store: {
                    std::vector<std::string> values;
                    if (match.explicit_value) {
                        values.push_back(*match.explicit_value);
                    } else {
                        // Following words are taken while they classify as values. A one-word
                        // option stops after one, and a list stops at the next option or at "--".
                        // For example, "-f a b -t x" gives -f the words a and b.
                        while (i + 1 < args.size() && classify(args[i + 1]) == Word::Value) {
                            values.push_back(args[++i]);
                            if (a.nargs == Nargs::One) break;
                        }
                    }
                    if (values.empty())
                        error("argument " + a.display_name() +
                              (a.nargs == Nargs::One ? ": expected one argument" : ": expected at least one argument"));
                    // All words are gathered first and then converted, so a bad choice is reported
                    // with the option's own name.
                    for (auto& v : values) v = convert_value(a, v);
                    // A repeated option of one value keeps the last; every
                    // occurrence of one that takes several adds its values.
                    if (a.nargs == Nargs::One) {
                        out.fields.insert_or_assign(a.dest, std::move(values.front()));
                    } else if (std::find(seen.begin(), seen.end(), &a) != seen.end()) {
                        auto& earlier = std::get<std::vector<std::string>>(out.fields.at(a.dest));
                        earlier.insert(earlier.end(), std::make_move_iterator(values.begin()),
                                       std::make_move_iterator(values.end()));
                    } else {
                        out.fields.insert_or_assign(a.dest, std::move(values));
                    }
                    break;
                }
            }
            // Flags are recorded too, so a required flag counts as given.
            seen.push_back(&a);
        }
    }

    std::vector<std::string> leftover;
    std::vector<std::string> missing = assign_positionals(leftover);
    // Words no positional could take are reported as unrecognized, and this report comes before
    // any missing-argument error.
    unrecognized.insert(unrecognized.end(), leftover.begin(), leftover.end());
    report_unrecognized(unrecognized);
    // Reached only when no command word arrived, so a required command is reported as missing.
    if (subparsers_argument_ && subparsers_argument_->required) missing.push_back(subparsers_argument_->display_name());
    auto more = required_options_missing();
    missing.insert(missing.end(), more.begin(), more.end());
    report_missing(missing);
}

// Every usage error has status 2, and the text is the usage line followed by "prog: error:
// message".
void ArgumentParser::error(const std::string& message) const {
    throw ParserExit(2, format_usage() + prog() + ": error: " + message + "\n", true);
}

// Options come first in registration order, showing only their first option string and bracketed
// unless required. Positionals follow them, as in "mordaxel [-h] [-t TO] input".
std::string ArgumentParser::generated_usage() const {
    std::vector<std::string> parts{prog()};
    for (const auto& a : arguments_) {
        if (a->positional()) continue;
        std::string part = a->option_strings.front();
        if (a->action == ArgAction::Store) {
            part += ' ' + a->metavar;
            if (a->nargs == Nargs::OneOrMore) part += " [" + a->metavar + " ...]";
        }
        parts.push_back(a->required ? part : "[" + part + "]");
    }
    for (const auto& a : arguments_) {
        if (!a->positional()) continue;
        if (a->subparsers) {
            std::string metavar = a->metavar;
            // A slot without a metavar lists its commands, e.g. "{api,convert} ...".
            if (metavar.empty()) metavar = "{" + join(a->subparsers->names(), ",") + "}";
            parts.push_back(metavar + " ...");
        } else if (a->nargs == Nargs::ZeroOrMore) {
            parts.push_back("[" + a->metavar + " ...]");
        } else if (a->nargs == Nargs::OneOrMore) {
            parts.push_back(a->metavar + " [" + a->metavar + " ...]");
        } else {
            parts.push_back(a->metavar);
        }
    }
    return join(parts, " ");
}

// A custom usage replaces the generated one, with "{prog}" filled in.
std::string ArgumentParser::format_usage() const {
    return "usage: " + (settings_.usage.empty() ? generated_usage() : replace_prog(settings_.usage, prog())) + "\n";
}

// At 80 columns, width is 78 and help text starts at column min(longest invocation + 2, 24),
// wrapped to at least 11 columns. An invocation reaching column 23 or beyond puts its help on the
// next line, indented to that column.
std::string ArgumentParser::format_help(std::size_t columns) const {
    if (columns == 0) columns = terminal_columns();
    // Two columns are kept free at the right edge, but the width never drops below 20.
    const std::size_t width = std::max<std::size_t>(columns > 2 ? columns - 2 : 0, 20);

    // One row of the option and command sections.
    struct Row {
        std::size_t indent;
        std::string invocation;
        std::string help;
    };
    struct Section {
        std::string title;
        std::vector<Row> rows;
    };
    std::vector<Section> sections;
    for (const auto& group : groups_) {
        Section section{group->title(), {}};
        for (const Argument* a : group->members_) {
            if (a->subparsers) {
                std::string metavar = a->metavar;
                if (metavar.empty()) metavar = "{" + join(a->subparsers->names(), ",") + "}";
                section.rows.push_back({2, metavar, a->help});
                // Each command is listed under the slot's row, indented four spaces, in the order
                // it was added.
                for (const auto& entry : a->subparsers->entries_) section.rows.push_back({4, entry.name, entry.help});
            } else {
                section.rows.push_back({2, a->invocation(), a->help});
            }
        }
        // Groups with no rows, such as the positional group of a parser without positionals, are
        // left out.
        if (!section.rows.empty()) sections.push_back(std::move(section));
    }

    // The help texts start in one column: two spaces after the longest
    // invocation, but no further right than column 24.
    std::size_t longest = 0;
    for (const auto& s : sections)
        for (const auto& r : s.rows) longest = std::max(longest, r.indent + utf8_length(r.invocation));
    const std::size_t max_help_position =
        std::min<std::size_t>(24, std::max<std::size_t>(width > 20 ? width - 20 : 0, 4));
    const std::size_t help_position = std::min(longest + 2, max_help_position);
    const std::size_t help_width = std::max<std::size_t>(width > help_position ? width - help_position : 0, 11);

    std::string text = format_usage();
    // The same raw_description setting decides for both description and epilog whether their line
    // breaks are kept or the text is re-wrapped.
    if (!settings_.description.empty())
        text += "\n" + (settings_.raw_description ? settings_.description : fill(settings_.description, width)) + "\n";
    for (const auto& s : sections) {
        text += "\n" + s.title + ":\n";
        for (const auto& r : s.rows) {
            std::string line(r.indent, ' ');
            line += r.invocation;
            const std::vector<std::string> help_lines = split_into_lines(r.help, help_width);
            // A row without help text prints the invocation alone.
            if (help_lines.empty()) {
                text += line + "\n";
                continue;
            }
            const std::size_t used = r.indent + utf8_length(r.invocation);
            std::size_t first = 0;
            if (used + 2 <= help_position) {
                line.append(help_position - used, ' ');
                line += help_lines[0];
                first = 1;
            }
            text += line + "\n";
            for (std::size_t k = first; k < help_lines.size(); ++k)
                text += std::string(help_position, ' ') + help_lines[k] + "\n";
        }
    }
    if (!settings_.epilog.empty())
        text += "\n" + (settings_.raw_description ? settings_.epilog : fill(settings_.epilog, width)) + "\n";
    return text;
}

}  // namespace mordaxel::detail
