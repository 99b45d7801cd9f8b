// Brace and bracket expansion of one arbitrary pattern. The expansion is lazy
// and may be enormous, so only its first results are taken. Checks that
// "both" is "braces, then brackets within each brace result".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "select/expansion.hpp"

using namespace mordaxel::detail;

namespace {

constexpr std::size_t MAX_RESULTS = 2000;
constexpr std::size_t MAX_BYTES = 1 << 20;

// Up to MAX_RESULTS results (and about MAX_BYTES of text); `complete` tells
// whether the expansion ended within those limits.
std::vector<std::string> take(PatternExpansion& expansion, bool& complete, std::size_t limit = MAX_RESULTS) {
    std::vector<std::string> results;
    std::size_t bytes = 0;
    std::string next;
    complete = false;
    while (results.size() < limit && bytes < MAX_BYTES) {
        if (!expansion.next(next)) {
            complete = true;
            return results;
        }
        bytes += next.size();
        results.push_back(next);
    }
    return results;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mordaxel::fuzz::Input input(data, size);
    const std::uint8_t mode = input.byte();
    const std::string pattern(input.rest());

    bool complete = false;
    if (mode % 2 == 0) {
        // One kind at a time, then the combination against its definition.
        PatternExpansion braces_only(pattern, PatternExpansion::Groups::braces);
        const auto braces = take(braces_only, complete, 64);
        PatternExpansion both(pattern, PatternExpansion::Groups::both);
        bool both_complete = false;
        const auto combined = take(both, both_complete);

        std::vector<std::string> expected;
        bool expected_complete = complete;
        for (const std::string& brace_result : braces) {
            PatternExpansion brackets(brace_result, PatternExpansion::Groups::brackets);
            bool brackets_complete = false;
            const auto part = take(brackets, brackets_complete, MAX_RESULTS - expected.size());
            expected.insert(expected.end(), part.begin(), part.end());
            if (!brackets_complete) {
                expected_complete = false;
                break;
            }
            if (expected.size() >= MAX_RESULTS) {
                expected_complete = false;
                break;
            }
        }
        const std::size_t common = std::min(expected.size(), combined.size());
        for (std::size_t i = 0; i < common; ++i)
            mordaxel::fuzz::check(expected[i] == combined[i], "both differs from braces then brackets",
                                  pattern + "\n#" + std::to_string(i) + ": " + combined[i] + " vs " + expected[i]);
        if (expected_complete && both_complete)
            mordaxel::fuzz::check(expected.size() == combined.size(), "both yields a different number of results",
                                  pattern);
    } else {
        PatternExpansion brackets_only(pattern, PatternExpansion::Groups::brackets);
        (void)take(brackets_only, complete);
    }
    // An exhausted expansion stays exhausted.
    PatternExpansion again(pattern, PatternExpansion::Groups::brackets);
    if (take(again, complete, 8).size() < 8 && complete) {
        std::string out = "untouched";
        mordaxel::fuzz::check(!again.next(out) && out == "untouched", "an exhausted expansion produced more");
    }
    (void)normalize_path_text(pattern);
    (void)parse_calendar_date(pattern);
    return 0;
}
