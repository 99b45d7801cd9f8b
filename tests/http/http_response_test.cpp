/*
 * Checks HttpResponse over bodies held in memory and bodies streamed in three-byte pieces by the
 * helpers of body_streams.hpp. Header lookup ignores case and joins repeated headers with ", ",
 * while headers() keeps every entry in its order and spelling. iter_content hands out chunks of
 * the requested size with a shorter last one, the same for both kinds of body. A streamed body is
 * used up by iteration: its stream is closed at the end and content() then throws
 * std::logic_error. text() converts the body by the charset named in Content-Type.
 */
#include "mordaxel/http_response.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mordaxel/exceptions.hpp"
#include "http/body_streams.hpp"

namespace mordaxel::detail {
namespace {

using testing::memory_response;
using testing::streamed_response;
using testing::StreamLog;

TEST(HttpResponse, HeadersAreCaseInsensitiveAndKeepTheirOrder) {
    auto response = memory_response("", {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}});
    EXPECT_EQ(response->header("content-type"), "text/plain");
    EXPECT_EQ(response->header("SET-COOKIE"), "a=1, b=2");
    EXPECT_FALSE(response->header("Location").has_value());
    ASSERT_EQ(response->headers().size(), 3U);
    EXPECT_EQ(response->headers()[2].first, "set-cookie");
}

TEST(HttpResponse, IteratesTheBodyInChunksOfTheRequestedSize) {
    const std::string body = "abcdefghijklmnopqrstuvwxyz";
    // Both kinds of body must give the same chunks. The 26 letters in chunks of 8 give 8, 8, 8 and
    // a last chunk of 2, even though the stream returns at most 3 bytes per read.
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "in memory");
        auto log = std::make_shared<StreamLog>();
        auto response = streamed ? streamed_response(body, {}, log) : memory_response(body);
        std::vector<std::string> chunks;
        response->iter_content(8, [&](std::string_view chunk) { chunks.emplace_back(chunk); });
        EXPECT_EQ(chunks, (std::vector<std::string>{"abcdefgh", "ijklmnop", "qrstuvwx", "yz"}));
        if (streamed) {
            EXPECT_TRUE(log->closed);  // the transfer is given back at the end of the body
            EXPECT_THROW((void)response->content(), std::logic_error);
        } else {
            EXPECT_EQ(response->content(), body);
        }
    }
    auto empty = memory_response("");
    // An empty body calls the callback not even once. A chunk size of zero is an invalid value
    // even when there is nothing to read.
    int calls = 0;
    empty->iter_content(4, [&](std::string_view) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(empty->iter_content(0, [](std::string_view) {}), InvalidValueError);
}

TEST(HttpResponse, TextFollowsTheDeclaredCharset) {
    // The Latin-1 body is converted to UTF-8, and a body declared as UTF-8 is kept as it is.
    EXPECT_EQ(memory_response("caf\xe9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}})->text(), "caf\xc3\xa9");
    EXPECT_EQ(memory_response("caf\xc3\xa9", {{"Content-Type", "text/plain; charset=utf-8"}})->text(), "caf\xc3\xa9");
    // With no Content-Type at all, the bytes come back unchanged.
    EXPECT_EQ(memory_response("caf\xc3\xa9")->text(), "caf\xc3\xa9");
}

}  // namespace
}  // namespace mordaxel::detail
