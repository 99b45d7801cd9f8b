// test-labels: threads
// Batches at scale: files converted side by side (--jobs), incremental
// re-runs (--skip-existing, --update), dry runs, destinations (--output-dir,
// --output) and inputs whose outputs would collide.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/conversion_manager.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Verdict = detail::BatchPlan::Verdict;

// Markdown with one heading; each converted output is checked for the matching `<h1>Title</h1>`.
constexpr std::string_view MARKDOWN = "# Title\n\nSome *text*.\n";

// Removes terminal control sequences so that dashboard output can be searched as text.
std::string plain(const std::string& text) {
    // Matches ESC, '[' and any digits, ';' or '?', then a final letter, which covers sequences
    // such as "\x1b[2K" and "\x1b[?25l".
    static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]");
    return std::regex_replace(text, escapes, "");
}

// Splits on '\n' only, so a trailing newline does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every file below `root` with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> tree(const fs::path& root) {
    // Directories are stored with a trailing '/' and an empty value, so comparing two snapshots
    // also catches a directory that was added. Comparing modification times as well as bytes
    // catches a file that was rewritten with the same content.
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_directory())
            out[name + "/"] = {};
        else
            out[name] = {read_file(entry.path()), fs::last_write_time(entry.path())};
    }
    return out;
}

// What the service counted, from its stats file.
struct ServiceCounts {
    // Total requests the service answered, across all paths.
    std::uint64_t requests = 0;
    std::uint64_t connections = 0;
    std::uint64_t uploads = 0;
    // The highest number of conversions the service held open at once.
    std::uint64_t most_open = 0;
};

// at() throws when a key is missing, so a stats file without these counters fails the test rather
// than reading as zero.
ServiceCounts counts(const fs::path& stats_file) {
    const auto j = nlohmann::json::parse(read_file(stats_file));
    ServiceCounts c;
    c.requests = j.at("requests").get<std::uint64_t>();
    c.connections = j.at("connections").get<std::uint64_t>();
    c.most_open = j.at("most_conversions_open").get<std::uint64_t>();
    const auto& per = j.at("per_request");
    // `uploads` stays 0 when no upload request has been counted.
    if (per.contains("POST /v1/upload/file")) c.uploads = per.at("POST /v1/upload/file").get<std::uint64_t>();
    return c;
}

class ConvertBatch : public ::testing::Test {
protected:
    // The service with a stats file; `extra` adds fault switches.
    void start_service(std::vector<std::string> extra = {}) {
        // The stats file is always added after the caller's fault switches.
        extra.insert(extra.end(), {"--stats-file", stats_file.string()});
        service = std::make_unique<LocalService>(extra);
        // The service's user configuration goes into the test's home directory, which convert()
        // passes as HOME to the CLI.
        service->write_user_config(home.path());
    }

    // Runs the CLI's convert command with the given arguments, in the work directory unless `cwd`
    // is set.
    RunResult convert(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        std::vector<std::string> full{"convert"};
        full.insert(full.end(), args.begin(), args.end());
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = cwd.empty() ? work.path() : cwd;
        return run_mordaxel(full, options);
    }

    ServiceCounts service_counts() const { return counts(stats_file); }

    TempDir home;
    TempDir work;
    TempDir service_dir;
    // This member is built from service_dir, so it must stay declared after service_dir.
    fs::path stats_file = service_dir / "stats.json";
    std::unique_ptr<LocalService> service;
};

// ------------------------------------------------------------ output paths

TEST(OutputPathUnder, KeepsRelativePathsAndTakesTheBaseNameOfOthers) {
    // By this table, a path that stays below the current directory keeps its normalised
    // directories. An absolute path, or one with any ".." component (even "docs/x/../f.md", which
    // stays inside), keeps only its base name. Only the last extension is replaced, so a.tar.gz
    // becomes a.tar.pdf, and a name with no extension gains one.
    struct Case {
        std::string dir, input, format, expected;
    };
    for (const auto& c : {
             Case{"out", "docs/a/b.md", "html", "out/docs/a/b.html"},
             Case{"out", "./docs//a/./b.md", "html", "out/docs/a/b.html"},
             Case{"out", "top.md", "txt-markdown", "out/top.txt"},
             Case{"out", "/elsewhere/abs/c.md", "html", "out/c.html"},
             Case{"out", "../up/d.md", "html", "out/d.html"},
             Case{"out", "docs/../../e.md", "html", "out/e.html"},
             Case{"out", "docs/x/../f.md", "html", "out/f.html"},
             Case{"/srv/site", "a.tar.gz", "pdf", "/srv/site/a.tar.pdf"},
             Case{"o", "README", "pdf", "o/README.pdf"},
         }) {
        const fs::path result = detail::output_path_under(c.dir, c.input, c.format);
        EXPECT_EQ(result.string(), c.expected) << c.input;
        // Whatever the input, the result must lie under the directory: the relative path is
        // neither empty nor starts with "..".
        const fs::path inside = result.lexically_relative(c.dir);
        EXPECT_FALSE(inside.empty() || *inside.begin() == "..") << c.input << " leaves " << c.dir;
    }
}

