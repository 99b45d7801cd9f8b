/*
 * Tests the HTTP transport class Interface in two groups: helpers and settings checked without a
 * network, then requests sent to a local HttpRecorder that records each request and answers with a
 * scripted CannedReply. Settings come either from a ConfigScope store or from ClientOptions, and
 * the wire tests read them back from what the recorder captured. WaitLog replaces the back-off
 * sleep, so retry timing is asserted as a list of waits. The last test is the exception: it keeps
 * the real wait to show that close() cuts it short.
 */
#include "mordaxel/api/interface.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/test_config.hpp"
#include "client/upload_sources.hpp"
#include "mordaxel/exceptions.hpp"
#include "support/http_recorder.hpp"
#include "support/process.hpp"

namespace mordaxel::detail {
namespace {

using testing::CannedReply;
using testing::ConfigScope;
using testing::HttpRecorder;
using testing::RecordedRequest;
using testing::StringSource;
using testing::TempDir;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Records the back-off waits instead of sleeping.
struct WaitLog {
    // Guards seconds, because the back-off callback may be called from a thread other than the one
    // that later reads the list.
    std::mutex mutex;
    // Whole seconds only, since integer division truncates: a 500 ms wait is recorded as 0. Tests
    // that need sub-second waits install their own callback instead.
    std::vector<long> seconds;
    // The returned callback captures this, so the WaitLog must outlive every Interface it is
    // installed on. The fixture meets this by owning both.
    Interface::BackoffWait function() {
        return [this](std::chrono::milliseconds wait) {
            std::lock_guard<std::mutex> guard(mutex);
            seconds.push_back(static_cast<long>(wait.count() / 1000));
        };
    }
};

// Builds a store layer that points the API at url and sets a 20 s default timeout. The retries
// default of 3 is the value that yields the two waits {2, 4} asserted throughout.
ConfigLayer endpoint_at(const std::string& url, int retries = 3) {
    return {{"api", {{"endpoint", url}}}, {"connection_settings", {{"retries", retries}, {"default_timeout", 20}}}};
}

// ---------------------------------------------------------------- no network

TEST(ParseFieldParameters, SplitsFieldsAndFilesInOrder) {
    // Trace of the expected result: "c=", "=d", "e" and "g=@" are dropped for an empty value, an
    // empty name, no '=' at all, and an empty path. "f=x=y" splits only at the first '='. A
    // repeated name keeps the place of its first occurrence but takes the last value, so a ends as
    // 2 and b as y.pdf.
    const auto parsed = Interface::parse_field_parameters(
        std::vector<std::string>{"a=1", "b=@./x.pdf", "c=", "=d", "e", "f=x=y", "a=2", "g=@", "b=@y.pdf", "h=@z"});
    ASSERT_TRUE(parsed.fields);
    EXPECT_EQ(*parsed.fields, (Fields{{"a", "2"}, {"f", "x=y"}}));
    ASSERT_TRUE(parsed.files);
    EXPECT_EQ(*parsed.files, (Fields{{"b", "y.pdf"}, {"h", "z"}}));

    // An absent input, an empty list, or a list with only files gives std::nullopt for the missing
    // group, never an empty vector.
    EXPECT_FALSE(Interface::parse_field_parameters(std::nullopt).fields);
    const auto empty = Interface::parse_field_parameters(std::vector<std::string>{});
    EXPECT_FALSE(empty.fields);
    EXPECT_FALSE(empty.files);
    const auto only_files = Interface::parse_field_parameters(std::vector<std::string>{"f=@p"});
    EXPECT_FALSE(only_files.fields);
    EXPECT_TRUE(only_files.files);
}

TEST(ParseFieldParameters, ReplacesInValuesOnly) {
    // Placeholders are replaced everywhere inside field values, but file paths are left untouched.
    // A mapping with an empty value ("%other%") or an empty key is not applied.
    const auto parsed = Interface::parse_field_parameters(
        std::vector<std::string>{"app=%app-id%", "data={\"app\": \"%app-id%\", \"x\": \"%app-id%\"}",
                                 "doc=@%app-id%.txt", "keep=%other%"},
        {{"%app-id%", "my-app"}, {"%other%", ""}, {"", "x"}});
    EXPECT_EQ(*parsed.fields,
              (Fields{{"app", "my-app"}, {"data", "{\"app\": \"my-app\", \"x\": \"my-app\"}"}, {"keep", "%other%"}}));
    EXPECT_EQ(*parsed.files, (Fields{{"doc", "%app-id%.txt"}}));
}

TEST(UserAgent, DescribesThePlatform) {
    const struct {
        SystemInfo info;
        const char* expected;
    } cases[] = {
        {{"Linux", "5.15.0-91-generic", "x86_64"}, "MordaxelPythonLib/2.2.0 (Linux 5.15.0; x86_64)"},
        {{"Windows", "10", "AMD64"}, "MordaxelPythonLib/2.2.0 (Windows 10; Win64; x64)"},
        {{"Darwin", "23.1.0", "arm64"}, "MordaxelPythonLib/2.2.0 (macOs 23.1.0; arm64)"},
        {{"Linux", "", "aarch64"}, "MordaxelPythonLib/2.2.0 (Linux; aarch64)"},
        {{"FreeBSD", "14.0-RELEASE", "AMD64"}, "MordaxelPythonLib/2.2.0 (FreeBSD 14.0; x64)"},
        {{"Linux", "6.1", ""}, "MordaxelPythonLib/2.2.0 (Linux 6.1)"},
    };
    // The cases expect the release to be cut at the first '-' ("5.15.0-91-generic" gives
    // "5.15.0"). Darwin is shown as "macOs", and Windows gets "Win64; x64". AMD64 maps to x64. An
    // empty release drops the version and an empty machine drops the "; machine" part.
    for (const auto& c : cases) EXPECT_EQ(format_user_agent("MordaxelPythonLib", "2.2.0", c.info), c.expected);

    // Assumes the test host runs Linux.
    const SystemInfo here = current_system_info();
    EXPECT_EQ(here.sysname, "Linux");
    EXPECT_FALSE(here.machine.empty());
}

TEST(InterfaceSettings, ProductIsValidatedAndUsedForTheNextUserAgent) {
    ConfigScope config;
    Interface transport;
    // Fixing the system info makes the expected User-Agent independent of the host.
    transport.set_system_info({"Linux", "6.1.0-1-amd64", "x86_64"});
    EXPECT_EQ(transport.get_user_agent(), "MordaxelPythonLib/2.2.0 (Linux 6.1.0; x86_64)");
    // The product is read when the agent is built, so get_user_agent reflects the change at once.
    transport.set_user_agent_product("MordaxelCLI");
    EXPECT_EQ(transport.get_user_agent(), "MordaxelCLI/2.2.0 (Linux 6.1.0; x86_64)");
    try {
        transport.set_user_agent_product("curl");
        FAIL() << "accepted";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid User-Agent value. Possible values are: MordaxelPythonLib, MordaxelCLI.");
    }
    // A rejected product leaves the previous one in place.
    EXPECT_EQ(transport.user_agent_product(), "MordaxelCLI");
}

TEST(InterfaceSettings, CredentialComesFromTheStoreWhenNoneIsGiven) {
    ConfigScope config({{"api", {{"app", "stored-app"}, {"token", "stored-token"}}}});
    // With no credential given, the app and token are taken from the store.
    const Interface stored;
    EXPECT_EQ(stored.credential(), Credential("stored-app", "stored-token"));
    const Interface given(Credential("mine", "secret"));
    EXPECT_EQ(given.credential().app(), "mine");
    // Exactly two default headers, with Authorization first, carrying the token (not the app) as a
    // Bearer value.
    const auto headers = given.get_headers();
    ASSERT_EQ(headers.size(), 2U);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer secret"}));
    EXPECT_EQ(headers[1].first, "User-Agent");

    // An app of only spaces is rejected as empty, and so is an empty token, both at construction
    // time.
    config.update({{"api", {{"app", "   "}}}});
    try {
        Interface blank;
        FAIL() << "accepted";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Application ID must be a non-empty string");
    }
    config.update({{"api", {{"app", "a"}, {"token", ""}}}});
    EXPECT_THROW(Interface(), InvalidValueError);
}

TEST(InterfaceSettings, SettingsAreReadAtEachUse) {
    ConfigScope config({{"api", {{"endpoint", "https://example.invalid"}}}});
    Interface transport;
    // No version means no path suffix. Version 1 appends "/v1", and version 0 again appends
    // nothing.
    EXPECT_EQ(transport.endpoint(), "https://example.invalid");
    transport.set_version(1);
    EXPECT_EQ(transport.endpoint(), "https://example.invalid/v1");
    transport.set_version(0);
    EXPECT_EQ(transport.endpoint(), "https://example.invalid");
    transport.set_version(std::nullopt);
    // The endpoint is looked up on every call, so a store change made after construction is seen
    // at once.
    config.update({{"api", {{"endpoint", "http://127.0.0.1:9"}}}});
    EXPECT_EQ(transport.endpoint(), "http://127.0.0.1:9");

    // Defaults of an empty connection_settings section: 30 s and 300 s timeouts and 4096-byte
    // chunks.
    EXPECT_EQ(transport.default_timeout(), 30);
    EXPECT_EQ(transport.long_timeout(), 300);
    EXPECT_EQ(transport.upload_chunk_size(), 4096);
    EXPECT_EQ(transport.download_chunk_size(), 4096);
    // Values of the user's file are text.
    config.update({{"connection_settings",
                    {{"default_timeout", "60"},
                     {"stream_chunk_size", "2048"},
                     {"stream_upload_chunk_size", "0"},
                     {"stream_download_chunk_size", "1000"}}}});
    // Worked example: the upload-specific size "0" does not count, so the general
    // stream_chunk_size 2048 applies. The download-specific 1000 takes precedence over 2048.
    EXPECT_EQ(transport.default_timeout(), 60);
    EXPECT_EQ(transport.upload_chunk_size(), 2048);
    EXPECT_EQ(transport.download_chunk_size(), 1000);
    config.update({{"connection_settings", {{"long_timeout", "soon"}}}});
    // A non-numeric value fails only when it is read, not when the store is updated.
    EXPECT_THROW((void)transport.long_timeout(), InvalidValueError);
}

TEST(InterfaceSettings, ExplicitOptionsAreUsedAndTheStoreIsNeverAsked) {
    ConfigScope config({{"api", {{"endpoint", "http://store.invalid"}, {"app", "store-app"}, {"token", "store-tok"}}},
                        {"connection_settings", {{"retries", 9}, {"default_timeout", 1}}}});
    ClientOptions options;
    options.endpoint = "http://127.0.0.1:9";
    options.credential = Credential("opt-app", "opt-token");
    options.default_timeout = 11;
    options.long_timeout = 22;
    options.retries = 2;
    options.backoff_factor = 0.25;
    options.user_agent = "embedding-program/3";
    options.upload_chunk_size = 100;
    options.download_chunk_size = 200;
    // Every field set here overrides the store, including retries 9 and default_timeout 1.
    Interface transport(options);
    const auto check = [&] {
        EXPECT_EQ(transport.endpoint(), "http://127.0.0.1:9");
        EXPECT_EQ(transport.credential(), Credential("opt-app", "opt-token"));
        EXPECT_EQ(transport.default_timeout(), 11);
        EXPECT_EQ(transport.long_timeout(), 22);
        EXPECT_EQ(transport.retries(), 2);
        EXPECT_EQ(transport.backoff_factor(), 0.25);
        EXPECT_EQ(transport.get_user_agent(), "embedding-program/3");
        EXPECT_EQ(transport.upload_chunk_size(), 100);
        EXPECT_EQ(transport.download_chunk_size(), 200);
    };
    check();
    // The check is repeated after a store change to prove the options were frozen and the store is
    // not consulted.
    config.update({{"api", {{"endpoint", "http://other.invalid"}}}, {"connection_settings", {{"retries", 1}}}});
    check();
    // The version still applies on top of an explicit endpoint.
    transport.set_version(1);
    EXPECT_EQ(transport.endpoint(), "http://127.0.0.1:9/v1");

    // Without a user agent the usual one is sent; the defaults are those of an empty file.
    Interface plain{ClientOptions{}};
    // An empty ClientOptions still ignores the store (whose endpoint is store.invalid) and falls
    // back to built-in defaults, including 5 retries.
    EXPECT_EQ(plain.get_user_agent().rfind("MordaxelPythonLib/", 0), 0U) << plain.get_user_agent();
    EXPECT_EQ(plain.endpoint(), "https://api.mordaxel.com");
    EXPECT_EQ(plain.credential(), Credential("free", "GUEST-PASS"));
    EXPECT_EQ(plain.retries(), 5);
    EXPECT_EQ(plain.default_timeout(), 30);
    EXPECT_EQ(plain.long_timeout(), 300);
}

// ---------------------------------------------------------------- on the wire

class InterfaceWire : public ::testing::Test {
protected:
    // Declared before config on purpose: members initialise in declaration order, and config needs
    // recorder.base_url().
    HttpRecorder recorder;
    ConfigScope config{endpoint_at(recorder.base_url())};
    WaitLog waits;

