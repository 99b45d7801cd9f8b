// `mordaxel api` against a local service that misbehaves: one attempt, no
// retries, the body shown as it came whatever its status, and a failed exchange
// ending with status 1, its description on standard error and any output file
// left as it was.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fault_support.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using faults::expect_clean_stop;
using faults::listing;
using faults::no_sanitizer_report;

// The expected bodies of several successful cases contain the sublist value sent in this field.
const std::string FORMATS_DATA = R"(data={"app": "%app-id%", "parameters": {"sublist": "inputs"}})";
const std::vector<std::string> FORMATS{"convert/formats", "-v", "1", "-F", FORMATS_DATA};
// One -F takes all the fields: a second -F would replace the first.
const std::vector<std::string> UPLOAD{"upload/file",     "-v", "1", "-F", R"(data={"app": "%app-id%"})",
                                      "file=@upload.bin"};
// Five retries are configured, yet every failing case must show exactly one accepted connection,
// so api must not retry. The small timeouts keep the stalled cases short.
const std::string SETTINGS = "[connection_settings]\nretries = 5\ndefault_timeout = 3\nlong_timeout = 4\n";
// Written into the output file before the -o run, so a failed exchange can be shown to leave it
// untouched.
const std::string PREVIOUS = "previous content of the output file\n";
// The exact --beautify output for a body that does not parse. These cases are left out of the
// exact file comparison.
const std::string NOT_JSON = "Error beautifying response: Invalid JSON.\n\n";

// How ApiFault::out is compared with standard output in successful cases.
enum class Body {
    Exact,
    Contains,
    StartsWith
};

// One scenario: service flags, api arguments, the expected exit status, and the expected output
// with its match mode. name also becomes the test name.
struct ApiFault {
    std::string name;
    std::vector<std::string> service_args;
    std::vector<std::string> args;
    int exit_code = 0;
    Body match = Body::Exact;
    std::string out;  // standard output, or what it contains or starts with
};

// Prints only the name, so failure messages stay short.
std::ostream& operator<<(std::ostream& out, const ApiFault& c) { return out << c.name; }

// Takes args by value and appends to the copy, leaving shared vectors such as FORMATS unchanged.
std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
}

// Names become test suffixes through the lambda at instantiation, so each must be unique and a
// valid identifier.
const std::vector<ApiFault> API_FAULTS{
    // Failed exchanges: one attempt only, status 1.
    {"Unreachable", {"--drop-connections", "1000"}, FORMATS, 1, Body::Exact, ""},
    {"Unanswered", {"--stall", "/v1/convert/formats"}, FORMATS, 1, Body::Exact, ""},
    {"UploadReset", {"--reset-upload", "1024"}, UPLOAD, 1, Body::Exact, ""},
    {"UploadUnanswered", {"--stall", "/v1/upload/file"}, UPLOAD, 1, Body::Exact, ""},
    // Whatever arrives is shown as it is.
    {"Html404", {"--html-error", "/v1/convert/formats:404"}, FORMATS, 0, Body::Contains, "<h1>404 Not Found</h1>"},
    {"Html503Beautified",
     {"--html-error", "/v1/convert/formats:503"},
     with(FORMATS, {"--beautify"}),
     0,
     Body::Exact,
     NOT_JSON},
    {"UploadHtml500",
     {"--html-error", "/v1/upload/file:500"},
     UPLOAD,
     0,
     Body::Contains,
     "<h1>500 Internal Server Error</h1>"},
    {"InvalidJson",
     {"--invalid-json", "/v1/convert/formats"},
     FORMATS,
     0,
     Body::Exact,
     "{\"result\": {\"output\": {\"connector\": \n"},
    {"InvalidJsonBeautified",
     {"--invalid-json", "/v1/convert/formats"},
     with(FORMATS, {"--beautify"}),
     0,
     Body::Exact,
     NOT_JSON},
    {"BareJsonBeautified",
     {"--bare-json", "/v1/convert/formats"},
     with(FORMATS, {"--beautify"}),
     0,
     Body::Exact,
     "{}\n"},
    {"ErrorObject",
     {"--error", "/v1/convert/formats:INTERNAL_SERVER_ERROR:it broke"},
     FORMATS,
     0,
     Body::Exact,
     "{\"error\":{\"code\":\"INTERNAL_SERVER_ERROR\",\"message\":\"it broke\"}}\n"},
    {"Gzip", {"--gzip"}, FORMATS, 0, Body::Contains, "\"sublist\":\"inputs\""},
    {"GzipBeautified",
     {"--gzip"},
     with(FORMATS, {"--beautify"}),
     0,
     Body::StartsWith,
     "{\n  \"result\": {\n    \"output\": {\n      \"sublist\": \"inputs\",\n"},
    {"Redirected",
     {"--redirect-once"},
     FORMATS,
     0,
     Body::StartsWith,
     "{\"result\":{\"output\":{\"sublist\":\"inputs\""},
    {"RedirectedUpload", {"--redirect-once"}, UPLOAD, 0, Body::Contains, "\"size\":200000"},
    {"Huge",
     {"--huge-json", "/v1/convert/formats:8000000"},
     FORMATS,
     0,
     Body::StartsWith,
     "{\"result\":{\"output\":{\"sublist\":\"inputs\""},
};