// Each entry gets a verdict, and for a refusal `other` holds the index of the input it clashes
// with. A later input with an earlier input's output gets SameOutput pointing back. An input whose
// output is another input's path gets OverwriteInput, in whichever order the two come, as {"a.md",
// "a.html"} and its reverse show.
TEST(PlanBatch, RefusesOutputsThatCollideInInputOrder) {
    struct Case {
        std::vector<std::string> inputs;
        std::string format;
        std::vector<std::pair<Verdict, std::uint32_t>> expected;
    };
    // For Convert the second value is not checked.
    const auto convert = std::make_pair(Verdict::Convert, 0U);
    for (const auto& c : std::vector<Case>{
             {{"pic.png", "pic.jpg"}, "bmp", {convert, {Verdict::SameOutput, 0}}},
             {{"a.tar.gz", "a.tar.bz2"}, "pdf", {convert, {Verdict::SameOutput, 0}}},
             {{"a.md", "a.html"}, "html", {{Verdict::OverwriteInput, 1}, convert}},
             {{"a.html", "a.md"}, "html", {convert, {Verdict::OverwriteInput, 0}}},
             // An identity conversion writes over its own input only.
             {{"a.txt"}, "txt", {convert}},
             // The same file named twice: the second would write the first's output.
             {{"a.txt", "./a.txt"}, "txt", {convert, {Verdict::SameOutput, 0}}},
             // Paths are compared normalised.
             {{"x.md", "x.html", "sub/../x.markdown"},
              "html",
              {{Verdict::OverwriteInput, 1}, convert, {Verdict::OverwriteInput, 1}}},
             {{"d/x.md", "e/../d/x.markdown", "d/y.md"}, "html", {convert, {Verdict::SameOutput, 0}, convert}},
             {{"a.md", "b.md", "c/a.md"}, "html", {convert, convert, convert}},
         }) {
        // SkipRule::None means nothing is skipped on existing outputs, so every entry is either
        // converted or refused.
        const auto plan = detail::plan_batch(
            c.inputs, [&](std::size_t i) { return detail::output_path_for(c.inputs[i], c.format); },
            detail::SkipRule::None);
        ASSERT_EQ(plan.entries.size(), c.expected.size());
        std::size_t refused = 0;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(plan.entries[i].verdict, c.expected[i].first) << c.inputs[i];
            if (c.expected[i].first != Verdict::Convert) {
                EXPECT_EQ(plan.entries[i].other, c.expected[i].second) << c.inputs[i];
                ++refused;
            }
        }
        // `refused` must equal the count of non-Convert entries in the case.
        EXPECT_EQ(plan.refused, refused);
        EXPECT_EQ(plan.skipped, 0U);
    }
}

// ------------------------------------------------------------ --jobs

