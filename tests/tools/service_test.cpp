// Tests of mordaxel-service, the local stand-in for the conversion service:
// the real program on a free loopback port, spoken to with the curl program.

#include "support/process.hpp"
#include "support/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace mordaxel::testing {
namespace {

using Json = nlohmann::ordered_json;

struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
    Json json() const { return Json::parse(body); }
};

// One request with curl; the arguments come after the URL.
Reply send(const TempDir& dir, const std::string& url, const std::vector<std::string>& args) {
    const auto headers = dir / "reply-headers";
    const auto body = dir / "reply-body";
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-D", headers.string(), "-o", body.string(),
                                  "-w", "%{http_code}", url};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Reply reply;
    reply.status = std::stoi(r.out.empty() ? "0" : r.out);
    reply.headers = read_file(headers);
    reply.body = read_file(body);
    return reply;
}

TEST(ServiceStart, AnswersAndReportsCountsWhenStopped) {
    TempDir dir;
    LocalService service;
    ASSERT_GT(service.port(), 0);
    const Reply reply = send(dir, service.base_url() + "/v1/format/get",
                             {"-H", "Authorization: Bearer GUEST-PASS", "--data-urlencode",
                              R"(data={"app": "free", "parameters": {"format": "png"}})"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["result"]["output"]["format"], "png");
    const std::string printed = service.stop();
    EXPECT_NE(printed.find("connections accepted: 1"), std::string::npos) << printed;
    EXPECT_NE(printed.find("requests served: 1"), std::string::npos) << printed;
    EXPECT_EQ(service.exit_code(), 0);
}

}  // namespace
}  // namespace mordaxel::testing