// Connections the service accepted, from its stats file.
int connections_accepted(const fs::path& stats) {
    // at() throws when the stats lack "connections", which fails the test instead of yielding a
    // default.
    const auto j = nlohmann::json::parse(read_file(stats));
    return j.at("connections").get<int>();
}

// Each test gets fresh home, work and service directories, so configuration, output files and
// stats never carry over between cases.
class ApiFaults : public ::testing::TestWithParam<ApiFault> {
protected:
    // Prefixes "api", points HOME at this test's home so that the config written there is read,
    // runs in work, and caps each run at 120 s.
    RunResult api(const std::vector<std::string>& args) const {
        std::vector<std::string> full{"api"};
        full.insert(full.end(), args.begin(), args.end());
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = work.path();
        options.timeout = 120s;
        return run_mordaxel(full, options);
    }

    TempDir home;
    TempDir work;
    TempDir service_dir;
};

TEST_P(ApiFaults, ShowsWhatCameOrFailsWithStatusOne) {
    const ApiFault& c = GetParam();
    // The stats file lives outside work, so listing(work) sees only the files the test wrote.
    const fs::path stats = service_dir / "stats.json";
    std::vector<std::string> service_args = c.service_args;
    // Appends the stats path to each case's own flags, so any fault can be checked for its
    // connection count.
    service_args.insert(service_args.end(), {"--stats-file", stats.string()});
    LocalService service(service_args);
    service.write_user_config(home.path(), SETTINGS);
    // 200000 is the size RedirectedUpload looks for in the reply. The file is checked unchanged at
    // the end.
    const std::string upload(200000, 'u');
    work.write("upload.bin", upload);

    const RunResult r = api(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // A failed exchange prints nothing on stdout and describes itself on stderr. Even with five
    // retries configured, it must have made one connection.
    if (c.exit_code != 0) {
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "") << "the failure is described";
        EXPECT_EQ(connections_accepted(stats), 1) << "no second attempt";
    } else {
        EXPECT_EQ(r.err, "");
        // Successful cases must be silent on stderr, whatever the body says.
        switch (c.match) {
            case Body::Exact:
                EXPECT_EQ(r.out, c.out);
                break;
            case Body::Contains:
                EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out.substr(0, 500);
                break;
            case Body::StartsWith:
                EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out.substr(0, 500);
                break;
        }
        // Output must end with a newline. The assertion keeps back() off an empty string.
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
    }
    // The Huge case asks for an 8000000-byte body, so stdout must be at least that long and end
    // with a quote, a brace and a newline, showing nothing was truncated.
    if (c.name == "Huge") {
        EXPECT_GE(r.out.size(), 8000000U);
        EXPECT_EQ(r.out.substr(r.out.size() - 3), "\"}\n") << "the whole body";
    }

    // The same exchange into a file: the body alone, or, when the exchange
    // fails, the file as it was.
    work.write("result.out", PREVIOUS);
    // Repeats the case with -o. stdout must then be empty, whether the exchange succeeds or fails.
    const RunResult saved = api(with(c.args, {"-o", "result.out"}));
    ASSERT_FALSE(saved.timed_out);
    EXPECT_EQ(saved.exit_code, c.exit_code) << saved.err;
    EXPECT_EQ(saved.out, "");
    const std::string written = read_file(work / "result.out");
    if (c.exit_code != 0) {
        EXPECT_EQ(written, PREVIOUS);
    } else if (c.match == Body::Exact && c.out != NOT_JSON && c.out != "{}\n") {
        EXPECT_EQ(written + "\n", c.out);
    } else {
        EXPECT_NE(written, PREVIOUS);
        EXPECT_FALSE(written.empty());
    }
    // The upload source is only read, never changed.
    EXPECT_EQ(read_file(work / "upload.bin"), upload);
    // Only these two names may remain, so no temporary or partial file is left beside result.out.
    EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"result.out", "upload.bin"}));
    // Nothing beyond the .mordaxel written by write_user_config appears in home.
    EXPECT_EQ(listing(home.path()), std::vector<std::string>{".mordaxel"});
    EXPECT_TRUE(no_sanitizer_report(r.err));
    EXPECT_TRUE(no_sanitizer_report(saved.err));
    expect_clean_stop(service);
}