// At most N conversions are open at the service at once (uploaded and not yet
// fetched), N are reached, the connections stay within N + 2, and the
// dashboard shows at most 8 task rows.
TEST_F(ConvertBatch, JobsAreHonouredAtTheService) {
    struct Case {
        int jobs;
        int files;
    };
    // The first case reaches its limit of 3 parallel conversions. The second runs 12 at once,
    // which is above the 8 rows the dashboard shows, so the expected row count becomes 8.
    for (const Case c : {Case{3, 6}, Case{12, 12}}) {
        SCOPED_TRACE(c.jobs);
        // Each result is held back for two seconds, so that every conversion
        // stays open for three at least (with the second before the first
        // poll): the tasks running together overlap at the service however
        // slowly they start on a busy machine.
        start_service({"--stall", "/v1/download/url/get:2"});
        std::vector<std::string> args;
        for (int i = 0; i < c.files; ++i) {
            // The job count is part of each name, so the second case's files differ from those the
            // first case left behind.
            const std::string name = "j" + std::to_string(c.jobs) + "-" + std::to_string(i) + ".md";
            work.write(name, MARKDOWN);
            args.push_back(name);
        }
        args.insert(args.end(), {"-t", "html", "--jobs", std::to_string(c.jobs)});
        const auto r = convert(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string screen = plain(r.out);
        EXPECT_NE(
            screen.find("Successfully converted " + std::to_string(c.files) + " files/" + std::to_string(c.files)),
            std::string::npos)
            << screen;
        const ServiceCounts seen = service_counts();
        // Equal and not just at most: reaching exactly N open conversions proves the tasks really
        // ran side by side.
        EXPECT_EQ(seen.most_open, static_cast<std::uint64_t>(c.jobs));
        // The connection count may go at most 2 above the job count.
        EXPECT_LE(seen.connections, static_cast<std::uint64_t>(c.jobs + 2));

        // Task rows: the lines between "Currently Converting:" and the next separator.
        std::size_t most_rows = 0;
        const auto lines = lines_of(screen);
        // Each "Currently Converting:" header starts a frame. Its rows run until the next line
        // containing the '├' separator, and the largest frame is kept.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find("Currently Converting:") == std::string::npos) continue;
            std::size_t rows = 0;
            while (i + 1 + rows < lines.size() && lines[i + 1 + rows].find("├") == std::string::npos) ++rows;
            most_rows = std::max(most_rows, rows);
        }
        EXPECT_EQ(most_rows, static_cast<std::size_t>(std::min(c.jobs, 8))) << screen;
        // This service is stopped before the next case starts its own.
        service.reset();
    }
}

// ------------------------------------------------------------ skipping

