// The version-1 endpoints, checked on the wire: a recording HTTP server on
// loopback sees exactly what the client sends and answers as each test says.

#include "mordaxel/api/v1.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mordaxel/config.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"
#include "support/http_recorder.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "client/chunked_file_wrapper.hpp"

namespace mordaxel {
namespace {

namespace fs = std::filesystem;
using testing::CannedReply;
using testing::HttpRecorder;
using testing::multipart_parts;
using testing::read_file;
using testing::RecordedRequest;
using testing::TempDir;

// Bytes that are not all alike, so that a part sent twice or out of order shows.
std::string pattern_bytes(std::size_t size) {
    // Fills each byte from a 32-bit xorshift step, so the same size always gives the same bytes
    // and a duplicated or misplaced chunk changes what is compared.
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// A readable over bytes whose stream records the size of every read, may
// refuse to seek, and may start at a given position.
class ProbeInput : public Readable {
public:
    // By default the input has a filename and a content type, so an upload from it carries both
    // unless a test passes nullopt.
    ProbeInput(std::string data, bool seekable, std::optional<std::string> name = "probe.bin",
               std::optional<std::string> type = "application/x-probe")
        : data_(std::move(data)), seekable_(seekable), name_(std::move(name)), type_(std::move(type)) {}

    // Each open gives a new stream at position 0 that writes into this object's counters, so a
    // ProbeInput must outlive every stream it opens.
    std::unique_ptr<InputStream> open() override {
        ++opens;
        return std::make_unique<Stream>(*this);
    }
    std::optional<std::string> filename() const override { return name_; }
    std::optional<std::string> content_type() const override { return type_; }

    std::vector<std::size_t> read_sizes;
    int opens = 0;
    int closes = 0;

private:
    class Stream : public InputStream {
    public:
        explicit Stream(ProbeInput& owner) : owner_(owner) {}
        // Closing is counted when the stream is destroyed; the upload test expects one close for
        // each open.
        ~Stream() override { ++owner_.closes; }
        // Records the size asked for, not the count returned, so tests can check the cap a reader
        // applies; the inner min keeps a position past the end, which a seek can leave, from
        // underflowing the subtraction.
        std::size_t read_some(char* buffer, std::size_t size) override {
            owner_.read_sizes.push_back(size);
            const std::size_t n = std::min(size, owner_.data_.size() - std::min(pos_, owner_.data_.size()));
            std::copy_n(owner_.data_.data() + pos_, n, buffer);
            pos_ += n;
            return n;
        }
        bool seekable() const override { return owner_.seekable_; }
        std::uint64_t seek(std::int64_t offset, SeekFrom whence) override {
            // A probe that cannot seek hands seek and tell to InputStream's own versions, so it
            // behaves like any stream without seeking.
            if (!owner_.seekable_) return InputStream::seek(offset, whence);
            // The base is 0, the current position or the data size; for example seek(-2, end) on 8
            // bytes leaves the position at 6.
            const std::int64_t base = whence == SeekFrom::begin     ? 0
                                      : whence == SeekFrom::current ? static_cast<std::int64_t>(pos_)
                                                                    : static_cast<std::int64_t>(owner_.data_.size());
            pos_ = static_cast<std::size_t>(base + offset);
            return pos_;
        }
        std::uint64_t tell() const override {
            if (!owner_.seekable_) return InputStream::tell();
            return pos_;
        }

    private:
        ProbeInput& owner_;
        std::size_t pos_ = 0;
    };

    std::string data_;
    bool seekable_;
    std::optional<std::string> name_, type_;
};

// A FileInput whose stream has already been moved to `offset` when open() returns it.
class MidFileInput : public FileInput {
public:
    MidFileInput(fs::path path, std::int64_t offset) : FileInput(std::move(path)), offset_(offset) {}
    // The base open comes first and the move second, so uploads receive a stream that is not at
    // its start; the tests still expect the whole file on the wire.
    std::unique_ptr<InputStream> open() override {
        auto s = FileInput::open();
        s->seek(offset_);
        return s;
    }

private:
    std::int64_t offset_;
};

// A writable that counts how often it is opened.
class CountingOutput : public Writable {
public:
    explicit CountingOutput(fs::path path) : file_(std::move(path)) {}
    // Opens are counted before delegating, so a test can prove that a failed download never opened
    // its output.
    std::unique_ptr<OutputStream> open() override {
        ++opens;
        return file_.open();
    }
    int opens = 0;

private:
    FileOutput file_;
};

class V1Test : public ::testing::Test {
protected:
    // Each test starts from a fresh store whose user file does not exist, points the endpoint at
    // this fixture's recorder, and sets retries to 1; the retry test shows that 3 gives three
    // attempts, so 1 means a single attempt.
    void SetUp() override {
        Config::reset_for_testing();
        Config config(home_ / ".mordaxel");  // a file that does not exist: defaults only
        config.update({{"api", {{"endpoint", server_.base_url()}}}, {"connection_settings", {{"retries", 1}}}});
    }
    // Resetting the process-wide store keeps this recorder's endpoint from leaking into later
    // tests.
    void TearDown() override { Config::reset_for_testing(); }

    API make_api() { return API(Credential("app-7", "secret-token")); }

    // Expects exactly one recorded request; on an empty list it returns a default RecordedRequest,
    // so the checks that follow fail instead of reading out of range.
    RecordedRequest only_request() {
        const auto all = server_.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? RecordedRequest{} : all.back();
    }

    TempDir home_;
    HttpRecorder server_;
};

TEST_F(V1Test, EndpointsSendTheirPathAndExactDataText) {
    struct Case {
        const char* what;
        std::function<void(API&)> call;
        std::string path;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"convert_file without input", [](API& a) { a.convert_file("up-1", "pdf"); }, "/v1/convert/file",
         R"({"app": "app-7","connector": "up-1","include": ["result", "entity"],"mode": "async","parameters": {"output": "pdf"}})"},
        {"convert_file with blank input", [](API& a) { a.convert_file("up-1", "pdf", ""); }, "/v1/convert/file",
         R"({"app": "app-7","connector": "up-1","include": ["result", "entity"],"mode": "async","parameters": {"output": "pdf"}})"},
        {"convert_file with input, sync",
         [](API& a) { a.convert_file("up-1", "txt-markdown", "docx", InterfaceStrategyMode::SYNC); },
         "/v1/convert/file",
         R"({"app": "app-7","connector": "up-1","include": ["result", "entity"],"mode": "sync","parameters": {"input": "docx","output": "txt-markdown"}})"},
        {"convert_status", [](API& a) { a.convert_status("task-9"); }, "/v1/convert/status",
         R"({"app": "app-7","connector": "task-9"})"},
        {"task_response", [](API& a) { a.task_response("task-9"); }, "/v1/task/response",
         R"({"app": "app-7","connector": "task-9","include": ["result"]})"},
        {"download_url", [](API& a) { a.download_url("task-9"); }, "/v1/download/url",
         R"({"app": "app-7","connector": "task-9"})"},
        {"format_get", [](API& a) { a.format_get("pdf"); }, "/v1/format/get",
         R"({"app": "app-7","parameters": {"format": "pdf"}})"},
        {"format_get with characters to escape",
         [](API& a) { a.format_get("p\"d\\f\n\x01 caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF"); }, "/v1/format/get",
         R"({"app": "app-7","parameters": {"format": "p\"d\\f\n\u0001 caf\u00e9 \ud83d\ude00 \ufffd"}})"},
        {"convert_graph", [](API& a) { a.convert_graph("md", "html"); }, "/v1/convert/graph",
         R"({"app": "app-7","parameters": {"input": "md","output": "html"}})"},
        {"convert_formats with a format", [](API& a) { a.convert_formats(InterfaceSublistMode::INPUTS, "pdf"); },
         "/v1/convert/formats", R"({"app": "app-7","parameters": {"sublist": "inputs","format": "pdf"}})"},
        {"convert_formats with a blank format", [](API& a) { a.convert_formats(InterfaceSublistMode::OUTPUTS, ""); },
         "/v1/convert/formats", R"({"app": "app-7","parameters": {"sublist": "outputs"}})"},
        {"convert_formats without a format", [](API& a) { a.convert_formats(InterfaceSublistMode::OUTPUTS); },
         "/v1/convert/formats", R"({"app": "app-7","parameters": {"sublist": "outputs"}})"},
    };
    // One API and one recorder serve every case, so `count` holds the running total and each case
    // must add exactly one request.
    API api = make_api();
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.call(api);
        const auto all = server_.requests();
        ASSERT_EQ(all.size(), ++count);
        const RecordedRequest& r = all.back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.path);
        EXPECT_EQ(r.header("Authorization"), "Bearer secret-token");
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
        // One field, `data`, and nothing else.
        EXPECT_EQ(r.body.rfind("data=", 0), 0u);
        EXPECT_EQ(r.body.find('&'), std::string::npos);
        EXPECT_EQ(testing::form_value(r.body, "data"), c.data);
    }
}