    // Every fixture transport logs its waits instead of sleeping, so retry tests run instantly.
    std::unique_ptr<Interface> transport(std::optional<Credential> credential = Credential("app-1", "tok-1")) {
        auto t = std::make_unique<Interface>(std::move(credential));
        t->set_backoff_wait(waits.function());
        return t;
    }
};

TEST_F(InterfaceWire, FormFieldsAloneAreUrlEncodedInOrder) {
    auto t = transport();
    t->set_version(1);
    RequestOptions options;
    // The second value holds characters that form encoding must escape, plus a non-ASCII one.
    options.data = {{"data", R"({"app": "x y", "n": 1})"}, {"b", "&=+%~é"}};
    const CustomResponse response = t->send_request("/convert/file", "POST", options);
    EXPECT_EQ(response.nested()["ok"].value(), true);

    ASSERT_EQ(recorder.requests().size(), 1U);
    const RecordedRequest request = recorder.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/convert/file");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    // Spaces become '+', '&', '=', '+' and '%' are percent-encoded, '~' stays literal, and é is
    // sent as its two UTF-8 bytes. Field order is kept.
    EXPECT_EQ(request.body, "data=%7B%22app%22%3A+%22x+y%22%2C+%22n%22%3A+1%7D&b=%26%3D%2B%25~%C3%A9");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    const auto agent = request.header("User-Agent");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->rfind("MordaxelPythonLib/2.2.0 (Linux ", 0), 0U) << *agent;
    // No Expect header is sent, so the body is not held back waiting for a 100-continue reply.
    EXPECT_FALSE(request.header("Expect"));
}

TEST_F(InterfaceWire, FilesMakeAMultipartBodyWithTheFieldsFirst) {
    auto t = transport();
    StringSource pdf(std::string(10000, 'p'));
    // The unknown size forces chunked transfer for the whole body.
    StringSource notes("some notes", /*size_known=*/false);
    RequestOptions options;
    options.data = {{"data", "{}"}, {"second", "2"}};
    // The quotes in this filename must come out percent-encoded in the part header, as the
    // assertion on parts[2] shows.
    options.files = {{"file", "report \"final\".pdf", std::string("application/pdf"), &pdf},
                     {"extra", "notes.txt", std::nullopt, &notes}};
    options.timeout = 30;
    (void)t->send_request("/upload/file", "POST", options);

    ASSERT_EQ(recorder.requests().size(), 1U);
    const RecordedRequest request = recorder.requests()[0];
    EXPECT_TRUE(request.chunked);  // one part has no known size
    const auto parts = testing::multipart_parts(request);
    // Fields come first in their given order, then files in theirs: 2 + 2 = 4 parts.
    ASSERT_EQ(parts.size(), 4U);
    EXPECT_EQ(parts[0].header("Content-Disposition"), "form-data; name=\"data\"");
    EXPECT_FALSE(parts[0].header("Content-Type"));
    EXPECT_EQ(parts[0].content, "{}");
    EXPECT_EQ(parts[1].header("Content-Disposition"), "form-data; name=\"second\"");
    EXPECT_EQ(parts[2].header("Content-Disposition"), "form-data; name=\"file\"; filename=\"report %22final%22.pdf\"");
    EXPECT_EQ(parts[2].header("Content-Type"), "application/pdf");
    EXPECT_EQ(parts[2].content, std::string(10000, 'p'));
    EXPECT_EQ(parts[3].header("Content-Disposition"), "form-data; name=\"extra\"; filename=\"notes.txt\"");
    EXPECT_FALSE(parts[3].header("Content-Type"));  // none given, none guessed
    EXPECT_EQ(parts[3].content, "some notes");
}

TEST_F(InterfaceWire, NeitherFieldsNorFilesSendNoBody) {
    auto t = transport();
    (void)t->send_request("/x");
    (void)t->send_request("/y", "DELETE");
    (void)t->send_request("/z", "GET");
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].method, "POST");
    // A body-less POST still states a zero length and sends no Content-Type.
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_FALSE(requests[0].header("Content-Type"));
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[2].method, "GET");
    for (const auto& r : requests) EXPECT_EQ(r.body, "");
}

