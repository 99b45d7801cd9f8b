// The conversion workflow: start, polling, credits and download, first
// against a scripted server on loopback (exact answers, exact requests), then
// end to end against the local service.

#include "mordaxel/api/converter.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mordaxel/config.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"
#include "support/http_recorder.hpp"
#include "support/process.hpp"

namespace mordaxel {
namespace {

namespace fs = std::filesystem;
using testing::CannedReply;
using testing::HttpRecorder;
using testing::read_file;
using testing::RecordedRequest;
using testing::TempDir;

// Trimming comes before one leading dot is removed, so "\t..Docx\n" keeps its second dot; anything
// absent, or empty after both steps, gives nullopt.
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
        // The message names the input, or "(absent)", since the loop reports no case index.
        EXPECT_EQ(detail::canonicalize_format(c.in), c.out) << (c.in ? std::string(*c.in) : "(absent)");
    }
}

// Runs a function in another working directory.
class WorkingDirectory {
public:
    // The previous directory is saved before the change so the destructor can restore it; the
    // working directory belongs to the process, so every thread sees the change while the object
    // lives.
    explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// A service whose answers each test scripts; it records every request.
class ScriptedService {
public:
    // server_ is declared last, so mutex_, polls_ and the scripted fields exist before the
    // recorder can call answer, and the recorder is destroyed before them.
    ScriptedService()
        : server_([this](const RecordedRequest& r, std::size_t) { return answer(r); }) {}

    std::string base_url() const { return server_.base_url(); }

    std::string convert_answer = R"({"entity": {"id": "task-1", "status": "running"}})";
    // Answers of /task/response in turn; the last one repeats.
    std::vector<std::string> task_answers = {task(true, R"({"output": {"status": "successful"}})", 5)};
    std::string server_name = "report.pdf";
    std::string file_bytes = "%PDF converted bytes";

    // The result argument is spliced in as raw JSON, so callers can pass "null", "{}" or a string:
    // task(false, "null", 0) gives {"result": {"output": {"entity": {"status": "running",
    // "mcredits": 0}, "result": null}}}.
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
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& p : paths()) n += p == path;
        return n;
    }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    CannedReply answer(const RecordedRequest& r) {
        // The lock makes reading the script and advancing polls_ one step per answer.
        std::lock_guard lock(mutex_);
        if (r.target == "/v1/upload/file") return CannedReply::json(R"({"result": {"output": {"connector": "up-1"}}})");
        if (r.target == "/v1/convert/file") return CannedReply::json(convert_answer);
        if (r.target == "/v1/task/response") {
            // With three answers, polls 0, 1 and 2 get them in order and every later poll gets the
            // third again.
            const std::string& a = task_answers[std::min(polls_, task_answers.size() - 1)];
            ++polls_;
            return CannedReply::json(a);
        }
        if (r.target == "/v1/download/url") {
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
        // Any other path gets a 404 with a NOT_FOUND error body.
        return CannedReply::json(R"({"error": {"code": "NOT_FOUND", "message": "No such endpoint."}})", 404);
    }

    std::mutex mutex_;
    std::size_t polls_ = 0;
    HttpRecorder server_;
};

class WorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are reset before the file under home_ is written, so no earlier test's
        // values remain; retries is set to 1 alongside the endpoint.
        Config::reset_for_testing();
        Config config(home_ / ".mordaxel");
        config.update({{"api", {{"endpoint", service_.base_url()}}}, {"connection_settings", {{"retries", 1}}}});
        // Made after the store so that its transport reads these settings.
        converter_.emplace(Credential("app-7", "tok"));
    }
    void TearDown() override {
        // The converter goes before the configuration is reset, the reverse of SetUp's order.
        converter_.reset();
        Config::reset_for_testing();
    }

    detail::Conversion start(std::string_view output_format = "pdf",
                             std::optional<std::string_view> input_format = std::nullopt) {
        return converter_->convert(input_, output_, output_format, input_format);
    }

    // work_ is declared before output_, whose path is built from it; members are constructed in
    // declaration order.
    TempDir home_;
    TempDir work_;
    ScriptedService service_;
    std::optional<Converter> converter_;
    BytesInput input_{"# Title\n", "notes.md", "text/markdown"};
    FileOutput output_{work_ / "notes.pdf"};
};