TEST_F(V1Test, ConvertFormatsRefusesUnknownSublistBeforeSending) {
    API api = make_api();
    try {
        // A value cast outside the enum must be rejected before any traffic, which the empty
        // recorder confirms.
        api.convert_formats(static_cast<InterfaceSublistMode>(7), "pdf");
        ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(),
                     "`sublist` must be either `InterfaceSublistMode.INPUTS` or `InterfaceSublistMode.OUTPUTS`.");
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(V1Test, AnswersComeBackWrapped) {
    server_.set_responder([](const RecordedRequest&, std::size_t) {
        return CannedReply::json(R"({"result": {"output": {"connector": "up-42"}}})");
    });
    API api = make_api();
    BytesInput input("abc");
    EXPECT_EQ(api.upload_file(input).nested("result.output.connector").as_string(), "up-42");
}

TEST_F(V1Test, UploadSendsDataThenTheWholeFile) {
    TempDir dir;
    const std::string content = pattern_bytes(100000);
    const auto path = dir.write("report.docx", content);
    struct Case {
        const char* what;
        std::unique_ptr<Readable> input;
        std::string filename, content_type;
    };
    std::vector<Case> cases;
    // The expected headers cover the fallbacks: a filename argument overrides the path's name, a
    // BytesInput without a name is sent as upload.bin, and a missing or empty type becomes
    // application/octet-stream.
    cases.push_back({"file input", std::make_unique<FileInput>(path, std::nullopt, "application/x-docx"), "report.docx",
                     "application/x-docx"});
    cases.push_back({"no content type", std::make_unique<FileInput>(path, "shown.docx", std::nullopt), "shown.docx",
                     "application/octet-stream"});
    cases.push_back({"no name, empty type", std::make_unique<BytesInput>(content, std::nullopt, ""), "upload.bin",
                     "application/octet-stream"});
    // The stream opens at byte 54321, yet the whole 100000 bytes must arrive, so the upload has to
    // rewind before sending.
    cases.push_back({"positioned mid-file", std::make_unique<MidFileInput>(path, 54321), "report.docx",
                     "application/octet-stream"});
    API api = make_api();
    std::size_t count = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        api.upload_file(*c.input);
        const auto all = server_.requests();
        ASSERT_EQ(all.size(), ++count);
        const RecordedRequest& r = all.back();
        EXPECT_EQ(r.target, "/v1/upload/file");
        EXPECT_EQ(r.header("Authorization"), "Bearer secret-token");
        const auto parts = multipart_parts(r);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].header("Content-Disposition"), R"(form-data; name="data")");
        EXPECT_EQ(parts[0].header("Content-Type"), std::nullopt);
        EXPECT_EQ(parts[0].content, R"({"app": "app-7"})");
        EXPECT_EQ(parts[1].header("Content-Disposition"), "form-data; name=\"file\"; filename=\"" + c.filename + "\"");
        EXPECT_EQ(parts[1].header("Content-Type"), c.content_type);
        // EXPECT_TRUE with a streamed size keeps a mismatch report short instead of printing
        // 100000 bytes twice.
        EXPECT_TRUE(parts[1].content == content) << "file part of " << parts[1].content.size() << " bytes";
    }
}

