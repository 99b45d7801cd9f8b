// test-labels: threads
// `mordaxel api` end to end: the real program against the local service and a
// recording server, with HOME pointing at a configuration for them.

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/test_config.hpp"
#include "cli/api_manager.hpp"
#include "mordaxel/api/response.hpp"
#include "mordaxel/exceptions.hpp"
#include "support/hostile_server.hpp"
#include "support/http_recorder.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;

// A form field whose %app-id% the command replaces with the stored application id, as the requests
// in later tests show.
const std::string FORMATS_DATA = R"(data={"app": "%app-id%", "parameters": {"sublist": "inputs"}})";

class ApiCommand : public ::testing::Test {
protected:
    TempDir home;

    // extra is appended after the endpoint line, so its keys fall in the [api] section unless it
    // opens a section of its own.
    void point_at(const std::string& base_url, std::string_view extra = {}) const {
        fs::create_directories(home.path());
        write_file(home / ".mordaxel", "[api]\nendpoint = " + base_url + "\n" + std::string(extra));
    }

    // Runs the program with "api" prepended and HOME set to the fixture's directory, so the
    // program reads the file point_at wrote.
    RunResult api(std::vector<std::string> args, const fs::path& cwd = {}) const {
        args.insert(args.begin(), "api");
        RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.cwd = cwd;
        return run_mordaxel(args, options);
    }
};

// A recorder that answers each path with a body of its own.
HttpRecorder::Responder bodies(std::vector<std::pair<std::string, CannedReply>> by_target) {
    // The first entry whose target equals the request target answers; every other path gets {"ok":
    // true}.
    return [by_target = std::move(by_target)](const RecordedRequest& request, std::size_t) {
        for (const auto& [target, reply] : by_target)
            if (target == request.target) return reply;
        return CannedReply::json(R"({"ok": true})");
    };
}

TEST_F(ApiCommand, PrintsTheBodyOfAnyStatusFollowedByOneLineFeed) {
    LocalService service;
    point_at(service.base_url());

    const RunResult formats = api({"convert/formats", "-v", "1", "-F", FORMATS_DATA});
    EXPECT_EQ(formats.exit_code, 0) << formats.err;
    EXPECT_EQ(formats.err, "");
    ASSERT_FALSE(formats.out.empty());
    EXPECT_EQ(formats.out.back(), '\n');
    // Exactly one line feed follows the body, so dropping the last byte must leave valid JSON.
    const auto body = nlohmann::ordered_json::parse(formats.out.substr(0, formats.out.size() - 1));
    EXPECT_EQ(body["result"]["output"]["sublist"], "inputs");

    // Error answers are shown like any other; the command still succeeds.
    const RunResult missing = api({"/v1/no/such/endpoint", "-F", FORMATS_DATA});
    EXPECT_EQ(missing.exit_code, 0) << missing.err;
    EXPECT_NE(missing.out.find("\"NOT_FOUND\""), std::string::npos) << missing.out;
}

TEST_F(ApiCommand, FailTurnsAnErrorStatusIntoExitStatusOneAndStillShowsTheBody) {
    LocalService service;
    point_at(service.base_url());
    TempDir out_dir;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string shown;  // in the body, on standard output or in the -o file
    };
    // --fail changes only the exit status: the body still reaches standard output, with -i the
    // status block too, and with -o the file.
    const std::vector<Case> cases{
        {{"/v1/no/such/endpoint", "-F", FORMATS_DATA, "--fail"}, 1, "\"NOT_FOUND\""},
        {{"/v1/no/such/endpoint", "-F", FORMATS_DATA, "--fail", "--beautify", "-i"}, 1, "Status\t404"},
        {{"/v1/no/such/endpoint", "-F", FORMATS_DATA, "--fail", "-o", (out_dir / "body.json").string()},
         1,
         "\"NOT_FOUND\""},
        {{"convert/formats", "-v", "1", "-F", FORMATS_DATA, "--fail"}, 0, "\"inputs\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = api(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.err, "");
        // With -o the body is looked for in the file, since standard output does not hold it.
        const bool to_file = std::find(c.args.begin(), c.args.end(), "-o") != c.args.end();
        const std::string shown = to_file ? read_file(out_dir / "body.json") : r.out;
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    }
}

