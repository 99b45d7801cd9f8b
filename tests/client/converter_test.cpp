// The conversion workflow: start, polling, credits and download, first
// against a scripted server on loopback (exact answers, exact requests), then
// end to end against the local service.

#include "mordaxel/api/converter.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mordaxel/config.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"
#include "client/local_converter.hpp"
#include "support/http_recorder.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel {
namespace {

namespace fs = std::filesystem;
using testing::CannedReply;
using testing::HttpRecorder;
using testing::read_file;
using testing::RecordedRequest;
using testing::TempDir;

// Whitespace is trimmed first; then the text is lowercased and at most one leading dot is removed,
// and nothing left gives nullopt. For example, "\t..Docx\n" trims to "..Docx" and ends as ".docx".
TEST(CanonicalizeFormat, TrimsLowersAndDropsOneDot) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::string> out;
    };
    for (const auto& c : {
             Case{std::nullopt, std::nullopt},
             Case{" .PDF ", "pdf"},
             Case{"\t..Docx\n", ".docx"},
             Case{".", std::nullopt},
             Case{"   ", std::nullopt},
             Case{"", std::nullopt},
             Case{". pdf", " pdf"},  // trimming comes before the dot is removed
             Case{"TXT-Markdown", "txt-markdown"},
             Case{"pdf", "pdf"},
         }) {
        EXPECT_EQ(detail::canonicalize_format(c.in), c.out) << (c.in ? std::string(*c.in) : "(absent)");
    }
}

// Runs a function in another working directory.
class WorkingDirectory {
public:
    // Saves the current directory before switching, and the destructor restores it, so a test that
    // throws still returns the process to where it was. The working directory is process-wide, so
    // every relative path sees the change while an instance lives.
    explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// A service whose answers each test scripts; it records every request.
class ScriptedService {
public:
    // Each recorded request is handed to answer; the index argument is ignored.
    ScriptedService() : server_([this](const RecordedRequest& r, std::size_t) { return answer(r); }) {}

    std::string base_url() const { return server_.base_url(); }

    // Body returned by /v1/convert/file; tests replace it to vary the task status.
    std::string convert_answer = R"({"entity": {"id": "task-1", "status": "running"}})";
    // Answers of /task/response in turn; the last one repeats.
    std::vector<std::string> task_answers = {task(true, R"({"output": {"status": "successful"}})", 5)};
    std::string server_name = "report.pdf";
    std::string file_bytes = "%PDF converted bytes";

    // Builds a task-response body. result.output.entity holds the status ("completed" or
    // "running") and mcredits, and result.output.result holds the given JSON text verbatim. So
    // task(true, "null", 0) yields a completed entity with 0 credits and a null result.
    static std::string task(bool completed, const std::string& result, std::int64_t mcredits) {
        return R"({"result": {"output": {"entity": {"status": ")" + std::string(completed ? "completed" : "running") +
               R"(", "mcredits": )" + std::to_string(mcredits) + R"(}, "result": )" + result + "}}}";
    }

    // Paths of the requests so far, in order.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }
    // Targets are compared exactly, so "/v1/download/url" does not count requests to
    // "/v1/download/url/get".
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& p : paths()) n += p == path;
        return n;
    }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    // Answers by exact target, and any other target gets a 404 error body. The lock serialises the
    // poll counter across concurrent requests.
    CannedReply answer(const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        if (r.target == "/v1/upload/file") return CannedReply::json(R"({"result": {"output": {"connector": "up-1"}}})");
        if (r.target == "/v1/convert/file") return CannedReply::json(convert_answer);
        if (r.target == "/v1/task/response") {
            // The index is clamped at the last element, so task_answers must not be empty. With
            // three answers, the fourth and fifth polls both get the third.
            const std::string& a = task_answers[std::min(polls_, task_answers.size() - 1)];
            ++polls_;
            return CannedReply::json(a);
        }
        if (r.target == "/v1/download/url") {
            // Built through the JSON library, so a server name with quotes or control characters
            // still makes a well-formed body.
            nlohmann::ordered_json j;
            j["result"]["output"]["connector"] = "dl-1";
            j["result"]["output"]["name"] = server_name;
            return CannedReply::json(j.dump());
        }
        if (r.target == "/v1/download/url/get") {
            CannedReply bytes;
            bytes.headers = {{"Content-Type", "application/pdf"}};
            bytes.body = file_bytes;
            return bytes;
        }
        return CannedReply::json(R"({"error": {"code": "NOT_FOUND", "message": "No such endpoint."}})", 404);
    }

    std::mutex mutex_;
    std::size_t polls_ = 0;
    // Declared last, so it is constructed after mutex_ and polls_, which answer uses, and
    // destroyed before them.
    HttpRecorder server_;
};