TEST_F(V1Test, UploadReadsAreCappedAtTheChunkSize) {
    // The configured chunk size is 1000; an argument of nullopt or 0 falls back to it, while 16
    // lowers the cap to 16, as the case list expects.
    Config().update({{"connection_settings", {{"stream_upload_chunk_size", 1000}}}});
    const std::string content = pattern_bytes(20000);
    API api = make_api();
    for (const auto& [argument, cap] :
         std::vector<std::pair<std::optional<std::int64_t>, std::size_t>>{{std::nullopt, 1000}, {0, 1000}, {16, 16}}) {
        ProbeInput input(content, true);
        api.upload_file(input, argument);
        ASSERT_FALSE(input.read_sizes.empty());
        EXPECT_LE(*std::max_element(input.read_sizes.begin(), input.read_sizes.end()), cap);
        // Exactly one open and one close show that the upload read through a single stream and
        // released it.
        EXPECT_EQ(input.opens, 1);
        EXPECT_EQ(input.closes, 1);  // the stream's scope ended with the request
        // at(1) throws if the file part is missing, so an absent part fails the test cleanly.
        EXPECT_EQ(multipart_parts(server_.requests().back()).at(1).content, content);
    }
}

TEST_F(V1Test, UploadOfAStreamThatCannotSeek) {
    const std::string content = pattern_bytes(300000);
    ProbeInput input(content, false);
    make_api().upload_file(input);
    const RecordedRequest r = only_request();
    // A stream that cannot seek gives no length in advance, so the request must use chunked
    // transfer encoding.
    EXPECT_TRUE(r.chunked);  // no length known in advance
    EXPECT_EQ(multipart_parts(r).at(1).content, content);
}