TEST_F(ApiCommand, AppAndTokenSignTheRequestOnlyTogether) {
    // The service is started to accept only this pair of application and token.
    LocalService service({"--app", "my-app", "--token", "my-token"});
    point_at(service.base_url());

    const RunResult pair = api({"/v1/convert/formats", "--app", "my-app", "--token", "my-token", "-F", FORMATS_DATA});
    EXPECT_EQ(pair.exit_code, 0) << pair.err;
    EXPECT_NE(pair.out.find("\"sublist\":\"inputs\""), std::string::npos) << pair.out;

    // Alone, either is ignored: the stored credential (the free one here) is refused.
    for (const auto& one : std::vector<std::vector<std::string>>{{"--app", "my-app"}, {"--token", "my-token"}}) {
        std::vector<std::string> args{"/v1/convert/formats", "-F", FORMATS_DATA};
        args.insert(args.end(), one.begin(), one.end());
        const RunResult result = api(args);
        // A refused credential is still an answer: exit status 0 and INVALID_CREDENTIAL in the
        // body.
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find("INVALID_CREDENTIAL"), std::string::npos) << result.out;
    }
}

TEST_F(ApiCommand, SendsMethodVersionFieldsAndFilesAsGiven) {
    HttpRecorder recorder;
    point_at(recorder.base_url(), "app = stored-app\ntoken = stored-token\n");
    // Binary content with a NUL and a 0xff byte; the explicit length 9 keeps the bytes after the
    // NUL.
    const auto upload = home.write("work/docs/report.bin", std::string("\x00\x01binary\xff", 9));

    // File paths after @ resolve from the working directory home/work; "%app-id%" after @ is not
    // replaced, so the file lookup fails before anything is sent.
    const RunResult post =
        api({"upload/file", "-v", "1", "-F", "data={\"app\": \"%app-id%\"}", "file=@docs/report.bin", "note=@%app-id%"},
            home / "work");
    EXPECT_EQ(post.exit_code, 1);  // the file %app-id% does not exist: no request at all
    EXPECT_TRUE(recorder.requests().empty());

    const RunResult sent =
        api({"upload/file", "-v", "1", "-F", "data={\"app\": \"%app-id%\"}", "file=@docs/report.bin"}, home / "work");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    // Without -v the target is sent as given, and the command-line pair replaces the stored one.
    const RunResult get = api({"/task/response", "-X", "get", "--app", "cli-app", "--token", "cli-token"});
    EXPECT_EQ(get.exit_code, 0) << get.err;

    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method, "POST");
    // "upload/file" with -v 1 is sent as /v1/upload/file, signed by the token from the file.
    EXPECT_EQ(requests[0].target, "/v1/upload/file");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer stored-token");
    EXPECT_EQ(requests[0].header("User-Agent").value_or("").rfind("MordaxelPythonLib/2.2.0 (", 0), 0U);
    const auto parts = multipart_parts(requests[0]);
    ASSERT_EQ(parts.size(), 2U);
    EXPECT_EQ(parts[0].content, "{\"app\": \"stored-app\"}");
    // A file part carries only the last component of its path as filename and gets no Content-Type
    // header.
    EXPECT_EQ(parts[1].header("Content-Disposition"), "form-data; name=\"file\"; filename=\"report.bin\"");
    EXPECT_FALSE(parts[1].header("Content-Type"));
    EXPECT_EQ(parts[1].content, std::string("\x00\x01binary\xff", 9));

    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/task/response");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer cli-token");
    // A GET carries no body.
    EXPECT_EQ(requests[1].body, "");
}

