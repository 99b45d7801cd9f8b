// Tests of mordaxel-service, the local stand-in for the conversion service:
// the real program on a free loopback port, spoken to with the curl program.

#include "support/process.hpp"
#include "support/service.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The credential header that post, upload and the lifecycle tests send; only the credentials test
// builds its own Authorization headers, to match the app and token it starts the service with.
const char* const kAuth = "Authorization: Bearer GUEST-PASS";
// Every JSON answer is expected to carry exactly this Content-Type, error answers and gzipped
// answers included.
const char* const kJsonType = "application/json; charset=utf-8";

// What one curl run saw: curl's own exit code and stderr, plus the HTTP status, raw header text
// and body bytes read back from the files curl wrote.
struct Reply {
    // Stays -1 only if no curl run filled it in; Client::send always overwrites it.
    int curl_exit = -1;
    std::string curl_error;
    // 0 when curl printed no status, which the dropped and stalled connection tests rely on.
    int status = 0;
    std::string headers;  // all header blocks curl saw, lower-cased names kept as sent
    std::string body;

    // Throws when the body is not JSON, which the error-table test turns into an assertion with
    // ASSERT_NO_THROW.
    Json json() const { return Json::parse(body); }
    // The value of the last header of that name (case-insensitive), or "".
    std::string header(std::string name) const {
        const auto lower = [](std::string s) {
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        // Matching on the lower-cased name plus the colon keeps "Content-Type" from also matching
        // a longer name that merely starts the same way.
        name = lower(name) + ":";
        std::string found;
        std::size_t start = 0;
        // Walks every CRLF-terminated line, so with -L the blocks of the redirect and of the final
        // answer are both searched and a later match overwrites an earlier one.
        while (start < headers.size()) {
            auto end = headers.find("\r\n", start);
            if (end == std::string::npos) end = headers.size();
            const std::string line = headers.substr(start, end - start);
            // rfind(name, 0) is a prefix test; status lines and blank lines never start with a
            // header name and are skipped.
            if (lower(line).rfind(name, 0) == 0) {
                found = line.substr(name.size());
                // Drops the blanks after the colon, so "Content-Type: text/html" gives
                // "text/html"; a value of only blanks becomes "" because erase(0, npos) clears it.
                // Trailing blanks are kept.
                found.erase(0, found.find_first_not_of(' '));
            }
            // Steps over the two-character CRLF; past the end the loop condition ends the walk.
            start = end + 2;
        }
        return found;
    }
    // Gives "" when the answer has no "error" member or the error has no "code"; like json(), it
    // throws on a non-JSON body.
    std::string error_code() const {
        const Json j = json();
        return j.contains("error") ? j["error"].value("code", "") : "";
    }
};

// Speaks to one running service with curl.
class Client {
public:
    // Each client gets its own TempDir, which holds curl's header and body files and also the
    // input files the tests write with dir().write.
    explicit Client(const LocalService& service) : base_(service.base_url()) {}

    // One request; `args` come after the URL. `path` is taken as is when it
    // begins with "http", else appended to the base URL.
    Reply send(const std::string& path, const std::vector<std::string>& args) const {
        // Fixed names in the client's directory, so one Client runs one request at a time; each
        // request's files replace the last.
        const auto headers = dir_ / "headers";
        const auto body = dir_ / "body";
        // Removing the old files first means a request that writes nothing (a dropped connection,
        // for example) leaves headers and body empty instead of showing the previous answer.
        fs::remove(headers);
        fs::remove(body);
        // Lets a test pass a full URL; every other path is joined to the service's base URL.
        const std::string url = path.rfind("http", 0) == 0 ? path : base_ + path;
        // -D saves all response headers, -o the body, and -w prints only the status code to
        // stdout; --max-time bounds every request at 60 s unless a test passes its own.
        std::vector<std::string> argv{"curl", "-sS",         "--max-time", "60",           "-D", headers.string(),
                                      "-o",   body.string(), "-w",         "%{http_code}", url};
        // The extra arguments come after the URL, so a later option such as "--max-time 1"
        // overrides the one above because curl keeps the last value it is given.
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run(argv);
        Reply reply;
        reply.curl_exit = r.exit_code;
        reply.curl_error = r.err;
        // When no HTTP answer arrives curl prints a zero code, which stoi reads as 0, the same
        // value as an empty output.
        reply.status = r.out.empty() ? 0 : std::stoi(r.out);
        if (fs::exists(headers)) reply.headers = read_file(headers);
        if (fs::exists(body)) reply.body = read_file(body);
        return reply;
    }

    // A POST with the form field data=<json>, urlencoded, with the credential.
    Reply post(const std::string& path, const Json& data, std::vector<std::string> extra = {}) const {
        // --data-urlencode encodes only the part after "=", so the JSON arrives as the single form
        // field "data" of an ordinary urlencoded POST.
        std::vector<std::string> args{"-H", kAuth, "--data-urlencode", "data=" + data.dump()};
        args.insert(args.end(), extra.begin(), extra.end());
        return send(path, args);
    }

    // A multipart upload with the data field first; the error-table test shows that sending the
    // file part before data is refused.
    Reply upload(const fs::path& file, const std::string& data = R"({"app": "free"})") const {
        return send("/v1/upload/file", {"-H", kAuth, "-F", "data=" + data, "-F", "file=@" + file.string()});
    }

    // Uploads the file and returns its connector ("" when the upload failed).
    std::string upload_ok(const fs::path& file) const {
        // The default data uses app "free", the app the service accepts unless started with --app.
        const Reply r = upload(file);
        EXPECT_EQ(r.status, 200) << r.body;
        // Returns before parsing, so a refused upload fails the expectation above instead of
        // throwing on a missing member; the "" connector then makes the later steps fail.
        if (r.status != 200) return "";
        return r.json()["result"]["output"]["connector"].get<std::string>();
    }