INSTANTIATE_TEST_SUITE_P(Faults, ApiFaults, ::testing::ValuesIn(API_FAULTS),
                         [](const ::testing::TestParamInfo<ApiFault>& p) { return p.param.name; });

// The raw commands of a whole conversion, with the download broken off after
// its first bytes: the output file named with -o keeps its old content.
TEST(ApiDownloadFault, BrokenDownloadLeavesTheOutputFileAsItWas) {
    // Runs a whole conversion through raw api calls: upload, asynchronous convert, polling of the
    // task status, a download connector, and finally the fetch with -o that the service breaks
    // off.
    TempDir home;
    TempDir work;
    LocalService service({"--cut-download", "100"});
    service.write_user_config(home.path(), SETTINGS);
    // Grows the markdown past 20000 bytes, so the converted download is far longer than the
    // 100-byte cut.
    std::string markdown = "# Title\n\n";
    while (markdown.size() < 20000) markdown += "Some more text of the document.\n\n";
    work.write("doc.md", markdown);

    const auto api = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "api");
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = work.path();
        options.timeout = 120s;
        return run_mordaxel(args, options);
    };
    // Expects success, parses stdout as JSON and walks the given keys. at() makes a missing key
    // fail the test.
    const auto member = [](const RunResult& r, std::initializer_list<const char*> path) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto j = nlohmann::json::parse(r.out);
        for (const char* name : path) j = j.at(name);
        return j.get<std::string>();
    };
    // Builds the single form field that names a connector or task id.
    const auto data = [](const std::string& connector) {
        return R"(data={"app": "%app-id%", "connector": ")" + connector + "\"}";
    };

    const std::string file =
        member(api({"upload/file", "-v", "1", "-F", R"(data={"app": "%app-id%"})", "file=@doc.md"}),
               {"result", "output", "connector"});
    const std::string task =
        member(api({"convert/file", "-v", "1", "-F",
                    R"(data={"app": "%app-id%", "connector": ")" + file +
                        R"(", "include": ["entity"], "mode": "async", "parameters": {"output": "html"}})"}),
               {"entity", "id"});
    // Polls every 100 ms until the task reports "completed", failing after 60 s instead of looping
    // forever.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (member(api({"task/response", "-v", "1", "-F", data(task)}), {"result", "output", "entity", "status"}) !=
           "completed") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(100ms);
    }
    const std::string download =
        member(api({"download/url", "-v", "1", "-F", data(task)}), {"result", "output", "connector"});

    work.write("doc.html", PREVIOUS);
    // The cut download must end with status 1 and a message. doc.html must still hold PREVIOUS,
    // and no extra file may remain in work.
    const RunResult r = api({"download/url/get", "-v", "1", "-F", data(download), "-o", "doc.html"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err, "");
    EXPECT_EQ(read_file(work / "doc.html"), PREVIOUS);
    EXPECT_EQ(read_file(work / "doc.md"), markdown);
    EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc.html", "doc.md"}));
    EXPECT_TRUE(no_sanitizer_report(r.err));
    expect_clean_stop(service);
}

}  // namespace
}  // namespace mordaxel::testing
