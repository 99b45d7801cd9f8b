// test-labels: threads
// End-to-end runs of `mordaxel convert` against the local service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "cli/conversion_manager.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The screen text without colour and cursor sequences.
std::string plain(const std::string& text) {
    static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]");
    return std::regex_replace(text, escapes, "");
}

std::vector<std::string> directory_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

constexpr std::string_view MARKDOWN = "# Title\n\nSome *text*.\n";

class ConvertCommand : public ::testing::Test {
protected:
    RunResult convert(const std::vector<std::string>& args, const std::string& stdin_data = {}) {
        std::vector<std::string> full{"convert"};
        full.insert(full.end(), args.begin(), args.end());
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = work.path();
        options.stdin_data = stdin_data;
        return run_mordaxel(full, options);
    }

    void use(const LocalService& service, std::string_view extra_ini = {}) {
        service.write_user_config(home.path(), extra_ini);
    }

    TempDir home;
    TempDir work;
};

TEST(OutputPath, ReplacesTheLastSuffixBesideTheInput) {
    struct Case {
        std::string input, format, expected;
    };
    for (const auto& c :
         {Case{"report.docx", "pdf", "report.pdf"}, Case{"notes.md", "txt-markdown", "notes.txt"},
          Case{"notes.md", "PDF", "notes.PDF"}, Case{"archive.tar.gz", "pdf", "archive.tar.pdf"},
          Case{"README", "pdf", "README.pdf"}, Case{".env", "pdf", ".env.pdf"}, Case{"draft.", "pdf", "draft..pdf"},
          Case{"dir.d/file", "pdf", "dir.d/file.pdf"}, Case{"a/b/c.txt", "txt", "a/b/c.txt"},
          // One leading dot goes, as in the format the service gets; the case stays.
          Case{"doc.md", ".html", "doc.html"}, Case{"doc.md", ".PDF", "doc.PDF"}, Case{"doc.md", " .pdf ", "doc.pdf"},
          Case{"doc.md", ".txt-markdown", "doc.txt"}, Case{"doc.md", "..pdf", "doc..pdf"}}) {
        EXPECT_EQ(detail::output_path_for(c.input, c.format).string(), c.expected) << c.input << " " << c.format;
    }
}

