// test-labels: threads
// End-to-end runs of `mordaxel convert` against the local service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/conversion_manager.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/unprivileged.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The screen text without colour and cursor sequences.
std::string plain(const std::string& text) {
    // The pattern matches ESC, '[', any run of digits, ';' or '?', and one final letter, so style
    // codes and cursor moves are both removed. Other escape forms stay in the text. The regex is
    // static, so it is built once and reused by every call.
    static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]");
    return std::regex_replace(text, escapes, "");
}

// Collects only the bare names of the direct entries and sorts them, so a test can compare them
// with a fixed list whatever order the iterator gives. The iterator throws if dir does not exist.
std::vector<std::string> directory_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Splits on '\n' without keeping an empty piece after a final newline. For "a\nb\n", the first
// pass takes "a" and moves at to 2, the second takes "b" and moves at to 4, which equals the size,
// so the result is {"a","b"}. For "a\n\nb" the result is {"a","","b"}, and an empty text gives {}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// A heading and one paragraph. The tests recognise the converted HTML by its "<h1>Title</h1>" and
// the text-only form by its unchanged lines.
constexpr std::string_view MARKDOWN = "# Title\n\nSome *text*.\n";

// Each test gets two fresh directories. HOME points at home, so the user config written by use()
// is the one the program reads. The working directory is work, so relative inputs and outputs
// resolve there.
class ConvertCommand : public ::testing::Test {
protected:
    // Prefixes the "convert" subcommand and sets only HOME in the options env. stdin_data is empty
    // unless given.
    RunResult convert(const std::vector<std::string>& args, const std::string& stdin_data = {}) {
        std::vector<std::string> full{"convert"};
        full.insert(full.end(), args.begin(), args.end());
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = work.path();
        options.stdin_data = stdin_data;
        return run_mordaxel(full, options);
    }

    // Has the service write its user config into home; extra_ini is added INI text, as the
    // broken-download test uses to set retries. It must run before convert(), because the config
    // is read when the program starts.
    void use(const LocalService& service, std::string_view extra_ini = {}) {
        service.write_user_config(home.path(), extra_ini);
    }

    // home holds the user config; work is the current directory of each convert() run.
    TempDir home;
    TempDir work;
};

// Checks the pure path helper without a service: only the last suffix is replaced and the
// directory stays. "README" and ".env" have no suffix, so one is appended. "archive.tar.gz" loses
// only ".gz". "draft." keeps its trailing dot, so the result is "draft..pdf".
TEST(OutputPath, ReplacesTheLastSuffixBesideTheInput) {
    struct Case {
        std::string input, format, expected;
    };
    // In "txt-markdown" only "txt" becomes the extension. The format's letter case is kept as
    // given. A same-suffix case like "c.txt" to "txt" maps the input path onto itself.
    for (const auto& c :
         {Case{"report.docx", "pdf", "report.pdf"}, Case{"notes.md", "txt-markdown", "notes.txt"},
          Case{"notes.md", "PDF", "notes.PDF"}, Case{"archive.tar.gz", "pdf", "archive.tar.pdf"},
          Case{"README", "pdf", "README.pdf"}, Case{".env", "pdf", ".env.pdf"}, Case{"draft.", "pdf", "draft..pdf"},
          Case{"dir.d/file", "pdf", "dir.d/file.pdf"}, Case{"a/b/c.txt", "txt", "a/b/c.txt"},
          // One leading dot goes, as in the format the service gets; the case stays.
          Case{"doc.md", ".html", "doc.html"}, Case{"doc.md", ".PDF", "doc.PDF"}, Case{"doc.md", " .pdf ", "doc.pdf"},
          Case{"doc.md", ".txt-markdown", "doc.txt"}, Case{"doc.md", "..pdf", "doc..pdf"}}) {
        // The streamed input and format label a failing case, since the loop runs all cases in one
        // test.
        EXPECT_EQ(detail::output_path_for(c.input, c.format).string(), c.expected) << c.input << " " << c.format;
    }
}

