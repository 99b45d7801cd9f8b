// test-labels: threads
#include "mordaxel/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mordaxel/exceptions.hpp"
#include "config/settings.hpp"
#include "support/process.hpp"
#include "support/unprivileged.hpp"

namespace mordaxel {
namespace {

namespace fs = std::filesystem;
using testing::PermissionChecks;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Mode 0600, owner read and write only, which every saved file is expected to end up with whatever
// mode it had before.
constexpr auto OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;

// Masking with perms::mask drops everything but the permission bits, so the result compares
// directly with OWNER_ONLY; fs::status follows symbolic links, so for a link this is the target's
// mode.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Lists one directory level and sorts the names, so comparisons don't depend on iteration order;
// used to show that a save left no stray file beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a fresh temporary directory, and the process-wide store is reset before and after
// it.
class ConfigTest : public ::testing::Test {
protected:
    // Every Config in a process shares one store (see OneStorePerProcess), so without these resets
    // a test would see values loaded, set or overridden by the previous one.
    void SetUp() override { Config::reset_for_testing(); }
    void TearDown() override { Config::reset_for_testing(); }

    // The path is only a name: tests that want no file simply never write it.
    fs::path file() const { return dir_ / "config.ini"; }

    // The file is written before construction because the store reads it when it is first built
    // after a reset.
    Config load(std::string_view text) {
        write_file(file(), text);
        return Config(file());
    }