// Each test gets a fresh config store under a temporary home, pointing at the scripted service
// with one retry, and a converter for app-7. The converter is optional so it can be made after the
// settings and dropped before the store is reset.
class WorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_testing();
        Config config(home_ / ".mordaxel");
        config.update({{"api", {{"endpoint", service_.base_url()}}}, {"connection_settings", {{"retries", 1}}}});
        // Made after the store so that its transport reads these settings.
        converter_.emplace(Credential("app-7", "tok"));
    }
    void TearDown() override {
        // Destroys the converter before resetting the store, the reverse of the order in SetUp.
        converter_.reset();
        Config::reset_for_testing();
    }

    // Converts input_ into output_, by default to "pdf" with no input format.
    Conversion start(std::string_view output_format = "pdf",
                     std::optional<std::string_view> input_format = std::nullopt) {
        return converter_->convert(input_, output_, output_format, input_format);
    }

    TempDir home_;
    TempDir work_;
    ScriptedService service_;
    std::optional<Converter> converter_;
    BytesInput input_{"# Title\n", "notes.md", "text/markdown"};
    // work_ is declared before this member, whose path is built from it in the initialiser.
    FileOutput output_{work_ / "notes.pdf"};
};

// Each start makes exactly two requests. The upload carries the markdown as the second multipart
// part. The convert form's data field holds compact JSON with the canonical formats, and "input"
// is omitted when the input format canonicalises to nothing, as "  " does.
TEST_F(WorkflowTest, StartUploadsThenAsksForAnAsyncConversion) {
    struct Case {
        std::string_view output;
        std::optional<std::string_view> input;
        std::string parameters;
    };
    for (const auto& c : {
             Case{" .PDF ", std::nullopt, R"({"output": "pdf"})"},
             Case{"pdf", "  ", R"({"output": "pdf"})"},
             Case{"TXT-Markdown", ".DOCX", R"({"input": "docx","output": "txt-markdown"})"},
         }) {
        // The service is shared by all cases, so only the requests added by this start are
        // examined.
        const auto before = service_.requests().size();
        auto conversion = start(c.output, c.input);
        EXPECT_EQ(conversion.convert_connector(), "task-1");
        EXPECT_EQ(conversion.output().format(), detail::canonicalize_format(c.output));
        EXPECT_EQ(conversion.input().format(), detail::canonicalize_format(c.input));
        const auto all = service_.requests();
        ASSERT_EQ(all.size(), before + 2);
        EXPECT_EQ(all[before].target, "/v1/upload/file");
        EXPECT_EQ(testing::multipart_parts(all[before]).at(1).content, "# Title\n");
        EXPECT_EQ(all[before + 1].target, "/v1/convert/file");
        // The expected string fixes key order and spacing exactly, so any change in how data is
        // serialised fails this check.
        EXPECT_EQ(
            testing::form_value(all[before + 1].body, "data"),
            R"({"app": "app-7","connector": "up-1","include": ["result", "entity"],"mode": "async","parameters": )" +
                c.parameters + "}");
    }
}

// Any status other than exactly "running" throws EntityStatusNotRunningError with an empty
// message; that covers other case, a trailing space, null and a number. A missing status throws
// MissingMemberError instead.
TEST_F(WorkflowTest, StartFailsUnlessTheTaskIsRunning) {
    for (const std::string status : {R"("Running")", R"("failed")", R"("running ")", "null", "1"}) {
        service_.convert_answer = R"({"entity": {"id": "task-1", "status": )" + status + "}}";
        try {
            start();
            ADD_FAILURE() << "started with status " << status;
        } catch (const EntityStatusNotRunningError& e) {
            EXPECT_STREQ(e.what(), "");
        }
    }
    service_.convert_answer = R"({"entity": {"id": "task-1"}})";
    EXPECT_THROW(start(), MissingMemberError);
}

