// test-labels: threads
// One conversion of standard input, run in this process against the local
// service: every way it can end, and where its result goes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/stdin_conversion.hpp"
#include "mordaxel/io/adapters.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;
using Kind = detail::StdinOutcome::Kind;
using namespace std::chrono_literals;

// Builds a converter aimed at the given local service, with retries set to 1, so every case talks
// only to that one process.
Converter converter_for(const LocalService& service) {
    ClientOptions options;
    options.endpoint = service.base_url();
    options.retries = 1;
    return Converter(options);
}

// Runs three piped conversions, each into a fresh directory, and checks three things: the outcome
// kind, how its message starts, and that a result file exists exactly when the kind is converted.
TEST(StdinConversion, EndsAsTheServiceDecides) {
    LocalService service;
    Converter converter = converter_for(service);
    struct Case {
        std::string name;
        std::string bytes;
        std::string input_format;
        std::string output_format;
        Kind kind;
        std::string message_start;
    };
    const std::vector<Case> cases{
        {"converted", "# Title\n", "md", "html", Kind::converted, ""},
        {"service error", "# Title\n", "md", "jpg", Kind::service_error, "[NO_CONVERTER_INPUT_TO_OUTPUT] "},
        {"failed conversion", "\x89PNG\r\n\x1a\n broken", "png", "jpg", Kind::conversion_failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        BytesInput input(c.bytes, "pipe." + c.input_format);
        // An atomic file output; the checks below expect nothing at this path unless the
        // conversion succeeded.
        FileOutput result(work / "result", FileOutputOptions{.atomic = true});
        // Never set, so no case here is interrupted.
        const detail::Event shutdown;
        const auto outcome =
            detail::run_stdin_conversion(converter, input, result, c.input_format, c.output_format, shutdown);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
        // An empty expected start matches every message, so only the service error case pins its
        // bracketed code.
        EXPECT_TRUE(outcome.message.starts_with(c.message_start)) << outcome.message;
        EXPECT_EQ(fs::exists(work / "result"), c.kind == Kind::converted);
        if (c.kind == Kind::converted) {
            EXPECT_NE(read_file(work / "result").find("<h1>Title</h1>"), std::string::npos);
        }
    }
}

// The service is started with a delay, so the task is still pending when the other thread sets the
// event after half a second; the run must end as interrupted and leave no file.
TEST(StdinConversion, ShutdownEndsTheWaitAndWritesNothing) {
    LocalService service({"--delay", "600"});
    Converter converter = converter_for(service);
    TempDir work;
    BytesInput input("# Title\n", "pipe.md");
    FileOutput result(work / "result", FileOutputOptions{.atomic = true});
    detail::Event shutdown;
    // The conversion would take ten minutes: the interrupt ends the waiting
    // between polls, wherever it is.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(500ms);
        shutdown.set();
    });
    const auto outcome = detail::run_stdin_conversion(converter, input, result, "md", "html", shutdown);
    // Joined before the second run, so the event is certainly set when that run begins.
    interrupter.join();
    EXPECT_EQ(outcome.kind, Kind::interrupted);
    EXPECT_FALSE(fs::exists(work / "result"));

    // Set before the start, nothing is converted either.
    const auto before = detail::run_stdin_conversion(converter, input, result, "md", "html", shutdown);
    EXPECT_EQ(before.kind, Kind::interrupted);
    EXPECT_FALSE(fs::exists(work / "result"));
}

// The output argument chooses the sink. "-" gives a pipe output, a path gives a file output with
// exactly that path, and no argument builds a name from the format.
TEST(StdinConversion, ResultGoesToTheNamedPlace) {
    EXPECT_NE(dynamic_cast<PipeOutput*>(detail::open_stdin_result("html", "-").get()), nullptr);
    const auto named = detail::open_stdin_result("html", "out/page.htm");
    ASSERT_NE(dynamic_cast<FileOutput*>(named.get()), nullptr);
    EXPECT_EQ(dynamic_cast<FileOutput&>(*named).path(), "out/page.htm");
    // Without --output: "output." and the format as typed.
    for (const auto& [format, name] : std::vector<std::pair<std::string, std::string>>{
             {"html", "output.html"}, {".PDF", "output.PDF"}, {" md ", "output.md"}}) {
        const auto beside = detail::open_stdin_result(format, std::nullopt);
        ASSERT_NE(dynamic_cast<FileOutput*>(beside.get()), nullptr) << format;
        EXPECT_EQ(dynamic_cast<FileOutput&>(*beside).path(), name);
    }
    // A format that cannot end a file name gives no result at all.
    for (const std::string format : {"", ".", "..", "a/b", "x\\y"})
        EXPECT_EQ(detail::open_stdin_result(format, std::nullopt), nullptr) << format;
}

}  // namespace
}  // namespace mordaxel::testing