// Every -F adds its fields, in order, as curl users expect.
TEST_F(ApiCommand, RepeatedFieldOptionsSendEveryField) {
    struct Case {
        std::vector<std::string> fields;  // the words after the endpoint
        std::vector<std::string> names;   // the parts the service gets, in order
    };
    // Words after a field option that do not start with '-' are fields too, and an option such as
    // -i between them does not end the list.
    for (const Case& c : std::vector<Case>{
             {{"-F", "data={\"app\": \"%app-id%\"}", "-F", "file=@doc.md"}, {"data", "file"}},
             {{"-F", "data={\"app\": \"%app-id%\"}", "file=@doc.md"}, {"data", "file"}},
             {{"-F", "data={}", "-F", "a=1", "b=2", "--field", "c=3"}, {"data", "a", "b", "c"}},
             {{"-F", "a=1", "-i", "-F", "b=2"}, {"a", "b"}},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.fields));
        HttpRecorder recorder;
        point_at(recorder.base_url(), "app = stored-app\ntoken = stored-token\n");
        // doc.md is written under work so that file=@doc.md resolves from the working directory
        // given to api.
        home.write("work/doc.md", "# doc\n");
        std::vector<std::string> args{"/upload/file", "-v", "1"};
        args.insert(args.end(), c.fields.begin(), c.fields.end());
        const RunResult r = api(args, home / "work");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto requests = recorder.requests();
        ASSERT_EQ(requests.size(), 1U);
        std::vector<std::string> names;
        for (const auto& part : multipart_parts(requests[0])) {
            const std::string disposition = part.header("Content-Disposition").value_or("");
            // The name is read between name=" and the next quote of the Content-Disposition
            // header.
            const auto start = disposition.find("name=\"") + 6;
            names.push_back(disposition.substr(start, disposition.find('"', start) - start));
            // The "data={}" case sends its own text, so the replaced application id is checked
            // only where %app-id% was given.
            if (names.back() == "data" && c.fields[1] != "data={}") {
                EXPECT_EQ(part.content, "{\"app\": \"stored-app\"}");
            }
            if (names.back() == "file") {
                EXPECT_EQ(part.content, "# doc\n");
            }
        }
        // The names then come from the pairs of the body, each cut at '&' and then at '='.
        if (names.empty()) {  // no file: a url-encoded form
            std::string_view body = requests[0].body;
            while (!body.empty()) {
                const std::string_view pair = body.substr(0, body.find('&'));
                names.emplace_back(pair.substr(0, pair.find('=')));
                // Removing the pair plus one byte drops the '&'; min keeps the last pair, which
                // has none, within the body.
                body.remove_prefix(std::min(body.size(), pair.size() + 1));
            }
        }
        EXPECT_EQ(names, c.names) << requests[0].body;
    }
}