// Both formats canonicalise to nothing, and the error comes before any request is made.
TEST_F(WorkflowTest, MissingOutputFormatFailsBeforeUploading) {
    for (const std::string_view format : {"", " . "}) EXPECT_THROW(start(format), InvalidValueError);
    EXPECT_TRUE(service_.requests().empty());
}

// The first poll happens without a pause, and every later poll follows one sleep. With no
// intervals, five polls give 10, 10, 15, 15. A given list is followed in order with its last value
// repeated: {0.5, 2} over four polls gives 0.5, 2, 2.
TEST_F(WorkflowTest, WaitPollsAtOnceThenFollowsTheIntervals) {
    struct Case {
        std::size_t polls_until_done;
        std::optional<std::vector<double>> intervals;
        std::vector<double> expected_sleeps;
    };
    for (const auto& c : {
             Case{1, std::nullopt, {}},
             Case{5, std::nullopt, {10, 10, 15, 15}},
             Case{4, std::vector<double>{0.5, 2}, {0.5, 2, 2}},
             Case{3, std::vector<double>{7}, {7, 7}},
         }) {
        // A fresh service per case keeps poll counts apart; the checks expect the converter from
        // SetUp to send its requests here once the store is updated.
        ScriptedService service;
        Config().update({{"api", {{"endpoint", service.base_url()}}}});
        // polls_until_done - 1 running answers come before the completed one, so case 1 completes
        // on its first poll.
        service.task_answers.assign(c.polls_until_done - 1, ScriptedService::task(false, "null", 0));
        service.task_answers.push_back(ScriptedService::task(true, R"({"output": {"status": "successful"}})", 3));
        auto conversion = start();
        std::vector<double> sleeps;
        // The sleep function records each pause instead of sleeping.
        conversion.wait(c.intervals, [&](double s) { sleeps.push_back(s); });
        EXPECT_EQ(sleeps, c.expected_sleeps);
        EXPECT_EQ(service.count("/v1/task/response"), c.polls_until_done);
        EXPECT_TRUE(conversion.successful());
    }
}

// An empty interval list throws before a single poll.
TEST_F(WorkflowTest, WaitRefusesAnEmptyPatternBeforePolling) {
    auto conversion = start();
    EXPECT_THROW(conversion.wait(std::vector<double>{}, [](double) {}), InvalidValueError);
    EXPECT_EQ(service_.count("/v1/task/response"), 0u);
}

// Four answers in turn: running with a null result, running with an empty result, completed with a
// failed output and 9 credits, and completed with a null result.
TEST_F(WorkflowTest, StatusAndCreditsFollowThePolls) {
    service_.task_answers = {
        ScriptedService::task(false, "null", 0),
        ScriptedService::task(false, "{}", 0),
        ScriptedService::task(true, R"({"output": {"status": "failed"}})", 9),
        ScriptedService::task(true, "null", 0),
    };
    auto conversion = start();
    EXPECT_FALSE(conversion.successful());  // before any poll, whatever will come

    // No result yet: credits_used polls every time and finds nothing.
    EXPECT_EQ(conversion.credits_used(), std::nullopt);
    EXPECT_EQ(conversion.credits_used(), std::nullopt);
    // One poll per credits_used call, and neither answer carried an output status.
    EXPECT_EQ(service_.count("/v1/task/response"), 2u);
    EXPECT_EQ(conversion.convert_status(), std::nullopt);

    // A result: status and credits are taken from it.
    EXPECT_TRUE(conversion.done());
    EXPECT_EQ(conversion.convert_status(), "failed");
    EXPECT_FALSE(conversion.successful());
    EXPECT_EQ(conversion.credits_used(), 9);
    EXPECT_EQ(service_.count("/v1/task/response"), 3u);  // known credits need no request

    // A later poll without a result forgets the status but keeps the credits.
    EXPECT_TRUE(conversion.done());
    EXPECT_EQ(conversion.convert_status(), std::nullopt);
    EXPECT_EQ(conversion.credits_used(), 9);
    EXPECT_EQ(service_.count("/v1/task/response"), 4u);
}