    TempDir dir_;
};

// With no file, the user layer is empty and every answer comes from the defaults, which hold typed
// values such as the integer 5 for retries.
TEST_F(ConfigTest, WithoutFileDefaultsAnswer) {
    Config config(file());
    EXPECT_TRUE(config.config_dict().empty());
    EXPECT_EQ(config.get("api", "app"), SettingValue("free"));
    EXPECT_EQ(config.get("api", "token"), SettingValue("GUEST-PASS"));
    EXPECT_EQ(config.get("connection_settings", "retries"), SettingValue(5));
    EXPECT_EQ(config.get_integer("connection_settings", "long_timeout"), 300);
    // Present in the defaults with an absent value: absent, never the fallback.
    EXPECT_TRUE(config.get("connection_settings", "stream_upload_chunk_size", 77).is_absent());
    // get_integer also reports an absent default as nullopt and ignores its fallback of 77.
    EXPECT_EQ(config.get_integer("connection_settings", "stream_download_chunk_size", 77), std::nullopt);
    // Unknown to every layer: the fallback, converted when asked.
    EXPECT_EQ(config.get("api", "nothing", "fb"), SettingValue("fb"));
    EXPECT_TRUE(config.get("nowhere", "nothing").is_absent());
    // The fallback text "12" goes through Cast::integer, so the answer is the number 12.
    EXPECT_EQ(config.get("api", "nothing", "12", Cast::integer), SettingValue(12));
    // Constructing and reading must never create the file.
    EXPECT_FALSE(fs::exists(file()));
}

// Values read from the file stay strings ("5", not 5) until a cast is asked for; a failed cast
// throws InvalidValueError with the conversion error nested as its cause.
TEST_F(ConfigTest, FileValuesAreTextUntilConverted) {
    Config config = load("[connection_settings]\nretries = 5\ndefault_timeout = soon\n[api]\napp = mine\n");
    EXPECT_EQ(config.get("connection_settings", "retries"), SettingValue("5"));
    EXPECT_EQ(config.get("connection_settings", "retries", {}, Cast::integer), SettingValue(5));
    EXPECT_EQ(config.get_integer("connection_settings", "retries"), 5);
    EXPECT_EQ(config.get("api", "app"), SettingValue("mine"));
    EXPECT_EQ(config.get("api", "token"), SettingValue("GUEST-PASS"));  // not in the file: default

    try {
        config.get("connection_settings", "default_timeout", {}, Cast::integer);
        ADD_FAILURE() << "converted letters";
    } catch (const InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot cast 'soon' to integer");
        try {
            // rethrow_if_nested throws the nested cause if e carries one; returning normally means
            // there was none, so the next line records a failure.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause";
        } catch (const std::invalid_argument& cause) {
            EXPECT_NE(std::string(cause.what()).find("'soon'"), std::string::npos) << cause.what();
        }
    }
}

// Each case is stored as an override and read back through get_integer: surrounding blanks and one
// leading sign are allowed and the full int64 range converts, while "9223372036854775808", one
// past INT64_MAX, is refused. So are empty text, decimals, hex, doubled or detached signs and
// trailing letters, with the original text quoted in the message.
TEST_F(ConfigTest, IntegerConversion) {
    Config config(file());
    struct Case {
        std::string text;
        std::optional<std::int64_t> number;  // nullopt: refused
    };
    for (const auto& c : {Case{"42", 42}, Case{" 42\t", 42}, Case{"+7", 7}, Case{"-3", -3}, Case{"0", 0},
                          Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN},
                          Case{"9223372036854775808", std::nullopt}, Case{"", std::nullopt}, Case{"1.5", std::nullopt},
                          Case{"0x10", std::nullopt}, Case{"+-1", std::nullopt}, Case{"- 1", std::nullopt},
                          Case{"12abc", std::nullopt}, Case{"five", std::nullopt}}) {
        // Each update replaces the single override s.k, so no case sees the previous one's value.
        config.update({{"s", {{"k", c.text}}}});
        if (c.number) {
            EXPECT_EQ(config.get_integer("s", "k"), c.number) << c.text;
        } else {
            try {
                config.get_integer("s", "k");
                ADD_FAILURE() << "converted '" << c.text << "'";
            } catch (const InvalidValueError& e) {
                EXPECT_EQ(std::string(e.what()), "Cannot cast '" + c.text + "' to integer");
            }
        }
    }
    // Values that are already integers pass through the cast unchanged, and an absent override
    // stays absent even with fallback 3 and a cast.
    config.update({{"s", {{"n", 9}, {"none", SettingValue{}}}}});
    EXPECT_EQ(config.get("s", "n", {}, Cast::integer), SettingValue(9));
    EXPECT_TRUE(config.get("s", "none", 3, Cast::integer).is_absent());
}

// Overrides sit above the file and the defaults, and later update calls merge key by key into
// earlier ones instead of replacing them.
TEST_F(ConfigTest, OverridesComeFirstAndMerge) {
    Config config = load("[api]\napp = from-file\ntoken = file-token\n");
    config.update({{"api", {{"app", "over"}, {"token", SettingValue{}}}}});
    EXPECT_EQ(config.get("api", "app"), SettingValue("over"));
    // An absent override hides the file and the default alike.
    EXPECT_TRUE(config.get("api", "token", "fallback").is_absent());

    // "app" is replaced, "endpoint" is added, the absent "token" from the first call is left
    // alone, and an empty "extra" section is accepted.
    config.update({{"api", {{"endpoint", "https://e"}, {"app", "later"}}}, {"extra", {}}});
    EXPECT_EQ(config.get("api", "app"), SettingValue("later"));
    EXPECT_TRUE(config.get("api", "token").is_absent());  // kept from the first call
    EXPECT_EQ(config.get("api", "endpoint"), SettingValue("https://e"));

    // Overrides never reach the user layer or the file.
    EXPECT_EQ(config.config_dict(), (ConfigLayer{{"api", {{"app", "from-file"}, {"token", "file-token"}}}}));
    config.save();
    // Save writes each section followed by a blank line, hence the trailing "\n\n", and leaves
    // overrides out.
    EXPECT_EQ(read_file(file()), "[api]\napp = from-file\ntoken = file-token\n\n");

    // With the overrides gone, "app" comes from the file again and "endpoint" from the defaults.
    config.clear_overrides();
    EXPECT_EQ(config.get("api", "app"), SettingValue("from-file"));
    EXPECT_EQ(config.get("api", "endpoint"), SettingValue(DEFAULT_ENDPOINT));
}

// The second construction does not read "other": the store already loaded from file() answers, a
// set through either object is seen by both, and save writes back to the path the store was first
// loaded from.
TEST_F(ConfigTest, OneStorePerProcess) {
    Config first = load("[api]\napp = first\n");
    const fs::path other = dir_ / "other.ini";
    write_file(other, "[api]\napp = second\n");
    Config second(other);
    EXPECT_EQ(second.get("api", "app"), SettingValue("first"));
    second.set("api", "app", "changed");
    EXPECT_EQ(first.get("api", "app"), SettingValue("changed"));
    second.save();
    EXPECT_EQ(read_file(file()), "[api]\napp = changed\n\n");
    EXPECT_EQ(read_file(other), "[api]\napp = second\n");
}

TEST_F(ConfigTest, FailedLoadIsRetriedByTheNextConstruction) {
    write_file(file(), "[api]\napp = 1\napp = 2\n");
    try {
        Config config(file());
        ADD_FAILURE() << "loaded a file with a duplicate key";
    } catch (const ConfigFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot load configuration file '" + file().string() +
                                             "', line 3: key 'app' occurs twice in section 'api'");
    }
    write_file(file(), "[api]\napp = fixed\n");
    EXPECT_EQ(Config(file()).get("api", "app"), SettingValue("fixed"));
}

