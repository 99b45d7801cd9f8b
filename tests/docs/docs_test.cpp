// The manual page and the shell completions as installed: the build's "docs"
// install component goes into a temporary prefix beside the built program,
// and tests/install/check-docs checks that prefix. Broken copies show that the
// check catches what it is there for.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace mordaxel::testing {
namespace {

namespace fs = std::filesystem;

const fs::path check_script = fs::path(MORDAXEL_SOURCE_DIR) / "tests" / "install" / "check-docs";

class InstalledDocs : public ::testing::Test {
protected:
    void SetUp() override {
        // Configured with MORDAXEL_BUILD_DOCS off, the build has no docs to install.
        if (!fs::exists(fs::path(MORDAXEL_BUILD_DIR) / "docs" / "cmake_install.cmake"))
            GTEST_SKIP() << "the build does not generate the manual page and completions";
        const RunResult install = run(
            {"cmake", "--install", MORDAXEL_BUILD_DIR, "--prefix", prefix().string(), "--component", "docs"}, quiet());
        ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
        fs::create_directories(prefix() / "bin");
        fs::create_symlink(mordaxel_binary(), prefix() / "bin" / "mordaxel");
    }

    fs::path prefix() const { return dir.path() / "prefix"; }
    fs::path manual() const { return prefix() / "share" / "man" / "man1" / "mordaxel.1"; }
    fs::path bash_completion() const { return prefix() / "share" / "bash-completion" / "completions" / "mordaxel"; }

    static RunOptions quiet() {
        RunOptions options;
        options.env = {{"COLUMNS", std::nullopt}};
        options.timeout = std::chrono::seconds(240);
        return options;
    }

    RunResult check() const {
        RunResult result = run({"bash", check_script.string(), prefix().string()}, quiet());
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    // Replaces every occurrence of `from` in the installed file.
    static void edit(const fs::path& file, const std::string& from, const std::string& to) {
        std::string text = read_file(file);
        std::size_t count = 0;
        for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()), ++count)
            text.replace(pos, from.size(), to);
        ASSERT_GT(count, 0U) << from << " is not in " << file;
        write_file(file, text);
    }

    TempDir dir;
};

TEST_F(InstalledDocs, InstallsEveryFile) {
    for (const auto& file : {manual(), bash_completion(), prefix() / "share/zsh/vendor-completions/_mordaxel",
                             prefix() / "share/fish/vendor_completions.d/mordaxel.fish"})
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
}

TEST_F(InstalledDocs, PassTheCheck) {
    const RunResult result = check();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("check-docs: all checks passed"), std::string::npos) << result.out;
}

TEST_F(InstalledDocs, ManualLinesAreEscapedForRoff) {
    const std::string page = read_file(manual());
    // Options and hyphenated values are written with \- so that they render
    // as the hyphens a user types.
    EXPECT_NE(page.find("\\fB\\-\\-modified\\-since\\fR \\fI<date>\\fR"), std::string::npos);
    EXPECT_NE(page.find("\\fB\\-X\\fR, \\fB\\-\\-method\\fR \\fI<string>\\fR"), std::string::npos);
    // Help texts keep their quotes as plain apostrophes and backquotes.
    EXPECT_NE(page.find("or \\(aq\\-\\(aq for stdout"), std::string::npos);
    EXPECT_NE(page.find("\\(gakey=value\\(ga"), std::string::npos);
}

// Each fault in the installed files is reported by name.
struct Fault {
    const char* name;
    const char* file;  // "manual" or "bash"
    const char* from;
    const char* to;
    const char* reported;
};

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class BrokenDocs : public InstalledDocs, public ::testing::WithParamInterface<Fault> {};

TEST_P(BrokenDocs, FailTheCheck) {
    const Fault& fault = GetParam();
    if (std::string(fault.name) == "RoffWarning" &&
        run({"sh", "-c", "command -v groff || command -v mandoc"}).exit_code != 0)
        GTEST_SKIP() << "no roff renderer installed";
    edit(std::string(fault.file) == "manual" ? manual() : bash_completion(), fault.from, fault.to);
    const RunResult result = check();
    EXPECT_NE(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find(fault.reported), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenDocs,
    ::testing::Values(
        // An option of a command that the manual page does not describe.
        Fault{"OptionMissing", "manual", "\\fB\\-\\-exclude\\fR", "\\fB\\-\\-exclusions\\fR",
              "the manual page lacks options of 'mordaxel convert': --exclude"},
        // A configuration default that differs from the program's.
        Fault{"WrongDefault", "manual", "Default: \\fB300\\fR.", "Default: \\fB600\\fR.",
              "gives '600' as the default of connection_settings.long_timeout"},
        // A line that roff reads as an unknown request.
        Fault{"RoffWarning", "manual", ".SH ENVIRONMENT\n", ".SH ENVIRONMENT\n.XY\n", "warns about the manual page"},
        // A completion that no longer offers a method.
        Fault{"MethodNotCompleted", "bash", " DELETE", "", "bash: 'mordaxel api -X ' offers"},
        // A completion that offers no commands.
        Fault{"CommandsNotCompleted", "bash", "_mordaxel_commands='convert api config help'", "_mordaxel_commands=''",
              "bash: 'mordaxel co' offers"}),
    [](const ::testing::TestParamInfo<Fault>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mordaxel::testing