TEST_F(InterfaceWire, EveryAttemptSendsTheUploadFromItsStart) {
    // The first two connections (index 0 and 1) are dropped, so the third attempt is the one that
    // succeeds.
    recorder.set_responder([](const RecordedRequest&, std::size_t index) {
        if (index < 2) {
            CannedReply drop;
            drop.drop = true;
            return drop;
        }
        return CannedReply::json(R"({"result": {"output": {"connector": "c1"}}})");
    });
    auto t = transport();
    const std::string content(200000, 'z');
    StringSource source(content);
    char skipped[100];
    // Moving the source off its start shows that each attempt rewinds it rather than sending from
    // the current position.
    source.read(skipped, sizeof skipped);  // the source stands somewhere in the middle
    RequestOptions options;
    options.files = {{"file", "a.bin", std::string("application/octet-stream"), &source}};
    const CustomResponse response = t->send_request("/upload/file", "POST", options);
    EXPECT_EQ(response.nested("result.output.connector").as_string(), "c1");

    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 3U);
    for (const auto& r : requests) {
        const auto parts = testing::multipart_parts(r);
        ASSERT_EQ(parts.size(), 1U);
        // All three attempts carry the full 200000 bytes, not 200000 minus the 100 already read.
        EXPECT_EQ(parts[0].content.size(), content.size());
    }
    EXPECT_GE(source.rewinds.load(), 3);
    // Two failed attempts give two waits, 2 s then 4 s, with the fixture's 3 retries.
    EXPECT_EQ(waits.seconds, (std::vector<long>{2, 4}));
}

