/*
 * Tests the input and output adapters on real files, pipes and descriptors. FileInput, BytesInput,
 * TextInput and PipeInput each give a file name, an optional content type, and an open() that
 * returns a fresh read stream. FileOutput and PipeOutput open write streams shaped by buffering,
 * append and atomic options. File-system failures are checked through fs_error_of as
 * std::filesystem::filesystem_error naming the path. The pipe tests put descriptors in place of 0
 * and 1 with Redirect, which restores them at the end of its scope.
 */
#include "mordaxel/io/adapters.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "mordaxel/exceptions.hpp"
#include "support/process.hpp"

namespace mordaxel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Error code of a file-system error thrown by `f`, checking that it names `path`.
template <typename F>
std::error_code fs_error_of(F&& f, const fs::path& path) {
    // Runs f and returns the code of the filesystem_error it throws, after checking that the error
    // names path. If nothing is thrown, a failure is recorded and an empty code is returned, so
    // the caller's comparison fails too.
    try {
        f();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), path) << e.what();
        return e.code();
    }
    ADD_FAILURE() << "no filesystem_error";
    return {};
}

FileOutputOptions options(int buffering, bool append, bool atomic) {
    FileOutputOptions o;
    o.buffering = buffering;
    o.append = append;
    o.atomic = atomic;
    return o;
}

// Counts directory entries. The tests use it on a temporary directory to find leftover files, and
// on /proc/self/fd to count the open descriptors.
std::size_t count_entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// FileInput

TEST(FileInput, DisplayNameFromArgumentOrPath) {
    struct Case {
        fs::path path;
        std::optional<std::string> filename;
        std::string expected;
    };
    // The last path component becomes the name, with trailing separators and "." ignored. An empty
    // name argument counts as absent. Paths with no name at all fall back to "upload.bin".
    for (const auto& c : {
             Case{"dir/report.docx", std::nullopt, "report.docx"},
             Case{"/abs/dir/report.docx", std::string(""), "report.docx"},
             Case{"dir/sub/", std::nullopt, "sub"},
             Case{"dir/sub/.", std::nullopt, "sub"},
             Case{"dir/sub//./", std::nullopt, "sub"},
             Case{"/", std::nullopt, "upload.bin"},
             Case{".", std::nullopt, "upload.bin"},
             Case{"", std::nullopt, "upload.bin"},
             Case{"dir/report.docx", std::string("shown name.pdf"), "shown name.pdf"},
         }) {
        EXPECT_EQ(FileInput(c.path, c.filename).filename(), c.expected) << c.path;
    }
}

TEST(FileInput, ContentTypeDefaultsAndAbsence) {
    EXPECT_EQ(FileInput("x").content_type(), "application/octet-stream");
    EXPECT_EQ(FileInput("x", std::nullopt, "text/markdown").content_type(), "text/markdown");
    // An explicit nullopt means no content type, unlike the default argument, which gives the
    // octet-stream type.
    EXPECT_EQ(FileInput("x", std::nullopt, std::nullopt).content_type(), std::nullopt);
    // No media type is guessed from the name.
    EXPECT_EQ(FileInput("page.html").content_type(), "application/octet-stream");
}

TEST(FileInput, MissingFileFailsOnlyAtOpen) {
    TempDir dir;
    FileInput input(dir / "missing.txt");
    EXPECT_EQ(input.filename(), "missing.txt");
    // The constructor does not touch the file system. A missing file fails only at open(), as a
    // filesystem_error with ENOENT.
    EXPECT_EQ(fs_error_of([&] { input.open(); }, dir / "missing.txt"), std::errc::no_such_file_or_directory);
}

TEST(FileInput, DirectoryFailsAtOpen) {
    TempDir dir;
    FileInput input(dir.path());
    EXPECT_EQ(fs_error_of([&] { input.open(); }, dir.path()), std::errc::is_a_directory);
}

