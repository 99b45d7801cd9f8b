// Exclusion patterns (directory, wildcard and regular-expression forms) over
// arbitrary path texts, as convert's --exclude applies them. The input is
// patterns and paths, one per line, the two lists parted by a NUL byte; its
// first byte picks the name rules. Also checks the wildcard's plain-comparison
// shortcuts against the general matcher.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "select/expansion.hpp"
#include "core/utf8.hpp"
#include "select/wildcard.hpp"

using namespace mordaxel::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mordaxel::fuzz::Input input(data, size);
    const std::uint8_t flags = input.byte();
    NameRules rules;
    rules.fold_case = (flags & 1) != 0;
    rules.any_separator = (flags & 2) != 0;

    const std::string_view rest = input.rest();
    const std::size_t nul = rest.find('\0');
    const std::string_view pattern_text = rest.substr(0, nul);
    const std::string_view path_text = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    auto patterns = mordaxel::fuzz::split_any(pattern_text, "\n");
    if (patterns.size() > 16) patterns.resize(16);
    auto paths = mordaxel::fuzz::split_any(path_text, "\n");
    if (paths.size() > 64) paths.resize(64);

    const ExclusionSet set(patterns, rules);
    const ExclusionSet native(patterns);
    for (const std::string& path : paths) {
        const bool excluded = set.excludes(path);
        // One set is the union of its patterns.
        bool any = false;
        for (const std::string& pattern : patterns) any = any || ExclusionSet({{pattern}}, rules).excludes(path);
        mordaxel::fuzz::check(excluded == any, "an exclusion set differs from its patterns one by one", path);
        mordaxel::fuzz::check(should_exclude_file(path, patterns) == native.excludes(path),
                              "should_exclude_file differs from ExclusionSet", path);
    }

    // Wildcards: "*X" and "X*" may be answered by plain comparison; "**X" and
    // "X**" mean the same and take the general matcher.
    for (const std::string& pattern : patterns) {
        const Wildcard plain(pattern, rules);
        for (const std::string& path : paths) {
            (void)plain.matches(path);
            const bool suffix = Wildcard("*" + pattern, rules).matches(path);
            mordaxel::fuzz::check(suffix == Wildcard("**" + pattern, rules).matches(path), "'*X' and '**X' disagree",
                                  pattern + "\n" + path);
            const bool prefix = Wildcard(pattern + "*", rules).matches(path);
            mordaxel::fuzz::check(prefix == Wildcard(pattern + "**", rules).matches(path), "'X*' and 'X**' disagree",
                                  pattern + "\n" + path);
            if (!has_wildcard_characters(pattern)) {
                mordaxel::fuzz::check(Wildcard(pattern, rules).matches(pattern), "a plain name does not match itself",
                                      pattern);
                // Without case folding or separator rules, in valid UTF-8,
                // "*X*" is a plain search for X.
                if (!rules.fold_case && !rules.any_separator && find_invalid_utf8(pattern) == std::string::npos &&
                    find_invalid_utf8(path) == std::string::npos)
                    mordaxel::fuzz::check(
                        Wildcard("*" + pattern + "*", rules).matches(path) == (path.find(pattern) != std::string::npos),
                        "'*X*' differs from a search for X", pattern + "\n" + path);
            }
        }
    }
    return 0;
}