TEST_F(ConvertBatch, SkipExistingAndUpdateFollowTheOutputsModificationTimes) {
    start_service();
    // Every time below is set relative to this one instant, so which file is newer does not depend
    // on how fast the file system is.
    const auto now = fs::file_time_type::clock::now();
    // fresh.html is newer than its input, stale.html older, new.md has none.
    for (const char* name : {"fresh.md", "stale.md", "new.md"}) work.write(name, MARKDOWN);
    work.write("fresh.html", "kept fresh\n");
    work.write("stale.html", "kept stale\n");
    // fresh.md is two hours old and its output one hour, so the output is newer. stale.md and
    // stale.html have the reverse times.
    fs::last_write_time(work / "fresh.md", now - 2h);
    fs::last_write_time(work / "fresh.html", now - 1h);
    fs::last_write_time(work / "stale.md", now - 1h);
    fs::last_write_time(work / "stale.html", now - 2h);

    struct Case {
        std::string option;
        std::string skipped_line;
        std::vector<std::string> converted;
        std::vector<std::string> kept;
    };
    // --skip-existing skips any input whose output exists (fresh and stale), while --update skips
    // only one whose output is newer than the input (fresh).
    for (const Case& c : {
             Case{"--skip-existing", "Skipped 2 files whose output already exists.", {"new"}, {"fresh", "stale"}},
             Case{"--update", "Skipped 1 file whose output is up to date.", {"stale", "new"}, {"fresh"}},
         }) {
        SCOPED_TRACE(c.option);
        // This restores the tree the case expects: new.html from the first case is removed, and
        // stale.html gets back its old text and time.
        fs::remove(work / "new.html");
        work.write("stale.html", "kept stale\n");
        fs::last_write_time(work / "stale.html", now - 2h);
        // Uploads are counted as a difference, because the service and its counters persist across
        // cases.
        const std::uint64_t uploads_before = service_counts().uploads;

        const auto r = convert({"fresh.md", "stale.md", "new.md", "-t", "html", c.option});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The skip line is printed before the dashboard, as the first line of output.
        EXPECT_EQ(lines_of(r.out).front(), c.skipped_line);
        const std::string screen = plain(r.out);
        const std::string n = std::to_string(c.converted.size());
        EXPECT_NE(screen.find("Successfully converted " + n + (c.converted.size() == 1 ? " file/" : " files/") + n),
                  std::string::npos)
            << "skipped inputs are not in the totals\n"
            << screen;
        EXPECT_EQ(service_counts().uploads - uploads_before, c.converted.size()) << "skipped inputs are not uploaded";
        for (const auto& name : c.converted)
            EXPECT_NE(read_file(work / (name + ".html")).find("<h1>Title</h1>"), std::string::npos) << name;
        // A kept output still holds its own text, "kept fresh" or "kept stale".
        for (const auto& name : c.kept) EXPECT_EQ(read_file(work / (name + ".html")), "kept " + name + "\n") << name;
    }

    // Nothing left to convert: the line alone, no dashboard.
    const auto r = convert({"fresh.md", "-t", "html", "--update"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Skipped 1 file whose output is up to date.\n");

    // JSON Lines tell each skipped input as its own event instead of the line;
    // "none" says nothing at all.
    const auto json = convert({"fresh.md", "-t", "html", "--update", "--progress", "json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // With JSON progress, each skipped input is one line of JSON naming the input, its output and
    // the reason.
    EXPECT_EQ(json.out, R"({"event":"skip","input":"fresh.md","output":"fresh.html","reason":"up to date"})"
                        "\n");
    const auto none = convert({"fresh.md", "stale.md", "-t", "html", "--skip-existing", "--progress", "none"});
    ASSERT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

// ------------------------------------------------------------ dry run

TEST_F(ConvertBatch, DryRunShowsEveryDecisionWithoutARequestOrAFile) {
    start_service();
    // These files build one case for each verdict. The directory also holds a.html and d.html,
    // which are themselves inputs that would convert to themselves.
    const auto now = fs::file_time_type::clock::now();
    work.write("docs/a.md", MARKDOWN);
    work.write("docs/a.html", "a's earlier result\n");  // up to date: a.md is skipped
    fs::last_write_time(work / "docs/a.md", now - 2h);
    fs::last_write_time(work / "docs/a.html", now - 1h);
    work.write("docs/b.md", MARKDOWN);  // no output yet
    work.write("docs/c.md", MARKDOWN);
    work.write("docs/c.markdown", MARKDOWN);  // the same output as c.md
    work.write("docs/d.md", MARKDOWN);
    work.write("docs/d.html", "older than d.md\n");  // d.md would write over this input
    fs::last_write_time(work / "docs/d.html", now - 3h);
    work.write("docs/tmp/x.md", MARKDOWN);  // excluded
    // The snapshot is taken before the run, so any file the dry run creates or touches shows as a
    // difference.
    const auto before = tree(work.path());

    // c.md and c.markdown are named before the directory, yet they are listed only once among the
    // 7 lines, and docs/tmp is excluded. That gives 2 to convert (c.md, b.md), 3 skipped (a.html,
    // a.md, d.html) and 2 with a conflict (c.markdown, d.md).
    const auto r =
        convert({"docs/c.md", "docs/c.markdown", "docs", "-r", "-t", "html", "--update", "-n", "--exclude", "tmp/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Dry run: 2 files to convert, 3 skipped, 2 with a conflict.");
    lines.pop_back();
    // The first two inputs come in the order given; the directory's own order is the file system's.
    ASSERT_EQ(lines.size(), 7U) << r.out;
    EXPECT_EQ(lines[0], "docs/c.md -> docs/c.html");
    EXPECT_EQ(lines[1], "docs/c.markdown -> docs/c.html (conflict: same output as docs/c.md)");
    // Only the entries after the first two are sorted, because their order comes from the
    // directory listing.
    std::sort(lines.begin() + 2, lines.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{
                  "docs/a.html -> docs/a.html (skipped: up to date)",
                  "docs/a.md -> docs/a.html (skipped: up to date)",
                  "docs/b.md -> docs/b.html",
                  "docs/d.html -> docs/d.html (skipped: up to date)",
                  "docs/d.md -> docs/d.html (conflict: output is the input docs/d.html)",
              }));

    EXPECT_EQ(service_counts().requests, 0U) << "a dry run contacts no service";
    EXPECT_EQ(service_counts().connections, 0U);
    EXPECT_EQ(tree(work.path()), before) << "a dry run writes no file";

    // --skip-existing marks its skips by its own rule; nothing needs a credential.
    TempDir empty_home;
    // The empty home holds no configuration, so the run has no credential. The later check
    // confirms it creates no .mordaxel directory there either.
    RunOptions options;
    options.env = {{"HOME", empty_home.path().string()}};
    options.cwd = work.path();
    const auto r2 =
        run_mordaxel({"convert", "docs/b.md", "docs/a.md", "-t", "html", "--skip-existing", "--dry-run"}, options);
    ASSERT_EQ(r2.exit_code, 0) << r2.err;
    EXPECT_EQ(r2.out,
              "docs/b.md -> docs/b.html\n"
              "docs/a.md -> docs/a.html (skipped: exists)\n"
              "Dry run: 1 file to convert, 1 skipped, 0 with a conflict.\n");
    EXPECT_EQ(tree(work.path()), before);
    EXPECT_FALSE(fs::exists(empty_home / ".mordaxel"));
}

// ------------------------------------------------------------ destinations

TEST_F(ConvertBatch, OutputDirTakesNestedAbsoluteAndParentInputs) {
    start_service();
    // The run happens inside project. Paths below it keep their directories under site/out, while
    // the absolute input and the "../" input get only their base names.
    const fs::path project = work / "project";
    work.write("project/docs/a/b.md", MARKDOWN);
    work.write("project/top.md", MARKDOWN);
    work.write("outside/c.md", MARKDOWN);
    const std::string absolute = (work / "project/top.md").string();

    const auto r =
        convert({"docs/a/b.md", absolute, "../outside/c.md", "-t", "html", "--output-dir", "site/out"}, project);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(plain(r.out).find("Successfully converted 3 files/3"), std::string::npos) << plain(r.out);
    for (const char* out : {"site/out/docs/a/b.html", "site/out/top.html", "site/out/c.html"})
        EXPECT_NE(read_file(project / out).find("<h1>Title</h1>"), std::string::npos) << out;
    // Nothing beside the inputs.
    EXPECT_FALSE(fs::exists(project / "docs/a/b.html"));
    EXPECT_FALSE(fs::exists(project / "top.html"));
    EXPECT_FALSE(fs::exists(work / "outside/c.html"));
    // Listing every file under site shows the run wrote exactly the three outputs and nothing
    // else.
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(project / "site"))
        if (entry.is_regular_file()) written.push_back(fs::relative(entry.path(), project / "site").string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"out/c.html", "out/docs/a/b.html", "out/top.html"}));
}

TEST_F(ConvertBatch, OutputNamesTheOneInputsOutputAndIsRefusedForSeveral) {
    start_service();
    work.write("report.md", MARKDOWN);
    work.write("other.md", MARKDOWN);

    // With one input, --output chooses the output's whole path, including a directory that did not
    // exist before, and nothing is written beside the input.
    auto r = convert({"report.md", "-t", "html", "--output", "site/index.html"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_file(work / "site/index.html").find("<h1>Title</h1>"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "report.html"));

    const auto before = tree(work.path());
    const std::uint64_t requests = service_counts().requests;
    // Two named inputs, and a pattern that selects both .md files, are each refused, even with
    // --dry-run.
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"report.md", "other.md", "-t", "html", "--output", "two.html"},
             std::vector<std::string>{"*.md", "-t", "html", "--output", "two.html", "--dry-run"},
         }) {
        r = convert(args);
        // A refused --output is a usage error with exit code 2, detected before any request or
        // file is made.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "usage: mordaxel convert [options] <input> [<args>]\n"
                  "mordaxel convert: error: argument --output: names the output of one file, but 2 files were "
                  "selected; use --output-dir\n");
    }
    EXPECT_EQ(service_counts().requests, requests);
    EXPECT_EQ(tree(work.path()), before);
}