TEST(FileInput, EveryOpenReadsFromTheStartAndSeeks) {
    TempDir dir;
    const auto path = dir.write("ten.bin", "0123456789");
    FileInput input(path);
    {
        auto s = input.open();
        EXPECT_TRUE(s->seekable());
        // Each open() starts a new stream at offset 0. read returns "" at the end, and seek
        // returns the new position.
        EXPECT_EQ(s->read(4), "0123");
        EXPECT_EQ(s->tell(), 4u);
        EXPECT_EQ(s->read_all(), "456789");
        EXPECT_EQ(s->read(4), "");
        // Three bytes back from the end of a 10-byte file gives position 7.
        EXPECT_EQ(s->seek(-3, SeekFrom::end), 7u);
        EXPECT_EQ(s->read(100), "789");
        EXPECT_EQ(s->seek(2), 2u);
        EXPECT_EQ(s->seek(1, SeekFrom::current), 3u);
        EXPECT_EQ(s->read(2), "34");
    }
    auto again = input.open();
    EXPECT_EQ(again->read_all(), "0123456789");
    again->close();
    // After close(), a read throws std::system_error.
    EXPECT_THROW(again->read(1), std::system_error);
}

TEST(FileInput, PositionsStayExactAcrossSmallAndLargeReads) {
    TempDir dir;
    std::string content(300 * 1024, '\0');
    // Byte i holds i*31/7 truncated to a char, so neighbouring offsets differ and a misplaced
    // position would change the bytes read.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 / 7);
    const auto path = dir.write("big.bin", content);
    auto s = FileInput(path).open();
    std::string got = s->read(10);
    EXPECT_EQ(s->tell(), 10u);
    EXPECT_EQ(s->seek(5, SeekFrom::current), 15u);  // relative to what was handed out
    got += s->read(100000);                         // partly from the block read ahead
    EXPECT_EQ(s->tell(), 100015u);
    got += s->read(7);
    // The expected bytes are 10 from offset 0, then 100000 + 7 = 100007 from offset 15.
    EXPECT_EQ(got, content.substr(0, 10) + content.substr(15, 100007));
    EXPECT_EQ(s->seek(-1, SeekFrom::end), content.size() - 1);
    EXPECT_EQ(s->read(10), content.substr(content.size() - 1));
    s->seek(3);
    EXPECT_TRUE(s->read_all() == content.substr(3));
}

TEST(FileInput, ScopeClosesTheFile) {
    TempDir dir;
    const auto path = dir.write("a.txt", "abc");
    FileInput input(path);
    // An open stream holds exactly one descriptor, and the end of its scope gives it back.
    const std::size_t before = count_entries("/proc/self/fd");
    {
        auto s = input.open();
        EXPECT_EQ(count_entries("/proc/self/fd"), before + 1);
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), before);
}

// ---------------------------------------------------------------------------
// FileOutput

TEST(FileOutput, TruncatesAtOpenEvenWithoutWrites) {
    TempDir dir;
    const auto path = dir.write("out.txt", "old content");
    FileOutput output(path);
    { auto s = output.open(); }
    EXPECT_EQ(read_file(path), "");
}

TEST(FileOutput, AppendKeepsOldContent) {
    TempDir dir;
    const auto path = dir.write("log.txt", "old|");
    // The third argument turns on append. Each open adds to the end, after what earlier streams
    // wrote.
    FileOutput output(path, -1, true);
    EXPECT_TRUE(output.append());
    for (const char* part : {"one|", "two"}) {
        auto s = output.open();
        s->write(std::string_view(part));
        s->close();
    }
    EXPECT_EQ(read_file(path), "old|one|two");
    // Missing files are created in append mode too.
    FileOutput fresh(dir / "new.txt", -1, true);
    fresh.open()->write(std::string_view("x"));
    EXPECT_EQ(read_file(dir / "new.txt"), "x");
}

TEST(FileOutput, PathChangeAffectsOnlyTheNextOpen) {
    TempDir dir;
    FileOutput output(dir / "first.txt");
    auto first = output.open();
    first->write(std::string_view("first "));
    // set_path changes only where the next open() writes. The stream already open keeps its file.
    output.set_path(dir / "second.txt");
    EXPECT_EQ(output.path(), dir / "second.txt");
    first->write(std::string_view("still first"));
    first->close();
    auto second = output.open();
    second->write(std::string_view("second"));
    second->close();
    EXPECT_EQ(read_file(dir / "first.txt"), "first still first");
    EXPECT_EQ(read_file(dir / "second.txt"), "second");
}