// The reported line is 2, the line that holds the bad byte.
TEST_F(ConfigTest, NonUtf8FileFailsToLoad) {
    write_file(file(), "[api]\napp = caf\xE9\n");
    try {
        Config config(file());
        ADD_FAILURE() << "loaded Latin-1 text";
    } catch (const ConfigFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot load configuration file '" + file().string() + "', line 2: not valid UTF-8 text");
    }
}

// A directory at the configuration path is treated as if no file were there, not as an error.
TEST_F(ConfigTest, DirectoryAtThePathCountsAsNoFile) {
    fs::create_directory(file());
    Config config(file());
    EXPECT_TRUE(config.config_dict().empty());
    EXPECT_EQ(config.get("api", "app"), SettingValue("free"));
}

// An unreadable file is also treated as missing. The test skips when PermissionChecks is not
// active, and only the construction runs between it and restore.
TEST_F(ConfigTest, UnreadableFileCountsAsNoFile) {
    write_file(file(), "[api]\napp = secret-app\n");
    // Others may traverse and list the directory, so a reader without the owner's rights is
    // stopped only by the file's own mode, set to none on the next line.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(file(), fs::perms::none);
    PermissionChecks checks;
    if (!checks.active()) GTEST_SKIP() << "cannot drop root privileges";
    Config config(file());
    checks.restore();
    EXPECT_TRUE(config.config_dict().empty());
    EXPECT_EQ(config.get("api", "app"), SettingValue("free"));
}

// Keys are lower-cased on load ("App" and "APP" become "app"), while section names keep their
// case, so "API" and "api" are two sections. Lookups use the given names as they are, and save
// writes sections in file order.
TEST_F(ConfigTest, KeysLowerCasedSectionsKeepCase) {
    Config config = load("[API]\nApp = upper\n[api]\nAPP = lower\n");
    EXPECT_EQ(config.config_dict(), (ConfigLayer{{"API", {{"app", "upper"}}}, {"api", {{"app", "lower"}}}}));
    EXPECT_EQ(config.get("api", "app"), SettingValue("lower"));
    EXPECT_EQ(config.get("API", "app"), SettingValue("upper"));
    EXPECT_TRUE(config.get("api", "App").is_absent());  // lookups are exact
    config.save();
    EXPECT_EQ(read_file(file()), "[API]\napp = upper\n\n[api]\napp = lower\n\n");
}