// Each body lacks a member the poll needs: the result beside the entity, the entity, or the whole
// output. A result that is text rather than an object throws APIResponseError instead.
TEST_F(WorkflowTest, TaskAnswersMissingMembersFail) {
    for (const std::string answer : {
             R"({"result": {"output": {"entity": {"status": "completed"}}}})",
             R"({"result": {"output": {"result": null}}})",
             R"({"result": {}})",
         }) {
        // A one-element list means this answer comes back whatever the poll counter has reached.
        service_.task_answers = {answer};
        auto conversion = start();
        EXPECT_THROW(conversion.done(), MissingMemberError) << answer;
    }
    service_.task_answers = {ScriptedService::task(true, R"("text")", 1)};
    auto conversion = start();
    EXPECT_THROW(conversion.done(), APIResponseError);
}

// Download writes the fetched bytes through output_ and leaves its path unchanged. A second
// download repeats both download requests, and the last data holds the app id and the connector
// returned by /v1/download/url.
TEST_F(WorkflowTest, DownloadWritesIntoTheSink) {
    auto conversion = start();
    conversion.wait(std::nullopt, [](double) {});
    conversion.download();
    EXPECT_EQ(read_file(work_ / "notes.pdf"), service_.file_bytes);
    EXPECT_EQ(output_.path(), work_ / "notes.pdf");
    // Each download asks the service again.
    conversion.download();
    EXPECT_EQ(service_.count("/v1/download/url"), 2u);
    EXPECT_EQ(service_.count("/v1/download/url/get"), 2u);
    const auto all = service_.requests();
    EXPECT_EQ(testing::form_value(all.back().body, "data"), R"({"app": "app-7","connector": "dl-1"})");
}

// With download(true), only the server name's last component is kept, and backslashes count as
// separators too. Every name here ends as result.pdf in the current directory, and the output's
// path becomes that relative name.
TEST_F(WorkflowTest, ServerFileNameKeepsOnlyItsLastComponent) {
    TempDir cwd;
    // Switched to a temporary directory, so the relative result.pdf is written inside it.
    WorkingDirectory in(cwd.path());
    for (const std::string name :
         {"result.pdf", "sub/dir/result.pdf", "../../result.pdf", "/etc/result.pdf", "..\\..\\result.pdf"}) {
        SCOPED_TRACE(name);
        service_.server_name = name;
        FileOutput output(work_ / "chosen.pdf");
        auto conversion = converter_->convert(input_, output, "pdf");
        conversion.download(true);
        EXPECT_EQ(output.path(), fs::path("result.pdf"));
        EXPECT_EQ(read_file(cwd / "result.pdf"), service_.file_bytes);
        // Removing the file between cases lets the emptiness checks prove nothing else was
        // created.
        fs::remove(cwd / "result.pdf");
        EXPECT_TRUE(fs::is_empty(cwd.path()));
        EXPECT_TRUE(fs::is_empty(work_.path()));
    }
}

// Names with no usable last component, names starting with a dot, an embedded NUL or control
// characters make download(true) throw APIResponseError before anything is fetched. The output
// keeps its chosen path.
TEST_F(WorkflowTest, ServerFileNameWithoutAUsableLastComponentIsRefused) {
    TempDir cwd;
    WorkingDirectory in(cwd.path());
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "dir/", "dir/..", "a/.", std::string("x\0y", 3),
                                  // a hidden file that changes how other programs behave
                                  "../../home/user/.bashrc", ".profile", "..\\home\\.ssh",
                                  // control characters, which also reach the terminal in messages
                                  "report\x1b]0;owned\a.pdf", "line\nbreak.pdf", "tab\t.pdf", "del\x7f.pdf",
                                  "csi\xc2\x9b"
                                  "2J.pdf"}) {
        SCOPED_TRACE(name);
        service_.server_name = name;
        FileOutput output(work_ / "chosen.pdf");
        auto conversion = converter_->convert(input_, output, "pdf");
        const auto gets = service_.count("/v1/download/url/get");
        try {
            conversion.download(true);
            ADD_FAILURE() << "accepted";
        } catch (const APIResponseError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot be used as a file name"), std::string::npos) << e.what();
            // Only these five characters are checked in the echoed message.
            EXPECT_EQ(std::string(e.what()).find_first_of("\x1b\a\n\t\x7f"), std::string::npos) << e.what();
        }
        EXPECT_EQ(service_.count("/v1/download/url/get"), gets);  // nothing was fetched
        EXPECT_EQ(output.path(), work_ / "chosen.pdf");
        EXPECT_TRUE(fs::is_empty(cwd.path()));
        EXPECT_TRUE(fs::is_empty(work_.path()));
    }
}