TEST(FileOutput, OpenFailuresCreateNothing) {
    TempDir dir;
    for (bool atomic : {false, true}) {
        SCOPED_TRACE(atomic ? "atomic" : "plain");
        FileOutput missing_dir(dir / "no" / "such" / "out.txt", options(-1, false, atomic));
        EXPECT_EQ(fs_error_of([&] { missing_dir.open(); }, dir / "no" / "such" / "out.txt"),
                  std::errc::no_such_file_or_directory);
        // A failed open creates no missing directories, in plain and in atomic mode.
        EXPECT_FALSE(fs::exists(dir / "no"));

        FileOutput is_dir(dir.path(), options(-1, false, atomic));
        EXPECT_EQ(fs_error_of([&] { is_dir.open(); }, dir.path()), std::errc::is_a_directory);
        // No entries are left in the directory, so a failed atomic open left no temporary file.
        EXPECT_EQ(count_entries(dir.path()), 0u);
    }
}

TEST(FileOutput, BufferingPolicy) {
    TempDir dir;
    // 0: every write reaches the file at once.
    FileOutput direct(dir / "direct.bin", 0);
    auto s = direct.open();
    s->write(std::string_view("abc"));
    EXPECT_EQ(read_file(dir / "direct.bin"), "abc");
    // A small buffer is written out whenever it fills, the rest at close.
    FileOutput small(dir / "small.bin", 4);
    auto t = small.open();
    t->write(std::string_view("12"));
    t->write(std::string_view("3456"));
    t->write(std::string_view("789"));
    t->close();
    EXPECT_EQ(read_file(dir / "small.bin"), "123456789");
    // Large writes with the default buffer keep their order with small ones.
    FileOutput dflt(dir / "default.bin");
    const std::string big(200 * 1024, 'b');
    auto u = dflt.open();
    u->write(std::string_view("head"));
    u->write(big);
    u->write(std::string_view("tail"));
    u->close();
    EXPECT_EQ(read_file(dir / "default.bin"), "head" + big + "tail");
}

TEST(FileOutput, WriteFailuresAreReported) {
    // /dev/full can be opened but fails every write with ENOSPC.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    FileOutput unbuffered("/dev/full", 0);
    auto s = unbuffered.open();
    EXPECT_EQ(fs_error_of([&] { s->write(std::string_view("x")); }, "/dev/full"), std::errc::no_space_on_device);
    // Buffered: the failure surfaces when the buffer is written out at close.
    FileOutput buffered("/dev/full");
    auto t = buffered.open();
    t->write(std::string_view("x"));
    EXPECT_EQ(fs_error_of([&] { t->close(); }, "/dev/full"), std::errc::no_space_on_device);
}

