#pragma once

// Input selection for the convert command: turns the user's words (paths,
// directories, wildcards, brace lists and ranges, bracket sets, file-list
// entries) into the ordered list of regular files to convert, filtered by
// exclusion patterns and a modification date.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "select/wildcard.hpp"

namespace mordaxel::detail {

// Receives one message line meant for standard output, without its line end.
using MessageSink = std::function<void(std::string_view line)>;

// Writes the line and a line feed to standard output.
void print_to_stdout(std::string_view line);

// What the caller can plug into an expansion.
struct ExpansionHooks {
    // Where messages go; empty means standard output.
    MessageSink print;
    // Polled before every candidate pattern and directory entry; once it returns
    // true the expansion stops and returns the paths found so far. Lets a caller
    // abandon a huge range such as {1..100000000000} when it is interrupted.
    std::function<bool()> stop_requested;
    // Told of every input (other than "-") that gave no file, once the
    // expansion of that input has ended without being stopped.
    std::function<void(std::string_view input)> unmatched;
};

// ---------------------------------------------------------------------------
// File list

// The entries of a file list: a UTF-8 text file read line by line (LF, CR LF
// or a lone CR end a line; a leading byte-order mark is ignored), each line
// trimmed of white space at both ends, empty lines dropped. When the file does
// not exist, prints "Error: File list '{file_list_path}' not found." and returns
// no entries. Throws std::filesystem::filesystem_error when the file exists but
// cannot be read (a directory, no permission) and std::system_error
// (std::errc::illegal_byte_sequence) when it is not valid UTF-8.
std::vector<std::string> read_file_list(const std::string& file_list_path, const MessageSink& print = {});

// ---------------------------------------------------------------------------
// Brace and bracket expansion (purely textual)

// Produces the expansions of one pattern lazily, one at a time, in order, so
// that a range such as {1..100000000} costs time but no memory. Numbers in
// brace ranges may have any number of digits.
class PatternExpansion {
public:
    enum class Groups {
        braces,    // {a,b,c} and {1..9}
        brackets,  // [abc] and [a-z]
        both,      // braces, then brackets within each brace result
    };

    explicit PatternExpansion(std::string_view pattern, Groups groups = Groups::both);
    ~PatternExpansion();
    PatternExpansion(PatternExpansion&&) noexcept;
    PatternExpansion& operator=(PatternExpansion&&) noexcept;

    // Stores the next expansion in `out`; false (and `out` untouched) when there
    // are no more.
    bool next(std::string& out);

private:
    class Engine;
    std::unique_ptr<Engine> outer_;
    std::unique_ptr<Engine> inner_;  // brackets within the current brace result (Groups::both)
    bool both_ = false;
};

// Brace expansion of one pattern, all results at once.
std::vector<std::string> expand_braces(std::string_view pattern);
// Bracket expansion of one pattern, all results at once.
std::vector<std::string> expand_brackets(std::string_view pattern);
// Brace expansion, then bracket expansion of every result, all results at once.
std::vector<std::string> expand_all_patterns(std::string_view pattern);

// ---------------------------------------------------------------------------
// Paths

// Normalised form of a path text: repeated separators and "." components
// removed, no trailing separator, ".." kept, no leading "./"; "." for the
// current directory. The empty text stays empty (it names nothing).
std::string normalize_path_text(std::string_view path);

// ---------------------------------------------------------------------------
// Filter

// Exclusion patterns compiled once for many paths. A pattern is tried with up to
// three tests, in order, and the first that succeeds excludes the path:
// directory (pattern ends with "/" or "\": the parent path's text ends with the
// pattern stripped of its trailing separators), wildcard (pattern contains "*"
// or "?": the whole path text or the file name matches), regular expression
// (pattern starts with "^": PCRE2, UTF, searched; an invalid expression excludes
// paths that contain the pattern without its "^" as plain text). One set
// serves one thread at a time (it owns the expressions' match buffers).
class ExclusionSet {
public:
    explicit ExclusionSet(const std::optional<std::vector<std::string>>& patterns,
                          NameRules rules = NameRules::native());
    ~ExclusionSet();
    ExclusionSet(const ExclusionSet&) = delete;
    ExclusionSet& operator=(const ExclusionSet&) = delete;

    // True when some pattern excludes the path text.
    bool excludes(std::string_view path_text) const;

    bool empty() const { return patterns_.empty(); }

private:
    struct Pattern;
    std::vector<std::unique_ptr<Pattern>> patterns_;
    NameRules rules_;
};

// True when the exclusion patterns exclude the path text (as the expansion
// produced it). Absent or empty patterns exclude nothing. Compiles the patterns
// on every call: for many paths, use one ExclusionSet.
bool should_exclude_file(std::string_view file_path, const std::optional<std::vector<std::string>>& exclude_patterns);

// True when the path names a regular file (links followed), is not excluded,
// and, when modified_since is present and not empty, was last modified (local
// time) on or after 00:00 of that day. A date that is not YYYY-MM-DD (month and
// day may have one digit) prints "Error: Invalid date format '{modified_since}'.
// Use YYYY-MM-DD." for this file, and the file is dropped.
bool should_include_file(std::string_view file_path, const std::optional<std::vector<std::string>>& exclude_patterns,
                         const std::optional<std::string>& modified_since, const MessageSink& print = {});

// Parses YYYY-MM-DD (four-digit year, one- or two-digit month and day, a date of
// the calendar). Returns {year, month, day}, or nothing.
struct CalendarDate {
    int year = 0;
    int month = 0;
    int day = 0;
};
std::optional<CalendarDate> parse_calendar_date(std::string_view text);

// ---------------------------------------------------------------------------
// Expansion

// Resolves every input in order: "-" is skipped; every other input is brace-
// and bracket-expanded lazily, and each resulting pattern names a directory
// (listed: recursively, or only the names holding a dot), a wildcard pattern
// (matched relative to the current directory; "**" searched from every
// directory below it), or a literal path. Every candidate goes through
// should_include_file. Returns the paths in order, without duplicates.
std::vector<std::filesystem::path> enhanced_expand_inputs(
    const std::vector<std::string>& inputs, bool recursive = false,
    const std::optional<std::vector<std::string>>& exclude_patterns = std::nullopt,
    const std::optional<std::string>& modified_since = std::nullopt, const ExpansionHooks& hooks = {});

// The same as enhanced_expand_inputs, with every path as its text (the
// platform's separator).
std::vector<std::string> expand_inputs(const std::vector<std::string>& inputs, bool recursive = false,
                                       const std::optional<std::vector<std::string>>& exclude_patterns = std::nullopt,
                                       const std::optional<std::string>& modified_since = std::nullopt,
                                       const ExpansionHooks& hooks = {});

// A new list holding the first occurrence of every distinct item, in order.
template <typename T, typename Hash = std::hash<T>>
std::vector<T> remove_duplicates_preserve_order(const std::vector<T>& items) {
    std::unordered_set<T, Hash> seen;
    std::vector<T> result;
    result.reserve(items.size());
    for (const T& item : items)
        if (seen.insert(item).second) result.push_back(item);
    return result;
}

}  // namespace mordaxel::detail