TEST_F(ConvertCommand, BatchWritesResultsBesideInputsAndReportsEveryOutcome) {
    LocalService service;
    use(service);
    work.write("docs/first.md", MARKDOWN);
    work.write("second.md", "plain paragraph\n");
    work.write("picture.png", "not an image at all");  // no converter from png to html
    work.write("blocked.md", MARKDOWN);
    fs::create_directory(work / "blocked.html");  // the result cannot take this place

    const auto r = convert({"docs/first.md", "second.md", "picture.png", "blocked.md", "-t", "html"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string screen = plain(r.out);

    EXPECT_NE(read_file(work / "docs/first.html").find("<h1>Title</h1>"), std::string::npos);
    EXPECT_NE(read_file(work / "second.html").find("<p>plain paragraph</p>"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "picture.html"));
    EXPECT_TRUE(fs::is_directory(work / "blocked.html"));

    EXPECT_NE(screen.find("File Conversion Dashboard"), std::string::npos);
    EXPECT_NE(screen.find("Partially completed: 2 files/4"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Failed: 2 files failed to convert"), std::string::npos) << screen;
    EXPECT_NE(r.out.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
    // No temporary files are left beside the outputs.
    EXPECT_EQ(directory_names(work.path()), (std::vector<std::string>{"blocked.html", "blocked.md", "docs",
                                                                      "picture.png", "second.html", "second.md"}));
    EXPECT_EQ(directory_names(work / "docs"), (std::vector<std::string>{"first.html", "first.md"}));
}

// The result's name uses the extension the service is asked for.
TEST_F(ConvertCommand, TargetFormatWithALeadingDotNamesTheResultOnce) {
    LocalService service({"--copy-any"});
    use(service);
    struct Case {
        std::string format;
        std::string result;
    };
    for (const Case& c : {Case{".html", "doc.html"}, Case{".PDF", "doc.PDF"}, Case{"PDF", "doc.PDF"}}) {
        SCOPED_TRACE(c.format);
        TempDir dir;
        dir.write("doc.md", MARKDOWN);
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = dir.path();
        const auto r = run_mordaxel({"convert", "doc.md", "-t", c.format}, options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{c.result, "doc.md"})) << plain(r.out);
    }
    // Standard input: the file named after the format.
    const auto r = convert({"-", "-f", "md", "-t", ".html"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_file(work / "output.html").find("<h1>Title</h1>"), std::string::npos);
}

// Every --exclude adds its patterns: none of them is lost.
TEST_F(ConvertCommand, RepeatedExcludeKeepsEveryPattern) {
    LocalService service;
    use(service);
    work.write("photos/keep.md", MARKDOWN);
    work.write("photos/upload.tmp", "half");
    work.write("photos/raw/skip.md", MARKDOWN);
    work.write("photos/old/skip.md", MARKDOWN);
    const auto r =
        convert({"photos", "-r", "-t", "html", "--exclude", "*.tmp", "--exclude", "raw/", "--exclude", "old/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(plain(r.out).find("1 file"), std::string::npos) << plain(r.out);
    EXPECT_TRUE(fs::exists(work / "photos/keep.html"));
    EXPECT_EQ(directory_names(work / "photos/raw"), std::vector<std::string>{"skip.md"});
    EXPECT_EQ(directory_names(work / "photos/old"), std::vector<std::string>{"skip.md"});
    EXPECT_FALSE(fs::exists(work / "photos/upload.html"));
}

TEST_F(ConvertCommand, UnsuccessfulConversionCountsAsFailure) {
    LocalService service;
    use(service);
    work.write("broken.png", "\x89PNG\r\n\x1a\n but nothing after the signature");
    const auto r = convert({"broken.png", "-t", "jpg"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string screen = plain(r.out);
    EXPECT_NE(screen.find("All 1 file failed to convert"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Failed: 1 file failed to convert"), std::string::npos) << screen;
    EXPECT_FALSE(fs::exists(work / "broken.jpg"));
}

TEST_F(ConvertCommand, BrokenDownloadLeavesTheExistingFileUntouched) {
    LocalService service({"--cut-download", "5"});
    use(service, "[connection_settings]\nretries = 1\n");
    const std::string original = "line one\nline two\nline three\n";
    work.write("a.txt", original);
    const auto r = convert({"a.txt", "-t", "txt"});  // the result would replace the input itself
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(plain(r.out).find("All 1 file failed to convert"), std::string::npos) << plain(r.out);
    EXPECT_EQ(read_file(work / "a.txt"), original);
    EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{"a.txt"});
}

TEST_F(ConvertCommand, NothingToConvert) {
    LocalService service;
    use(service);
    auto r = convert({"missing*.md", "-t", "html"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "No files found.\n");

    r = convert({"a.md", "-", "-t", "html"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Error: '--from' is required when reading from stdin ('-').\n");
}

TEST_F(ConvertCommand, StandardInputToFileAndToStandardOutput) {
    LocalService service;
    use(service);
    work.write("a.md", "not converted\n");

    auto r = convert({"a.md", "-", "-f", "md", "-t", "html"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(read_file(work / "output.html").find("<h1>Title</h1>"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "a.html"));

    r = convert({"-", "-f", "md", "-t", "html", "--output", "named.html"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_file(work / "named.html").find("<h1>Title</h1>"), std::string::npos);

    r = convert({"-", "-f", "md", "-t", "html", "--output", "-"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("<h1>Title</h1>"), std::string::npos);
    EXPECT_NE(r.out.find("<title>pipe.md</title>"), std::string::npos) << "uploaded as pipe.{from}";
}

TEST_F(ConvertCommand, StandardInputServiceErrorIsPrinted) {
    LocalService service;
    use(service);
    auto r = convert({"-", "-f", "md", "-t", "jpg"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[NO_CONVERTER_INPUT_TO_OUTPUT]"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(work / "output.jpg"));
}

// Starts `mordaxel convert` in the background against a service whose tasks do
// not complete, waits until the conversion is under way, then interrupts it.
class InterruptedConvert : public ConvertCommand {
protected:
    std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& stdin_data = {}) {
        std::vector<std::string> argv{mordaxel_binary().string(), "convert"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = work.path();
        options.stdin_data = stdin_data;
        return std::make_unique<Child>(argv, options);
    }
};

TEST_F(InterruptedConvert, SignalEndsTheBatchInOrder) {
    for (const int sig : {SIGINT, SIGTERM}) {
        LocalService service({"--delay", "600"});
        use(service);
        work.write("one.md", MARKDOWN);
        work.write("two.md", MARKDOWN);
        work.write("three.md", MARKDOWN);
        const auto started = std::chrono::steady_clock::now();
        auto child = start({"one.md", "two.md", "three.md", "-t", "html"});
        ASSERT_TRUE(child->wait_for_output("Converting...", 60s)) << child->output();
        child->signal(sig);
        child->signal(sig);  // a second signal changes nothing
        const auto r = child->wait(60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 50s) << "the 10 s poll waits were cut short";
        const std::string screen = plain(r.out);
        const auto summary_at = screen.find("Conversion Complete!");
        ASSERT_NE(summary_at, std::string::npos) << screen;
        const std::string summary = screen.substr(summary_at);
        EXPECT_NE(summary.find("No files were converted (3 files processed)"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("Failed"), std::string::npos) << "aborted tasks are not failures";
        EXPECT_NE(r.out.rfind("\x1b[?25h"), std::string::npos);
        EXPECT_FALSE(fs::exists(work / "one.html"));
        EXPECT_FALSE(fs::exists(work / "three.html"));
    }
}

TEST_F(InterruptedConvert, SignalStopsStandardInputConversionWithoutOutput) {
    TempDir service_dir;
    const fs::path stats = service_dir / "stats.json";
    LocalService service({"--delay", "600", "--stats-file", stats.string()});
    use(service);
    auto child = start({"-", "-f", "md", "-t", "html"}, std::string(MARKDOWN));
    // Once the service has answered the first status poll, the client waits 10 s
    // before the next one: the interrupt must end that wait at once.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(stats) && read_file(stats).find("/v1/task/response") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(read_file(stats).find("/v1/task/response"), std::string::npos);
    const auto interrupted = std::chrono::steady_clock::now();
    child->signal(SIGINT);
    const auto r = child->wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 8s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Conversion from stdin aborted.\n");
    EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{});
}

TEST_F(ConvertCommand, BatchReusesConnections) {
    LocalService service;
    use(service);
    std::vector<std::string> args;
    for (int i = 0; i < 6; ++i) {
        work.write("f" + std::to_string(i) + ".md", MARKDOWN);
        args.push_back("f" + std::to_string(i) + ".md");
    }
    args.insert(args.end(), {"-t", "html"});
    const auto r = convert(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(plain(r.out).find("Successfully converted 6 files/6"), std::string::npos);
    const std::string log = service.stop();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("connections accepted: (\\d+)"))) << log;
    EXPECT_LE(std::stoi(m[1]), 4) << log;
}

}  // namespace
}  // namespace mordaxel::testing
