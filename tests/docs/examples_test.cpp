// The examples of the README and of the manual page, run as written.
//
// Every line of a ```sh block of README.md, and every line between .EX and .EE
// in the EXAMPLES section of docs/mordaxel.1.in, that runs mordaxel (as its
// first word or after a pipe) is an example. The files are read when the test
// runs, so a new example is picked up by itself; when it names a file that the
// fixture below lacks, add the file to FIXTURE_FILES.
//
// Each example runs in bash, in a fresh directory holding the fixture files,
// with a fresh HOME whose ~/.mordaxel points at the local service, and must
// end with status 0 without an error message. The service converts between
// any two formats it knows (--copy-any), so "report.docx -t pdf" succeeds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MARKDOWN = "# Notes\n\nSome *text*.\n";

struct FixtureFile {
    std::string path;     // relative to the example's working directory
    std::string content;  // the bytes, or, when `sample` is set, ignored
    std::string sample;   // a file under samples/ to copy instead
};

// The files the examples name.
const std::vector<FixtureFile>& fixture_files() {
    static const std::vector<FixtureFile> files = [] {
        std::vector<FixtureFile> f{
            {"report.docx", "PK\x03\x04 a stand-in for a word-processor document", ""},
            {"notes.md", std::string(MARKDOWN), ""},
            {"docs/guide.md", std::string(MARKDOWN), ""},
            {"docs/api/intro.md", std::string(MARKDOWN), ""},
            {"photos/cat.png", "", "picture.png"},
            {"photos/raw/dog.png", "", "picture.png"},
            {"photos/upload.tmp", "half a file", ""},
            {"inputs.txt", "notes.md\nreport.docx\n", ""},
        };
        for (int i = 1; i <= 12; ++i) f.push_back({"chapter" + std::to_string(i) + ".md", std::string(MARKDOWN), ""});
        return f;
    }();
    return files;
}

struct Example {
    std::string source;  // "README.md:57"
    std::string command;
};

// True when the shell line runs mordaxel: as its first word or after a pipe.
bool runs_mordaxel(const std::string& line) {
    static const std::regex pattern(R"((^|\|)\s*mordaxel\s)");
    return std::regex_search(line, pattern);
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<Example> readme_examples() {
    std::vector<Example> examples;
    const std::vector<std::string> lines = lines_of(source_dir() / "README.md");
    bool in_shell_block = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("```")) {
            in_shell_block = !in_shell_block && (line == "```sh" || line == "```bash" || line == "```shell");
            continue;
        }
        if (in_shell_block && runs_mordaxel(line)) examples.push_back({"README.md:" + std::to_string(i + 1), line});
    }
    return examples;
}

// A line of roff as it reads on the page: escapes of the manual turned back
// into the characters they stand for.
std::string unroff(std::string line) {
    static const std::vector<std::pair<std::string, std::string>> escapes{
        {"\\-", "-"},    {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(ti", "~"}, {"\\(ha", "^"},
        {"\\(rs", "\\"}, {"\\e", "\\"},  {"\\&", ""},     {"\\ ", " "},
    };
    for (const auto& [from, to] : escapes)
        for (std::size_t pos = 0; (pos = line.find(from, pos)) != std::string::npos; pos += to.size())
            line.replace(pos, from.size(), to);
    return line;
}

std::vector<Example> manual_examples() {
    std::vector<Example> examples;
    const std::vector<std::string> lines = lines_of(source_dir() / "docs" / "mordaxel.1.in");
    bool in_section = false;
    bool in_example = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with(".SH ")) in_section = line == ".SH EXAMPLES";
        if (!in_section) continue;
        if (line.starts_with(".EX")) in_example = true;
        if (line.starts_with(".EE")) in_example = false;
        if (in_example && !line.starts_with(".")) {
            const std::string text = unroff(line);
            if (runs_mordaxel(text)) examples.push_back({"docs/mordaxel.1.in:" + std::to_string(i + 1), text});
        }
    }
    return examples;
}

class DocumentedExamples : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The README's own walk-through configures this credential.
        service = new LocalService({"--app", "test", "--token", "secret", "--copy-any"});
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }

    // Runs one example in a directory and home of its own.
    void run_example(const Example& example) {
        SCOPED_TRACE(example.source + ": " + example.command);
        TempDir home;
        TempDir work;
        service->write_user_config(home.path(), "app = test\ntoken = secret\n");
        for (const FixtureFile& file : fixture_files()) {
            if (file.sample.empty())
                work.write(file.path, file.content);
            else
                work.write(file.path, read_file(source_dir() / "samples" / file.sample));
        }
        // `mordaxel` on the PATH is the built program.
        const fs::path bin = home / "bin";
        fs::create_directories(bin);
        fs::create_symlink(mordaxel_binary(), bin / "mordaxel");
        const char* path = std::getenv("PATH");

        RunOptions options;
        options.cwd = work.path();
        options.env = {{"HOME", home.path().string()},
                       {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                       {"port", std::to_string(service->port())},
                       {"COLUMNS", "100"}};
        options.timeout = std::chrono::seconds(120);
        // What an example that reads its standard input (a secret typed in) is given.
        options.stdin_data = "s3cr3t\n";
        const RunResult r = run({"bash", "-o", "pipefail", "-c", example.command}, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
        EXPECT_EQ(r.err, "");
        // Failures as the commands report them; the dashboard's "Failed: 0" is none.
        static const std::regex failure(
            R"(\berror\b|\berrors:|failed to convert|conversion failed|\baborted\b|failed:\s*[1-9])",
            std::regex::icase);
        EXPECT_FALSE(std::regex_search(r.out, failure)) << r.out;
    }

    static LocalService* service;
};

LocalService* DocumentedExamples::service = nullptr;

TEST_F(DocumentedExamples, EveryReadmeExampleRunsAsWritten) {
    const std::vector<Example> examples = readme_examples();
    ASSERT_FALSE(examples.empty()) << "no example found in README.md";
    for (const Example& example : examples) run_example(example);
}

TEST_F(DocumentedExamples, EveryManualPageExampleRunsAsWritten) {
    const std::vector<Example> examples = manual_examples();
    ASSERT_FALSE(examples.empty()) << "no example found in the EXAMPLES section of the manual page";
    for (const Example& example : examples) run_example(example);
}

// The extraction itself: what counts as an example and how the manual's
// escapes read.
TEST(ExampleExtraction, FindsCommandsAndPipelinesOnly) {
    EXPECT_TRUE(runs_mordaxel("mordaxel convert a.md -t html"));
    EXPECT_TRUE(runs_mordaxel("cat notes.md | mordaxel convert - -f md -t html"));
    EXPECT_FALSE(runs_mordaxel("mordaxel-service --port 0 > service.log &"));
    EXPECT_FALSE(runs_mordaxel("# mordaxel converts"));
    EXPECT_EQ(unroff(R"(mordaxel api \-F \(aqdata={"app": "%app\-id%"}\(aq)"),
              R"(mordaxel api -F 'data={"app": "%app-id%"}')");
}

}  // namespace
}  // namespace mordaxel::testing