TEST_F(InterfaceWire, AFailingUploadSourceEndsTheRequestUnchanged) {
    auto t = transport();
    StringSource source(std::string(100000, 'q'));
    // The source throws partway through the body.
    source.fail_after(30000);
    RequestOptions options;
    options.files = {{"file", "a.bin", std::nullopt, &source}};
    try {
        (void)t->send_request("/upload/file", "POST", options);
        FAIL() << "no error";
    } catch (const APIException& e) {
        FAIL() << "became " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the source broke");
    }
    // A broken source is not retried: no wait was logged.
    EXPECT_TRUE(waits.seconds.empty());
}

TEST_F(InterfaceWire, JsonAnswersAreDecodedAndCheckedOnce) {
    struct Case {
        CannedReply reply;
        std::string outcome;  // "ok", "invalid-json" or the mapped message
    };
    // JSON with a charset parameter is still decoded, and the error object is mapped to an
    // exception whose message reads "[CODE] message".
    CannedReply utf8 = CannedReply::json(R"({"error": {"code": "INVALID_CREDENTIAL", "message": "Bad token"}})", 401);
    utf8.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    CannedReply upper = CannedReply::json(R"({"error": {"code": "INVALID_CREDENTIAL", "message": "Bad token"}})");
    upper.headers = {{"Content-Type", "Application/JSON"}};
    CannedReply suffix = CannedReply::json("not json at all");
    suffix.headers = {{"Content-Type", "text/plain; note=application/json"}};
    const std::vector<Case> cases{
        {utf8, "[INVALID_CREDENTIAL] Bad token"},
        {CannedReply::json("{oops"), "invalid-json"},
        {CannedReply::json(""), "invalid-json"},
        {CannedReply::json(R"({"size": 1e999})"), "invalid-json"},  // beyond a double's range
        {CannedReply::json(std::string(100000, '[') + std::string(100000, ']')), "invalid-json"},  // too deep
        {upper, "ok"},  // the transport's test is case-sensitive and anchored
        {suffix, "ok"},
        {CannedReply::html("<html><body>Server Error</body></html>", 500), "ok"},
        {CannedReply::json(R"({"result": {"output": {}}})", 404), "ok"},  // the status is not examined
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        const std::size_t before = recorder.requests().size();
        // c is captured by reference. This is sound because each request finishes inside this loop
        // iteration.
        recorder.set_responder([&](const RecordedRequest&, std::size_t) { return c.reply; });
        auto t = transport();
        std::string outcome;
        try {
            const CustomResponse response = t->send_request("/x");
            EXPECT_EQ(response.status_code(), c.reply.status);
            EXPECT_EQ(response.text(), c.reply.body);
            outcome = "ok";
        } catch (const InvalidJSONResponseError& e) {
            outcome = "invalid-json";
            EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
            // A parse failure must not be formatted like a mapped API error.
            EXPECT_NE(e.what()[0], '[');
        } catch (const InvalidCredentialError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        // Neither decoding errors nor mapped API errors lead to a retry.
        EXPECT_EQ(recorder.requests().size(), before + 1);  // never a second attempt
    }
    EXPECT_TRUE(waits.seconds.empty());
}

TEST_F(InterfaceWire, StreamedBodiesArriveInBoundedChunksAfterTheCheck) {
    std::string big(1 << 20, '\0');
    // A cycle of 23 letters does not line up with 4096, so a chunk delivered twice or dropped
    // changes the content and fails the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    recorder.set_responder([&](const RecordedRequest& r, std::size_t) {
        if (r.target == "/error")
            return CannedReply::json(R"({"error": {"code": "DOWNLOAD_EXPIRED", "message": "gone"}})");
        CannedReply reply;
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        reply.body = big;
        return reply;
    });
    auto t = transport();
    RequestOptions options;
    options.stream = true;
    const CustomResponse response = t->send_request("/download", "POST", options);
    std::string received;
    std::size_t largest = 0;
    response.iter_content(4096, [&](std::string_view chunk) {
        largest = std::max(largest, chunk.size());
        received.append(chunk);
    });
    // No chunk exceeds the requested 4096 bytes, and a 1 MiB body reaches that size at least once.
    EXPECT_EQ(largest, 4096U);
    EXPECT_TRUE(received == big);

    // Even in stream mode, a JSON error body is checked and mapped before any content is handed
    // out.
    EXPECT_THROW((void)t->send_request("/error", "POST", options), DownloadExpiredError);
}

