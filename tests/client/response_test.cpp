/*
 * Tests the response layer: NestedPropertyWrapper walks a parsed JSON body that keeps key order,
 * and CustomResponse decides whether a body is JSON, decodes it, and closes the HTTP response
 * under it. Responses are built from in-memory or streamed bodies supplied by test helpers. A
 * StreamLog shared with a streamed body records reads and closing, so a test can tell whether the
 * body was touched. Errors are checked by type and, where their text matters, by exact message.
 */
#include "mordaxel/api/response.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mordaxel/exceptions.hpp"
#include "http/body_streams.hpp"

namespace mordaxel::detail {
namespace {

using json = nlohmann::ordered_json;
using testing::memory_response;
using testing::streamed_response;
using testing::StreamLog;

// A dotted path is checked to give the same result as chained operator[]; a missing member names
// only the key that failed, here 'error', and not the whole path.
TEST(NestedPropertyWrapper, FollowsMemberPaths) {
    const NestedPropertyWrapper body(json::parse(R"({"result": {"output": {"status": "successful", "n": 7}}})"));
    EXPECT_EQ(body["result"]["output"]["status"].as_string(), "successful");
    EXPECT_EQ(body.path("result.output.n").as_integer(), 7);
    EXPECT_TRUE(body["result"]["output"].contains("status"));
    EXPECT_FALSE(body["result"]["output"].contains("missing"));
    try {
        (void)body.path("result.error.code");
        FAIL() << "no error";
    } catch (const MissingMemberError& e) {
        EXPECT_STREQ(e.what(), "'error' not found in response");
    }
    // A lookup on a value that is not an object fails the same way.
    EXPECT_THROW((void)body.path("result.output.status.x"), MissingMemberError);
    // as_string on an object throws InvalidValueError; it does not return the object's text.
    EXPECT_THROW((void)body["result"].as_string(), InvalidValueError);
}

TEST(NestedPropertyWrapper, NullEndsAPathWithoutError) {
    const NestedPropertyWrapper body(
        json::parse(R"({"result": {"output": {"result": null, "empty": {}, "list": [{"a": 1}]}}})"));
    const auto output = body.path("result.output");
    EXPECT_TRUE(output.contains("result"));
    const auto result = output["result"];
    EXPECT_TRUE(result.is_null());
    // A null value and an empty object both convert to false, while a non-empty array converts to
    // true, as in truthiness tests on the plain value.
    EXPECT_FALSE(result);

    const auto empty = output["empty"];
    EXPECT_TRUE(empty.is_object());
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.to_string(), "{}");