// A set on an existing key keeps its place ("x" stays first in "b"); new keys go to the end of
// their section and new sections after all existing ones. The integer 4 stays an integer in the
// user layer and is written as "4".
TEST_F(ConfigTest, SetKeepsOrderAndReplacesInPlace) {
    Config config = load("[b]\nx = 1\ny = 2\n[a]\nz = 3\n");
    config.set("b", "x", "one");
    config.set("c", "new", "v");
    config.set("a", "w", 4);
    EXPECT_EQ(config.config_dict(),
              (ConfigLayer{{"b", {{"x", "one"}, {"y", "2"}}}, {"a", {{"z", "3"}, {"w", 4}}}, {"c", {{"new", "v"}}}}));
    config.save();
    EXPECT_EQ(read_file(file()), "[b]\nx = one\ny = 2\n\n[a]\nz = 3\nw = 4\n\n[c]\nnew = v\n\n");
}

// A missing section and a missing key fail with different messages. Removing a whole section or a
// section's last key removes the section; once "app" is gone, the default answers again, and
// removing every key saves an empty file.
TEST_F(ConfigTest, RemoveKeysAndSections) {
    Config config = load("[api]\napp = a\ntoken = t\n[other]\nk = v\n[gone]\nq = 1\n");
    try {
        config.remove("missing", "k");
        ADD_FAILURE();
    } catch (const MissingKeyError& e) {
        EXPECT_EQ(std::string(e.what()), "Section 'missing' does not exist in the configuration.");
    }
    try {
        config.remove("api", "nope");
        ADD_FAILURE();
    } catch (const MissingKeyError& e) {
        EXPECT_EQ(std::string(e.what()), "Key 'nope' does not exist in section 'api'.");
    }
    config.remove("gone");        // the whole section
    config.remove("other", "k");  // last key: the section goes too
    config.remove("api", "app");
    EXPECT_EQ(config.config_dict(), (ConfigLayer{{"api", {{"token", "t"}}}}));
    EXPECT_EQ(config.get("api", "app"), SettingValue("free"));  // the default answers again
    config.save();
    EXPECT_EQ(read_file(file()), "[api]\ntoken = t\n\n");
    config.remove("api", "token");
    config.save();
    EXPECT_EQ(read_file(file()), "");
}

// A section with no keys survives loading, printing as "{}", and saving, as a header followed by a
// blank line.
TEST_F(ConfigTest, EmptySectionIsKept) {
    Config config = load("[lonely]\n");
    EXPECT_EQ(config.config_dict(), (ConfigLayer{{"lonely", {}}}));
    EXPECT_EQ(config.to_string(), "Current Configuration:\nlonely: {}");
    config.save();
    EXPECT_EQ(read_file(file()), "[lonely]\n\n");
}

// The text form lists only the user layer, one line per section with no trailing newline. Text
// under "Token", "SECRET" and "secret" keeps at most its first three characters plus "***"
// ("abcdef" becomes "abc***", "xy" becomes "xy***", "" becomes "***"); the integer under
// "password" and the text under "token_hint" print as they are, and the override never shows.
TEST_F(ConfigTest, TextFormMasksSensitiveTextValues) {
    Config config(file());
    EXPECT_EQ(config.to_string(), "Current Configuration:\n");
    config.set("api", "Token", "abcdef");
    config.set("api", "SECRET", "xy");
    config.set("api", "password", 123456);
    config.set("api", "token_hint", "visible");
    config.set("api", "app", "app-id");
    config.set("db", "secret", "");
    config.update({{"api", {{"token", "override-not-shown"}}}});
    EXPECT_EQ(config.to_string(),
              "Current Configuration:\n"
              "api: {Token=abc***, SECRET=xy***, password=123456, token_hint=visible, app=app-id}\n"
              "db: {secret=***}");
    // Streaming a Config gives exactly its to_string text.
    std::ostringstream out;
    out << config;
    EXPECT_EQ(out.str(), config.to_string());
}