// With retries at 3 the recorder drops attempts 0 and 1 and answers the third. The waits must be 2
// s and then 4 s, and every attempt must carry the full 3 MiB from byte 0, even though
// MidFileInput opens its stream at byte 1234567.
TEST_F(V1Test, RetryResendsTheWholeStream) {
    Config().update({{"connection_settings", {{"retries", 3}}}});
    TempDir dir;
    const std::string content = pattern_bytes(3 * 1024 * 1024);
    const auto path = dir.write("big.bin", content);
    // The first two attempts are read in full and then dropped without an answer.
    server_.set_responder([](const RecordedRequest&, std::size_t index) {
        if (index < 2) {
            CannedReply drop;
            drop.drop = true;
            return drop;
        }
        return CannedReply::json(R"({"result": {"output": {"connector": "up-1"}}})");
    });
    API api = make_api();
    std::vector<std::chrono::milliseconds> waits;
    // Replaces the real sleep with a recorder, so the test does not wait 6 seconds and can check
    // the exact delays.
    api.set_backoff_wait([&](std::chrono::milliseconds s) { waits.push_back(s); });
    MidFileInput input(path, 1234567);
    EXPECT_EQ(api.upload_file(input).nested("result.output.connector").as_string(), "up-1");
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    const auto all = server_.requests();
    ASSERT_EQ(all.size(), 3u);
    for (const auto& r : all) {
        const auto parts = multipart_parts(r);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_TRUE(parts[1].content == content) << "attempt sent " << parts[1].content.size() << " bytes";
    }
}

TEST_F(V1Test, DownloadWritesTheBodyChunkByChunk) {
    TempDir dir;
    // 1 MiB plus 17 bytes is not a multiple of a round buffer size, so a short last piece must be
    // written as well.
    const std::string content = pattern_bytes(1024 * 1024 + 17);
    server_.set_responder([&](const RecordedRequest&, std::size_t) {
        CannedReply r;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.body = content;
        return r;
    });
    const auto path = dir.write("result.bin", "old content that is longer than nothing");
    FileOutput output(path);
    make_api().download_url_get(output, "dl-1", 1000);
    // The file held a short old text before; afterwards it must equal the body exactly.
    EXPECT_TRUE(read_file(path) == content);
    const RecordedRequest r = only_request();
    EXPECT_EQ(r.target, "/v1/download/url/get");
    EXPECT_EQ(testing::form_value(r.body, "data"), R"({"app": "app-7","connector": "dl-1"})");
}

TEST_F(V1Test, DownloadOfASuccessfulAnswerIsWrittenWhateverItsType) {
    CannedReply empty;
    empty.headers = {{"Content-Type", "application/pdf"}};
    const std::vector<std::pair<const char*, CannedReply>> cases = {
        {"empty body", empty},
        {"HTML page", CannedReply::html("<html><body>Your file</body></html>", 200)},
        {"JSON without an error object", CannedReply::json(R"({"status": "fine"})", 200)},
    };
    TempDir dir;
    // Any 2xx answer is the file, whether empty, HTML, or JSON without an error object; the output
    // is opened exactly once and holds the reply body.
    for (const auto& [what, reply] : cases) {
        SCOPED_TRACE(what);
        // The responder captures `reply` by reference, which holds because each download runs
        // inside its own loop iteration.
        server_.set_responder([&](const RecordedRequest&, std::size_t) { return reply; });
        const auto path = dir.write("out.bin", "previous");
        CountingOutput output(path);
        make_api().download_url_get(output, "dl-1");
        EXPECT_EQ(output.opens, 1);
        EXPECT_EQ(read_file(path), reply.body);
    }
}