TEST_F(WorkflowTest, ServerFileNameIsIgnoredBySinksWithoutAPath) {
    // Collects written bytes in a string; each open returns a stream appending to the same string,
    // so repeated opens concatenate.
    class Memory : public Writable {
    public:
        std::unique_ptr<OutputStream> open() override { return std::make_unique<Stream>(bytes); }
        std::string bytes;

    private:
        class Stream : public OutputStream {
        public:
            explicit Stream(std::string& out) : out_(out) {}
            void write(const char* data, std::size_t size) override { out_.append(data, size); }

        private:
            std::string& out_;
        };
    } memory;
    // A name that a file output refuses, yet the download below succeeds.
    service_.server_name = "..";  // not even looked at
    auto conversion = converter_->convert(input_, memory, "pdf");
    conversion.download(true);
    EXPECT_EQ(memory.bytes, service_.file_bytes);
}

// A second close throws nothing; afterwards, both polling an existing conversion and starting a
// new one throw NetworkConnectionError.
TEST_F(WorkflowTest, CloseIsIdempotentAndEndsLaterSteps) {
    auto conversion = start();
    converter_->close();
    converter_->close();
    EXPECT_THROW(conversion.done(), NetworkConnectionError);
    EXPECT_THROW(start(), NetworkConnectionError);
}

// ---------------------------------------------------------------------------
// End to end, against the local service run as a real process.