// The debug form quotes the path and says only whether any override is set, never a value: even an
// update with one empty section counts.
TEST_F(ConfigTest, DebugFormShowsPathAndOverridesOnly) {
    Config config = load("[api]\ntoken = very-secret\n");
    const std::string path = "\"" + file().string() + "\"";
    EXPECT_EQ(config.debug_string(), "Config(user_config_path=" + path + ", _initialized=true, overrides=false)");
    config.update({{"empty", {}}});
    EXPECT_EQ(config.debug_string(), "Config(user_config_path=" + path + ", _initialized=true, overrides=true)");
    config.clear_overrides();
    EXPECT_EQ(config.debug_string(), "Config(user_config_path=" + path + ", _initialized=true, overrides=false)");
}

// An unrelated change must not alter other stored values: "%%" reads as "%",
// so each save writes "%" as "%%" again.
TEST_F(ConfigTest, UnrelatedSavesKeepEveryPercentSign) {
    // "%%%%" in the file reads as "%%", and "%(app)s" reads as "x.example". The saved text keeps
    // "x.example" after "app" changes, so the reference is resolved once at load and saved as
    // plain text.
    Config config = load("[api]\ntoken = abc%%%%def\nendpoint = %(app)s.example\napp = x\n");
    EXPECT_EQ(config.get("api", "token"), SettingValue("abc%%def"));
    for (const std::string app : {"one", "two", "three"}) {
        config.set("api", "app", app);
        // Set values are taken literally: the lone "%" and "%(x)s" must come back unchanged after
        // each save and reload.
        config.set("api", "secret", "50% %(x)s");
        config.save();
        // The store reads the file only when first built after a reset, so without this the new
        // Config would not reread what was just saved.
        Config::reset_for_testing();
        config = Config(file());
        EXPECT_EQ(config.get("api", "token"), SettingValue("abc%%def"));
        EXPECT_EQ(config.get("api", "endpoint"), SettingValue("x.example"));
        EXPECT_EQ(config.get("api", "secret"), SettingValue("50% %(x)s"));
        EXPECT_EQ(config.get("api", "app"), SettingValue(app));
    }
}

// A value spanning lines, an absent value and one with surrounding blanks cannot be written, so
// save must throw before changing the file or leaving a temporary file beside it.
TEST_F(ConfigTest, UnwritableValuesFailBeforeTheFileIsTouched) {
    const std::string original = "[api]\napp = keep\n";
    for (const SettingValue& bad : {SettingValue("a\n# b"), SettingValue{}, SettingValue(" padded ")}) {
        // The reset makes load reread the original file rather than keep the previous case's bad
        // token in the shared store.
        Config::reset_for_testing();
        Config config = load(original);
        config.set("api", "token", bad);
        EXPECT_THROW(config.save(), InvalidValueError) << bad;
        EXPECT_EQ(read_file(file()), original);
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.ini"});
    }
}

TEST_F(ConfigTest, SaveReplacesTheFileWithAnOwnerOnlyOne) {
    Config config = load("[api]\napp = old\n");
    fs::permissions(file(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    // A reader that opened the old file keeps seeing it whole: the file is
    // replaced, never truncated and rewritten in place.
    const int old_fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);

    // With umask 0, the 0600 result can only come from save itself, not from the process mask.
    const mode_t old_umask = ::umask(0);
    config.set("api", "app", "new");
    config.save();
    ::umask(old_umask);

    EXPECT_EQ(read_file(file()), "[api]\napp = new\n\n");
    EXPECT_EQ(mode_of(file()), OWNER_ONLY);
    // 64 bytes is more than the 16 of the old content, so one pread shows whether the old
    // descriptor still sees the whole file.
    char buffer[64] = {};
    const ssize_t n = ::pread(old_fd, buffer, sizeof buffer, 0);
    ::close(old_fd);
    // A failed pread returns -1, which is clamped to 0 so the string constructor gets a valid
    // length.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "[api]\napp = old\n");
    // The replacement was renamed into place, leaving no temporary file.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.ini"});
}

// Replacing the file must carry over its user and group, here the unprivileged id, while still
// narrowing the mode to 0600; only root can give a file another owner, hence the skip.
TEST_F(ConfigTest, SaveKeepsTheOwnerOfTheReplacedFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process can save another user's file";
    Config config = load("[api]\napp = theirs\n");
    ASSERT_EQ(::chown(file().c_str(), testing::UNPRIVILEGED_ID, testing::UNPRIVILEGED_ID), 0);
    config.set("api", "app", "edited");
    config.save();
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testing::UNPRIVILEGED_ID);
    EXPECT_EQ(st.st_gid, testing::UNPRIVILEGED_ID);
    EXPECT_EQ(mode_of(file()), OWNER_ONLY);
    EXPECT_EQ(read_file(file()), "[api]\napp = edited\n\n");
}