TEST_F(V1Test, DownloadOfAnyStatusButTwoHundredsFailsAndLeavesTheOutputUntouched) {
    const std::vector<std::pair<const char*, CannedReply>> cases = {
        {"HTML page of a 404", CannedReply::html("<html><body>Not Found</body></html>", 404)},
        {"JSON without an error object, 500", CannedReply::json(R"({"status": "broken"})", 500)},
        {"plain text, 599", CannedReply{599, {{"Content-Type", "text/plain"}}, "busy"}},
        // Only a 2xx answer is the file: a redirect that cannot be followed is no result either.
        {"302 without a Location", CannedReply{302, {{"Content-Type", "text/html"}}, "<a>moved</a>"}},
        {"301 with an empty Location", CannedReply{301, {{"Location", ""}}, "moved"}},
        {"304", CannedReply{304, {}, ""}},
    };
    TempDir dir;
    for (const auto& [what, reply] : cases) {
        SCOPED_TRACE(what);
        server_.set_responder([&](const RecordedRequest&, std::size_t) { return reply; });
        const auto path = dir.write("out.bin", "previous");
        CountingOutput output(path);
        try {
            // A status outside 2xx, including a redirect that cannot be followed, must throw
            // before the output is opened, so the file still reads "previous"; the message names
            // the status number.
            make_api().download_url_get(output, "dl-1");
            ADD_FAILURE() << "no error";
        } catch (const HTTPResponseError& e) {
            EXPECT_EQ(std::string(e.what()), "The download failed: the service answered with HTTP status " +
                                                 std::to_string(reply.status) + ".");
        }
        EXPECT_EQ(output.opens, 0);
        EXPECT_EQ(read_file(path), "previous");
    }
}

TEST_F(V1Test, DownloadErrorObjectLeavesTheOutputUntouched) {
    server_.set_responder([](const RecordedRequest&, std::size_t) {
        return CannedReply::json(R"({"error": {"code": "DOWNLOAD_EXPIRED", "message": "The download has expired."}})",
                                 410);
    });
    TempDir dir;
    const auto path = dir.write("out.bin", "previous");
    CountingOutput output(path);
    try {
        make_api().download_url_get(output, "dl-1");
        ADD_FAILURE() << "no error";
    } catch (const DownloadExpiredError& e) {
        // A JSON error object with a known code maps to DownloadExpiredError, with the text
        // "[code] message" instead of the generic status message.
        EXPECT_STREQ(e.what(), "[DOWNLOAD_EXPIRED] The download has expired.");
    }
    EXPECT_EQ(output.opens, 0);
    EXPECT_EQ(read_file(path), "previous");
}