// ------------------------------------------------------------ conflicts

TEST_F(ConvertBatch, ConflictingInputsFailWithoutUploadAndLeaveTheOtherInputAlone) {
    start_service();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string error_row;  // the refused input's row
        std::string converted;  // the output the batch does write
        std::string untouched;  // an input that must keep its bytes
        std::string summary;
    };
    // With "-f md", notes.txt is read as Markdown, so it would also write notes.html. out/x.html
    // is an input inside the output directory, which x.md would overwrite under --output-dir out.
    work.write("notes.md", MARKDOWN);
    work.write("notes.txt", "plain text, read as Markdown\n");
    work.write("x.md", MARKDOWN);
    work.write("out/x.html", "<p>an input that lives in the output directory</p>\n");
    work.write("a.md", MARKDOWN);
    work.write("a.html", "<p>a.html as it was</p>\n");
    for (const Case& c : {
             Case{"same output",
                  {"notes.md", "notes.txt", "-f", "md", "-t", "html"},
                  "✗ notes.txt    - Same output as notes.md",
                  "notes.html",
                  "notes.txt",
                  "Partially completed: 1 file/2"},
             Case{"output is another input",
                  {"x.md", "out/x.html", "-t", "html", "--output-dir", "out"},
                  "✗ x.md         - Output is the input out/x.html",
                  "out/out/x.html",
                  "out/x.html",
                  "Partially completed: 1 file/2"},
             // a.html converts to itself (allowed); a.md would replace it.
             Case{"identity beside a conflict",
                  {"a.md", "a.html", "-t", "html"},
                  "✗ a.md         - Output is the input a.html",
                  "a.html",
                  "",
                  "Partially completed: 1 file/2"},
         }) {
        SCOPED_TRACE(c.name);
        // The untouched input's bytes are read before the run, so they can be compared after it.
        const std::string kept = c.untouched.empty() ? "" : read_file(work / c.untouched);
        const std::uint64_t uploads = service_counts().uploads;
        const auto r = convert(c.args);
        // A refused input is a failed file: the status says so, and its reason
        // stays on standard error.
        ASSERT_EQ(r.exit_code, 1) << r.err;
        const std::string screen = plain(r.out);
        EXPECT_NE(screen.find(c.error_row), std::string::npos) << screen;
        // The reason is the text after "- ", for example "Same output as notes.md". Standard error
        // must show it after ": " and end with a newline.
        const std::string reason = c.error_row.substr(c.error_row.find("- ") + 2);
        EXPECT_NE(r.err.find(": " + reason + "\n"), std::string::npos) << r.err;
        EXPECT_NE(screen.find(c.summary), std::string::npos) << screen;
        // Exactly one upload: only the other input of the pair reaches the service.
        EXPECT_EQ(service_counts().uploads - uploads, 1U) << "the refused input is not uploaded";
        EXPECT_TRUE(fs::exists(work / c.converted));
        if (!c.untouched.empty()) {
            EXPECT_EQ(read_file(work / c.untouched), kept);
        }
    }
    EXPECT_EQ(read_file(work / "a.html"), "<p>a.html as it was</p>\n") << "an identity conversion keeps the bytes";
}