// A file that did not exist is created with mode 0600.
TEST_F(ConfigTest, SaveCreatesAMissingFileOwnerOnly) {
    Config config(file());
    config.set("api", "token", "t");
    config.save();
    EXPECT_EQ(read_file(file()), "[api]\ntoken = t\n\n");
    EXPECT_EQ(mode_of(file()), OWNER_ONLY);
}

// save with a path writes a copy but leaves the store bound to the path it was loaded from, so a
// later plain save still goes to file(); a zero argument is refused with InvalidValueError.
TEST_F(ConfigTest, SaveToAnotherPathKeepsTheOpenedOne) {
    Config config = load("[api]\napp = a\n");
    const fs::path copy = dir_ / "copy.ini";
    config.set("api", "app", "b");
    config.save(copy);
    EXPECT_EQ(read_file(copy), "[api]\napp = b\n\n");
    EXPECT_EQ(mode_of(copy), OWNER_ONLY);
    EXPECT_EQ(read_file(file()), "[api]\napp = a\n");
    config.save();
    EXPECT_EQ(read_file(file()), "[api]\napp = b\n\n");
    EXPECT_THROW(config.save(0), InvalidValueError);
}

// file() is an absolute link to a relative link, which resolves against its own directory to
// real/settings.ini. Save must write that final target and keep both links, and the listing of
// real's directory shows that nothing else was left there.
TEST_F(ConfigTest, SaveThroughSymbolicLinksKeepsTheLinks) {
    const fs::path real = dir_ / "real" / "settings.ini";
    fs::create_directories(real.parent_path());
    write_file(real, "[api]\napp = old\n");
    fs::permissions(real, fs::perms::owner_all | fs::perms::others_read);
    fs::create_directories(dir_ / "links");
    fs::create_symlink("../real/settings.ini", dir_ / "links" / "middle");  // relative link
    fs::create_symlink(dir_ / "links" / "middle", file());                  // absolute link to a link

    Config config(file());
    EXPECT_EQ(config.get("api", "app"), SettingValue("old"));
    config.set("api", "app", "new");
    config.save();

    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "middle"));
    EXPECT_EQ(read_file(real), "[api]\napp = new\n\n");
    EXPECT_EQ(mode_of(real), OWNER_ONLY);
    EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"settings.ini"});
}

// A link whose target does not exist yet is followed, so the target is created beside it while the
// link stays.
TEST_F(ConfigTest, SaveThroughDanglingLinkCreatesItsTarget) {
    const fs::path real = dir_ / "target.ini";
    fs::create_symlink("target.ini", file());
    Config config(file());
    config.set("api", "app", "x");
    config.save();
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read_file(real), "[api]\napp = x\n\n");
}

// Each failure comes out as filesystem_error carrying the matching errno value.
TEST_F(ConfigTest, SaveFailuresAreFileSystemErrorsAndLeaveNothingBehind) {
    struct Case {
        std::string name;
        fs::path target;
        std::errc error;
    };
    write_file(dir_ / "plain", "x");
    fs::create_directory(dir_ / "dir");
    write_file(dir_ / "dir" / "inside", "y");
    const std::vector<Case> cases{
        {"missing directory", dir_ / "absent" / "config.ini", std::errc::no_such_file_or_directory},
        {"parent is a file", dir_ / "plain" / "config.ini", std::errc::not_a_directory},
        {"target is a directory", dir_ / "dir", std::errc::is_a_directory},
    };
    Config config(file());
    config.set("api", "app", "x");
    for (const auto& c : cases) {
        try {
            config.save(c.target);
            ADD_FAILURE() << c.name << ": saved";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(c.error)) << c.name << ": " << e.what();
        }
    }
    // Only the entries made above remain: no temporary files, and no "absent" directory was
    // created.
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"dir", "plain"}));
    EXPECT_EQ(names_in(dir_ / "dir"), std::vector<std::string>{"inside"});
    // A device is written as it is, never replaced by a regular file.
    config.save("/dev/null");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Three targets must be refused: the owner-writable file in a read-only directory, a new file in