    // Asks for both "result" and "entity" in the answer; mode "async" answers at once with a
    // running task, and "sync" waits for the completed one.
    Reply convert(const std::string& connector, const std::string& output, const std::string& mode = "async") const {
        return post("/v1/convert/file", {{"app", "free"},
                                         {"connector", connector},
                                         {"include", {"result", "entity"}},
                                         {"mode", mode},
                                         {"parameters", {{"output", output}}}});
    }

    // Starts a conversion and returns the task's connector ("" on failure).
    std::string convert_ok(const std::string& connector, const std::string& output) const {
        const Reply r = convert(connector, output);
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return "";
        const Json j = r.json();
        // An async start must report the task as running; the task connector is the entity's id.
        EXPECT_EQ(j["entity"]["status"], "running");
        return j["entity"]["id"].get<std::string>();
    }

    Json poll(const std::string& task) const {
        // Asks only for "result"; the task's entity and its outcome both sit under result.output
        // of the answer.
        const Reply r = post("/v1/task/response", {{"app", "free"}, {"connector", task}, {"include", {"result"}}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    // Polls until the task has completed; returns the last answer.
    Json wait(const std::string& task) const {
        Json answer;
        // At most 600 polls with 50 ms sleeps, so a task that never completes costs at least 30 s
        // of sleeping plus the request time before the failure is recorded.
        for (int i = 0; i < 600; ++i) {
            answer = poll(task);
            if (answer["result"]["output"]["entity"]["status"] == "completed") return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // ADD_FAILURE is non-fatal: the last answer is still returned and the test goes on with
        // it.
        ADD_FAILURE() << "the task did not complete: " << answer.dump();
        return answer;
    }

    // Asks for a download connector and downloads the result.
    Reply download(const std::string& task, std::vector<std::string> extra = {}) const {
        // The download takes two requests: download/url turns the task into a separate download
        // connector, and download/url/get returns the file's bytes.
        const Reply url = post("/v1/download/url", {{"app", "free"}, {"connector", task}});
        EXPECT_EQ(url.status, 200) << url.body;
        // Returns the first reply itself, so the caller sees its status and error object instead
        // of an empty reply.
        if (url.status != 200) return url;
        const std::string connector = url.json()["result"]["output"]["connector"];
        // Extra curl arguments apply only to the request that carries the file.
        return post("/v1/download/url/get", {{"app", "free"}, {"connector", connector}}, std::move(extra));
    }

    // Upload, convert, wait, download.
    Reply cycle(const fs::path& file, const std::string& output) const {
        // A failed step passes "" on, so the chain continues and the failures show in the later
        // expectations.
        const std::string task = convert_ok(upload_ok(file), output);
        const Json done = wait(task);
        // Completion alone is not enough: the nested result status must say the conversion
        // succeeded.
        EXPECT_EQ(done["result"]["output"]["result"]["output"]["status"], "successful") << done.dump();
        return download(task);
    }

    const TempDir& dir() const { return dir_; }

private:
    std::string base_;
    TempDir dir_;
};

// Sample inputs kept in the source tree under "samples".
fs::path sample(const char* name) { return source_dir() / "samples" / name; }

// The same seed always gives the same bytes: each byte is the low eight bits of one mt19937 draw.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(engine() & 0xff);
    return s;
}

// The count after "<label>: " in the service's final lines, or -1.
long count_in(const std::string& printed, const std::string& label) {
    // Looks for the first "label: " only; stol then reads the digits that follow and throws if
    // none follow.
    const auto at = printed.find(label + ": ");
    // -1 cannot equal any expected count, so a missing line fails the comparison visibly.
    if (at == std::string::npos) return -1;
    return std::stol(printed.substr(at + label.size() + 2));
}

// ------------------------------------------------------------- lifecycle

TEST(ServiceLifecycle, HelpListsTheFaultSwitchesAndBadOptionsAreUsageErrors) {
    // The help text must name every option below, and --help must succeed.
    const RunResult help = run({service_binary().string(), "--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option :
         {"--port", "--app", "--token", "--delay", "--delay-polls", "--drop-connections", "--cut-download", "--warning",
          "--error", "--html-error", "--gzip", "--redirect-once", "--stall", "--stats-file", "--max-upload"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    // Each of these forms is malformed or out of range; port 70000 is above the largest TCP port,
    // 65535.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--port", "70000"},
                                                {"--bogus"},
                                                {"--delay", "soon"},
                                                {"--error", "/v1/x"},
                                                {"--warning", "lower:case"},
                                                {"--html-error", "/v1/x:abc"},
                                                {"--error", "/v1/x:result.output.error=CODE"}}) {
        std::vector<std::string> argv{service_binary().string()};
        argv.insert(argv.end(), bad.begin(), bad.end());
        const RunResult r = run(argv);
        // Usage errors exit with 2 and their message on stderr begins with the program name.
        EXPECT_EQ(r.exit_code, 2) << bad.front();
        EXPECT_NE(r.err.find("mordaxel-service:"), std::string::npos) << r.err;
    }
}

TEST(ServiceLifecycle, StopsOnSigtermOrSigintRemovingItsFilesAndPrintingCounts) {
    // The same cycle runs once per signal, each time with a fresh work directory and a new child
    // process.
    for (const int sig : {SIGTERM, SIGINT}) {
        TempDir work;
        // Port 0 lets the operating system choose a free port; the first line printed tells which
        // one.
        Child child({service_binary().string(), "--port", "0", "--work-dir", work.path().string()}, {}, true);
        const auto line = child.read_line(std::chrono::seconds(60));
        ASSERT_TRUE(line && line->rfind("listening on 127.0.0.1:", 0) == 0) << (line ? *line : "no output");
        // The base URL is built from the port text that follows the fixed prefix of the first
        // line.
        const std::string base = "http://127.0.0.1:" + line->substr(std::string("listening on 127.0.0.1:").size());

        // Leave an upload and a finished conversion behind.
        TempDir dir;
        const RunResult up = run({"curl", "-sS", "--max-time", "60", "-H", kAuth, "-F", R"(data={"app": "free"})", "-F",
                                  "file=@" + sample("readme.md").string(), base + "/v1/upload/file"});
        ASSERT_EQ(up.exit_code, 0) << up.err;
        // The upload must have left something in the work directory, or the emptiness check after
        // the stop would prove nothing.
        EXPECT_FALSE(fs::is_empty(work.path()));

        child.signal(sig);
        const RunResult r = child.wait(std::chrono::seconds(60));
        // Stopping by signal still counts as a normal exit with 0, and the counts print on stdout.
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // The single upload was one connection and one request.
        EXPECT_EQ(count_in(r.out, "connections accepted"), 1) << r.out;
        EXPECT_EQ(count_in(r.out, "requests served"), 1) << r.out;
        EXPECT_TRUE(fs::is_empty(work.path())) << "the service left files behind";
    }
}

TEST(ServiceLifecycle, TwoServicesRunSideBySideAndKeepAliveConnectionsAreCountedOnce) {
    LocalService first;
    LocalService second;
    // Each instance gets its own port, so several services can run in one test.
    EXPECT_NE(first.port(), second.port());

    // curl reuses one connection for several URLs given at once.
    const std::string url = first.base_url() + "/v1/convert/formats";
    const std::string data = R"(data={"app": "free", "parameters": {"sublist": "outputs"}})";
    // --next starts a second request in the same curl run; both go to the first service only.
    const RunResult r = run({"curl", "-sS", "--max-time", "60", "-H", kAuth, "--data-urlencode", data, url, "--next",
                             "-H", kAuth, "--data-urlencode", data, url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // stop() returns what the service printed on its way out, which holds the counts.
    const std::string printed = first.stop();
    // Two requests over one kept-alive connection: connections count once, requests twice.
    EXPECT_EQ(count_in(printed, "connections accepted"), 1) << printed;
    EXPECT_EQ(count_in(printed, "requests served"), 2) << printed;
    EXPECT_EQ(count_in(second.stop(), "requests served"), 0);
}

TEST(ServiceLifecycle, StatsFileFollowsTheCounts) {
    TempDir dir;
    const fs::path stats = dir / "stats.json";
    // The first connection is dropped unanswered and later ones are served, and the counts are
    // written to the stats file.
    LocalService service({"--stats-file", stats.string(), "--drop-connections", "1"});
    Client client(service);
    // The dropped connection gives curl no answer, so its exit is non-zero.
    EXPECT_NE(client.post("/v1/format/get", {{"app", "free"}, {"parameters", {{"format", "md"}}}}).curl_exit, 0);
    EXPECT_EQ(client.post("/v1/format/get", {{"app", "free"}, {"parameters", {{"format", "md"}}}}).status, 200);
    // The file is read right after the second reply, so the test relies on it being up to date by
    // the time that reply arrives.
    const Json counts = Json::parse(read_file(stats));
    // The dropped connection counts as a connection but not as a request; per_request keys are the
    // method and path.
    EXPECT_EQ(counts["connections"], 2);
    EXPECT_EQ(counts["dropped"], 1);
    EXPECT_EQ(counts["requests"], 1);
    EXPECT_EQ(counts["per_request"]["POST /v1/format/get"], 1);
}

// ------------------------------------------------------------ conversions

TEST(ServiceConversion, MarkdownBecomesHtml) {
    LocalService service;
    Client client(service);
    const Reply reply = client.cycle(sample("readme.md"), "html");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    // The download is named after the uploaded file with the output format's extension.
    EXPECT_NE(reply.header("Content-Disposition").find("filename=\"readme.html\""), std::string::npos) << reply.headers;
    EXPECT_NE(reply.body.find("<h1>A sample document</h1>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("<strong>Markdown</strong>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("<li>"), std::string::npos) << reply.body;
}

TEST(ServiceConversion, MarkdownWithRawHtmlIsRenderedSafely) {
    LocalService service;
    Client client(service);
    const auto file = client.dir().write("page.md", "# T\n\n<script>alert(1)</script>\n");
    const Reply reply = client.cycle(file, "html");
    // The script element of the input must not appear as such in the HTML produced.
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos) << reply.body;
}

TEST(ServiceConversion, PngBecomesJpegAndBack) {
    LocalService service;
    Client client(service);
    // The first three bytes are checked against the leading bytes expected of a JPEG file.
    const Reply jpeg = client.cycle(sample("picture.png"), "jpg");
    ASSERT_EQ(jpeg.status, 200);
    EXPECT_EQ(jpeg.header("Content-Type"), "image/jpeg");
    ASSERT_GT(jpeg.body.size(), 3U);
    EXPECT_EQ(jpeg.body.substr(0, 3), std::string("\xFF\xD8\xFF"));

    // Through BMP and TGA back to PNG: every step decodes what the one before wrote.
    const auto jpg_file = client.dir().write("picture.jpg", jpeg.body);
    const auto bmp_file = client.dir().write("picture.bmp", client.cycle(jpg_file, "bmp").body);
    EXPECT_EQ(read_file(bmp_file).substr(0, 2), "BM");
    const auto tga_file = client.dir().write("picture.tga", client.cycle(bmp_file, "tga").body);
    const Reply png = client.cycle(tga_file, "png");
    ASSERT_GT(png.body.size(), 8U);
    EXPECT_EQ(png.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(ServiceConversion, SameFormatIsAByteExactCopy) {
    LocalService service;
    Client client(service);
    // 3 * 1024 * 1024 + 17 = 3145745 bytes from seed 7, an odd size that is not a round multiple
    // of any block size.
    const std::string bytes = random_bytes(3 * 1024 * 1024 + 17, 7);  // also large enough for Expect: 100-continue
    const auto file = client.dir().write("blob.bin", bytes);
    const Reply reply = client.cycle(file, "bin");
    ASSERT_EQ(reply.status, 200);
    // The advertised length must match the uploaded size exactly.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(bytes.size()));
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of several
    // megabytes.
    EXPECT_TRUE(reply.body == bytes) << "the downloaded copy differs";
}

TEST(ServiceConversion, UndecodableImageCompletesUnsuccessfullyWithoutDownload) {
    // A successful conversion would be charged 5 mcredits; the failed one must be charged 0.
    LocalService service({"--mcredits", "5"});
    Client client(service);
    const auto file = client.dir().write("broken.png", "this is no PNG");
    // The upload and the start still succeed; the undecodable content only shows once the task has
    // run.
    const std::string task = client.convert_ok(client.upload_ok(file), "jpg");
    const Json done = client.wait(task);
    const Json& output = done["result"]["output"];
    EXPECT_EQ(output["entity"]["status"], "completed");
    EXPECT_EQ(output["entity"]["mcredits"], 0);
    EXPECT_EQ(output["result"]["output"]["status"], "failed");
    EXPECT_FALSE(done.contains("error")) << "a failed conversion is an outcome, not an error object";
    const Reply url = client.post("/v1/download/url", {{"app", "free"}, {"connector", task}});
    // With no output file there is nothing to download, and download/url says so with its error
    // code.
    EXPECT_EQ(url.error_code(), "FILE_NOT_EXISTS");
}

TEST(ServiceConversion, AnswerShapesCarryWhatTheClientReads) {
    LocalService service({"--mcredits", "3"});
    Client client(service);
    // The upload answer itself must be JSON with the JSON content type.
    const Reply up = client.upload(sample("readme.md"));
    EXPECT_EQ(up.header("Content-Type"), kJsonType);
    const Json uploaded = up.json();
    EXPECT_EQ(uploaded["result"]["output"]["name"], "readme.md");
    // The reported size is the byte count of the uploaded file.
    EXPECT_EQ(uploaded["result"]["output"]["size"], fs::file_size(sample("readme.md")));

    const Json started = client.convert(uploaded["result"]["output"]["connector"], "html").json();
    EXPECT_EQ(started["entity"]["status"], "running");
    // An async start answers before any outcome exists, so result is null.
    EXPECT_TRUE(started["result"].is_null());
    const std::string task = started["entity"]["id"];

    const Json done = client.wait(task);
    // The charge on completion equals the --mcredits value passed at start.
    EXPECT_EQ(done["result"]["output"]["entity"]["mcredits"], 3);
    EXPECT_EQ(done["result"]["output"]["entity"]["id"], task);
    // convert/status gives the same task state and outcome as task/response, but at the top level
    // of the answer.
    const Json status = client.post("/v1/convert/status", {{"app", "free"}, {"connector", task}}).json();
    EXPECT_EQ(status["entity"]["status"], "completed");
    EXPECT_EQ(status["result"]["output"]["status"], "successful");

    const Json url = client.post("/v1/download/url", {{"app", "free"}, {"connector", task}}).json();
    EXPECT_EQ(url["result"]["output"]["name"], "readme.html");
    // The download connector must differ from the task connector, which is why Client::download
    // makes two requests.
    EXPECT_NE(url["result"]["output"]["connector"], task);

    // `include` selects the members of the answer.
    const Json only_result = client
                                 .post("/v1/convert/file", {{"app", "free"},
                                                            {"connector", uploaded["result"]["output"]["connector"]},
                                                            {"include", {"result"}},
                                                            {"mode", "async"},
                                                            {"parameters", {{"output", "html"}}}})
                                 .json();
    EXPECT_FALSE(only_result.contains("entity")) << only_result.dump();
}

TEST(ServiceConversion, SyncModeAnswersWithTheCompletedTask) {
    LocalService service;
    Client client(service);
    // In sync mode the first answer already carries the completed task and its outcome, with no
    // polling.
    const Json j = client.convert(client.upload_ok(sample("picture.png")), "bmp", "sync").json();
    EXPECT_EQ(j["entity"]["status"], "completed");
    EXPECT_EQ(j["result"]["output"]["status"], "successful");
    // The download works straight from the sync answer's entity id; "BM" is the start the test
    // expects of a BMP file.
    EXPECT_EQ(client.download(j["entity"]["id"]).body.substr(0, 2), "BM");
}

TEST(ServiceConversion, FormatQueriesListWhatItCanDo) {
    LocalService service;
    Client client(service);
    const Json png = client.post("/v1/format/get", {{"app", "free"}, {"parameters", {{"format", "png"}}}}).json();
    EXPECT_EQ(png["result"]["output"]["format"], "png");
    EXPECT_EQ(png["result"]["output"]["content_type"], "image/png");
    const auto& png_inputs = png["result"]["output"]["inputs"];
    // png's inputs must include jpg, the pair that PngBecomesJpegAndBack converts through.
    EXPECT_NE(std::find(png_inputs.begin(), png_inputs.end(), "jpg"), png_inputs.end());

    const Json graph =
        client.post("/v1/convert/graph", {{"app", "free"}, {"parameters", {{"input", "md"}, {"output", "html"}}}})
            .json();
    // md to html is a direct one-step conversion, so the graph holds just the two formats.
    EXPECT_EQ(graph["result"]["output"]["steps"], Json({"md", "html"}));

    const Json outputs =
        client
            .post("/v1/convert/formats", {{"app", "free"}, {"parameters", {{"sublist", "outputs"}, {"format", "md"}}}})
            .json();
    // The outputs of md include md itself, the same-format copy, and the list is expected in this
    // order.
    EXPECT_EQ(outputs["result"]["output"]["formats"], Json({"html", "md"}));
    const Json inputs =
        client.post("/v1/convert/formats", {{"app", "free"}, {"parameters", {{"sublist", "inputs"}}}}).json();
    // Only a lower bound: at least the six formats used elsewhere in this file.
    EXPECT_GE(inputs["result"]["output"]["formats"].size(), 6U);
}

// ----------------------------------------------------------------- errors

TEST(ServiceErrors, BadRequestsGetTheirErrorObjectAndNeverACrash) {
    // A 2000-byte upload limit, so the 3000-byte file below is refused with 413.
    LocalService service({"--max-upload", "2000"});
    Client client(service);
    const auto& dir = client.dir();
    // Valid connectors are made before the cases: md for the parameter checks and bare, from a
    // file without an extension, for the input-format case.
    const std::string md = client.upload_ok(sample("readme.md"));
    const auto empty = dir.write("empty.txt", "");
    const auto big = dir.write("big.txt", std::string(3000, 'x'));
    const auto nameless = dir.write("noextension", "plain");
    const std::string bare = client.upload_ok(nameless);
    const auto data = [](const Json& j) { return "data=" + j.dump(); };
    const std::vector<std::string> auth{"-H", kAuth};

    // One request and the error it must get: a label, the path, curl arguments after the URL, the
    // expected error code and the expected HTTP status.
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> args;
        const char* code;
        int status;
    };
    // Puts the valid credential header in front of a case's arguments; the Authorization cases
    // leave it out and pass their own.
    const auto with_auth = [&](std::vector<std::string> args) {
        args.insert(args.begin(), auth.begin(), auth.end());
        return args;
    };
    const Json fmt_png = {{"app", "free"}, {"parameters", {{"format", "png"}}}};
    const auto convert_data = [&](const std::string& connector, const Json& params) {
        return data({{"app", "free"}, {"connector", connector}, {"parameters", params}});
    };
    // No data and no -F leaves curl making a GET, which is how the "GET" case below is made.
    const std::vector<Case> cases{
        {"no data field", "/v1/format/get", with_auth({"-X", "POST"}), "MISSING_REQUIRED_FIELD", 400},
        {"data not JSON", "/v1/format/get", with_auth({"--data-urlencode", "data={app: free"}), "WRONG_TYPE_FIELD",
         400},
        {"data not an object", "/v1/format/get", with_auth({"--data-urlencode", R"(data=["free"])"}),
         "WRONG_TYPE_FIELD", 400},
        {"JSON body instead of a form", "/v1/format/get",
         with_auth({"-H", "Content-Type: application/json", "-d", fmt_png.dump()}), "MISSING_REQUIRED_FIELD", 400},
        {"no app", "/v1/format/get", with_auth({"--data-urlencode", "data={}"}), "MISSING_REQUIRED_DATA_KEY", 400},
        {"unknown data key", "/v1/format/get",
         with_auth({"--data-urlencode", data({{"app", "free"}, {"parameters", {{"format", "png"}}}, {"x", 1}})}),
         "INVALID_DATA_KEY", 400},
        {"unknown form field", "/v1/format/get", with_auth({"--data-urlencode", data(fmt_png), "-d", "other=1"}),
         "INVALID_FIELD", 400},
        {"no Authorization header",
         "/v1/format/get",
         {"--data-urlencode", data(fmt_png)},
         "MISSING_AUTHORIZATION_HEADER",
         401},
        {"not a bearer token",
         "/v1/format/get",
         {"-H", "Authorization: Basic Zm9vOmJhcg==", "--data-urlencode", data(fmt_png)},
         "INVALID_AUTHORIZATION_HEADER",
         401},
        {"wrong token",
         "/v1/format/get",
         {"-H", "Authorization: Bearer WRONG", "--data-urlencode", data(fmt_png)},
         "INVALID_CREDENTIAL",
         401},
        {"wrong app", "/v1/format/get",
         with_auth({"--data-urlencode", data({{"app", "paid"}, {"parameters", {{"format", "png"}}}})}),
         "INVALID_CREDENTIAL", 401},
        {"unknown file connector", "/v1/convert/file",
         with_auth({"--data-urlencode", convert_data("nope", {{"output", "html"}})}), "FILE_NOT_EXISTS", 404},
        {"unknown task", "/v1/task/response",
         with_auth({"--data-urlencode", data({{"app", "free"}, {"connector", "nope"}})}), "FILE_NOT_EXISTS", 404},
        {"unknown download", "/v1/download/url/get",
         with_auth({"--data-urlencode", data({{"app", "free"}, {"connector", "nope"}})}), "FILE_NOT_EXISTS", 404},
        {"empty file", "/v1/upload/file", with_auth({"-F", R"(data={"app": "free"})", "-F", "file=@" + empty.string()}),
         "EMPTY_FILE", 400},
        {"file over the limit", "/v1/upload/file",
         with_auth({"-F", R"(data={"app": "free"})", "-F", "file=@" + big.string()}), "LIMIT_UPLOAD_SIZE", 413},
        {"upload without file", "/v1/upload/file", with_auth({"-F", R"(data={"app": "free"})"}),
         "MISSING_REQUIRED_FIELD", 400},
        {"file before data", "/v1/upload/file",
         with_auth({"-F", "file=@" + nameless.string(), "-F", R"(data={"app": "free"})"}), "INVALID_FIELD", 400},
        {"upload with wrong app", "/v1/upload/file",
         with_auth({"-F", R"(data={"app": "x"})", "-F", "file=@" + nameless.string()}), "INVALID_CREDENTIAL", 401},
        {"no converter", "/v1/convert/file", with_auth({"--data-urlencode", convert_data(md, {{"output", "png"}})}),
         "NO_CONVERTER_INPUT_TO_OUTPUT", 422},
        {"no converter (graph)", "/v1/convert/graph",
         with_auth({"--data-urlencode", data({{"app", "free"}, {"parameters", {{"input", "md"}, {"output", "pdf"}}}})}),
         "NO_CONVERTER_INPUT_TO_OUTPUT", 422},
        {"unknown output format", "/v1/convert/file",
         with_auth({"--data-urlencode", convert_data(md, {{"output", "xyz"}})}), "INVALID_OUTPUT_FORMAT", 400},
        {"malformed output format", "/v1/convert/file",
         with_auth({"--data-urlencode", convert_data(md, {{"output", ".PDF"}})}), "WRONG_OUTPUT_FORMAT_STRUCTURE", 400},
        {"no output format", "/v1/convert/file", with_auth({"--data-urlencode", convert_data(md, Json::object())}),
         "MISSING_REQUIRED_PARAMETER", 400},
        {"unknown parameter", "/v1/convert/file",
         with_auth({"--data-urlencode", convert_data(md, {{"output", "html"}, {"quality", "high"}})}),
         "INVALID_PARAMETER", 400},
        {"input format unknowable", "/v1/convert/file",
         with_auth({"--data-urlencode", convert_data(bare, {{"output", "html"}})}), "INVALID_INPUT_FORMAT", 400},
        {"bad mode", "/v1/convert/file",
         with_auth(
             {"--data-urlencode",
              data({{"app", "free"}, {"connector", md}, {"mode", "later"}, {"parameters", {{"output", "html"}}}})}),
         "WRONG_VALUE_DATA_KEY", 400},
        {"bad sublist", "/v1/convert/formats",
         with_auth({"--data-urlencode", data({{"app", "free"}, {"parameters", {{"sublist", "all"}}}})}),
         "WRONG_VALUE_PARAMETER", 400},
        {"unknown format", "/v1/format/get",
         with_auth({"--data-urlencode", data({{"app", "free"}, {"parameters", {{"format", "xyz"}}}})}),
         "INVALID_FORMAT", 400},
        {"GET", "/v1/upload/file", with_auth({}), "POST_METHOD_ALLOWED", 405},
        {"PUT with a body", "/v1/convert/file", with_auth({"-X", "PUT", "--data-urlencode", data(fmt_png)}),
         "POST_METHOD_ALLOWED", 405},
        {"TRACE", "/v1/task/response", with_auth({"-X", "TRACE"}), "POST_METHOD_ALLOWED", 405},
        {"unknown path", "/v1/convert/everything", with_auth({"--data-urlencode", data(fmt_png)}), "NOT_FOUND", 404},
        {"path without version", "/format/get", with_auth({"--data-urlencode", data(fmt_png)}), "NOT_FOUND", 404},
    };
    // SCOPED_TRACE tags each failure with the case label; ASSERT_EQ on curl's exit stops the whole
    // test at the first request that got no HTTP answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = client.send(c.path, c.args);
        ASSERT_EQ(r.curl_exit, 0) << r.curl_error;
        EXPECT_EQ(r.status, c.status);
        // Every error case must return a JSON error object with the JSON content type and a
        // non-empty message, whatever its status.
        EXPECT_EQ(r.header("Content-Type"), kJsonType);
        ASSERT_NO_THROW(r.json()) << r.body;
        EXPECT_EQ(r.error_code(), c.code) << r.body;
        EXPECT_FALSE(r.json()["error"].value("message", "").empty());
    }
    // Nothing of the refused uploads is kept, and the service is still well.
    EXPECT_EQ(client.upload(sample("picture.png")).status, 413);
    EXPECT_EQ(client.post("/v1/format/get", fmt_png).status, 200);
    // A clean exit code after all the bad requests shows the service kept running to the end.
    service.stop();
    EXPECT_EQ(service.exit_code(), 0);
}

TEST(ServiceErrors, OtherCredentialFromTheCommandLine) {
    // --app and --token replace the default credential, so the header Client::post sends is now
    // refused.
    LocalService service({"--app", "team", "--token", "s3cret"});
    Client client(service);
    const Json data = {{"app", "team"}, {"parameters", {{"format", "md"}}}};
    EXPECT_EQ(
        client.send("/v1/format/get", {"-H", "Authorization: Bearer s3cret", "--data-urlencode", "data=" + data.dump()})
            .status,
        200);
    EXPECT_EQ(client.post("/v1/format/get", data).error_code(), "INVALID_CREDENTIAL");  // GUEST-PASS
    // The service's final output is searched for the token.
    EXPECT_EQ(service.stop().find("s3cret"), std::string::npos) << "the token must not be printed";
}

// ----------------------------------------------------------------- faults

TEST(ServiceFaults, DropsTheFirstConnectionsUnanswered) {
    // The first two connections are accepted and closed with no answer; the third is served.
    LocalService service({"--drop-connections", "2"});
    Client client(service);
    const Json data = {{"app", "free"}, {"parameters", {{"format", "md"}}}};
    for (int i = 0; i < 2; ++i) {
        const Reply dropped = client.post("/v1/format/get", data);
        EXPECT_NE(dropped.curl_exit, 0);  // typically 52, "Empty reply from server"
        // No HTTP answer means no status code, so status stays 0.
        EXPECT_EQ(dropped.status, 0);
    }
    EXPECT_EQ(client.post("/v1/format/get", data).status, 200);
    const std::string printed = service.stop();
    // Dropped connections are counted as accepted but not as requests served.
    EXPECT_EQ(count_in(printed, "connections accepted"), 3) << printed;
    EXPECT_EQ(count_in(printed, "connections dropped"), 2) << printed;
    EXPECT_EQ(count_in(printed, "requests served"), 1) << printed;
}

TEST(ServiceFaults, CutsDownloadsShort) {
    // Each download stops after 1000 bytes of the body.
    LocalService service({"--cut-download", "1000"});
    Client client(service);
    // 50000 random bytes from seed 3 with output "bin" make a same-format copy, so the full
    // download would be 50000 bytes.
    const auto file = client.dir().write("data.bin", random_bytes(50000, 3));
    const std::string task = client.convert_ok(client.upload_ok(file), "bin");
    client.wait(task);
    const Reply cut = client.download(task);
    EXPECT_EQ(cut.curl_exit, 18) << cut.curl_error;  // partial file
    // The header still announces the full length while only 1000 bytes arrive, which is what makes
    // curl report a partial file.
    EXPECT_EQ(cut.header("Content-Length"), "50000");
    EXPECT_EQ(cut.body.size(), 1000U);
}

TEST(ServiceFaults, AddsWarningsWhereTheAnswerHoldsThem) {
    // A warning given as "CODE:message" goes at the top level, and one prefixed with "path=" goes
    // at that dotted path inside the answer.
    LocalService service({"--warning", "SLOW_DOWN:Polling too often", "--warning",
                          "result.output.warning=OLD_CLIENT:Please update", "--warning",
                          "result.output.result.warning=LATE:Not yet"});
    Client client(service);
    const Json j = client.post("/v1/format/get", {{"app", "free"}, {"parameters", {{"format", "md"}}}}).json();
    EXPECT_EQ(j["warning"], Json({{"code", "SLOW_DOWN"}, {"message", "Polling too often"}}));
    EXPECT_EQ(j["result"]["output"]["warning"], Json({{"code", "OLD_CLIENT"}, {"message", "Please update"}}));
    // No object at result.output.result here: that warning is left out rather than invent one.
    EXPECT_FALSE(j["result"]["output"].contains("result"));
    // Error answers carry the top-level warning too.
    const Json e = client.post("/v1/format/get", {{"app", "free"}}).json();
    EXPECT_EQ(e["error"]["code"], "MISSING_REQUIRED_DATA_KEY");
    EXPECT_EQ(e["warning"]["code"], "SLOW_DOWN");
}

TEST(ServiceFaults, AnswersAnEndpointWithAGivenErrorObject) {
    // "endpoint:CODE:message" replaces that endpoint's answer with a top-level error object,
    // "endpoint:path=CODE" places it at a path inside the normal answer, and an empty path ("=")
    // makes the object the whole body.
    LocalService service({"--error", "/v1/convert/file:INSUFFICIENT_MCREDITS:Top up first", "--error",
                          "/v1/task/response:result.output.result.error=FAILED_CONVERT", "--error",
                          "/v1/convert/graph:=SOMETHING_NEW:body itself"});
    Client client(service);
    const std::string md = client.upload_ok(sample("readme.md"));
    const Reply convert = client.convert(md, "html");
    // The test expects status 402 for this injected code, and only the error object in the body.
    EXPECT_EQ(convert.status, 402);
    EXPECT_EQ(convert.json(), Json({{"error", {{"code", "INSUFFICIENT_MCREDITS"}, {"message", "Top up first"}}}}));
    // The connector "anything" does not exist, yet the injected answer comes back with status 200
    // and the error at the given path.
    const Json poll = client.poll("anything");
    EXPECT_EQ(poll["result"]["output"]["result"]["error"]["code"], "FAILED_CONVERT");
    // An injected error without a message still gets a non-empty one.
    EXPECT_FALSE(poll["result"]["output"]["result"]["error"]["message"].get<std::string>().empty());
    const Json graph =
        client.post("/v1/convert/graph", {{"app", "free"}, {"parameters", {{"input", "md"}, {"output", "html"}}}})
            .json();
    EXPECT_EQ(graph, Json({{"code", "SOMETHING_NEW"}, {"message", "body itself"}}));
}

TEST(ServiceFaults, AnswersWithAnHtmlPage) {
    // The endpoint given by name gets 503; "*" gives every other endpoint 502.
    LocalService service({"--html-error", "/v1/download/url/get:503", "--html-error", "*:502"});
    Client client(service);
    const Reply first = client.post("/v1/download/url/get", {{"app", "free"}, {"connector", "x"}});
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(first.body.find("<html>"), std::string::npos);
    // The upload endpoint has no entry of its own, so the "*" entry applies to it.
    EXPECT_EQ(client.upload(sample("readme.md")).status, 502);
}

TEST(ServiceFaults, GzipsJsonAnswers) {
    LocalService service({"--gzip"});
    Client client(service);
    const Json data = {{"app", "free"}, {"parameters", {{"format", "md"}}}};
    const Reply raw = client.post("/v1/format/get", data);
    // Without --compressed curl stores the body as sent, so the gzip header bytes are still there.
    EXPECT_EQ(raw.header("Content-Encoding"), "gzip");
    EXPECT_EQ(raw.header("Content-Type"), kJsonType);
    ASSERT_GE(raw.body.size(), 2U);
    EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b");
    // --compressed makes curl decode the body, which then parses as the usual answer.
    const Reply decoded = client.post("/v1/format/get", data, {"--compressed"});
    EXPECT_EQ(decoded.json()["result"]["output"]["format"], "md");
}

TEST(ServiceFaults, RedirectsTheVersionPrefixOnce) {
    LocalService service({"--redirect-once"});
    Client client(service);
    // The upload is redirected (307 keeps the method and the body) and followed.
    const Reply followed = client.send("/v1/upload/file", {"-L", "-H", kAuth, "-F", R"(data={"app": "free"})", "-F",
                                                           "file=@" + sample("picture.png").string()});
    EXPECT_EQ(followed.status, 200) << followed.body;
    // With -L both header blocks are saved, so the 307 status line of the first answer is still in
    // the text.
    EXPECT_NE(followed.headers.find(" 307 "), std::string::npos) << followed.headers;
    // header() returns the last Location found, and only the redirect answer carries one.
    EXPECT_NE(followed.header("Location").find("/redirected/v1/upload/file"), std::string::npos);
    const std::string connector = followed.json()["result"]["output"]["connector"];
    // Only once: the next request is answered in place.
    const Reply direct = client.convert(connector, "jpg");
    EXPECT_EQ(direct.status, 200) << direct.body;
    EXPECT_EQ(direct.headers.find(" 307 "), std::string::npos);
}

TEST(ServiceFaults, StallsAnEndpoint) {
    // The stall on format/get outlasts a 1 s limit but ends within curl's default 60 s.
    LocalService service({"--stall", "/v1/format/get:3"});
    Client client(service);
    const Json data = {{"app", "free"}, {"parameters", {{"format", "md"}}}};
    EXPECT_EQ(client.post("/v1/format/get", data, {"--max-time", "1"}).curl_exit, 28);  // timed out
    EXPECT_EQ(client.post("/v1/format/get", data).status, 200);  // answered once the stall is over
    // A request missing its parameters is held too, so the stall comes before the data is checked.
    EXPECT_EQ(client.post("/v1/format/get", {{"app", "free"}}, {"--max-time", "1"}).curl_exit, 28);
}

TEST(ServiceFaults, StalledRequestsDoNotHoldUpTheStop) {
    TempDir dir;
    const fs::path stats = dir / "stats.json";
    // No duration is given here, so the request is held until the service stops.
    LocalService service({"--stall", "/v1/task/response", "--stats-file", stats.string()});
    Client client(service);
    Reply stalled_reply;
    // The request runs on its own thread because it blocks until the service ends; the main thread
    // sends nothing through this client meanwhile, so the shared header and body files are not
    // touched twice.
    std::thread stalled([&] {
        stalled_reply = client.post("/v1/task/response", {{"app", "free"}, {"connector", "x"}});
    });
    // Wait until the service holds the request.
    bool held = false;
    // Up to 1200 checks 50 ms apart, about 60 s, until the stats file shows the held request as
    // counted.
    for (int i = 0; i < 1200 && !held; ++i) {
        if (fs::exists(stats)) held = Json::parse(read_file(stats))["requests"] == 1;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(held);
    // The stop must finish while the request is still held, and the thread is joined only after
    // that.
    const std::string printed = service.stop();
    stalled.join();
    EXPECT_EQ(service.exit_code(), 0) << printed;
    // The held request ends without any HTTP answer, so curl fails and no status is read.
    EXPECT_NE(stalled_reply.curl_exit, 0);  // the connection ended without an answer
    EXPECT_EQ(stalled_reply.status, 0);
}

TEST(ServiceFaults, DelaysCompletionByPollsOrTime) {
    {
        // The task completes only after two polls that still see it running.
        LocalService service({"--delay-polls", "2"});
        Client client(service);
        const std::string task = client.convert_ok(client.upload_ok(sample("readme.md")), "html");
        // Before completion there is no output, so download/url answers FILE_NOT_EXISTS.
        EXPECT_EQ(client.post("/v1/download/url", {{"app", "free"}, {"connector", task}}).error_code(),
                  "FILE_NOT_EXISTS");
        EXPECT_EQ(client.poll(task)["result"]["output"]["entity"]["status"], "running");
        // The second poll still has no outcome; the first poll inside wait, the third poll in all,
        // sees the task completed.
        EXPECT_TRUE(client.poll(task)["result"]["output"]["result"].is_null());
        const Json third = client.wait(task);
        EXPECT_EQ(third["result"]["output"]["result"]["output"]["status"], "successful");
        EXPECT_EQ(client.download(task).status, 200);
    }
    {
        // A time-based delay: the three quick polls below all come before it ends, so the task
        // stays running and has nothing to download.
        LocalService service({"--delay", "600"});
        Client client(service);
        const std::string task = client.convert_ok(client.upload_ok(sample("readme.md")), "html");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(client.poll(task)["result"]["output"]["entity"]["status"], "running");
        EXPECT_EQ(client.post("/v1/download/url", {{"app", "free"}, {"connector", task}}).error_code(),
                  "FILE_NOT_EXISTS");
    }
}

}  // namespace
}  // namespace mordaxel::testing