    // Arrays come back as plain values; the objects inside are not wrapped.
    const auto list = output["list"];
    ASSERT_TRUE(list.value().is_array());
    EXPECT_EQ(list.value()[0]["a"], 1);
    EXPECT_TRUE(list);
}

TEST(NestedPropertyWrapper, KeepsOrderAndSharesTheBody) {
    const NestedPropertyWrapper body(json::parse(R"({"b": 1, "a": {"x": "\u00e9"}})"));
    EXPECT_EQ(body.keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(body.to_string(), "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": \"\\u00e9\"\n  }\n}");
    EXPECT_EQ(body.debug_string(), "NestedPropertyWrapper({'b': 1, 'a': {'x': '\xc3\xa9'}})");
    std::ostringstream text;
    text << body["a"];
    EXPECT_EQ(text.str(), "{\n  \"x\": \"\\u00e9\"\n}");

    // to_dict is the value itself: a change is seen by every wrapper on the body.
    const auto a = body["a"];
    // Writes through to_dict on the root and on a child wrapper land in the same body: the root
    // gains key c after b and a, and a new lookup of a sees y.
    body.to_dict()["c"] = 3;
    a.to_dict()["y"] = 2;
    EXPECT_EQ(body.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(body["a"]["y"].as_integer(), 2);
}

// The test is a case-sensitive substring search for application/json anywhere in the header, so a
// second media type after a semicolon still matches, while uppercase text and problem+json do not.
TEST(CustomResponse, JsonTestIsASubstringTestOnContentType) {
    const struct {
        std::optional<std::string> content_type;
        bool is_json;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"text/x; application/json", true},
        {"text/html", false},
        {"Application/JSON", false},
        {"application/problem+json", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        HeaderList headers;
        if (c.content_type) headers.emplace_back("content-type", *c.content_type);
        // Each case builds its own response; without a content-type header the body is never
        // treated as JSON.
        const CustomResponse response(memory_response("{}", headers));
        EXPECT_EQ(response.is_json(), c.is_json) << c.content_type.value_or("(none)");
    }
}

TEST(CustomResponse, NestedDecodesJsonAndRefusesOtherBodiesUnread) {
    const CustomResponse json_answer(
        memory_response(R"({"entity": {"status": "running"}})", {{"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(json_answer.nested("entity.status").as_string(), "running");
    // Every access decodes again into an independent wrapper.
    json_answer.nested().to_dict()["entity"] = 1;
    // Because nested decodes the body afresh on every call, overwriting entity in the earlier
    // wrapper leaves this decode untouched.
    EXPECT_EQ(json_answer.nested()["entity"]["status"].as_string(), "running");

    auto log = std::make_shared<StreamLog>();
    const CustomResponse html(streamed_response("<html></html>", {{"Content-Type", "text/html"}}, log));
    try {
        (void)html.nested();
        FAIL() << "no error";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Response content is not JSON and cannot be accessed as properties.");
    }
    // The content type alone rejects the HTML body, so its stream is never read.
    EXPECT_EQ(log->reads, 0U);

    const CustomResponse broken(memory_response("{oops", {{"Content-Type", "application/json"}}));
    // Malformed JSON comes out as nlohmann's own parse_error, not wrapped in a library exception.
    EXPECT_THROW((void)broken.nested(), nlohmann::json::parse_error);
    const CustomResponse overflow(memory_response(R"({"size": 1e999})", {{"Content-Type", "application/json"}}));
    EXPECT_THROW((void)overflow.nested(), nlohmann::json::parse_error);  // not the decoder's out_of_range
    const CustomResponse deep(
        memory_response(std::string(100000, '[') + std::string(100000, ']'), {{"Content-Type", "application/json"}}));
    // A body nested 100000 arrays deep is also refused with parse_error and not with another
    // exception type.
    EXPECT_THROW((void)deep.nested(), nlohmann::json::parse_error);

    try {
        // ADD_FAILURE rather than FAIL keeps the test running so the message check below the catch
        // can still execute.
        html.serialize();
        ADD_FAILURE() << "no error";
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(),
                     "The `serialize` method is not implemented yet. This will be available in a future update.");
    }
}

TEST(CustomResponse, ClosesTheResponseWhenItsScopeEndsEvenByAnError) {
    auto log = std::make_shared<StreamLog>();
    EXPECT_THROW(
        {
            const CustomResponse response(streamed_response("body", {}, log));
            EXPECT_EQ(response.status_code(), 200);
            throw std::runtime_error("leaving");
        },
        std::runtime_error);
    // The destructor closed the stream even though the scope was left by an exception.
    EXPECT_TRUE(log->closed);

    auto log2 = std::make_shared<StreamLog>();
    CustomResponse first(streamed_response("body", {}, log2));
    // Moving hands over the stream, so closing through `second` marks the shared log closed; a
    // second close is allowed, and reading content after the close throws logic_error.
    CustomResponse second = std::move(first);
    second.close();
    second.close();  // idempotent
    EXPECT_TRUE(log2->closed);
    EXPECT_THROW(second.iter_content(4, [](std::string_view) {}), std::logic_error);
}

}  // namespace
}  // namespace mordaxel::detail