TEST(FileOutput, AtomicReplacesOnlyOnClose) {
    TempDir dir;
    const auto path = dir.write("result.pdf", "previous");
    FileOutput output(path, options(-1, false, true));
    {
        auto s = output.open();
        s->write(std::string_view("new content"));
        s->flush();
        // In atomic mode even a flushed write does not reach the target before close().
        EXPECT_EQ(read_file(path), "previous");
        s->close();
    }
    EXPECT_EQ(read_file(path), "new content");
    // Only the target remains, so no temporary file is left after close.
    EXPECT_EQ(count_entries(dir.path()), 1u);

    // A stream that ends without close() (an error while writing) leaves the
    // old file and no temporary file behind.
    try {
        auto s = output.open();
        s->write(std::string_view("partial"));
        throw std::runtime_error("transfer broke");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(read_file(path), "new content");
    EXPECT_EQ(count_entries(dir.path()), 1u);

    // Append and atomic together are refused when the object is constructed.
    EXPECT_THROW(FileOutput(path, options(-1, true, true)), InvalidValueError);
}

TEST(FileOutput, AtomicKeepsLinksAndModes) {
    TempDir dir;
    const auto target = dir.write("real.txt", "old");
    ::chmod(target.c_str(), 0640);
    // The link is relative and resolves inside the temporary directory.
    fs::create_symlink("real.txt", dir / "link.txt");
    FileOutput output(dir / "link.txt", options(-1, false, true));
    auto s = output.open();
    s->write(std::string_view("via link"));
    s->close();
    // An atomic write through a symlink keeps the link and writes the target. The target keeps
    // mode 0640, and only the two entries remain.
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(read_file(target), "via link");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(count_entries(dir.path()), 2u);
}

TEST(FileOutput, AtomicCreatesMissingFileWithOrdinaryMode) {
    TempDir dir;
    // umask can only be read by setting it, so it is set and then restored. A new file gets 0666
    // without the masked bits, for example 0644 for 022.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    FileOutput output(dir / "fresh.txt", options(-1, false, true));
    auto s = output.open();
    // In atomic mode the file does not appear until close(), not even as an empty file.
    EXPECT_FALSE(fs::exists(dir / "fresh.txt"));
    s->close();
    EXPECT_EQ(read_file(dir / "fresh.txt"), "");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// ---------------------------------------------------------------------------
// BytesInput and TextInput

TEST(BytesInput, EveryOpenIsIndependentAndFromTheStart) {
    // Seven bytes with a NUL inside them. Two streams opened from the same input keep separate
    // positions.
    BytesInput input(std::string("abc\0def", 7));
    auto a = input.open();
    auto b = input.open();
    EXPECT_EQ(a->read(2), "ab");
    EXPECT_EQ(b->read_all(), std::string("abc\0def", 7));
    EXPECT_EQ(a->read_all(), std::string("c\0def", 5));
    EXPECT_EQ(a->seek(0), 0u);
    EXPECT_EQ(a->read(3), "abc");
    // Seeking past the end is allowed, and reads there return "".
    EXPECT_EQ(a->seek(100), 100u);
    EXPECT_EQ(a->read(3), "");
    EXPECT_EQ(a->seek(-2, SeekFrom::end), 5u);
    // A negative absolute position is refused with std::system_error.
    EXPECT_THROW(a->seek(-1, SeekFrom::begin), std::system_error);
    EXPECT_EQ(input.open()->read_all(), std::string("abc\0def", 7));

    BytesInput empty("");
    EXPECT_EQ(empty.open()->read(10), "");
}

TEST(BytesInput, NamesAndTypesStayAsGiven) {
    BytesInput defaults("x");
    EXPECT_EQ(defaults.filename(), "data.bin");
    EXPECT_EQ(defaults.content_type(), "application/octet-stream");
    BytesInput absent("x", std::nullopt, std::nullopt);
    EXPECT_EQ(absent.filename(), std::nullopt);
    EXPECT_EQ(absent.content_type(), std::nullopt);
    // Unlike the file and pipe adapters, an empty name is kept.
    EXPECT_EQ(BytesInput("x", "").filename(), "");
}

TEST(TextInput, EncodesOnceAtConstruction) {
    const std::string text = "na\xC3\xAFve caf\xC3\xA9 \xE2\x82\xAC";  // "naïve café €"
    TextInput utf8(text);
    EXPECT_EQ(utf8.open()->read_all(), text);
    EXPECT_EQ(utf8.filename(), "data.txt");
    EXPECT_EQ(utf8.content_type(), "text/plain; charset=utf-8");
    // The encoding name is matched loosely, so "UTF_8" is taken as UTF-8 and the bytes stay the
    // same.
    EXPECT_EQ(TextInput(text, "UTF_8").open()->read_all(), text);

    struct Case {
        std::string text, encoding, bytes;
    };
    for (const auto& c : {
             Case{"caf\xC3\xA9", "latin-1", "caf\xE9"},
             Case{"caf\xC3\xA9", "ISO-8859-1", "caf\xE9"},
             Case{"\xE2\x82\xAC", "cp1252", "\x80"},
             Case{"\xE2\x82\xAC", "iso-8859-15", "\xA4"},
             Case{"A\xC3\xA9", "utf-16-le", std::string("A\0\xE9\0", 4)},
             Case{"A", "utf-16be", std::string("\0A", 2)},
             Case{"plain", "ascii", "plain"},
         }) {
        // The text is converted into the named encoding when the object is constructed, and each
        // open() returns those bytes.
        TextInput input(c.text, c.encoding);
        EXPECT_EQ(input.open()->read_all(), c.bytes) << c.encoding;
        // The default content type names UTF-8 whatever the encoding.
        EXPECT_EQ(input.content_type(), "text/plain; charset=utf-8");
    }
}

TEST(TextInput, ImpossibleEncodingsFailAtConstruction) {
    struct Case {
        std::string text, encoding, message_part;
    };
    for (const auto& c : {
             // Characters the target encoding cannot hold are reported with their code point and
             // position. Unknown names are refused, including one with a "//" suffix and the empty
             // name. Input that is not valid UTF-8 is refused whatever the target.
             Case{"caf\xC3\xA9", "ascii", "U+00E9 at position 3"},
             Case{"\xE2\x82\xAC", "latin-1", "U+20AC at position 0"},
             Case{"abc", "no-such-encoding", "Unknown encoding: 'no-such-encoding'"},
             Case{"abc", "ascii//TRANSLIT", "Unknown encoding"}, Case{"abc", "", "Unknown encoding"},
             Case{"ab\xFF", "utf-8", "not valid UTF-8"}, Case{"\xC0\xAF", "utf-8", "not valid UTF-8"},  // overlong "/"
             Case{"\xED\xA0\x80", "latin-1", "not valid UTF-8"},                                        // a surrogate
         }) {
        try {
            TextInput input(c.text, c.encoding);
            ADD_FAILURE() << "accepted " << c.encoding;
        } catch (const InvalidValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// PipeInput and PipeOutput, over real descriptors put in place of 0 and 1.

// Puts `fd` in place of `target` for the lifetime of the object.
class Redirect {
public:
    // The target is duplicated first so the destructor can put it back. fd is closed once target
    // refers to the same file.
    Redirect(int fd, int target) : target_(target), saved_(::dup(target)) {
        ::dup2(fd, target);
        ::close(fd);
    }
    ~Redirect() {
        ::dup2(saved_, target_);
        ::close(saved_);
    }

private:
    int target_;
    int saved_;
};

TEST(PipeInput, NamesAndTypes) {
    EXPECT_EQ(PipeInput().filename(), "stdin");
    EXPECT_EQ(PipeInput("").filename(), "stdin");
    EXPECT_EQ(PipeInput("pipe.md").filename(), "pipe.md");
    EXPECT_EQ(PipeInput().content_type(), "application/octet-stream");
    EXPECT_EQ(PipeInput(std::nullopt, std::nullopt).content_type(), std::nullopt);
}

TEST(PipeInput, BorrowsAPipeThatCannotSeek) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "hello pipe", 10), 10);
    ::close(fds[1]);
    std::string first, rest;
    bool seekable = true;
    bool still_open = false;
    {
        Redirect r(fds[0], 0);
        PipeInput input;
        {
            auto s = input.open();
            seekable = s->seekable();
            // On a pipe, tell and seek throw std::system_error.
            EXPECT_THROW(s->tell(), std::system_error);
            EXPECT_THROW(s->seek(0), std::system_error);
            first = s->read(5);
        }
        // Descriptor 0 is still valid after the stream's scope, so PipeInput borrows standard
        // input and does not close it.
        still_open = ::fcntl(0, F_GETFD) != -1;
        // A second open finds only what is left.
        rest = input.open()->read_all();
    }
    EXPECT_FALSE(seekable);
    EXPECT_TRUE(still_open);
    EXPECT_EQ(first, "hello");
    EXPECT_EQ(rest, " pipe");
}

TEST(PipeInput, RegularFileOnStandardInputCanRewind) {
    TempDir dir;
    const auto path = dir.write("in.txt", "0123456789");
    std::string twice;
    {
        // With a regular file on descriptor 0, the stream can seek, so it can read the file again
        // from the start.
        Redirect r(::open(path.c_str(), O_RDONLY), 0);
        auto s = PipeInput().open();
        ASSERT_TRUE(s->seekable());
        twice = s->read_all();
        s->seek(0);
        twice += s->read(3);
    }
    EXPECT_EQ(twice, "0123456789012");
}

TEST(PipeOutput, WritesInOrderAndLeavesStandardOutputOpen) {
    TempDir dir;
    const auto path = dir / "stdout.txt";
    bool open_after = false;
    {
        // Both buffers are flushed before the redirect, so earlier output stays out of the file.
        std::fflush(stdout);
        std::cout.flush();
        Redirect r(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        std::printf("buffered before|");  // still in stdio's buffer when the stream opens
        std::cout << "cout before|";
        PipeOutput output;
        {
            auto s = output.open();
            s->write(std::string_view("stream bytes|"));
        }  // the scope ends without close(): buffered bytes still go out
        // Descriptor 1 is still valid after the stream's scope, so PipeOutput does not close
        // standard output.
        open_after = ::fcntl(1, F_GETFD) != -1;
        {
            auto s = output.open();
            s->write(std::string_view("second|"));
            s->close();
        }
        std::printf("after");
        std::fflush(stdout);
    }
    EXPECT_TRUE(open_after);
    // The expected order needs stdio's and cout's pending output written before the stream's own
    // bytes, and every stream's bytes before the later printf.
    EXPECT_EQ(read_file(path), "buffered before|cout before|stream bytes|second|after");
}

}  // namespace
}  // namespace mordaxel