TEST_F(WorkflowTest, StartUploadsThenAsksForAnAsyncConversion) {
    struct Case {
        std::string_view output;
        std::optional<std::string_view> input;
        std::string parameters;
    };
    for (const auto& c : {
             // " .PDF " and "TXT-Markdown" are sent canonical, and a blank input format ("  ")
             // leaves "input" out of the parameters.
             Case{" .PDF ", std::nullopt, R"({"output": "pdf"})"},
             Case{"pdf", "  ", R"({"output": "pdf"})"},
             Case{"TXT-Markdown", ".DOCX", R"({"input": "docx","output": "txt-markdown"})"},
         }) {
        // service_ serves every case, so only the requests added by this start are checked:
        // exactly an upload, then a convert.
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
        EXPECT_EQ(testing::form_value(all[before + 1].body, "data"),
                  R"({"app": "app-7","connector": "up-1","include": ["result", "entity"],"mode": "async","parameters": )" +
                      c.parameters + "}");
    }
}

TEST_F(WorkflowTest, StartFailsUnlessTheTaskIsRunning) {
    // The status must be exactly "running": another case, a trailing space, null or a number each
    // end in EntityStatusNotRunningError, whose message is empty.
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
    // Without a status member the error is a different one.
    EXPECT_THROW(start(), MissingMemberError);
}