TEST_F(V1Test, DownloadIntoAnOutputThatCannotOpen) {
    server_.set_responder([](const RecordedRequest&, std::size_t) { return CannedReply::html("data", 200); });
    TempDir dir;
    FileOutput output(dir / "missing-dir" / "out.bin");
    // The missing parent directory makes the output's open fail, and the filesystem_error reaches
    // the caller unchanged.
    EXPECT_THROW(make_api().download_url_get(output, "dl-1"), fs::filesystem_error);
    // The connection was given back in a usable state: the next request works.
    make_api().convert_status("x");
    // The second count shows that the later convert_status request reached the recorder after the
    // failed download.
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST(V1Timeouts, UploadWaitsLongerThanOtherRequests) {
    // Every answer is held for 3 seconds: longer than the default timeout of 1
    // second, shorter than the long one.
    testing::LocalService service({"--stall", "*:3"});
    TempDir home;
    Config::reset_for_testing();
    Config config(home / ".mordaxel");
    config.update({{"api", {{"endpoint", service.base_url()}}},
                   {"connection_settings", {{"retries", 1}, {"default_timeout", 1}, {"long_timeout", 60}}}});
    // This test has no fixture, so it builds its own store and resets it at the end so later tests
    // start clean.
    API api(Credential("free", "GUEST-PASS"));
    BytesInput input("# x\n", "x.md");
    // The upload uses the long timeout of 60 seconds and outlasts the 3-second stall, while
    // convert_file and task_response use the 1-second default and fail with
    // NetworkConnectionError.
    const std::string connector = api.upload_file(input).nested("result.output.connector").as_string();
    EXPECT_FALSE(connector.empty());
    EXPECT_THROW(api.convert_file(connector, "html"), NetworkConnectionError);
    EXPECT_THROW(api.task_response(connector), NetworkConnectionError);
    Config::reset_for_testing();
}

// ---------------------------------------------------------------------------
// The upload's view of the stream.

TEST(ChunkedFileWrapper, SizedReadsIterationAndLength) {
    BytesInput input("0123456789");
    auto stream = input.open();
    // With a chunk size of 4, read(100) still returns at most 4 bytes, and the read at the end
    // returns an empty string.
    detail::ChunkedFileWrapper wrapper(*stream, 4);
    std::vector<std::string> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(wrapper.read(100));
    EXPECT_EQ(reads, (std::vector<std::string>{"0123", "4567", "89", ""}));

    wrapper.seek(0);
    // Iteration yields chunks until the first empty read, so it gives three chunks and no empty
    // fourth.
    std::vector<std::string> chunks(wrapper.begin(), wrapper.end());
    EXPECT_EQ(chunks, (std::vector<std::string>{"0123", "4567", "89"}));

    wrapper.seek(0);
    EXPECT_EQ(wrapper.read(100), "0123");
    // length reports the total of 10 without moving the position, as tell shows; read() with no
    // argument returns the rest, and read(2) at the end returns "".
    EXPECT_EQ(wrapper.length(), 10u);
    EXPECT_EQ(wrapper.tell(), 4u);  // the length leaves the position where it was
    EXPECT_EQ(wrapper.size(), 10u);
    EXPECT_EQ(wrapper.read(), "456789");
    EXPECT_EQ(wrapper.length(), 10u);
    EXPECT_EQ(wrapper.read(2), "");
}

TEST(ChunkedFileWrapper, RewindsAtConstructionWhenItCan) {
    BytesInput input("0123456789");
    auto stream = input.open();
    stream->seek(6);
    detail::ChunkedFileWrapper wrapper(*stream, 3);
    // The stream was at 6, but a seekable stream is rewound when the wrapper is built, so read()
    // returns all ten bytes.
    EXPECT_EQ(wrapper.read(), "0123456789");
    wrapper.rewind();
    char buffer[10];
    EXPECT_EQ(wrapper.read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    // The HTTP client's reads fill its buffer through sized reads of at most
    // the chunk size each.
    ProbeInput probe("abcdefgh", true);
    auto probe_stream = probe.open();
    detail::ChunkedFileWrapper capped(*probe_stream, 3);
    // Seven bytes are gathered from reads of at most 3 each (3 + 3 + 1); the next call gets the
    // one byte left of eight, and the call after that gets 0.
    EXPECT_EQ(capped.read(buffer, 7), 7u);
    EXPECT_EQ(capped.read(buffer, 7), 1u);
    EXPECT_EQ(capped.read(buffer, 7), 0u);
    for (const std::size_t size : probe.read_sizes) EXPECT_LE(size, 3u);

    ProbeInput pipe_like("abcdef", false);
    auto unseekable = pipe_like.open();
    // The probe that cannot seek has already given "ab"; the wrapper cannot rewind it, so its
    // reads continue from c.
    EXPECT_EQ(unseekable->read(2), "ab");
    detail::ChunkedFileWrapper not_moved(*unseekable, 3);  // no error, no move
    EXPECT_EQ(not_moved.size(), std::nullopt);
    // With no seeking, size is unknown and length throws system_error, while rewind does nothing.
    EXPECT_THROW(not_moved.length(), std::system_error);
    not_moved.rewind();  // nothing happens
    EXPECT_EQ(not_moved.read(), "cdef");
    // A chunk size of 0 is refused with InvalidValueError when the wrapper is built.
    EXPECT_THROW(detail::ChunkedFileWrapper(*unseekable, 0), InvalidValueError);
}

}  // namespace
}  // namespace mordaxel
