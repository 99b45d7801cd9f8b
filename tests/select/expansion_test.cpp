/*
 * Exercises the path selection layer end to end: pattern text expansion (braces, then brackets,
 * both all at once and one item at a time through PatternExpansion), path text normalisation,
 * exclusion decisions, calendar date parsing, and expand_inputs over real trees built in a
 * temporary working directory. Each parameterised suite carries a case struct with its own
 * PrintTo, so a failure names the pattern instead of dumping bytes. Tree cases describe expected
 * output as spans, because the order of siblings depends on how the file system lists a directory.
 * The on-disk fixtures change the process working directory in SetUp and restore it in TearDown.
 * Messages, unmatched inputs and stop requests pass through ExpansionHooks callbacks, and
 * permission tests skip when PermissionChecks cannot become active.
 */
#include "select/expansion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>

#include "support/process.hpp"
#include "support/unprivileged.hpp"

namespace mordaxel::detail {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Brace and bracket expansion (texts only)

struct ExpansionCase {
    std::string pattern;
    // The full expected sequence, in order and with duplicates kept; an empty list means the
    // pattern yields nothing at all, not even itself.
    Strings expected;
};

// Names each case by its quoted pattern in gtest output; without it gtest would print the struct
// as raw bytes.
void PrintTo(const ExpansionCase& c, std::ostream* os) { *os << '"' << c.pattern << '"'; }

class AllPatterns : public ::testing::TestWithParam<ExpansionCase> {};

TEST_P(AllPatterns, ExpandsBracesThenBrackets) {
    const auto& c = GetParam();
    // The eager form is the reference that the lazy form below is compared with, item by item.
    EXPECT_EQ(expand_all_patterns(c.pattern), c.expected);
    // The lazy form produces exactly the same sequence.
    PatternExpansion lazy(c.pattern);
    // Pulls items until next returns false, so a pattern with no results, such as f{3..1}, leaves
    // this empty.
    Strings produced;
    std::string item;
    while (lazy.next(item)) produced.push_back(item);
    EXPECT_EQ(produced, c.expected);
    // Once it is exhausted, a further call must keep returning false rather than starting over.
    EXPECT_FALSE(lazy.next(item));
}

// These cases fix the brace rules. A numeric range accepts signs, spaces and leading zeros and
// drops them (f{01..03} gives f1, f2, f3), has no 64-bit limit, and yields nothing when it
// descends, which empties the whole pattern. A step or a letter range is no range: the braces go
// and the dots stay. Comma lists trim the spaces around items and keep empty items. Braces do not
// nest: the first '}' closes the group, so {a,{b,c}} gives a}, {b} and c}. Empty braces and an
// unclosed '{' stay as text.
INSTANTIATE_TEST_SUITE_P(
    Braces, AllPatterns,
    ::testing::Values(ExpansionCase{"file_{1..3}.txt", {"file_1.txt", "file_2.txt", "file_3.txt"}},
                      ExpansionCase{"f{01..03}", {"f1", "f2", "f3"}}, ExpansionCase{"f{3..1}", {}},
                      ExpansionCase{"f{-1..1}", {"f-1", "f0", "f1"}}, ExpansionCase{"f{1..10..2}", {"f1..10..2"}},
                      ExpansionCase{"f{a..c}", {"fa..c"}}, ExpansionCase{"{a, b ,c}.md", {"a.md", "b.md", "c.md"}},
                      ExpansionCase{"x{a,,b}", {"xa", "x", "xb"}}, ExpansionCase{"{a}", {"a"}},
                      ExpansionCase{"{a,{b,c}}.txt", {"a}.txt", "{b}.txt", "c}.txt"}},
                      ExpansionCase{"{a,b}/{a,b}.txt", {"a/a.txt", "a/a.txt", "b/b.txt", "b/b.txt"}},
                      ExpansionCase{"./{a,b}/file-{1..2}.txt",
                                    {"./a/file-1.txt", "./a/file-2.txt", "./b/file-1.txt", "./b/file-2.txt"}},
                      // No groups, empty braces, signs and spaces in ranges, big numbers.
                      ExpansionCase{"plain.txt", {"plain.txt"}}, ExpansionCase{"", {""}},
                      ExpansionCase{"a{}b", {"a{}b"}}, ExpansionCase{"a{}b{c}", {"a{}bc"}},
                      ExpansionCase{"{ +1 .. 003 }", {"1", "2", "3"}}, ExpansionCase{"{-2..-0}", {"-2", "-1", "0"}},
                      ExpansionCase{"{-1..-3}", {}}, ExpansionCase{"{99..101}", {"99", "100", "101"}},
                      ExpansionCase{"x{1..3}{3..1}", {}}, ExpansionCase{"{1...3}", {"1...3"}},
                      ExpansionCase{"{1..2..}", {"1..2.."}}, ExpansionCase{"{1..2x}", {"1..2x"}},
                      ExpansionCase{"{..}", {".."}}, ExpansionCase{"{,}", {"", ""}},
                      ExpansionCase{"{99999999999999999998..100000000000000000001}",
                                    {"99999999999999999998", "99999999999999999999", "100000000000000000000",
                                     "100000000000000000001"}},
                      ExpansionCase{"{-100000000000000000001..-99999999999999999999}",
                                    {"-100000000000000000001", "-100000000000000000000", "-99999999999999999999"}},
                      // The first group varies slowest.
                      ExpansionCase{"{a,b}{1..2}", {"a1", "a2", "b1", "b2"}},
                      // Groups are replaced one after the other: a value may bring in a later group's text.
                      ExpansionCase{"{x,{b}}{b}", {"x}b", "bb"}}, ExpansionCase{"{a,b}{a,b}", {"aa", "aa", "bb", "bb"}},
                      ExpansionCase{"no{close", {"no{close"}}));

// These cases fix the bracket rules. One character, a hyphen and one character form a range, in
// code point order, when both ends are digits or both are letters; [c-a] and [9-0] give nothing. A
// three-character body that holds a hyphen but is no such range keeps its text without the
// brackets ([1-a], [ab-], [a--]). Any other body is split into single characters, each its own
// result, with no negation ([!ab] gives !, a and b) and no ranges inside ([a-z0-9] gives six
// items). Empty brackets stay as text.
INSTANTIATE_TEST_SUITE_P(
    Brackets, AllPatterns,
    ::testing::Values(ExpansionCase{"pic[1-3].png", {"pic1.png", "pic2.png", "pic3.png"}},
                      ExpansionCase{"f[a-c]", {"fa", "fb", "fc"}}, ExpansionCase{"f[c-a]", {}},
                      ExpansionCase{"f[a-z0-9]", {"fa", "f-", "fz", "f0", "f-", "f9"}},
                      ExpansionCase{"f[!ab]", {"f!", "fa", "fb"}}, ExpansionCase{"f[ab-]", {"fab-"}},
                      ExpansionCase{"f[1-a]", {"f1-a"}},
                      ExpansionCase{"report[final].pdf",
                                    {"reportf.pdf", "reporti.pdf", "reportn.pdf", "reporta.pdf", "reportl.pdf"}},
                      ExpansionCase{"[a-b]{1..2}", {"a1", "b1", "a2", "b2"}},
                      // An upper- to lower-case span takes in what lies between "Z" and "a".
                      ExpansionCase{"[Y-b]", {"Y", "Z", "[", "\\", "]", "^", "_", "`", "a", "b"}},
                      ExpansionCase{"[]", {"[]"}}, ExpansionCase{"[-]", {"-"}}, ExpansionCase{"[a-]", {"a", "-"}},
                      ExpansionCase{"[0-0]", {"0"}}, ExpansionCase{"[9-0]", {}}, ExpansionCase{"[a--]", {"a--"}},
                      ExpansionCase{"x[ab][12]", {"xa1", "xa2", "xb1", "xb2"}},
                      // Characters are code points: letters of other scripts make ranges too.
                      ExpansionCase{"[\xc3\xa9-\xc3\xaa]", {"\xc3\xa9", "\xc3\xaa"}},
                      ExpansionCase{"[\xce\xb1-\xce\xb3]", {"\xce\xb1", "\xce\xb2", "\xce\xb3"}},
                      ExpansionCase{"[\xce\xb1\xce\xb2]", {"\xce\xb1", "\xce\xb2"}},
                      ExpansionCase{"[a-\xe2\x82\xac]", {"a-\xe2\x82\xac"}},  // the euro sign is no letter
                      ExpansionCase{"[\xff-a]", {"\xff-a"}}));

// The range holds more values than a 64-bit counter can count, so this only passes if next yields
// items without enumerating the range up front; each loop stops after a fixed number of calls.
TEST(PatternExpansion, HugeRangeIsProducedLazily) {
    // Twenty-one digits: no list of these could ever be built.
    PatternExpansion expansion("f{1..100000000000000000000}.txt");
    std::string item;
    Strings first;
    for (int i = 0; i < 3 && expansion.next(item); ++i) first.push_back(item);
    EXPECT_EQ(first, (Strings{"f1.txt", "f2.txt", "f3.txt"}));

    // A bracket group inside each brace result varies fastest, also lazily.
    PatternExpansion nested("[ab]{1..100000000000000000000}");
    first.clear();
    for (int i = 0; i < 5 && nested.next(item); ++i) first.push_back(item);
    // a and b alternate while the number advances, which shows that the bracket group is expanded
    // per brace result.
    EXPECT_EQ(first, (Strings{"a1", "b1", "a2", "b2", "a3"}));
}

TEST(PatternExpansion, BracesAndBracketsAlone) {
    // Each half leaves the other kind of group as literal text; applied one after the other, they
    // give the AllPatterns results.
    EXPECT_EQ(expand_braces("[a-b]{1..2}"), (Strings{"[a-b]1", "[a-b]2"}));
    EXPECT_EQ(expand_brackets("[a-b]{1..2}"), (Strings{"a{1..2}", "b{1..2}"}));
}

TEST(RemoveDuplicates, KeepsFirstOccurrences) {
    // The first copy of each text stays where it was and later copies vanish; an empty input gives
    // an empty output.
    EXPECT_EQ(remove_duplicates_preserve_order(Strings{"b", "a", "b", "c", "a"}), (Strings{"b", "a", "c"}));
    EXPECT_EQ(remove_duplicates_preserve_order(Strings{}), Strings{});
}

// The normalisation works on the text alone. Empty and '.' components vanish, trailing separators
// go, and a leading '/' survives. '..' is kept as written, because resolving it would need the
// file system. A path that reduces to nothing becomes '.', but the empty input stays empty.
TEST(NormalizePathText, DropsDotsAndRepeatedSeparators) {
    EXPECT_EQ(normalize_path_text("a//b/./c/"), "a/b/c");
    EXPECT_EQ(normalize_path_text("./a.txt"), "a.txt");
    EXPECT_EQ(normalize_path_text("."), ".");
    EXPECT_EQ(normalize_path_text("./"), ".");
    EXPECT_EQ(normalize_path_text("/"), "/");
    EXPECT_EQ(normalize_path_text("//x//"), "/x");
    EXPECT_EQ(normalize_path_text("../a/../b"), "../a/../b");
    EXPECT_EQ(normalize_path_text(""), "");
}

// ---------------------------------------------------------------------------
// Exclusion patterns, on path texts

struct ExcludeCase {
    std::string pattern;
    std::string path;
    // Whether this one pattern alone must exclude this path.
    bool excluded;
};

// Names a case by its pattern and path, so a failing row can be found in the list below.
void PrintTo(const ExcludeCase& c, std::ostream* os) { *os << '"' << c.pattern << "\" on \"" << c.path << '"'; }

class ExcludePattern : public ::testing::TestWithParam<ExcludeCase> {};

TEST_P(ExcludePattern, Decides) {
    const auto& c = GetParam();
    // The pattern is wrapped in a list, since should_exclude_file takes a list of patterns that
    // may also be absent.
    EXPECT_EQ(should_exclude_file(c.path, Strings{c.pattern}), c.excluded);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExcludePattern,
                         ::testing::Values(
                             // Directory: a plain suffix test on the parent's text.
                             ExcludeCase{"tmp/", "tmp/a.txt", true}, ExcludeCase{"tmp/", "build/tmp/a.txt", true},
                             ExcludeCase{"tmp/", "mytmp/a.txt", true}, ExcludeCase{"tmp/", "tmp/sub/a.txt", false},
                             ExcludeCase{"tmp\\", "build/tmp/a.txt", true}, ExcludeCase{"tmp//\\/", "tmp/a.txt", true},
                             ExcludeCase{"./", "a.txt", true}, ExcludeCase{"./", "docs/a.txt", false},
                             ExcludeCase{"/", "/abs.txt", true}, ExcludeCase{"sub/", "docs/sub/deep.md", true},
                             ExcludeCase{"ocs/", "docs/guide.md", true},
                             // Wildcard: the whole text or the name alone; "*" crosses separators.
                             ExcludeCase{"*.md", "docs/sub/deep.md", true}, ExcludeCase{"*.md", "notes.txt", false},
                             ExcludeCase{"docs*", "docs/sub/x.txt", true}, ExcludeCase{"d?cs/*", "docs/a", true},
                             ExcludeCase{"?.txt", "docs/a.txt", true}, ExcludeCase{"deep*", "docs/sub/deep.md", true},
                             ExcludeCase{"*.MD", "a.md", false}, ExcludeCase{"[ab]*.txt", "docs/b1.txt", true},
                             ExcludeCase{"[!ab]*.txt", "b1.txt", false}, ExcludeCase{"[!ab]*.txt", "docs/b1.txt", true},
                             // Regular expression: searched, "^" anchors at the start; UTF-8 aware.
                             ExcludeCase{"^docs/sub", "docs/sub/deep.md", true},
                             ExcludeCase{"^docs/sub", "x/docs/sub/a", false}, ExcludeCase{"^.+\\.txt$", "a.txt", true},
                             ExcludeCase{"^(?i)DOCS/", "docs/a", true}, ExcludeCase{"^.\\.txt", "\xc3\xa9.txt", true},
                             ExcludeCase{"^a", "a\xff.txt", true}, ExcludeCase{"^docs$|notes", "x/notes.txt", true},
                             // An invalid expression falls back to plain text without the "^".
                             ExcludeCase{"^docs/[sub", "docs/sub/deep.md", false},
                             ExcludeCase{"^docs/[sub", "x/docs/[sub]/a", true}, ExcludeCase{"^a(", "xa(.txt", true},
                             ExcludeCase{"^\xff", "a\xff", true},
                             // Fits no test: excludes nothing.
                             ExcludeCase{"notes.txt", "docs/notes.txt", false}, ExcludeCase{"[ab].txt", "a.txt", false},
                             ExcludeCase{"docs", "docs/a.txt", false}, ExcludeCase{"", "a.txt", false}));

TEST(ExcludePatterns, FirstSucceedingTestOfAnyPatternExcludes) {
    // An absent list and an empty list both exclude nothing.
    EXPECT_FALSE(should_exclude_file("a.txt", std::nullopt));
    EXPECT_FALSE(should_exclude_file("a.txt", Strings{}));
    // Patterns are tried in order, and the first one that excludes decides; here "nothing" fits no
    // test, and "*.txt" matches.
    EXPECT_TRUE(should_exclude_file("docs/a.txt", Strings{"nothing", "*.txt"}));
    // A pattern that starts with "^" and holds "*" is tried as a wildcard first, then as an expression.
    EXPECT_TRUE(should_exclude_file("^x", Strings{"^*"}));
    // "^a.*c" has no '*' standing alone after a literal, but it still holds '*', so the wildcard
    // test fails first (the '^' is literal there) and then the expression matches.
    EXPECT_TRUE(should_exclude_file("abc", Strings{"^a.*c"}));
    // As a wildcard, the literal '^' fails; as an expression, a* followed by c cannot match "abc"
    // from the start, so nothing excludes it.
    EXPECT_FALSE(should_exclude_file("abc", Strings{"^a*c"}));
    // The directory test is plain text, and the wildcard test never matches a trailing separator.
    EXPECT_FALSE(should_exclude_file("build-1/a.o", Strings{"build-*/"}));
    // The parent text here really ends in "build-*", so the plain suffix test matches.
    EXPECT_TRUE(should_exclude_file("build-*/a.o", Strings{"build-*/"}));
}

// An expression that backtracks without end hits the matcher's limits. Not
// knowing whether it matches must not let the file through: it is excluded,
// and the failure is reported once for the pattern.
TEST(ExcludePatterns, MatchFailuresExcludeAndAreReportedOnce) {
    // Forty a's followed by text without an x make the nested quantifier try a vast number of
    // splits; the name still contains "secret", so excluding it is right either way.
    const std::string runaway = std::string(40, 'a') + "-secret.md";
    // One ExclusionSet is reused for all four paths, so the warning can be checked to appear once
    // across several calls.
    const ExclusionSet exclusions(Strings{"^(a+)+x|secret"});
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(exclusions.excludes(runaway));
    EXPECT_TRUE(exclusions.excludes("docs/" + runaway));
    // This name has no run of a's to backtrack over, so the second alternative decides normally.
    EXPECT_TRUE(exclusions.excludes("b-secret.md"));
    // A path that neither matches nor fails the match is kept.
    EXPECT_FALSE(exclusions.excludes("plain.md"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Exactly one line for two failing paths, written to standard error: the warning belongs to
    // the pattern, not to each path.
    EXPECT_EQ(err,
              "Warning: the exclusion pattern '^(a+)+x|secret' could not be tested against some paths (match limit "
              "exceeded); those files are excluded.\n");
}

// ---------------------------------------------------------------------------
// Date parsing

TEST(CalendarDate, ParsesYearMonthDay) {
    // Months and days need no zero padding.
    const auto date = parse_calendar_date("2024-3-5");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->year, 2024);
    EXPECT_EQ(date->month, 3);
    EXPECT_EQ(date->day, 5);
    // Leap days in 2024 and 2000, and the extreme years 0001 and 9999, are all valid.
    for (const char* good :
         {"2024-03-05", "2024-03-5", "2024-3-05", "2024-02-29", "2000-02-29", "9999-12-31", "0001-01-01"})
        EXPECT_TRUE(parse_calendar_date(good)) << good;
    // Rejected: impossible days, including 29 February 1900 (divisible by 100 but not by 400),
    // month or day 0, year 0000, any time part or surrounding space, years of other than four
    // digits, other separators, signs, three-digit days, missing parts and empty text.
    for (const char* bad : {"2023-02-29", "1900-02-29",       "2024-04-31",       "2024-13-01",  "2024-00-10",
                            "2024-01-00", "2024-03-05 10:00", "2024-03-05T00:00", " 2024-03-05", "2024-03-05 ",
                            "24-03-05",   "02024-03-05",      "2024/03/05",       "2024-1-001",  "2024-03",
                            "abcd-01-01", "2024--03-05",      "2024-+3-05",       "0000-01-01",  ""})
        EXPECT_FALSE(parse_calendar_date(bad)) << bad;
}

// ---------------------------------------------------------------------------
// Trees on disk

// Runs a test inside a fresh temporary directory and returns to the previous
// working directory afterwards.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory is recorded before switching, so that TearDown can go back; every
        // relative path in the test then resolves inside the temporary directory.
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // The current directory is shared by the whole process, so without this the next test would
    // start inside this test's directory.
    void TearDown() override { fs::current_path(previous_); }

    // The content defaults to one character, enough for tests that only need the file to exist.
    void write(const std::string& path, std::string_view content = "x") const { dir_.write(path, content); }

    // Expands and records every printed message.
    Strings expand(const Strings& inputs, bool recursive = false, const std::optional<Strings>& exclude = std::nullopt,
                   const std::optional<std::string>& modified_since = std::nullopt) {
        ExpansionHooks hooks;
        // Only the print hook is set. Messages are appended in order, so a test can compare them
        // exactly; the other hooks keep their defaults.
        hooks.print = [this](std::string_view line) { messages_.emplace_back(line); };
        return expand_inputs(inputs, recursive, exclude, modified_since, hooks);
    }

    mordaxel::testing::TempDir dir_;
    fs::path previous_;
    // Gathers the messages of every expand call; tests clear it by hand between checks.
    Strings messages_;
};

// The names in a directory in the order the file system lists them.
Strings listing(const fs::path& dir) {
    Strings names;
    // Names only, in whatever order directory_iterator gives; '.' and '..' never appear.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

// Paths of siblings in one directory, put in the order the file system lists them.
Strings in_listing_order(Strings paths) {
    // Returns early because front() may not be called on an empty vector.
    if (paths.empty()) return paths;
    // Only the first path's parent is listed, so all paths must be siblings; a bare name has an
    // empty parent, which means the current directory.
    const fs::path parent = fs::path(paths.front()).parent_path();
    const Strings order = listing(parent.empty() ? fs::path(".") : parent);
    const auto rank = [&](const std::string& p) {
        // A name that is not in the listing ranks as order.size(), after every listed name.
        return std::find(order.begin(), order.end(), fs::path(p).filename().string()) - order.begin();
    };
    // Sorts by rank alone; names that are missing from the listing share a rank, so their order
    // among themselves is unspecified.
    std::sort(paths.begin(), paths.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return paths;
}

// Part of an expected result: paths in a fixed order, or siblings of one
// directory in the order the file system lists them.
struct Span {
    // True when these siblings must appear in the directory's listing order rather than the order
    // written here.
    bool listed;
    Strings paths;
};
Span fixed(Strings paths) { return {false, std::move(paths)}; }
Span listed(Strings paths) { return {true, std::move(paths)}; }

struct TreeCase {
    // Used as the gtest parameter name, so it must be a valid identifier and unique within the
    // suite.
    std::string name;
    Strings inputs;
    bool recursive = false;
    // Absent means no exclusion list at all, which is a different argument from an empty list.
    std::optional<Strings> exclude;
    // The spans are joined in order; an empty vector means no file is selected.
    std::vector<Span> expected;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// The example tree: a.txt, b.md, README, .env, docs/{guide.md, notes.txt,
// sub/deep.md}, img/{p1,p2,p3}.png.
class InExampleTree : public InTempDir {
protected:
    void SetUp() override {
        // The base SetUp runs first, so the files are written into the fresh temporary working
        // directory.
        InTempDir::SetUp();
        for (const char* file : {"a.txt", "b.md", "README", ".env", "docs/guide.md", "docs/notes.txt",
                                 "docs/sub/deep.md", "img/p1.png", "img/p2.png", "img/p3.png"})
            write(file);
    }
};

// Joins the tree fixture to a parameter, so each TreeCase runs against its own fresh copy of the
// example tree.
class ExampleTree : public InExampleTree, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ExampleTree, SelectsFiles) {
    const auto& c = GetParam();
    Strings expected;
    for (const Span& run : c.expected) {
        // Listed spans are sorted into the real directory order before they are joined.
        const Strings part = run.listed ? in_listing_order(run.paths) : run.paths;
        expected.insert(expected.end(), part.begin(), part.end());
    }
    // No case has a date filter, so none may print anything.
    EXPECT_EQ(expand(c.inputs, c.recursive, c.exclude), expected);
    EXPECT_THAT(messages_, IsEmpty());
    // The path form carries the same texts.
    std::vector<fs::path> paths = enhanced_expand_inputs(c.inputs, c.recursive, c.exclude);
    ASSERT_EQ(paths.size(), expected.size());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i].string(), expected[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleTree,
    ::testing::Values(
        TreeCase{"DirectoryTakesNamesWithDot", {"docs"}, false, {}, {listed({"docs/guide.md", "docs/notes.txt"})}},
        TreeCase{"DirectoryRecursive",
                 {"docs"},
                 true,
                 {},
                 {listed({"docs/guide.md", "docs/notes.txt"}), fixed({"docs/sub/deep.md"})}},
        TreeCase{"CurrentDirectorySkipsNamesWithoutDot", {"."}, false, {}, {listed({"a.txt", "b.md", ".env"})}},
        TreeCase{"DirectoryPathIsNormalised", {"./docs//sub/"}, false, {}, {fixed({"docs/sub/deep.md"})}},
        TreeCase{"Star", {"*.md"}, false, {}, {fixed({"b.md"})}},
        TreeCase{
            "StarMatchesDotNamesAndSkipsDirectories", {"*"}, false, {}, {listed({"a.txt", "b.md", "README", ".env"})}},
        TreeCase{"DotPrefix", {".e*"}, false, {}, {fixed({".env"})}},
        TreeCase{"DoubleStarNeedsOneLevel", {"**/*.md"}, false, {}, {fixed({"docs/guide.md", "docs/sub/deep.md"})}},
        TreeCase{"DoubleStarAnywhere", {"**.md"}, false, {}, {fixed({"b.md", "docs/guide.md", "docs/sub/deep.md"})}},
        TreeCase{"ComponentsMatchDirectoriesOnly", {"*/*.md"}, false, {}, {fixed({"docs/guide.md"})}},
        TreeCase{"MixedComponents", {"d?cs/s*/*"}, false, {}, {fixed({"docs/sub/deep.md"})}},
        TreeCase{"WildcardThroughParent", {"docs/../*.md"}, false, {}, {fixed({"docs/../b.md"})}},
        TreeCase{"DotSlashWildcard", {"./img/*1.png"}, false, {}, {fixed({"img/p1.png"})}},
        TreeCase{"BracketSet", {"img/p[1-2].png"}, false, {}, {fixed({"img/p1.png", "img/p2.png"})}},
        TreeCase{
            "RangeSkipsMissing", {"img/p{1..4}.png"}, false, {}, {fixed({"img/p1.png", "img/p2.png", "img/p3.png"})}},
        TreeCase{"BracesThenWildcards",
                 {"{img,docs}/*.{png,md}"},
                 false,
                 {},
                 {listed({"img/p1.png", "img/p2.png", "img/p3.png"}), fixed({"docs/guide.md"})}},
        TreeCase{"LiteralForms", {"a.txt", "./a.txt", "{a.txt,a.txt}"}, false, {}, {fixed({"a.txt"})}},
        TreeCase{"LiteralWithoutDot", {"README"}, false, {}, {fixed({"README"})}},
        TreeCase{"LiteralKeepsParentComponents", {"docs/../a.txt"}, false, {}, {fixed({"docs/../a.txt"})}},
        TreeCase{"LiteralTrailingSeparator", {"a.txt/"}, false, {}, {fixed({"a.txt"})}},
        TreeCase{"HyphenMissingAndEmptyInputsGiveNothing", {"-", "missing.txt", "nope/*.md", "", "{}"}, false, {}, {}},
        TreeCase{"FirstOccurrenceKeepsItsPlace",
                 {"docs/sub/deep.md", "docs"},
                 true,
                 {},
                 {fixed({"docs/sub/deep.md"}), listed({"docs/guide.md", "docs/notes.txt"})}},
        TreeCase{
            "ExcludeDirectorySuffix", {"docs"}, true, Strings{"sub/"}, {listed({"docs/guide.md", "docs/notes.txt"})}},
        TreeCase{"ExcludePlainSuffix", {"docs"}, true, Strings{"ocs/"}, {fixed({"docs/sub/deep.md"})}},
        TreeCase{"ExcludeBareNameDoesNothing",
                 {"docs"},
                 true,
                 Strings{"notes.txt"},
                 {listed({"docs/guide.md", "docs/notes.txt"}), fixed({"docs/sub/deep.md"})}},
        TreeCase{"ExcludeWildcard", {"docs"}, true, Strings{"*.md"}, {fixed({"docs/notes.txt"})}},
        TreeCase{"ExcludeRegularExpression",
                 {"docs"},
                 true,
                 Strings{"^docs/sub"},
                 {listed({"docs/guide.md", "docs/notes.txt"})}},
        TreeCase{"ExcludeInvalidExpressionAsText",
                 {"docs"},
                 true,
                 Strings{"^docs/[sub"},
                 {listed({"docs/guide.md", "docs/notes.txt"}), fixed({"docs/sub/deep.md"})}},
        TreeCase{"ExcludeSeveral", {"."}, true, Strings{"*.png", "^docs", "./"}, {}}),
    [](const ::testing::TestParamInfo<TreeCase>& param_info) { return param_info.param.name; });

TEST_F(InExampleTree, RecursiveCurrentDirectoryTakesEveryFile) {
    // Compared as a set only: recursion through '.' takes every regular file, README included,
    // though the plain listing of '.' skips names without a dot.
    const Strings result = expand({"."}, true);
    EXPECT_THAT(result,
                ::testing::UnorderedElementsAre("a.txt", "b.md", "README", ".env", "docs/guide.md", "docs/notes.txt",
                                                "docs/sub/deep.md", "img/p1.png", "img/p2.png", "img/p3.png"));
}

TEST_F(InExampleTree, AbsolutePathsStayAbsolute) {
    const std::string root = dir_.path().string();
    // Repeated separators collapse, but the temporary directory's absolute prefix is kept.
    EXPECT_EQ(expand({root + "//a.txt"}), Strings{root + "/a.txt"});
    EXPECT_EQ(expand({root + "/img/p[13].png"}), (Strings{root + "/img/p1.png", root + "/img/p3.png"}));
    EXPECT_EQ(expand({root + "/docs/*.md"}), Strings{root + "/docs/guide.md"});
    // "**" in an absolute pattern is matched from its own root only.
    EXPECT_EQ(expand({root + "/**/*.md"}), Strings{root + "/docs/guide.md"});
    // A trailing separator names the directory, so its listing is returned.
    EXPECT_EQ(expand({root + "/docs/sub/"}), Strings{root + "/docs/sub/deep.md"});
}

TEST_F(InExampleTree, FileListEntriesAreInputs) {
    // Blanks around entries are trimmed and blank lines dropped; '-' survives the reading and is
    // only ignored when it is expanded.
    write("list.txt", "   a.txt  \n\n-\nimg/*.png\n");
    Strings inputs = read_file_list("list.txt");
    EXPECT_EQ(inputs, (Strings{"a.txt", "-", "img/*.png"}));
    Strings expected{"a.txt"};
    for (const auto& p : in_listing_order({"img/p1.png", "img/p2.png", "img/p3.png"})) expected.push_back(p);
    EXPECT_EQ(expand(inputs), expected);
}

TEST_F(InExampleTree, HugeRangeCostsNoMemoryAndCanBeStopped) {
    write("7.txt");
    write("2500.txt");
    int polls = 0;
    ExpansionHooks hooks;
    // The hook answers true from its 3001st call on.
    hooks.stop_requested = [&] { return ++polls > 3000; };
    // Far more patterns than could ever be held: they are resolved one by one.
    EXPECT_EQ(expand_inputs({"{1..100000000000000000000}.txt"}, false, std::nullopt, std::nullopt, hooks),
              (Strings{"7.txt", "2500.txt"}));
    // Polling happens about once per candidate, and the expansion must end within a hundred polls
    // of the first true answer.
    EXPECT_GT(polls, 3000);
    EXPECT_LT(polls, 3100);
}

TEST_F(InExampleTree, InputsThatGiveNoFileAreReported) {
    const auto unmatched = [](const Strings& inputs, const std::optional<Strings>& exclude,
                              std::function<bool()> stop = {}) {
        Strings reported;
        ExpansionHooks hooks;
        // Receives each input, as written, whose expansion left no file after filtering.
        hooks.unmatched = [&](std::string_view input) { reported.emplace_back(input); };
        hooks.stop_requested = std::move(stop);
        expand_inputs(inputs, false, exclude, std::nullopt, hooks);
        return reported;
    };
    // A mistyped name, a pattern and a range that match nothing, an empty
    // directory listing, and a file that only the exclusions take away; a file
    // named twice matched both times, and "-" is no file name.
    fs::create_directory("empty");
    // a.tx, *.doc, the range and the empty directory yield no file. img/p1.png exists, but *.png
    // removes it, so it counts as unmatched. The second a.txt matched too, so it is not reported,
    // and '-' is dropped silently.
    EXPECT_EQ(
        unmatched({"a.txt", "a.tx", "-", "*.doc", "img/p{4..5}.png", "empty", "docs/notes.txt", "a.txt", "img/p1.png"},
                  Strings{"*.png"}),
        (Strings{"a.tx", "*.doc", "img/p{4..5}.png", "empty", "img/p1.png"}));
    // An expansion cut short by an interrupt reports nothing.
    EXPECT_EQ(unmatched({"a.tx", "b.tx"}, std::nullopt, [] { return true; }), Strings{});
}

TEST_F(InExampleTree, LongRangeRunsToItsEnd) {
    write("x3.txt");
    write("x19999.txt");
    // Without a stop hook, the range is walked to its last value, so x19999.txt near the end is
    // found as well as x3.txt.
    EXPECT_EQ(expand({"x{1..20000}.txt"}), (Strings{"x3.txt", "x19999.txt"}));
}

TEST_F(InTempDir, RecursiveOrderIsDepthFirstInListingOrder) {
    // Enough siblings that the file system's order shows.
    for (const char* top : {"d0", "d1", "d2"}) {
        for (int i = 0; i < 4; ++i) write(std::string(top) + "/f" + std::to_string(i) + ".txt");
        for (const char* inner : {"e0", "e1"})
            for (int i = 0; i < 3; ++i) write(std::string(top) + "/" + inner + "/g" + std::to_string(i));
    }
    // These top-level names have no dot, yet the recursive walk must take them.
    for (int i = 0; i < 5; ++i) write("f" + std::to_string(i));
    write("d1/e1/deeper/last.bin");
    // An empty subdirectory contributes no files, and the order checks below must skip it.
    fs::create_directory("d2/empty");

    const Strings result = expand({"."}, true);

    Strings all;
    for (const auto& entry : fs::recursive_directory_iterator("."))
        if (entry.is_regular_file()) all.push_back(entry.path().lexically_relative(".").string());
    ASSERT_THAT(result, ::testing::UnorderedElementsAreArray(all));

    std::map<std::string, std::size_t> position;
    // Maps each result to its index; duplicates are already ruled out by the set check above.
    for (std::size_t i = 0; i < result.size(); ++i) position[result[i]] = i;
    const auto under = [](const std::string& path, const std::string& dir) {
        // The separator in the prefix keeps d1 from claiming a path under a directory named d10;
        // '.' contains everything.
        return dir == "." || path.compare(0, dir.size() + 1, dir + "/") == 0;
    };
    // For every directory: its own files come first, together, in listing order;
    // then the whole subtree of each subdirectory, one after the other, in listing order.
    Strings dirs{"."};
    for (const auto& entry : fs::recursive_directory_iterator("."))
        if (entry.is_directory()) dirs.push_back(entry.path().lexically_relative(".").string());
    for (const std::string& dir : dirs) {
        // next is the index where the following file or subtree must start. The first item of a
        // directory may sit anywhere, because the parent's check places the directory's block.
        std::size_t next = 0;
        bool first = true;
        // First pass: the directory's own files, each directly after the previous one, in listing
        // order.
        for (const std::string& name : listing(dir)) {
            const std::string path = dir == "." ? name : dir + "/" + name;
            if (!fs::is_directory(path)) {
                ASSERT_TRUE(position.count(path)) << path;
                if (!first) {
                    EXPECT_EQ(position[path], next) << path << " in " << dir;
                }
                next = position[path] + 1;
                first = false;
            }
        }
        // Second pass: each subdirectory's files must form one unbroken block that starts right
        // after the previous block.
        for (const std::string& name : listing(dir)) {
            const std::string sub = dir == "." ? name : dir + "/" + name;
            if (!fs::is_directory(sub)) continue;
            std::vector<std::size_t> at;
            for (const auto& [path, index] : position)
                if (under(path, sub)) at.push_back(index);
            // Subtrees with no files, such as d2/empty, have no block and are skipped.
            if (at.empty()) continue;
            std::sort(at.begin(), at.end());
            if (!first) {
                EXPECT_EQ(at.front(), next) << sub << " in " << dir;
            }
            EXPECT_EQ(at.back() - at.front() + 1, at.size()) << "subtree " << sub << " is not contiguous";
            next = at.back() + 1;
            first = false;
        }
    }
}

TEST_F(InTempDir, LinksToDirectoriesAreListedButNotEntered) {
    write("real/x.txt");
    write("real/inner/y.txt");
    fs::create_directory_symlink("real", "link_dir");
    fs::create_symlink("real/x.txt", "link_file.txt");
    fs::create_symlink("nowhere.txt", "broken.txt");
    fs::create_directory_symlink("..", "real/inner/loop");  // a cycle, never followed by a walk

    // The recursive walk keeps the link to a file and drops the broken link. It does not descend
    // into link_dir or the loop, so real's files appear once, under their real path.
    EXPECT_THAT(expand({"."}, true),
                ::testing::UnorderedElementsAre("link_file.txt", "real/x.txt", "real/inner/y.txt"));
    // '**' walks the same way and gives the same set.
    EXPECT_THAT(expand({"**.txt"}), ::testing::UnorderedElementsAre("link_file.txt", "real/x.txt", "real/inner/y.txt"));
    // A link named as the directory is followed, and the walk goes on below it.
    EXPECT_EQ(expand({"link_dir"}), Strings{"link_dir/x.txt"});
    EXPECT_EQ(expand({"link_dir"}, true), (Strings{"link_dir/x.txt", "link_dir/inner/y.txt"}));
    // Wildcard components go through links.
    EXPECT_EQ(expand({"link_dir/*.txt"}), Strings{"link_dir/x.txt"});
    const Strings top = listing(".");
    // Which of the two matching directories comes first depends on the listing, so the expectation
    // follows the actual order.
    const bool link_first = std::find(top.begin(), top.end(), "link_dir") < std::find(top.begin(), top.end(), "real");
    EXPECT_EQ(expand({"*/x.txt"}),
              link_first ? (Strings{"link_dir/x.txt", "real/x.txt"}) : (Strings{"real/x.txt", "link_dir/x.txt"}));
    // A broken link yields nothing, whether it is named literally or reached through a wildcard.
    EXPECT_THAT(expand({"broken.txt", "broken*"}), IsEmpty());
    // Naming the cycle lists the directory it leads to.
    EXPECT_EQ(expand({"link_dir/inner/loop"}), Strings{"link_dir/inner/loop/x.txt"});
}

TEST_F(InTempDir, SpecialFilesAreDropped) {
    // mkfifo returns 0 on success; the test stops if the pipe cannot be made.
    ASSERT_EQ(::mkfifo("pipe.txt", 0600), 0);
    write("plain.txt");
    EXPECT_EQ(expand({"."}), Strings{"plain.txt"});
    // The pipe is dropped even when it is named directly and its name fits *.txt.
    EXPECT_EQ(expand({"pipe.txt", "*.txt"}), Strings{"plain.txt"});
}

TEST_F(InTempDir, UnreadableDirectoriesAreSkipped) {
    // Several locked and open directories side by side: whatever the listing
    // order, the walk must go on past every locked one.
    Strings files{"z.txt", "open/a.txt", "open/locked_inner/c.txt"};
    for (int i = 0; i < 5; ++i) {
        files.push_back("open" + std::to_string(i) + "/a.txt");
        files.push_back("locked" + std::to_string(i) + "/b.txt");
    }
    const auto open_up = [](const fs::path& p, fs::perms perms) { fs::permissions(p, perms, fs::perm_options::add); };
    // Grants others read and search rights on the temporary directory, each file and each of its
    // parents, so that an unprivileged user can reach everything except what is locked below.
    open_up(dir_.path(), fs::perms::others_read | fs::perms::others_exec);
    for (const auto& f : files) {
        write(f);
        open_up(f, fs::perms::others_read);
        for (fs::path d = fs::path(f).parent_path(); !d.empty(); d = d.parent_path())
            open_up(d, fs::perms::others_read | fs::perms::others_exec);
    }
    // The locks come after all writes, since writing into a locked directory would fail.
    for (int i = 0; i < 5; ++i)
        fs::permissions("locked" + std::to_string(i), fs::perms::none, fs::perm_options::replace);
    fs::permissions("open/locked_inner", fs::perms::none, fs::perm_options::replace);

    Strings recursive, anywhere, listed_dir, matched;
    {
        // The expansions run inside this scope, while PermissionChecks is in effect; when it
        // cannot become active, the test is skipped.
        mordaxel::testing::PermissionChecks checks;
        if (!checks.active()) GTEST_SKIP() << "cannot drop privileges";
        recursive = expand({"."}, true);
        anywhere = expand({"**.txt"});
        listed_dir = expand({"locked0", "locked0/b.txt"});
        matched = expand({"locked0/*.txt", "open/*/*.txt"});
    }
    const Strings reachable{"z.txt",       "open/a.txt",  "open0/a.txt", "open1/a.txt",
                            "open2/a.txt", "open3/a.txt", "open4/a.txt"};
    EXPECT_THAT(recursive, ::testing::UnorderedElementsAreArray(reachable));
    EXPECT_THAT(anywhere, ::testing::UnorderedElementsAreArray(reachable));
    // Naming a locked directory, or a file inside it, gives nothing.
    EXPECT_THAT(listed_dir, IsEmpty());
    EXPECT_THAT(matched, IsEmpty());
    // Skipping unreadable directories prints no message.
    EXPECT_THAT(messages_, IsEmpty());
}

TEST_F(InTempDir, FilterRunsRegularFileThenExclusionThenDate) {
    write("t/x.txt");
    write("t/y.txt");
    write("t/z.md");
    write("t/sub/deep.txt");
    // Directories and excluded files never reach the date test; every other
    // file gets the message again, and none passes.
    EXPECT_THAT(expand({"t"}, false, Strings{"*.md", "sub/"}, "2024-02-30"), IsEmpty());
    EXPECT_EQ(messages_, Strings(2, "Error: Invalid date format '2024-02-30'. Use YYYY-MM-DD."));
    messages_.clear();
    // Each candidate is filtered, duplicates too; they are dropped afterwards.
    EXPECT_THAT(expand({"t/x.txt", "t/x.txt"}, false, std::nullopt, "yesterday"), IsEmpty());
    EXPECT_EQ(messages_.size(), 2U);
    messages_.clear();
    // An empty date filters nothing.
    EXPECT_EQ(expand({"t/x.txt"}, false, std::nullopt, ""), Strings{"t/x.txt"});
    EXPECT_THAT(messages_, IsEmpty());
}

// Sets TZ for the test and restores it afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        // TZ is saved only when it is set, so the destructor can unset it again instead of setting
        // it to an empty value.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore TZ a second time when it is destroyed.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

std::time_t local_midnight(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // mktime reads the fields as local time in the current TZ; -1 lets it decide whether summer
    // time applies.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void set_mtime(const std::string& path, std::time_t time) {
    const struct timespec times[2] = {{time, 0}, {time, 0}};
    // Sets the access and modification times to the same whole second; flag 0 follows symbolic
    // links.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(InTempDir, ModifiedSinceComparesLocalDates) {
    const TimeZone zone("XST-9");  // nine hours east of UTC, no clock changes
    write("midnight.txt");
    write("before.txt");
    write("later.txt");
    const std::time_t midnight = local_midnight(2024, 3, 5);
    set_mtime("midnight.txt", midnight);
    // One second before local midnight, so it belongs to the previous local day.
    set_mtime("before.txt", midnight - 1);
    // Forty days later, on 2024-04-14 local time.
    set_mtime("later.txt", midnight + 86400 * 40);
    const Strings inputs{"midnight.txt", "before.txt", "later.txt"};

    for (const char* same_day : {"2024-03-05", "2024-3-5", "2024-03-5", "2024-3-05"})
        EXPECT_EQ(expand(inputs, false, std::nullopt, same_day), (Strings{"midnight.txt", "later.txt"})) << same_day;
    EXPECT_EQ(expand(inputs, false, std::nullopt, "2024-03-04"), inputs);
    EXPECT_EQ(expand(inputs, false, std::nullopt, "2024-03-06"), Strings{"later.txt"});
    EXPECT_THAT(expand(inputs, false, std::nullopt, "2099-01-01"), IsEmpty());
    EXPECT_THAT(messages_, IsEmpty());
}

TEST_F(InTempDir, ModifiedSinceUsesTheLocalTimeZone) {
    write("f.txt");
    {
        const TimeZone zone("XST-9");
        // In XST-9 this instant is midnight on 5 March, while in UTC it is 15:00 on 4 March.
        set_mtime("f.txt", local_midnight(2024, 3, 5));  // 2024-03-04 15:00 in UTC
        EXPECT_EQ(expand({"f.txt"}, false, std::nullopt, "2024-03-05"), Strings{"f.txt"});
    }
    // Only the zone changes; the file time stays the same, so under UTC the file counts as
    // modified on 4 March and fails the 5 March test.
    const TimeZone utc("UTC0");
    EXPECT_THAT(expand({"f.txt"}, false, std::nullopt, "2024-03-05"), IsEmpty());
    EXPECT_EQ(expand({"f.txt"}, false, std::nullopt, "2024-03-04"), Strings{"f.txt"});
}

TEST_F(InTempDir, ShouldIncludeFileChecksKindExclusionAndDate) {
    write("a.txt");
    fs::create_directory("dir.d");
    const Strings no_patterns;
    EXPECT_TRUE(should_include_file("a.txt", std::nullopt, std::nullopt));
    EXPECT_FALSE(should_include_file("dir.d", std::nullopt, std::nullopt));
    EXPECT_FALSE(should_include_file("missing.txt", std::nullopt, std::nullopt));
    EXPECT_FALSE(should_include_file("a.txt", Strings{"*.txt"}, std::nullopt));
    Strings printed;
    const MessageSink sink = [&](std::string_view line) { printed.emplace_back(line); };
    EXPECT_FALSE(should_include_file("a.txt", std::nullopt, std::string("2024-13-01"), sink));
    // The directory fails the kind test before the date is parsed, so only the a.txt call prints.
    EXPECT_FALSE(should_include_file("dir.d", std::nullopt, std::string("2024-13-01"), sink));
    EXPECT_EQ(printed, Strings{"Error: Invalid date format '2024-13-01'. Use YYYY-MM-DD."});
    // 1970-01-01 lies before any file written now, so a.txt passes once the date is valid.
    EXPECT_TRUE(should_include_file("a.txt", std::nullopt, std::string("1970-01-01"), sink));
}

// ---------------------------------------------------------------------------
// File lists

TEST_F(InTempDir, FileListAcceptsEveryLineEnd) {
    // The content mixes CRLF, bare CR and LF line ends with blank and whitespace-only lines. The
    // inner space of "c d.txt" is kept, and the last line needs no line end.
    write("list.txt", "\xEF\xBB\xBF  a.txt  \r\n\r\nb.md\rimg/*.png\n-\n\t\r\n c d.txt \n\rlast");
    Strings printed;
    EXPECT_EQ(read_file_list("list.txt", [&](std::string_view l) { printed.emplace_back(l); }),
              (Strings{"a.txt", "b.md", "img/*.png", "-", "c d.txt", "last"}));
    EXPECT_THAT(printed, IsEmpty());
    write("utf8.txt", "caf\xc3\xa9.txt\n\xe2\x82\xac.md\n");
    EXPECT_EQ(read_file_list("utf8.txt"), (Strings{"caf\xc3\xa9.txt", "\xe2\x82\xac.md"}));
    write("empty.txt", "");
    // An empty file gives no entries and prints nothing.
    EXPECT_THAT(read_file_list("empty.txt"), IsEmpty());
}

TEST_F(InTempDir, MissingFileListPrintsAndGivesNothing) {
    Strings printed;
    EXPECT_THAT(read_file_list("./no/such.list", [&](std::string_view l) { printed.emplace_back(l); }), IsEmpty());
    EXPECT_EQ(printed, Strings{"Error: File list './no/such.list' not found."});
    // A dangling link counts as not found too, with the same message.
    fs::create_symlink("gone.txt", "dangling.list");
    printed.clear();
    EXPECT_THAT(read_file_list("dangling.list", [&](std::string_view l) { printed.emplace_back(l); }), IsEmpty());
    EXPECT_EQ(printed, Strings{"Error: File list 'dangling.list' not found."});
}

TEST_F(InTempDir, MessagesGoToStandardOutputByDefault) {
    ::testing::internal::CaptureStdout();
    read_file_list("absent.list");
    write("a.txt");
    // a.txt exists and is a regular file, so the date filter runs on it and prints the error.
    expand_inputs({"a.txt"}, false, std::nullopt, std::string("2024-1-32"));
    // With no sink given, both messages go to standard output, one per line, in the order the
    // calls made them.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error: File list 'absent.list' not found.\n"
              "Error: Invalid date format '2024-1-32'. Use YYYY-MM-DD.\n");
}

TEST_F(InTempDir, UnreadableFileListIsAnError) {
    fs::create_directory("dir.list");
    // A directory given as the list raises filesystem_error instead of printing "not found".
    EXPECT_THROW(read_file_list("dir.list"), fs::filesystem_error);
    write("bad.list", "ok.txt\n\xff\xfe.txt\n");
    try {
        read_file_list("bad.list");
        ADD_FAILURE() << "no error for bytes that are not UTF-8";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::illegal_byte_sequence));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("bad.list"));
    }
    write("secret.list", "a.txt\n");
    fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
    // Others may search the directory, but only the owner may read the list, so an unprivileged
    // user reaches the file and fails to open it.
    fs::permissions("secret.list", fs::perms::owner_read, fs::perm_options::replace);
    mordaxel::testing::PermissionChecks checks;
    if (!checks.active()) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_THROW(read_file_list("secret.list"), fs::filesystem_error);
}

}  // namespace
}  // namespace mordaxel::detail