TEST_F(WorkflowTest, MissingOutputFormatFailsBeforeUploading) {
    // Both formats canonicalize to nothing, and the check comes before the upload, as the empty
    // request list shows.
    for (const std::string_view format : {"", " . "}) EXPECT_THROW(start(format), InvalidValueError);
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(WorkflowTest, WaitPollsAtOnceThenFollowsTheIntervals) {
    struct Case {
        std::size_t polls_until_done;
        std::optional<std::vector<double>> intervals;
        std::vector<double> expected_sleeps;
    };
    for (const auto& c : {
             // There is one sleep fewer than polls, the first poll being immediate. Without a
             // pattern the sleeps run 10, 10, 15, 15; a given pattern repeats its last value, so
             // {0.5, 2} over four polls gives 0.5, 2, 2.
             Case{1, std::nullopt, {}},
             Case{5, std::nullopt, {10, 10, 15, 15}},
             Case{4, std::vector<double>{0.5, 2}, {0.5, 2, 2}},
             Case{3, std::vector<double>{7}, {7, 7}},
         }) {
        // A fresh service per case; after the update the converter made in SetUp sends its
        // requests here, as the count below checks.
        ScriptedService service;
        Config().update({{"api", {{"endpoint", service.base_url()}}}});
        // polls_until_done - 1 running answers, then one completed answer.
        service.task_answers.assign(c.polls_until_done - 1, ScriptedService::task(false, "null", 0));
        service.task_answers.push_back(ScriptedService::task(true, R"({"output": {"status": "successful"}})", 3));
        auto conversion = start();
        std::vector<double> sleeps;
        // The callback records each interval instead of sleeping.
        conversion.wait(c.intervals, [&](double s) { sleeps.push_back(s); });
        EXPECT_EQ(sleeps, c.expected_sleeps);
        EXPECT_EQ(service.count("/v1/task/response"), c.polls_until_done);
        EXPECT_TRUE(conversion.successful());
    }
}

TEST_F(WorkflowTest, WaitRefusesAnEmptyPatternBeforePolling) {
    auto conversion = start();
    EXPECT_THROW(conversion.wait(std::vector<double>{}, [](double) {}), InvalidValueError);
    EXPECT_EQ(service_.count("/v1/task/response"), 0u);
}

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
    EXPECT_EQ(service_.count("/v1/task/response"), 2u);
    // A result of null or {} carries no output status, so convert_status stays empty.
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

TEST_F(WorkflowTest, TaskAnswersMissingMembersFail) {
    // A completed entity without a result beside it, a null result without an entity, and an empty
    // result object each lack a member that the poll reads.
    for (const std::string answer : {
             R"({"result": {"output": {"entity": {"status": "completed"}}}})",
             R"({"result": {"output": {"result": null}}})",
             R"({"result": {}})",
         }) {
        service_.task_answers = {answer};
        auto conversion = start();
        EXPECT_THROW(conversion.done(), MissingMemberError) << answer;
    }
    service_.task_answers = {ScriptedService::task(true, R"("text")", 1)};
    auto conversion = start();
    // A result that is present but not an object is a wrong response rather than a missing member.
    EXPECT_THROW(conversion.done(), APIResponseError);
}

TEST_F(WorkflowTest, DownloadWritesIntoTheSink) {
    auto conversion = start();
    // Waits with a no-op sleep so the download follows a finished task.
    conversion.wait(std::nullopt, [](double) {});
    conversion.download();
    EXPECT_EQ(read_file(work_ / "notes.pdf"), service_.file_bytes);
    EXPECT_EQ(output_.path(), work_ / "notes.pdf");
    // Each download asks the service again.
    conversion.download();
    EXPECT_EQ(service_.count("/v1/download/url"), 2u);
    EXPECT_EQ(service_.count("/v1/download/url/get"), 2u);
    const auto all = service_.requests();
    // The file fetch sends the connector taken from the URL answer together with the app.
    EXPECT_EQ(testing::form_value(all.back().body, "data"), R"({"app": "app-7","connector": "dl-1"})");
}

TEST_F(WorkflowTest, ServerFileNameKeepsOnlyItsLastComponent) {
    TempDir cwd;
    // The working directory is a fresh empty one, so whatever server name is used lands where it
    // can be checked.
    WorkingDirectory in(cwd.path());
    for (const std::string name : {"result.pdf", "sub/dir/result.pdf", "../../result.pdf", "/etc/result.pdf",
                                   "..\\..\\result.pdf"}) {
        SCOPED_TRACE(name);
        service_.server_name = name;
        FileOutput output(work_ / "chosen.pdf");
        auto conversion = converter_->convert(input_, output, "pdf");
        // download(true) takes the server's name instead of the chosen path; only its last
        // component is kept, for '/' and '\\' alike, so every case writes result.pdf in the
        // working directory.
        conversion.download(true);
        EXPECT_EQ(output.path(), fs::path("result.pdf"));
        EXPECT_EQ(read_file(cwd / "result.pdf"), service_.file_bytes);
        fs::remove(cwd / "result.pdf");
        // An empty directory after removing result.pdf shows that no subdirectory or other file
        // was made; an empty work_ shows the chosen path was not written.
        EXPECT_TRUE(fs::is_empty(cwd.path()));
        EXPECT_TRUE(fs::is_empty(work_.path()));
    }
}

TEST_F(WorkflowTest, ServerFileNameWithoutAUsableLastComponentIsRefused) {
    TempDir cwd;
    WorkingDirectory in(cwd.path());
    // Names with no usable last component: empty, dot entries, a trailing separator, and one
    // holding a NUL byte, built with an explicit length of 3.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "dir/", "dir/..", "a/.", std::string("x\0y", 3)}) {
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
        }
        // The name is refused before the file fetch, the sink keeps its chosen path and no file
        // appears anywhere.
        EXPECT_EQ(service_.count("/v1/download/url/get"), gets);  // nothing was fetched
        EXPECT_EQ(output.path(), work_ / "chosen.pdf");
        EXPECT_TRUE(fs::is_empty(cwd.path()));
        EXPECT_TRUE(fs::is_empty(work_.path()));
    }
}

TEST_F(WorkflowTest, ServerFileNameIsIgnoredBySinksWithoutAPath) {
    // A sink kept in memory: open gives a stream that appends to bytes, and the sink has no path
    // for a server name to replace.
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
    service_.server_name = "..";  // not even looked at
    auto conversion = converter_->convert(input_, memory, "pdf");
    conversion.download(true);
    EXPECT_EQ(memory.bytes, service_.file_bytes);
}

TEST_F(WorkflowTest, CloseIsIdempotentAndEndsLaterSteps) {
    auto conversion = start();
    // A second close throws nothing; afterwards both a poll of a conversion made earlier and a new
    // start fail with NetworkConnectionError.
    converter_->close();
    converter_->close();
    EXPECT_THROW(conversion.done(), NetworkConnectionError);
    EXPECT_THROW(start(), NetworkConnectionError);
}

}  // namespace
}  // namespace mordaxel
