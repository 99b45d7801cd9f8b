// Builds the example program of examples/ into this test and runs it against
// the local service, with a home directory whose configuration points there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/service.hpp"

#define main example_main
#include "../../examples/convert_file.cpp"
#undef main

namespace {

using mordaxel::testing::read_file;
using mordaxel::testing::TempDir;

int run_example(std::vector<std::string> args) {
    args.insert(args.begin(), "convert_file");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return example_main(static_cast<int>(args.size()), argv.data());
}

TEST(Example, ConvertsAFileThroughTheService) {
    TempDir home;
    TempDir work;
    mordaxel::testing::LocalService service;
    service.write_user_config(home.path());
    // The process's first configuration store is made from this home.
    ::setenv("HOME", home.path().c_str(), 1);

    const auto input = work.write("readme.md", "# Example\n\nConverted by the library.\n");
    const auto output = work / "readme.html";
    work.write("readme.html", "an older result");
    EXPECT_EQ(run_example({input.string(), output.string(), "html"}), 0);
    const std::string html = read_file(output);
    EXPECT_NE(html.find("<h1>Example</h1>"), std::string::npos) << html;

    EXPECT_EQ(run_example({input.string(), output.string()}), 2);  // usage
    EXPECT_EQ(run_example({(work / "missing.md").string(), output.string(), "html"}), 1);
    EXPECT_EQ(read_file(output), html);  // a failed run leaves the result alone
}

}  // namespace