// A sleep function for wait() that really waits a little, and gives up after a
// bounded number of polls instead of looping for ever.
Conversion::SleepFunction bounded_sleep(int max_polls = 400) {
    // The counter is shared through a pointer, so copies of the returned function share one
    // budget; with 400, the 401st call throws.
    auto polls = std::make_shared<int>(0);
    return [polls, max_polls](double seconds) {
        if (++*polls > max_polls) throw std::runtime_error("the task did not complete");
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
}

using LocalServiceTest = testing::LocalConverterTest;

// The service is started to charge 3 credits. Each file, including one of 20000 paragraphs, is
// converted to upper-case "HTML", waited on with 0.05 s pauses and downloaded, and must contain
// every expected fragment.
TEST_F(LocalServiceTest, ConvertsMarkdownFilesToHtml) {
    start_service({"--mcredits", "3"});
    struct Case {
        std::string name, markdown;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"notes.md",
         "# Title\n\nSome *emphasis* and `code`.\n\n- one\n- two\n",
         {"<h1>Title</h1>", "<em>emphasis</em>", "<code>code</code>", "<li>one</li>"}},
        {"unicode.md",
         "## Caf\xC3\xA9 \xE2\x82\xAC\n\n> quoted\n",
         {"<h2>Caf\xC3\xA9 \xE2\x82\xAC</h2>", "<blockquote>"}},
        {"big.md",
         [] {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += "Paragraph " + std::to_string(i) + " with some words.\n\n";
             return s;
         }(),
         {"<p>Paragraph 0 with some words.</p>", "<p>Paragraph 19999 with some words.</p>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileInput input(dir_.write(c.name, c.markdown));
        FileOutput output(dir_ / (c.name + ".html"));
        auto conversion = converter_->convert(input, output, "HTML");
        conversion.wait(std::vector<double>{0.05}, bounded_sleep());
        ASSERT_TRUE(conversion.successful());
        conversion.download();
        const std::string html = read_file(output.path());
        for (const auto& part : c.expected) EXPECT_NE(html.find(part), std::string::npos) << part;
        EXPECT_EQ(conversion.credits_used(), 3);
    }
}

TEST_F(LocalServiceTest, DownloadUnderTheServiceName) {
    start_service();
    TempDir cwd;
    WorkingDirectory in(cwd.path());
    FileInput input(dir_.write("notes.md", "# Hi\n"));
    FileOutput output(dir_ / "elsewhere" / "chosen.html");  // that directory does not even exist
    auto conversion = converter_->convert(input, output, "html");
    conversion.wait(std::vector<double>{0.05}, bounded_sleep());
    conversion.download(true);
    // The chosen path is dropped for the service's name, written relative to the current
    // directory.
    EXPECT_EQ(output.path(), fs::path("notes.html"));
    EXPECT_NE(read_file(cwd / "notes.html").find("<h1>Hi</h1>"), std::string::npos);
}

// The service drops one connection, and the input's stream starts at offset 1000000. Still, the
// downloaded copy must equal the whole file, so the retried upload is expected to send it from its
// first byte.
TEST_F(LocalServiceTest, UploadRetriedAfterADroppedConnectionSendsTheWholeFile) {
    start_service({"--drop-connections", "1"});
    // 3 MiB plus 5 bytes, each computed from its position, so bytes sent from a wrong offset would
    // not match.
    std::string content(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    const auto path = dir_.write("data.bin", content);
    // The stream stands in the middle of the file when the upload gets it.
    class MidFile : public FileInput {
    public:
        using FileInput::FileInput;
        std::unique_ptr<InputStream> open() override {
            auto s = FileInput::open();
            s->seek(1000000);
            return s;
        }
    } input(path);
    FileOutput output(dir_ / "copy.bin");
    auto conversion = converter_->convert(input, output, "bin");
    conversion.wait(std::vector<double>{0.05}, bounded_sleep());
    ASSERT_TRUE(conversion.successful());
    conversion.download();
    EXPECT_TRUE(read_file(output.path()) == content);
    // The service's report after stopping confirms that a connection really was dropped, so the
    // retry path ran.
    EXPECT_NE(service_->stop().find("connections dropped: 1"), std::string::npos);
}

// The service cuts downloads after 1000 bytes. An atomic output keeps its previous content, and
// the directory still holds only that one file.
TEST_F(LocalServiceTest, BrokenDownloadKeepsTheOldFileOfAnAtomicOutput) {
    start_service({"--cut-download", "1000"});
    const std::string content(200000, 'x');
    BytesInput input(content, "data.bin");
    const auto path = dir_.write("result.bin", "the previous result");
    FileOutputOptions options;
    options.atomic = true;
    FileOutput atomic(path, options);
    auto conversion = converter_->convert(input, atomic, "bin");
    conversion.wait(std::vector<double>{0.05}, bounded_sleep());
    EXPECT_THROW(conversion.download(), TransportError);
    EXPECT_EQ(read_file(path), "the previous result");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

    // A plain output keeps what arrived before the break.
    FileOutput plain(dir_ / "plain.bin");
    auto again = converter_->convert(input, plain, "bin");
    again.wait(std::vector<double>{0.05}, bounded_sleep());
    EXPECT_THROW(again.download(), TransportError);
    // A plain output keeps at most the 1000 bytes sent before the cut.
    EXPECT_LE(read_file(plain.path()).size(), 1000u);
}

// The recorded pauses show five polls under the default pattern; the sleep function throws after
// 20 so the test cannot loop for ever.
TEST_F(LocalServiceTest, WaitFollowsThePatternWhileTheTaskRuns) {
    start_service({"--delay-polls", "4"});
    BytesInput input("# Slow\n", "slow.md");
    FileOutput output(dir_ / "slow.html");
    auto conversion = converter_->convert(input, output, "html");
    std::vector<double> sleeps;
    conversion.wait(std::nullopt, [&](double s) {
        sleeps.push_back(s);
        if (sleeps.size() > 20) throw std::runtime_error("too many polls");
    });
    EXPECT_EQ(sleeps, (std::vector<double>{10, 10, 15, 15}));
    EXPECT_TRUE(conversion.successful());
}

// An error configured on /v1/convert/file surfaces from convert as the mapped class, with message
// "[code] text", and nothing is written at the output path.
TEST_F(LocalServiceTest, ServiceErrorsReachTheCaller) {
    start_service({"--error", "/v1/convert/file:NO_CONVERTER_INPUT_TO_OUTPUT:No converter found."});
    BytesInput input("# x\n", "x.md");
    FileOutput output(dir_ / "x.pdf");
    try {
        converter_->convert(input, output, "pdf");
        ADD_FAILURE() << "no error";
    } catch (const NoConverterInputToOutputError& e) {
        EXPECT_STREQ(e.what(), "[NO_CONVERTER_INPUT_TO_OUTPUT] No converter found.");
    }
    EXPECT_FALSE(fs::exists(output.path()));
}

}  // namespace
}  // namespace mordaxel