// ------------------------------------------------------------ interrupts

TEST_F(ConvertBatch, InterruptOfALargeBatchEndsPromptly) {
    // Every request is held back, so no conversion finishes before the interrupt arrives.
    start_service({"--delay", "600"});
    // The large file count makes ending the waiting tasks costly if it is done in more than linear
    // time.
    constexpr int kFiles = 20'000;
    fs::create_directory(work / "many");
    for (int i = 0; i < kFiles; ++i) write_file(work / "many" / ("f" + std::to_string(i) + ".md"), "# x\n");

    RunOptions options;
    options.env = {{"HOME", home.path().string()}};
    options.cwd = work.path();
    Child child({mordaxel_binary().string(), "convert", "many", "-t", "html"}, options);
    // The signal is sent only once the batch prints "Converting...", so it always lands in the
    // middle of the run.
    ASSERT_TRUE(child.wait_for_output("Converting...", 120s)) << child.output().substr(0, 2000);
    const auto interrupted = std::chrono::steady_clock::now();
    child.signal(SIGINT);
    const auto r = child.wait(120s);
    const auto took = std::chrono::steady_clock::now() - interrupted;
    ASSERT_FALSE(r.timed_out);
    // An interrupted batch still exits 0, and its summary counts all 20000 files as processed with
    // none converted.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A generous bound: ending the waiting tasks one by one in linear time
    // takes a fraction of it even in a sanitizer build.
    EXPECT_LT(took, 60s);
    const std::string screen = plain(r.out);
    EXPECT_NE(screen.find("No files were converted (20000 files processed)"), std::string::npos)
        << screen.substr(screen.size() > 2000 ? screen.size() - 2000 : 0);
    // At most two uploads reach the service before the interrupt ends the batch.
    EXPECT_LE(service_counts().uploads, 2U);
}

}  // namespace
}  // namespace mordaxel::testing