// Four inputs cover two successes, a refusal by the service and a local write failure. The run
// must still finish the others and report each outcome.
TEST_F(ConvertCommand, BatchWritesResultsBesideInputsAndReportsEveryOutcome) {
    LocalService service;
    use(service);
    work.write("docs/first.md", MARKDOWN);
    work.write("second.md", "plain paragraph\n");
    work.write("picture.png", "not an image at all");  // no converter from png to html
    work.write("blocked.md", MARKDOWN);
    fs::create_directory(work / "blocked.html");  // the result cannot take this place

    // The files are passed in this order, which is the task order the stderr lines must follow.
    const auto r = convert({"docs/first.md", "second.md", "picture.png", "blocked.md", "-t", "html"});
    EXPECT_EQ(r.exit_code, 1) << "a file failed";
    const std::string screen = plain(r.out);
    // After the summary, each failed file with its whole reason, in task order.
    const auto lines = split_lines(r.err);
    // Exactly two lines on stderr: one per failed file, and nothing for the two converted ones.
    ASSERT_EQ(lines.size(), 2U) << r.err;
    EXPECT_EQ(lines[0],
              "picture.png: [NO_CONVERTER_INPUT_TO_OUTPUT] There is no converter from png to html. png converts to: "
              "bmp, jpeg, jpg, png, tga.");
    // rfind with position 0 returns 0 only when the text starts with the prefix, so this is a
    // starts-with check. The next line checks that the reason names the blocked path.
    EXPECT_EQ(lines[1].rfind("blocked.md: File operation error: ", 0), 0U) << lines[1];
    EXPECT_NE(lines[1].find("blocked.html"), std::string::npos) << lines[1];

    // The result sits beside its input even inside a subdirectory: docs/first.md gives
    // docs/first.html.
    EXPECT_NE(read_file(work / "docs/first.html").find("<h1>Title</h1>"), std::string::npos);
    EXPECT_NE(read_file(work / "second.html").find("<p>plain paragraph</p>"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "picture.html"));
    // The directory in the result's place is left as it was, not replaced.
    EXPECT_TRUE(fs::is_directory(work / "blocked.html"));

    EXPECT_NE(screen.find("File Conversion Dashboard"), std::string::npos);
    // "2 files/4" reads as converted files over the total number of tasks.
    EXPECT_NE(screen.find("Partially completed: 2 files/4"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Failed: 2 files failed to convert"), std::string::npos) << screen;
    EXPECT_NE(r.out.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
    // No temporary files are left beside the outputs.
    EXPECT_EQ(directory_names(work.path()), (std::vector<std::string>{"blocked.html", "blocked.md", "docs",
                                                                      "picture.png", "second.html", "second.md"}));
    // Inside docs, only the input and its result remain.
    EXPECT_EQ(directory_names(work / "docs"), (std::vector<std::string>{"first.html", "first.md"}));
}

// The result's name uses the extension the service is asked for.
TEST_F(ConvertCommand, TargetFormatWithALeadingDotNamesTheResultOnce) {
    // The service runs with "--copy-any"; this test checks only the names of the results, not
    // their content.
    LocalService service({"--copy-any"});
    use(service);
    struct Case {
        std::string format;
        std::string result;
    };
    // ".html" and ".PDF" lose the one leading dot, and "PDF" shows the case is kept with or
    // without it.
    for (const Case& c : {Case{".html", "doc.html"}, Case{".PDF", "doc.PDF"}, Case{"PDF", "doc.PDF"}}) {
        SCOPED_TRACE(c.format);
        // A fresh directory per case, so the listing holds only this case's input and result. That
        // is why run_mordaxel is called directly with its own cwd.
        TempDir dir;
        dir.write("doc.md", MARKDOWN);
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = dir.path();
        const auto r = run_mordaxel({"convert", "doc.md", "-t", c.format}, options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Exactly two entries: no second dot in the name and no temporary file left over.
        EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{c.result, "doc.md"})) << plain(r.out);
    }
    // Standard input: the file named after the format.
    const auto r = convert({"-", "-f", "md", "-t", ".html"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With no --output, a stdin result is named output plus the format, with its leading dot
    // dropped.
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
    // Three --exclude options: a file glob and two directory patterns ending in '/'. With -r,
    // photos is walked recursively.
    const auto r =
        convert({"photos", "-r", "-t", "html", "--exclude", "*.tmp", "--exclude", "raw/", "--exclude", "old/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Only keep.md is converted; the .tmp file and both excluded directories add no tasks.
    EXPECT_NE(plain(r.out).find("1 file"), std::string::npos) << plain(r.out);
    EXPECT_TRUE(fs::exists(work / "photos/keep.html"));
    // No result appears inside the excluded directories, so each pattern took effect rather than
    // only the last.
    EXPECT_EQ(directory_names(work / "photos/raw"), std::vector<std::string>{"skip.md"});
    EXPECT_EQ(directory_names(work / "photos/old"), std::vector<std::string>{"skip.md"});
    EXPECT_FALSE(fs::exists(work / "photos/upload.html"));
}

// The service accepts the task but the conversion itself does not succeed. This must count as a
// failure, not as a result.
TEST_F(ConvertCommand, UnsuccessfulConversionCountsAsFailure) {
    LocalService service;
    use(service);
    // The input starts like a PNG but has nothing valid after its first bytes.
    work.write("broken.png", "\x89PNG\r\n\x1a\n but nothing after the signature");
    const auto r = convert({"broken.png", "-t", "jpg"});
    EXPECT_EQ(r.exit_code, 1);
    // The whole stderr is one line: the name and the bare reason, with no code in brackets.
    EXPECT_EQ(r.err, "broken.png: Conversion failed\n");
    const std::string screen = plain(r.out);
    // With every task failed, the summary's first line reads "All 1 file failed" rather than a
    // partial count.
    EXPECT_NE(screen.find("All 1 file failed to convert"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Failed: 1 file failed to convert"), std::string::npos) << screen;
    EXPECT_FALSE(fs::exists(work / "broken.jpg"));
}

TEST_F(ConvertCommand, BrokenDownloadLeavesTheExistingFileUntouched) {
    // The service is started with "--cut-download 5". The added config sets retries to 1, so the
    // run does not wait through a long series of retries.
    LocalService service({"--cut-download", "5"});
    use(service, "[connection_settings]\nretries = 1\n");
    const std::string original = "line one\nline two\nline three\n";
    work.write("a.txt", original);
    const auto r = convert({"a.txt", "-t", "txt"});  // the result would replace the input itself
    EXPECT_EQ(r.exit_code, 1);
    // The failure is reported as a file operation error for the input's own name.
    EXPECT_EQ(r.err.rfind("a.txt: File operation error: ", 0), 0U) << r.err;
    EXPECT_NE(plain(r.out).find("All 1 file failed to convert"), std::string::npos) << plain(r.out);
    // The input, which was also the result's path, keeps its exact bytes. The next line shows no
    // temporary file is left beside it.
    EXPECT_EQ(read_file(work / "a.txt"), original);
    EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{"a.txt"});
}

TEST_F(ConvertCommand, NothingToConvert) {
    LocalService service;
    use(service);
    // A glob that matches nothing yields no tasks. The run prints exactly one line on stdout and
    // still exits with 0.
    auto r = convert({"missing*.md", "-t", "html"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "No files found.\n");

    // Mixing "-" with a file but giving no --from is refused before anything is converted. The
    // message goes to stdout and the status stays 0.
    r = convert({"a.md", "-", "-t", "html"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Error: '--from' is required when reading from stdin ('-').\n");
}

TEST_F(ConvertCommand, StandardInputToFileAndToStandardOutput) {
    LocalService service;
    use(service);
    work.write("a.md", "not converted\n");

    // When "-" is among the inputs, only standard input is converted: a.md gets no result.
    auto r = convert({"a.md", "-", "-f", "md", "-t", "html"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With the result going to a file, the stdin path prints nothing on stdout.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(read_file(work / "output.html").find("<h1>Title</h1>"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "a.html"));

    // --output gives the result's name instead of output.html.
    r = convert({"-", "-f", "md", "-t", "html", "--output", "named.html"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_file(work / "named.html").find("<h1>Title</h1>"), std::string::npos);

    // "--output -" sends the converted bytes to stdout.
    r = convert({"-", "-f", "md", "-t", "html", "--output", "-"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("<h1>Title</h1>"), std::string::npos);
    EXPECT_NE(r.out.find("<title>pipe.md</title>"), std::string::npos) << "uploaded as pipe.{from}";
}

TEST_F(ConvertCommand, StandardInputServiceErrorIsPrinted) {
    LocalService service;
    use(service);
    auto r = convert({"-", "-f", "md", "-t", "jpg"}, std::string(MARKDOWN));
    EXPECT_EQ(r.exit_code, 1) << "no output was produced";
    // A service error for stdin input goes to stdout, stderr stays empty and no output file is
    // made.
    EXPECT_NE(r.out.find("[NO_CONVERTER_INPUT_TO_OUTPUT]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(work / "output.jpg"));
}

TEST_F(ConvertCommand, ServiceWarningsStayOffTheConvertedBytes) {
    std::string plain_result;
    {
        // A service without warnings gives the reference bytes that every later result must equal
        // exactly.
        LocalService quiet;
        use(quiet);
        const auto r = convert({"-", "-f", "md", "-t", "html", "--output", "-"}, std::string(MARKDOWN));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        plain_result = r.out;
    }
    // The two warnings are given in two forms, one with a "result.output.warning=" prefix. Both
    // must appear, in order, in one line.
    LocalService service({"--warning", "SLOW_DOWN:Easy.", "--warning", "result.output.warning=OLD:Update."});
    use(service);
    const std::string line =
        "Warning(s) encountered: [{'code': 'SLOW_DOWN', 'message': 'Easy.'}, {'code': 'OLD', 'message': "
        "'Update.'}]\n";

    // The result on standard output: the warnings go to standard error.
    auto r = convert({"-", "-f", "md", "-t", "html", "--output", "-"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, plain_result);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;

    // The result in a file: the warnings stay on standard output.
    r = convert({"-", "-f", "md", "-t", "html", "--output", "named.html"}, std::string(MARKDOWN));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(work / "named.html"), plain_result);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    // A batch prints them where its messages go: standard output with the dashboard.
    work.write("a.md", MARKDOWN);
    r = convert({"a.md", "-t", "html"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string screen = plain(r.out);
    EXPECT_NE(screen.find(line), std::string::npos) << screen;
    EXPECT_NE(read_file(work / "a.html").find("<h1>Title</h1>"), std::string::npos);
}

// The endpoint has a host and port but no scheme. Every request must fail at once, for stdin and
// for a batch file alike.
TEST_F(ConvertCommand, AnEndpointWithoutSchemeFailsAtOnceWithTheReason) {
    // No service: the endpoint cannot be used at all.
    write_file(home / ".mordaxel", "[api]\nendpoint = 127.0.0.1:9\n");
    // The config file is left readable and writable by its owner alone.
    fs::permissions(home / ".mordaxel", fs::perms::owner_read | fs::perms::owner_write);
    work.write("a.md", MARKDOWN);
    // The clock covers both runs, so the 10 s bound below holds for their total.
    const auto start = std::chrono::steady_clock::now();
    auto r = convert({"-", "-f", "md", "-t", "html", "--output", "-"}, std::string(MARKDOWN));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Request failed! Error: Invalid URL '127.0.0.1:9/v1/upload/file': No scheme supplied."),
              std::string::npos)
        << r.err;
    // The batch path reports the same reason, labelled "Network error" and prefixed by the file
    // name.
    r = convert({"a.md", "-t", "html"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("a.md: Network error: Request failed! Error: Invalid URL '127.0.0.1:9/v1/upload/file': No "
                         "scheme supplied."),
              std::string::npos)
        << r.err;
    // Retried, each of the two runs would wait 2 + 4 + 8 + 16 seconds.
    EXPECT_LT(elapsed, 10s);
}

TEST_F(ConvertCommand, StandardInputServiceErrorsCannotReachTheTerminalRaw) {
    // The service's error message for the upload carries control bytes among printable text.
    LocalService service({"--error", "/v1/upload/file:INVALID_CREDENTIAL:\x1b]0;title\a\x1b[2J gone"});
    use(service);
    const auto r = convert({"-", "-f", "md", "-t", "html"}, std::string(MARKDOWN));
    EXPECT_EQ(r.exit_code, 1) << "no output was produced";
    // Each of the three control bytes shows up as '?', while the printable characters around them
    // stay as sent.
    EXPECT_EQ(r.out, "[INVALID_CREDENTIAL] ?]0;title??[2J gone\n");
}

// Another user plants doc.html -> a file of ours in a shared sticky
// directory; converting doc.md there must not replace that file.
TEST_F(ConvertCommand, ALinkThatAnotherUserPlantedIsNotFollowed) {
    // Skipped unless the effective user id is 0, since the link must be made by a different user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    LocalService service;
    use(service);
    // Mode 01777 lets any user create entries in work, while the sticky bit keeps them owned by
    // their creator.
    ASSERT_EQ(::chmod(work.path().c_str(), 01777), 0);
    const fs::path victim = home.write("victim/.ssh/authorized_keys", "ssh-ed25519 mine\n");
    work.write("doc.md", MARKDOWN);
    {
        // The link is created while as_nobody is active, so it belongs to another user. The ASSERT
        // on active() stops the test if the switch did not happen.
        PermissionChecks as_nobody;
        ASSERT_TRUE(as_nobody.active());
        ASSERT_EQ(::symlink(victim.c_str(), (work / "doc.html").c_str()), 0);
    }
    // The conversion runs back as the test's own user, with doc.html already a link to the target
    // file.
    const auto r = convert({"doc.md", "-t", "html"});
    EXPECT_EQ(r.exit_code, 1) << "a file failed";
    EXPECT_NE(plain(r.out).find("All 1 file failed to convert"), std::string::npos) << plain(r.out);
    EXPECT_NE(r.err.find("refusing to follow a symbolic link that belongs to another user"), std::string::npos)
        << r.err;
    // The link's target keeps its content, the link itself stays a link, and no temporary file
    // remains.
    EXPECT_EQ(read_file(victim), "ssh-ed25519 mine\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(work / "doc.html")));
    EXPECT_EQ(directory_names(work.path()), (std::vector<std::string>{"doc.html", "doc.md"}));
}

// A FIFO or a device named as the output is written as it is, never replaced
// by a regular file.
TEST_F(ConvertCommand, FifoAndDeviceOutputsAreWrittenInPlace) {
    LocalService service;
    use(service);
    const fs::path fifo = work / "pipe.html";
    // Mode 0600 lets only the owner open the FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened without waiting for the writer, so that a failing run cannot hang the test.
    const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(read_end, 0);
    std::string received;
    // read on the non-blocking end returns -1 while the FIFO is empty and 0 when no writer has it
    // open. So 0 ends the loop only after some data has come, and before that the thread waits
    // again in 20 ms steps. The 120 s deadline ends it if no writer ever comes.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::read(read_end, buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 && !received.empty()) {
                break;  // the writer closed its end
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        ::close(read_end);
    });
    // The conversion writes into the FIFO while the reader thread drains it, so the writer is
    // never left without a reader.
    auto r = convert({"-", "-f", "md", "-t", "html", "--output", fifo.string()}, std::string(MARKDOWN));
    // The join comes before received is read, since only the thread writes to it until then.
    reader.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(received.find("<h1>Title</h1>"), std::string::npos) << received;
    // The FIFO is still a FIFO, so it was opened and written, not renamed over.
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A character device as the output is written through, and nothing goes to stdout.
    r = convert({"-", "-f", "md", "-t", "html", "--output", "/dev/null"}, std::string(MARKDOWN));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // Neither run left a temporary file or an output.html in work.
    EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{"pipe.html"});
}

// Starts `mordaxel convert` in the background against a service whose tasks do
// not complete, waits until the conversion is under way, then interrupts it.
class InterruptedConvert : public ConvertCommand {
protected:
    // Unlike convert(), this starts the binary as a Child and returns at once, so a test can watch
    // its output and send signals. argv[0] is the binary's own path.
    std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& stdin_data = {}) {
        std::vector<std::string> argv{mordaxel_binary().string(), "convert"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = work.path();
        options.stdin_data = stdin_data;
        return std::make_unique<Child>(argv, options);
    }

    // Converts a.md with its result held back at the service for three
    // seconds, and interrupts once the download has reached the service (the
    // first interrupt lets running transfers finish).
    RunResult interrupt_during_download(const std::vector<std::string>& extra_args) {
        // The stats file lives outside work, so it never shows in work's listings.
        TempDir service_dir;
        const fs::path stats = service_dir / "stats.json";
        // The download request is held back for three seconds, which leaves time to interrupt
        // while it is in flight.
        LocalService service({"--stall", "/v1/download/url/get:3", "--stats-file", stats.string()});
        use(service);
        work.write("a.md", MARKDOWN);
        std::vector<std::string> args{"a.md", "-t", "html"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        auto child = start(args);
        // The signal is sent only once the service has counted the download request, so it falls
        // inside the three-second hold.
        EXPECT_TRUE(wait_for_request(stats, "/v1/download/url/get")) << child->output();
        child->signal(SIGINT);
        return child->wait(60s);
    }

    // Waits until the local service, started with "--stats-file STATS", has
    // received a request for PATH (it counts a request as soon as it has read
    // its head, before answering).
    static bool wait_for_request(const fs::path& stats, std::string_view path) {
        // The file is polled every 20 ms for up to 60 s, and it may not exist yet at first. The
        // result is false if PATH never appears, which the callers assert on.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(stats) && read_file(stats).find(path) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_F(InterruptedConvert, SignalEndsTheBatchInOrder) {
    for (const int sig : {SIGINT, SIGTERM}) {
        // With "--delay 600" the tasks are still running when the signal comes.
        LocalService service({"--delay", "600"});
        use(service);
        work.write("one.md", MARKDOWN);
        work.write("two.md", MARKDOWN);
        work.write("three.md", MARKDOWN);
        const auto started = std::chrono::steady_clock::now();
        auto child = start({"one.md", "two.md", "three.md", "-t", "html"});
        // The signal is sent only after the dashboard shows "Converting...", so the tasks have
        // begun.
        ASSERT_TRUE(child->wait_for_output("Converting...", 60s)) << child->output();
        child->signal(sig);
        child->signal(sig);  // a second signal changes nothing
        const auto r = child->wait(60s);
        EXPECT_FALSE(r.timed_out);
        // An interrupted batch ends with status 0, not the failure status 1.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 50s) << "the 10 s poll waits were cut short";
        const std::string screen = plain(r.out);
        // Only the text after "Conversion Complete!" is checked, so earlier dashboard frames
        // cannot match.
        const auto summary_at = screen.find("Conversion Complete!");
        ASSERT_NE(summary_at, std::string::npos) << screen;
        const std::string summary = screen.substr(summary_at);
        // All three tasks are counted as processed, none as converted, and no "Failed" line
        // appears.
        EXPECT_NE(summary.find("No files were converted (3 files processed)"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("Failed"), std::string::npos) << "aborted tasks are not failures";
        EXPECT_NE(r.out.rfind("\x1b[?25h"), std::string::npos);
        // Neither one.html nor three.html was written.
        EXPECT_FALSE(fs::exists(work / "one.html"));
        EXPECT_FALSE(fs::exists(work / "three.html"));
    }
}

TEST_F(InterruptedConvert, SignalStopsStandardInputConversionWithoutOutput) {
    // Both destinations are run, because the abort message goes to a different stream in each.
    for (const bool to_stdout : {false, true}) {
        SCOPED_TRACE(to_stdout ? "--output -" : "output file");
        TempDir service_dir;
        const fs::path stats = service_dir / "stats.json";
        LocalService service({"--delay", "600", "--stats-file", stats.string()});
        use(service);
        std::vector<std::string> args{"-", "-f", "md", "-t", "html"};
        if (to_stdout) args.insert(args.end(), {"--output", "-"});
        auto child = start(args, std::string(MARKDOWN));
        // Once the service has answered the first status poll, the client waits 10 s
        // before the next one: the interrupt must end that wait at once.
        ASSERT_TRUE(wait_for_request(stats, "/v1/task/response"));
        // The bound of 8 s is below the 10 s wait between polls, so passing it shows the wait was
        // cut short.
        const auto interrupted = std::chrono::steady_clock::now();
        child->signal(SIGINT);
        const auto r = child->wait(30s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 8s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // With the result bound for standard output, the message goes beside it.
        EXPECT_EQ(to_stdout ? r.err : r.out, "Conversion from stdin aborted.\n");
        EXPECT_EQ(to_stdout ? r.out : r.err, "");
        // work stays empty: no output file and no temporary file was made for stdin input.
        EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{});
    }
}

TEST_F(ConvertCommand, StandardOutputCarriesOnlyTheResult) {
    {
        LocalService service;
        use(service);
        // A first run without warnings writes the reference bytes to expected.html.
        const auto r = convert({"-", "-f", "md", "-t", "html", "--output", "expected.html"}, std::string(MARKDOWN));
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const std::string expected = read_file(work / "expected.html");
    LocalService service({"--warning", "ODD_INPUT:look at this"});
    use(service);

    // Warnings (one per answer) go to standard error, the bytes alone to standard output.
    auto r = convert({"-", "-f", "md", "-t", "html", "--output", "-"}, std::string(MARKDOWN));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.err.find("Warning(s) encountered: [{'code': 'ODD_INPUT'"), std::string::npos) << r.err;

    // Into a file, the warnings stay where they always were.
    r = convert({"-", "-f", "md", "-t", "html", "--output", "named.html"}, std::string(MARKDOWN));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Warning(s) encountered: [{'code': 'ODD_INPUT'"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    // Each case feeds stdin to "--output -", where stdout may only ever carry result bytes.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        std::string err_line;  // the last line on standard error
    };
    // The third case exits with 0, like the same error in NothingToConvert, yet its message still
    // goes to stderr here.
    const std::vector<Case> cases{
        {"service error",
         {"-f", "md", "-t", "jpg"},
         std::string(MARKDOWN),
         1,
         "[NO_CONVERTER_INPUT_TO_OUTPUT] There is no converter from md to jpg. md converts to: html, md."},
        {"failed conversion",
         {"-f", "png", "-t", "jpg"},
         "\x89PNG\r\n\x1a\n broken",
         1,
         "Conversion from stdin failed."},
        {"no source format",
         {"-t", "html"},
         std::string(MARKDOWN),
         0,
         "Error: '--from' is required when reading from stdin ('-')."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // "--output -" is added to every case, so the message must move to stderr.
        args.insert(args.end(), {"--output", "-"});
        r = convert(args, c.input);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // No case produces a result, so stdout stays empty.
        EXPECT_EQ(r.out, "");
        // The final newline is required first, so size() - 2 is valid and points before it.
        ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
        // Searching from size() - 2 skips the final newline and finds the one before it. For
        // "a\nb\n", rfind('\n', 2) gives 1, and substr(2) gives "b\n". npos means stderr holds one
        // line.
        const auto line_start = r.err.rfind('\n', r.err.size() - 2);
        EXPECT_EQ(r.err.substr(line_start == std::string::npos ? 0 : line_start + 1), c.err_line + "\n") << r.err;
    }
}

// A download that never ends (or stalls) must not hold the program: the
// first interrupt keeps the orderly end, a second one cuts every transfer
// off at once, and the partly written output goes with it.
TEST_F(InterruptedConvert, ASecondSignalCutsOffEndlessAndStalledDownloads) {
    struct Case {
        std::vector<std::string> service_args;
        int sig;
    };
    // One case has a download that never ends and is interrupted with SIGINT. The other has a
    // stalled download and is interrupted with SIGTERM.
    for (const auto& c : {Case{{"--endless-download"}, SIGINT}, Case{{"--stall-download", "3"}, SIGTERM}}) {
        SCOPED_TRACE(c.service_args[0]);
        LocalService service(c.service_args);
        use(service);
        work.write("one.md", MARKDOWN);
        // No service_dir is needed here: the test watches work's own listing instead.
        auto child = start({"one.md", "-t", "html"});
        // Wait until the download is being written to its temporary file.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool downloading = false;
        while (!downloading && std::chrono::steady_clock::now() < deadline) {
            for (const auto& name : directory_names(work.path())) {
                std::error_code ec;
                const auto size = fs::file_size(work / name, ec);
                // The temporary file's name starts with ".one.html.". For the endless case the
                // wait lasts until it holds at least 1 MiB, so data is known to be flowing; for
                // the stalled case any size will do.
                if (name.rfind(".one.html.", 0) == 0 && !ec && size >= (c.sig == SIGINT ? 1u << 20 : 0u))
                    downloading = true;
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(downloading) << child->output();
        child->signal(c.sig);
        // Half a second for the first signal to take effect before counting entries.
        std::this_thread::sleep_for(500ms);
        // The first interrupt lets the transfer run on.
        EXPECT_EQ(directory_names(work.path()).size(), 2u);
        const auto second = std::chrono::steady_clock::now();
        child->signal(c.sig);
        const auto r = child->wait(30s);
        EXPECT_FALSE(r.timed_out);
        // Within 2 s of the second signal the program is gone, even though the transfer would
        // never end on its own.
        EXPECT_LT(std::chrono::steady_clock::now() - second, 2s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(plain(r.out).find("Conversion Complete!"), std::string::npos) << plain(r.out);
        // The partly written temporary file is removed, and no one.html exists.
        EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{"one.md"});
        // This leaves work empty before the next case writes one.md again.
        fs::remove(work / "one.md");
    }
}

TEST_F(ConvertCommand, BatchReusesConnections) {
    LocalService service;
    use(service);
    std::vector<std::string> args;
    // Six files of the same content give six tasks against one service.
    for (int i = 0; i < 6; ++i) {
        work.write("f" + std::to_string(i) + ".md", MARKDOWN);
        args.push_back("f" + std::to_string(i) + ".md");
    }
    args.insert(args.end(), {"-t", "html"});
    const auto r = convert(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(plain(r.out).find("Successfully converted 6 files/6"), std::string::npos);
    // stop() returns the service's log, which is parsed for its accepted-connection count.
    const std::string log = service.stop();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("connections accepted: (\\d+)"))) << log;
    // At most four connections for six conversions, so some connections served more than one task.
    EXPECT_LE(std::stoi(m[1]), 4) << log;
}

// A batch of two good files and one the service refuses, shown in every mode.
class ProgressModes : public ConvertCommand {
protected:
    // The files are given in the order a.md, picture.png, b.md, which fixes task numbers 1 to 3.
    // An empty mode leaves out --progress. The env pairs are added after HOME.
    RunResult run_batch(const std::string& mode,
                        const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
        work.write("a.md", MARKDOWN);
        work.write("picture.png", "not an image at all");
        work.write("b.md", "plain paragraph\n");
        std::vector<std::string> full{"convert", "a.md", "picture.png", "b.md", "-t", "html"};
        if (!mode.empty()) full.insert(full.end(), {"--progress", mode});
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.cwd = work.path();
        return run_mordaxel(full, options);
    }

    // This is the refusal for picture.png; the plain, JSON and stderr checks all compare against
    // it.
    static constexpr std::string_view REFUSED =
        "[NO_CONVERTER_INPUT_TO_OUTPUT] There is no converter from png to html. png converts to: bmp, jpeg, jpg, "
        "png, tga.";

    // Every mode converts the same files, fails with status 1 and names the
    // failed file with its reason on standard error.
    void expect_batch_outcome(const RunResult& r) {
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err, "picture.png: " + std::string(REFUSED) + "\n");
        EXPECT_NE(read_file(work / "a.html").find("<h1>Title</h1>"), std::string::npos);
        EXPECT_NE(read_file(work / "b.html").find("<p>plain paragraph</p>"), std::string::npos);
        EXPECT_FALSE(fs::exists(work / "picture.html"));
    }
};

TEST_F(ProgressModes, DashboardIsTheDefault) {
    LocalService service;
    use(service);
    // The dashboard output is checked twice: once without --progress and once with it set to
    // "dashboard".
    for (const std::string mode : {"", "dashboard"}) {
        SCOPED_TRACE(mode);
        const auto r = run_batch(mode);
        expect_batch_outcome(r);
        const std::string screen = plain(r.out);
        EXPECT_NE(r.out.find("\x1b[?25l"), std::string::npos) << "the cursor is hidden while the box is drawn";
        EXPECT_NE(screen.find("File Conversion Dashboard"), std::string::npos);
        EXPECT_NE(screen.find("Partially completed: 2 files/3"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Failed: 1 file failed to convert"), std::string::npos) << screen;
    }
}

TEST_F(ProgressModes, PlainWritesTwoLinesPerFileAndTheSummaryWithoutEscapes) {
    // Every status poll first answers "running": the tasks poll again after
    // ten seconds, and none of their steps may add a line.
    LocalService service({"--delay-polls", "1"});
    use(service);
    const auto r = run_batch("plain");
    expect_batch_outcome(r);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

    const auto lines = split_lines(r.out);
    // The body has two lines for each of the three files, then three summary lines.
    ASSERT_EQ(lines.size(), 6U + 3U) << r.out;
    const std::vector<std::string> body(lines.begin(), lines.begin() + 6);
    // Body lines are looked up anywhere, since the test fixes only the order within each task.
    const auto has = [&](const std::string& line) { return std::find(body.begin(), body.end(), line) != body.end(); };
    EXPECT_TRUE(has("[1/3] a.md -> a.html")) << r.out;
    EXPECT_TRUE(has("[2/3] picture.png -> picture.html")) << r.out;
    EXPECT_TRUE(has("[3/3] b.md -> b.html")) << r.out;
    EXPECT_TRUE(has("[2/3] picture.png: failed: " + std::string(REFUSED))) << r.out;
    // The converted lines belong to task 1 or 3 and report whole seconds.
    const std::regex converted(R"(\[[13]/3\] [ab]\.md: converted in \d+s)");
    EXPECT_EQ(std::count_if(body.begin(), body.end(),
                            [&](const std::string& line) { return std::regex_match(line, converted); }),
              2)
        << r.out;
    // A task's end follows its start.
    for (const std::string name : {"a.md", "b.md"}) {
        const auto start = std::find_if(body.begin(), body.end(), [&](const auto& l) {
            // A task's start line ends with "a.md -> a.html" (or the b form), built from the
            // name's first letter.
            return l.ends_with(name + " -> " + name.substr(0, 1) + ".html");
        });
        const auto end = std::find_if(body.begin(), body.end(),
                                      [&](const auto& l) { return l.find(name + ": converted") != std::string::npos; });
        // These are iterators into the same body. If either line is missing it equals end(), and
        // the comparison fails.
        EXPECT_LT(start, end) << r.out;
    }
    // The last three lines are the summary, exactly and in this order.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{"Conversion Complete!", "Partially completed: 2 files/3",
                                        "Failed: 1 file failed to convert"}));
}

TEST_F(ProgressModes, JsonWritesOneObjectPerEventAndLine) {
    LocalService service;
    use(service);
    const auto r = run_batch("json");
    expect_batch_outcome(r);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    ASSERT_TRUE(r.out.ends_with("\n"));

    // Events are grouped by their task number. The summary has no task and is kept apart.
    std::map<int, std::vector<nlohmann::json>> by_task;
    std::vector<nlohmann::json> summaries;
    for (const auto& line : split_lines(r.out)) {
        const auto event = nlohmann::json::parse(line);  // each line alone is a whole object
        ASSERT_TRUE(event.is_object()) << line;
        if (event.at("event") == "summary")
            summaries.push_back(event);
        else
            by_task[event.at("task").get<int>()].push_back(event);
        EXPECT_TRUE(summaries.empty() || event.at("event") == "summary") << "the summary comes last";
    }
    ASSERT_EQ(summaries.size(), 1U);
    // Dumping and parsing the summary again gives the same object, so it holds only values that
    // survive a JSON round trip.
    EXPECT_EQ(summaries[0], nlohmann::json::parse(summaries[0].dump())) << summaries[0];
    EXPECT_EQ(summaries[0].at("total"), 3);
    EXPECT_EQ(summaries[0].at("converted"), 2);
    EXPECT_EQ(summaries[0].at("failed"), 1);
    EXPECT_EQ(summaries[0].at("aborted"), 0);
    EXPECT_TRUE(summaries[0].at("seconds").is_number());

    const std::vector<std::pair<std::string, std::string>> files{
        {"a.md", "a.html"}, {"picture.png", "picture.html"}, {"b.md", "b.html"}};
    ASSERT_EQ(by_task.size(), 3U);
    for (int id = 1; id <= 3; ++id) {
        const auto& events = by_task[id];
        SCOPED_TRACE(id);
        ASSERT_GE(events.size(), 2U);
        // Task ids follow the command-line order, so id - 1 indexes files.
        const auto& [input, output] = files[static_cast<std::size_t>(id - 1)];
        // The start event must equal this object exactly: no other keys are allowed.
        EXPECT_EQ(events.front(),
                  (nlohmann::json{{"event", "start"}, {"task", id}, {"input", input}, {"output", output}}));
        const auto& end = events.back();
        EXPECT_EQ(end.at("event"), "end");
        EXPECT_EQ(end.at("input"), input);
        EXPECT_EQ(end.at("output"), output);
        EXPECT_TRUE(end.at("seconds").is_number());
        std::string last_description;
        // Every event between start and end is a progress event, with a whole-number progress and
        // a description that differs from the one before.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].at("event"), "progress");
            EXPECT_TRUE(events[i].at("progress").is_number_integer());
            EXPECT_NE(events[i].at("description"), last_description) << "only changes of the step";
            last_description = events[i].at("description");
        }
        // Task 2 is picture.png, whose end carries the service's code and message as an object.
        if (id == 2) {
            EXPECT_EQ(end.at("status"), "failed");
            EXPECT_EQ(end.at("error"),
                      (nlohmann::json{{"code", "NO_CONVERTER_INPUT_TO_OUTPUT"}, {"message", std::string(REFUSED)}}));
        } else {
            EXPECT_EQ(end.at("status"), "converted");
            EXPECT_TRUE(end.at("error").is_null());
            // A converted task's last progress step before its end is "Download complete".
            EXPECT_EQ(events[events.size() - 2].at("description"), "Download complete");
        }
    }
}

TEST_F(ProgressModes, NoneWritesNothingOnStandardOutput) {
    // The service adds a warning to its answers, to show where warnings go when stdout must stay
    // silent.
    LocalService service({"--warning", "ODD_INPUT:look at this"});
    use(service);
    const auto r = run_batch("none");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The service's warnings go to standard error too, before the failures.
    EXPECT_TRUE(r.err.starts_with("Warning(s) encountered: [{'code': 'ODD_INPUT'")) << r.err;
    // The failure line comes last on stderr, after the warnings.
    EXPECT_TRUE(r.err.ends_with("\npicture.png: " + std::string(REFUSED) + "\n")) << r.err;
    EXPECT_NE(read_file(work / "a.html").find("<h1>Title</h1>"), std::string::npos);
}

TEST_F(ProgressModes, NoColorLeavesOnlyTheCursorMovements) {
    LocalService service;
    use(service);
    // style matches sequences ending in 'm'; cursor matches those ending in 'F' or 'K'.
    const std::regex style("\x1b\\[[0-9;]*m");
    const std::regex cursor("\x1b\\[[0-9]*[FK]");
    // NO_COLOR=1 removes the style sequences, while an empty value keeps them. Cursor sequences
    // remain in both runs.
    for (const auto& [value, styled] : {std::pair<std::string, bool>{"1", false}, {"", true}}) {
        SCOPED_TRACE("NO_COLOR=" + value);
        const auto r = run_batch("", {{"NO_COLOR", value}});
        expect_batch_outcome(r);
        EXPECT_EQ(std::regex_search(r.out, style), styled);
        EXPECT_TRUE(std::regex_search(r.out, cursor)) << "the box is still redrawn in place";
        EXPECT_NE(plain(r.out).find("Partially completed: 2 files/3"), std::string::npos);
        // The two results are removed before the next pass writes them again.
        for (const auto& name : {"a.html", "b.html"}) fs::remove(work / name);
    }
}

TEST_F(ConvertCommand, InputsThatNameNothingAreNamedOnStandardError) {
    LocalService service;
    use(service);
    work.write("report.md", MARKDOWN);
    work.write("list.txt", "report.md\nmissing-from-list.md\n");
    // The inputs are a misspelled name, a brace pattern, and a list holding report.md again plus a
    // missing name. report.md is named twice but converted once.
    const auto r = convert(
        {"report.md", "reprot.md", "chapter{1..2}.md", "--file-list", "list.txt", "-t", "html", "--progress", "plain"});
    // Inputs that match nothing do not change the status.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Each unmatched input gets one line, in the order it was given, and the list's missing entry
    // comes last.
    EXPECT_EQ(r.err,
              "No files found for 'reprot.md'.\n"
              "No files found for 'chapter{1..2}.md'.\n"
              "No files found for 'missing-from-list.md'.\n");
    // "1 file/1" shows the repeated report.md made a single task.
    EXPECT_NE(r.out.find("Successfully converted 1 file/1"), std::string::npos) << r.out;
    EXPECT_NE(read_file(work / "report.html").find("<h1>Title</h1>"), std::string::npos);
}

TEST_F(InterruptedConvert, ResultWrittenDuringTheInterruptCountsAsConverted) {
    // JSON mode makes the final count readable from the last line.
    const auto r = interrupt_during_download({"--progress", "json"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The result was written during the interrupt, so nothing is reported as failed.
    EXPECT_EQ(r.err, "");
    EXPECT_NE(read_file(work / "a.html").find("<h1>Title</h1>"), std::string::npos);
    const auto lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    // The summary is the last line, so lines.back() is parsed as it.
    const auto summary = nlohmann::json::parse(lines.back());
    EXPECT_EQ(summary.at("converted"), 1) << r.out;
    EXPECT_EQ(summary.at("failed"), 0) << r.out;
    bool a_converted = false;
    for (const auto& line : lines) {
        const auto event = nlohmann::json::parse(line);
        // Only task 1's end event sets the flag, taking its status.
        if (event.at("event") == "end" && event.at("task") == 1) a_converted = event.at("status") == "converted";
    }
    EXPECT_TRUE(a_converted) << r.out;
}

TEST_F(InterruptedConvert, DashboardCountsTheResultWrittenDuringTheInterrupt) {
    // The same interrupt without extra options uses the dashboard, which must count the result as
    // converted too.
    const auto r = interrupt_during_download({});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string screen = plain(r.out);
    // "Successfully converted 1 file/1" shows the task is counted as converted, not aborted.
    EXPECT_NE(screen.find("Successfully converted 1 file/1"), std::string::npos) << screen;
    EXPECT_NE(read_file(work / "a.html").find("<h1>Title</h1>"), std::string::npos);
}

}  // namespace
}  // namespace mordaxel::testing