TEST_F(ApiCommand, BeautifiesOrSaysTheBodyIsNotJson) {
    CannedReply empty = CannedReply::json("");
    HttpRecorder recorder(bodies({
        {"/nested", CannedReply::json("[1, [2, {}]]")},
        {"/accents",
         CannedReply::json("{\"name\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\", \"big\": 12345678901234567890123}")},
        {"/scalar", CannedReply::json("\"just text\"")},
        {"/broken", CannedReply::html("<html>oops</html>", 500)},
        {"/empty", empty},
    }));
    point_at(recorder.base_url());

    const struct {
        const char* path;
        bool beautify;
        const char* out;
    } cases[] = {
        {"/nested", true, "[\n  1,\n  [\n    2,\n    {}\n  ]\n]\n"},
        {"/accents", true, "{\n  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"big\": 12345678901234567890123\n}\n"},
        {"/scalar", true, "\"just text\"\n"},
        {"/broken", true, "Error beautifying response: Invalid JSON.\n\n"},
        {"/empty", true, "Error beautifying response: Invalid JSON.\n\n"},
        {"/empty", false, "\n"},
        {"/broken", false, "<html>oops</html>\n"},
        {"/accents", false, "{\"name\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\", \"big\": 12345678901234567890123}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.beautify ? " --beautify" : ""));
        std::vector<std::string> args{c.path};
        if (c.beautify) args.emplace_back("--beautify");
        const RunResult result = api(args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
}

TEST_F(ApiCommand, IncludeShowsTheStatusAndHeadersBlock) {
    CannedReply reply;
    reply.status = 201;
    // The repeated header in another case checks that headers are shown in arrival order without
    // merging.
    reply.headers = {{"X-First", "1"}, {"Content-Type", "application/json"}, {"x-first", "2"}};
    reply.body = "{\"a\":1}";
    HttpRecorder recorder(bodies({{"/made", reply}}));
    point_at(recorder.base_url());

    const RunResult result = api({"/made", "-i", "--beautify"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The status, a blank line, the headers as received plus a Content-Length of 7 (the length of
    // {"a":1}), a blank line, then the beautified body.
    EXPECT_EQ(result.out,
              "Status\t201\n\nResponse Headers\nX-First: 1\nContent-Type: application/json\nx-first: 2\n"
              "Content-Length: 7\n\n{\n  \"a\": 1\n}\n");
}

TEST_F(ApiCommand, OutputFileGetsTheRawBodyAndNothingIsPrinted) {
    std::string binary;
    // 1000 bytes cycling through every byte value.
    for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i % 256);
    CannedReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body = binary;
    HttpRecorder recorder(bodies({{"/file", reply}, {"/json", CannedReply::json("[1,2]")}}));
    point_at(recorder.base_url());
    const fs::path work = home / "work";
    fs::create_directories(work / "out");
    // The old target is 5000 bytes, longer than the new 1000, so leftover bytes would show in the
    // comparison.
    write_file(work / "out" / "target.bin", std::string(5000, 'o'));  // longer: must be replaced
    // link.bin is a relative symlink into out, to check that -o writes through the link and leaves
    // the link itself in place.
    fs::create_symlink("out/target.bin", work / "link.bin");

    // -i and --beautify do not apply to a saved body: nothing is printed, and the JSON below is
    // saved unindented.
    const RunResult saved = api({"/file", "-o", "link.bin", "-i", "--beautify"}, work);
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_EQ(saved.out, "");
    EXPECT_TRUE(fs::is_symlink(work / "link.bin"));
    EXPECT_TRUE(read_file(work / "out" / "target.bin") == binary);

    const RunResult json = api({"/json", "--beautify", "-o", (work / "new.json").string()});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, "");
    EXPECT_EQ(read_file(work / "new.json"), "[1,2]");
}

// The credential: the command line, then MORDAXEL_APP / MORDAXEL_TOKEN when
// set and not empty, then the file.
TEST_F(ApiCommand, TheEnvironmentComesBetweenTheCommandLineAndTheFile) {
    HttpRecorder recorder;
    point_at(recorder.base_url(), "app = stored-app\ntoken = stored-token\n");
    struct Case {
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::vector<std::string> args;
        std::string token, app;
    };
    // Both variables set win over the file; one alone replaces only its own half; empty values
    // count as unset; the command line wins over both.
    const Case cases[] = {
        {{{"MORDAXEL_APP", "env-app"}, {"MORDAXEL_TOKEN", "env-token"}}, {}, "env-token", "env-app"},
        {{{"MORDAXEL_TOKEN", "env-token"}}, {}, "env-token", "stored-app"},
        {{{"MORDAXEL_APP", ""}, {"MORDAXEL_TOKEN", ""}}, {}, "stored-token", "stored-app"},
        {{{"MORDAXEL_APP", "env-app"}, {"MORDAXEL_TOKEN", "env-token"}},
         {"--app", "cli-app", "--token", "cli-token"},
         "cli-token",
         "cli-app"},
    };
    for (const Case& c : cases) {
        // data=%app-id% makes the chosen application id visible in the form body.
        std::vector<std::string> args{"api", "/x", "-F", "data=%app-id%"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.env = c.env;
        options.env.push_back({"HOME", home.path().string()});
        const RunResult r = run_mordaxel(args, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Requests arrive one per case, in case order, so index i pairs each with its case.
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + cases[i].token) << i;
        EXPECT_EQ(form_value(requests[i].body, "data"), cases[i].app) << i;
    }
}

// -o writes the answer as it arrives, into a temporary file that replaces
// the output only once the answer is complete.
TEST_F(ApiCommand, OutputFileIsStreamedAndReplacedWhole) {
    std::atomic<bool> release{false};
    // The server sends a header announcing 2 MiB along with the first 1 MiB, then holds the rest
    // until release is set or the server stops.
    testing::HostileServer server([&](int fd, const std::atomic<bool>& stopping) {
        const std::string piece(1 << 20, 'x');
        if (!testing::HostileServer::send_text(
                fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * piece.size()) + "\r\n\r\n" + piece,
                stopping))
            return;
        while (!release && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        testing::HostileServer::send_text(fd, piece, stopping);
    });
    point_at(server.base_url());
    const fs::path work = home / "work";
    fs::create_directories(work);
    write_file(work / "out.bin", "old");
    RunResult result;
    std::thread runner([&] { result = api({"/big", "-o", "out.bin"}, work); });
    bool streamed = false;
    // Waits up to 60 seconds for a temporary file named ".out.bin." plus a suffix holding at least
    // 512 KiB while the second half is still held back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!streamed && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(work)) {
            // file_size takes an error code because a listed temporary file may vanish before its
            // size is read.
            std::error_code ec;
            if (entry.path().filename().string().rfind(".out.bin.", 0) == 0 &&
                fs::file_size(entry.path(), ec) >= (1u << 19))
                streamed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(streamed) << "half of the answer reached the disk before the rest was sent";
    // The output keeps its old content while the answer is incomplete.
    EXPECT_EQ(read_file(work / "out.bin"), "old");
    release = true;
    runner.join();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // After the rest arrives out.bin holds all 2 MiB, and the single directory entry shows that
    // the temporary file is gone.
    EXPECT_EQ(read_file(work / "out.bin"), std::string(2 << 20, 'x'));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ApiCommand, FailuresEndWithStatusOneAndTheMessageOnStandardError) {
    HttpRecorder recorder;
    point_at(recorder.base_url());
    // Each case is meant to fail: an empty endpoint, a blank app or token, a missing file, a
    // directory given as a file or as the output, and an output in a missing directory.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{""}, "endpoint must not be empty"},
        {{"/x", "--app", "  ", "--token", "t"}, "Application ID must be a non-empty string\n"},
        {{"/x", "--app", "a", "--token", "\t"}, "Security token must be a non-empty string\n"},
        {{"/x", "-F", "file=@" + (home / "missing.pdf").string()}, "missing.pdf"},
        {{"/x", "-F", "file=@" + home.path().string()}, "Is a directory"},
        {{"/x", "-o", (home / "no-dir" / "out.bin").string()}, "out.bin"},
        {{"/x", "-o", home.path().string()}, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const RunResult result = api(c.args);
        // Failures print nothing on standard output; standard error only needs to contain the
        // expected piece, such as the path or the system's error text.
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // Only the two output-file cases reached the service.
    EXPECT_EQ(recorder.requests().size(), 2U);
}

TEST_F(ApiCommand, AnUnreachableServiceEndsWithStatusOne) {
    int closed_port = 0;
    {
        // The recorder is destroyed at the end of the block, so its port is closed when api runs.
        HttpRecorder gone;
        closed_port = gone.port();
    }
    point_at("http://127.0.0.1:" + std::to_string(closed_port));
    const RunResult result = api({"/x"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // The error names the host that could not be reached.
    EXPECT_NE(result.err.find("127.0.0.1"), std::string::npos) << result.err;
}

TEST_F(ApiCommand, UploadAndDownloadPathsGetTheLongTimeout) {
    // The service is started with a stall; the upload path waits under long_timeout and gets the
    // service's answer, while "/upload/file/", not taken as an upload path, times out under
    // default_timeout.
    LocalService service({"--stall", "*:3"});
    point_at(service.base_url(), "[connection_settings]\ndefault_timeout = 1\nlong_timeout = 60\n");

    const RunResult long_wait = api({"upload/file", "-v", "1"});
    EXPECT_EQ(long_wait.exit_code, 0) << long_wait.err;
    EXPECT_NE(long_wait.out.find("MISSING_REQUIRED_FIELD"), std::string::npos) << long_wait.out;

    const RunResult short_wait = api({"/upload/file/", "-v", "1"});
    EXPECT_EQ(short_wait.exit_code, 1);
    EXPECT_NE(short_wait.err.find("Read timed out"), std::string::npos) << short_wait.err;
}

// ---------------------------------------------------------------- in process

std::size_t open_descriptors() {
    // Counts the entries of /proc/self/fd, which Linux provides; the iterator's own descriptor is
    // among them on every call, so comparisons are unaffected.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(ApiManagerInProcess, LeavesNoDescriptorOpenOnAnyPath) {
    LocalService service;  // in its own process: its sockets are not counted here
    // The configuration given to ConfigScope points the in-process command at the service.
    ConfigScope config({{"api", {{"endpoint", service.base_url()}}}});
    TempDir dir;
    const auto upload = dir.write("in.txt", "content");

    // Each run sets the command to api and the method to POST, captures what it prints and ignores
    // any exception, since only descriptors are measured.
    const auto run = [](detail::ParsedArgs args) {
        args.command = "api";
        // emplace does not replace an existing key, so a method already given in the fields would
        // stay.
        args.fields.emplace("method", std::string("POST"));
        ::testing::internal::CaptureStdout();
        try {
            detail::APIManager(args).run();
        } catch (const std::exception&) {}
        (void)::testing::internal::GetCapturedStdout();
    };
    const auto args = [](std::initializer_list<std::pair<const std::string, detail::ArgValue>> fields) {
        detail::ParsedArgs parsed;
        parsed.fields.insert(fields);
        return parsed;
    };
    // The warm-up run comes before the count so that anything the first request opens and keeps is
    // already in before.
    run(args({{"endpoint", std::string("/warm-up")}}));

    const std::size_t before = open_descriptors();
    run(args({{"endpoint", std::string("/ok")}, {"include", true}}));
    run(args({{"endpoint", std::string("/save")}, {"output", (dir / "out.bin").string()}}));
    // One field names a missing file, so this run fails before sending; the next one succeeds.
    run(args({{"endpoint", std::string("/files")},
              {"field", std::vector<std::string>{"a=@" + upload.string(), "b=@" + (dir / "missing").string()}}}));
    run(args({{"endpoint", std::string("/files")}, {"field", std::vector<std::string>{"a=@" + upload.string()}}}));
    // Output into a missing directory fails after the request is made; a blank app fails before
    // any request.
    run(args({{"endpoint", std::string("/unwritable")}, {"output", (dir / "none" / "x").string()}}));
    run(args({{"endpoint", std::string("/blank")}, {"app", std::string(" ")}, {"token", std::string("t")}}));
    EXPECT_EQ(open_descriptors(), before);
    const std::string stats = service.stop();
    // Five requests: the warm-up, /ok, /save, the /files run whose file exists, and /unwritable.
    EXPECT_NE(stats.find("requests served: 5\n"), std::string::npos) << stats;
}

}  // namespace
}  // namespace mordaxel::testing