TEST_F(InterfaceWire, RawRequestBuildsTheUrlAndSendsFilesWithoutContentType) {
    TempDir dir;
    const auto file = dir.write("docs/in.md", "# title\n");
    // The link is sent under its own name, "link.md", while its content comes from the target.
    std::filesystem::create_symlink(file, dir / "link.md");
    auto t = transport(Credential("raw-app", "raw-token"));

    auto response =
        t->request("convert/file", "POST",
                   std::vector<std::string>{"data={\"app\": \"%app-id%\"}", "file=@" + (dir / "link.md").string(),
                                            "other=@" + file.string()},
                   "1");
    // request returns a pointer-like response, unlike send_request.
    EXPECT_EQ(response->status_code(), 200);
    EXPECT_EQ(response->content(), R"({"ok": true})");

    (void)t->request("", "GET");
    (void)t->request("/upload/file/", "PUT", std::vector<std::string>{"a=b"});

    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "/v1/convert/file");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer raw-token");
    const auto parts = testing::multipart_parts(requests[0]);
    ASSERT_EQ(parts.size(), 3U);
    // The field comes first, then each file in the given order. No Content-Type is set on the
    // files.
    EXPECT_EQ(parts[0].content, R"({"app": "raw-app"})");
    EXPECT_EQ(parts[1].header("Content-Disposition"), "form-data; name=\"file\"; filename=\"link.md\"");
    EXPECT_FALSE(parts[1].header("Content-Type"));
    EXPECT_EQ(parts[1].content, "# title\n");
    EXPECT_EQ(parts[2].header("Content-Disposition"), "form-data; name=\"other\"; filename=\"in.md\"");
    // An empty path becomes "/". A trailing slash is kept as given.
    EXPECT_EQ(requests[1].target, "/");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[2].target, "/upload/file/");
    EXPECT_EQ(requests[2].method, "PUT");
    // Fields alone go out url-encoded, as with send_request.
    EXPECT_EQ(requests[2].body, "a=b");
}