// that directory, and a read-only file in a directory that is writable by all. The last shows that
// save honours the file's own mode even where renaming a new file over it would be allowed.
TEST_F(ConfigTest, SaveRefusedForLackOfPermission) {
    // A read-only directory, and a read-only file in a writable directory.
    const fs::path locked_dir = dir_ / "locked";
    const fs::path open_dir = dir_ / "open";
    fs::create_directories(locked_dir);
    fs::create_directories(open_dir);
    write_file(locked_dir / "config.ini", "[api]\napp = a\n");
    write_file(open_dir / "config.ini", "[api]\napp = b\n");
    // As in UnreadableFileCountsAsNoFile, others may traverse the test directory, so each refusal
    // comes from the modes set below.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(locked_dir,
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(locked_dir / "config.ini", fs::perms::owner_all | fs::perms::others_read);
    fs::permissions(open_dir, fs::perms::all);
    fs::permissions(open_dir / "config.ini", fs::perms::owner_read | fs::perms::others_read);

    PermissionChecks checks;
    if (!checks.active()) GTEST_SKIP() << "cannot drop root privileges";
    Config config(locked_dir / "config.ini");
    config.set("api", "app", "changed");
    for (const fs::path& target : {locked_dir / "config.ini", locked_dir / "new.ini", open_dir / "config.ini"}) {
        try {
            config.save(target);
            ADD_FAILURE() << target << ": saved";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::permission_denied)) << e.what();
        }
    }
    // Privileges come back before the contents and listings are checked, so the checks themselves
    // cannot be refused.
    checks.restore();
    EXPECT_EQ(read_file(locked_dir / "config.ini"), "[api]\napp = a\n");
    EXPECT_EQ(read_file(open_dir / "config.ini"), "[api]\napp = b\n");
    EXPECT_EQ(names_in(locked_dir), std::vector<std::string>{"config.ini"});
    EXPECT_EQ(names_in(open_dir), std::vector<std::string>{"config.ini"});
}

// Four reader threads share the store while the main thread keeps setting and clearing overrides;
// every read must be either the file value or the override, never anything else.
TEST_F(ConfigTest, ConcurrentReadersSeeWholeValues) {
    Config config = load("[connection_settings]\nretries = 3\n[api]\ntoken = file-token\n");
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&wrong] {
            // A default-constructed Config uses the store already loaded by the fixture.
            Config shared;  // the same store
            for (int i = 0; i < 5000; ++i) {
                const auto retries = shared.get_integer("connection_settings", "retries");
                const SettingValue token = shared.get("api", "token");
                // 3 is the file's text converted on read and 9 is the integer override, so any
                // other result means a read saw a half-made change.
                if (retries != 3 && retries != 9) wrong = true;
                if (token != SettingValue("file-token") && token != SettingValue("override-token")) wrong = true;
            }
        });
    }
    // The program never changes the store while requests run; a library caller
    // might, and readers must still see one value or the other.
    for (int i = 0; i < 500; ++i) {
        // Each round sets both overrides in one update and then drops them all, so readers keep
        // crossing between the two layers.
        config.update({{"connection_settings", {{"retries", 9}}}, {"api", {{"token", "override-token"}}}});
        config.clear_overrides();
    }
    // Joining before the check makes every reader's writes to the flag visible.
    for (auto& r : readers) r.join();
    EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace mordaxel