TEST_F(InterfaceWire, RawRequestRefusesAMissingFileBeforeSending) {
    TempDir dir;
    const auto present = dir.write("a.txt", "a");
    auto t = transport();
    // Both a missing file and a directory are refused, even though the first file exists.
    for (const auto& missing : {dir / "missing.txt", dir.path()}) {
        SCOPED_TRACE(missing.string());
        EXPECT_THROW((void)t->request("/upload/file", "POST",
                                      std::vector<std::string>{"a=@" + present.string(), "b=@" + missing.string()}),
                     std::filesystem::filesystem_error);
    }
    // The check happens before any byte is sent.
    EXPECT_TRUE(recorder.requests().empty());
}

TEST_F(InterfaceWire, RetriesBelowOneMakeNoAttempt) {
    // Zero and negative retries both mean no attempt at all, with a generic failure message.
    for (const int retries : {0, -1}) {
        config.update({{"connection_settings", {{"retries", retries}}}});
        auto t = transport();
        try {
            (void)t->send_request("/x");
            FAIL() << "no error";
        } catch (const NetworkConnectionError& e) {
            EXPECT_STREQ(e.what(), "Request failed without exception.");
        }
    }
    EXPECT_TRUE(recorder.requests().empty());
}

TEST_F(InterfaceWire, AUrlWithoutSchemeFailsAtOnceWithTheReason) {
    // Even with 5 retries, a URL without a scheme fails on the first attempt.
    config.update({{"api", {{"endpoint", "127.0.0.1:9"}}}, {"connection_settings", {{"retries", 5}}}});
    auto t = transport();
    try {
        (void)t->send_request("/x");
        FAIL() << "no error";
    } catch (const NetworkConnectionError& e) {
        const std::string cause = "Invalid URL '127.0.0.1:9/x': No scheme supplied.";
        EXPECT_EQ(std::string(e.what()), "Request failed! Error: " + cause);
        try {
            // The transport error is nested inside the NetworkConnectionError, so its code can be
            // checked without parsing the message.
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const TransportError& inner) {
            EXPECT_EQ(inner.what(), cause);
            EXPECT_EQ(inner.code(), TransportErrorCode::malformed_url);
        }
    }
    EXPECT_TRUE(waits.seconds.empty());
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        // Port 0 below lets the kernel pick a free port. getsockname then reads back the port it
        // chose.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        // Binding without listen() makes connection attempts to this port get refused.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("cannot bind");
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    // Copies are deleted so the descriptor is closed by one object only.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(InterfaceWire, OnlyFailuresThatCanHealAreRetried) {
    // The only endpoint in the cases that reaches a socket and is then refused, which makes
    // connection_failed the one retried case.
    const RefusingPort refusing;
    recorder.set_responder([&](const RecordedRequest&, std::size_t) {
        CannedReply loop;
        loop.status = 302;
        // Each redirect points back at the recorder, so following them never ends by itself.
        loop.headers = {{"Location", recorder.base_url() + "/again"}};
        return loop;
    });
    const struct {
        std::string endpoint;
        TransportErrorCode code;
        bool retried;
    } cases[] = {
        {refusing.url(), TransportErrorCode::connection_failed, true},
        {"127.0.0.1:9", TransportErrorCode::malformed_url, false},
        {"http://127.0.0.1:99999", TransportErrorCode::malformed_url, false},
        {"ftp://127.0.0.1:9", TransportErrorCode::unsupported_protocol, false},
        {recorder.base_url(), TransportErrorCode::too_many_redirects, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        config.update({{"api", {{"endpoint", c.endpoint}}}, {"connection_settings", {{"retries", 3}}}});
        // Cleared per case so each case's waits are judged on their own.
        waits.seconds.clear();
        auto t = transport();
        try {
            (void)t->send_request("/x");
            ADD_FAILURE() << "no error";
        } catch (const NetworkConnectionError& e) {
            try {
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause";
            } catch (const TransportError& cause) {
                EXPECT_EQ(cause.code(), c.code) << cause.what();
                // Only a retried failure mentions the retry count, here "All 3 retries".
                const std::string expected = c.retried ? "All 3 retries failed! Error: " : "Request failed! Error: ";
                EXPECT_EQ(e.what(), expected + cause.what());
            }
        }
        const std::vector<long> expected_waits = c.retried ? std::vector<long>{2, 4} : std::vector<long>{};
        EXPECT_EQ(waits.seconds, expected_waits);
    }
    // The redirect loop was followed once, up to the limit, and not again.
    EXPECT_EQ(recorder.requests().size(), 31U);
}

TEST_F(InterfaceWire, ExplicitOptionsGoOnTheWireAndWaitByTheFactor) {
    recorder.set_responder([](const RecordedRequest&, std::size_t index) {
        if (index < 2) {
            CannedReply drop;
            drop.drop = true;
            return drop;
        }
        return CannedReply::json(R"({"ok": true})");
    });
    ClientOptions options;
    options.endpoint = recorder.base_url();
    options.credential = Credential("opt-app", "opt-token");
    options.retries = 3;
    options.backoff_factor = 0.25;
    options.user_agent = "embedding-program/3";
    Interface t(options);
    std::vector<std::chrono::milliseconds> slept;
    // Records exact milliseconds, because WaitLog would truncate 500 ms to 0.
    t.set_backoff_wait([&](std::chrono::milliseconds wait) { slept.push_back(wait); });
    (void)t.send_request("/x");
    // Factor 0.25 gives 500 ms then 1000 ms, a quarter of the default 2 s and 4 s.
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1000)}));
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests.back().target, "/x");
    // The last attempt carries the explicit credential and User-Agent, not the store's.
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer opt-token");
    EXPECT_EQ(requests.back().header("User-Agent"), "embedding-program/3");
}

TEST_F(InterfaceWire, RequestsAfterCloseFailAtOnce) {
    auto t = transport();
    (void)t->send_request("/before");
    t->close();
    // A second close is harmless.
    t->close();
    EXPECT_TRUE(t->is_closed());
    try {
        (void)t->send_request("/after");
        FAIL() << "no error";
    } catch (const NetworkConnectionError& e) {
        EXPECT_STREQ(e.what(), "Request aborted: the HTTP session is closed.");
    }
    // The raw request path reports a closed session as a TransportError, not a
    // NetworkConnectionError.
    EXPECT_THROW((void)t->request("/raw"), TransportError);
    EXPECT_EQ(recorder.requests().size(), 1U);
    EXPECT_TRUE(waits.seconds.empty());
}

TEST_F(InterfaceWire, CloseInterruptsTheBackOffWait) {
    recorder.set_responder([](const RecordedRequest&, std::size_t) {
        CannedReply drop;
        drop.drop = true;
        return drop;
    });
    config.update({{"connection_settings", {{"retries", 3}}}});
    // Deliberately uses no WaitLog, so the real back-off runs.
    Interface t(Credential("a", "b"));  // the real wait: 2 s, then 4 s
    std::thread closer([&] {
        // Closes only after the first attempt has reached the recorder, so the close lands during
        // the wait.
        recorder.wait_for_requests(1);
        t.close();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)t.send_request("/x"), NetworkConnectionError);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    closer.join();
    // The real waits add up to 6 s, so finishing within 5 s shows close() cut the 2 s wait short.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // After the interrupted wait, no further attempt is made.
    EXPECT_EQ(recorder.requests().size(), 1U);
}

}  // namespace
}  // namespace mordaxel::detail
