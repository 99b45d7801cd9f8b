// The convert command's input selection over a small fixed directory tree.
// The input is up to eight words, one per line; a line starting with "!"
// holds an exclusion pattern, and the first byte picks the recursive switch
// and a modification date. A word whose expansion could leave the tree (an
// absolute path, a ".." component, a home reference) or that expands to very
// many patterns is dropped before the expansion sees it, so nothing outside
// the tree is ever read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz_support.hpp"
#include "select/expansion.hpp"

using namespace mordaxel::detail;
namespace fs = std::filesystem;

namespace {

// Creates the tree once, makes it the current directory and removes it at exit.
void enter_tree() {
    static const bool done = [] {
        char name[] = "/tmp/mordaxel-fuzz-tree-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        const fs::path root(name);
        const auto touch = [&](const fs::path& relative) {
            fs::create_directories((root / relative).parent_path());
            std::ofstream(root / relative) << "x";
        };
        for (const char* file :
             {"a.txt", "b.pdf", ".hidden.txt", "noext", "space name.md", "br[a]ce{x}.txt", "dir1/c.txt",
              "dir1/sub/d.doc", "dir1/sub/deeper/e.txt", "dir-2/f.TXT", "\xff\xfe.txt", "star*q?.txt"})
            touch(file);
        fs::create_directories(root / "empty");
        fs::create_symlink("dir1", root / "link");
        fs::create_symlink("a.txt", root / "alias.txt");
        fs::create_symlink("missing", root / "dangling.txt");
        if (::chdir(name) != 0) std::abort();
        static const fs::path tree = root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(tree, ec);
        });
        return true;
    }();
    (void)done;
}

// True when every expansion of the word stays inside the current directory
// and there are few of them.
bool stays_inside(const std::string& word) {
    PatternExpansion expansion(word);
    std::string pattern;
    for (int count = 0; expansion.next(pattern); ++count) {
        if (count >= 200) return false;
        if (pattern.empty()) continue;
        if (pattern.front() == '/' || pattern.front() == '~') return false;
        for (const std::string& component : mordaxel::fuzz::split_any(pattern, "/"))
            if (component == "..") return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    enter_tree();
    mordaxel::fuzz::Input input(data, size);
    const std::uint8_t flags = input.byte();
    const bool recursive = (flags & 1) != 0;
    std::optional<std::string> modified_since;
    if ((flags & 6) == 2) modified_since = "2000-01-01";
    if ((flags & 6) == 4) modified_since = "2999-12-31";
    if ((flags & 6) == 6) modified_since = "not a date";

    std::vector<std::string> words;
    std::optional<std::vector<std::string>> excludes;
    for (std::string& line : mordaxel::fuzz::split_any(input.rest(), "\n")) {
        if (!line.empty() && line.front() == '!') {
            if (!excludes) excludes.emplace();
            excludes->push_back(line.substr(1));
        } else if (words.size() < 8 && stays_inside(line)) {
            words.push_back(std::move(line));
        }
    }

    int polls = 0;
    ExpansionHooks hooks;
    hooks.print = [](std::string_view) {};
    hooks.stop_requested = [&polls] { return ++polls > 20000; };
    const std::vector<std::string> files = expand_inputs(words, recursive, excludes, modified_since, hooks);

    std::set<std::string> seen;
    const ExclusionSet exclusions(excludes);
    for (const std::string& file : files) {
        mordaxel::fuzz::check(seen.insert(file).second, "a file is listed twice", file);
        mordaxel::fuzz::check(!file.empty() && file.front() != '/', "a file outside the tree", file);
        std::error_code ec;
        mordaxel::fuzz::check(fs::is_regular_file(file, ec), "a listed path is not a regular file", file);
        mordaxel::fuzz::check(!exclusions.excludes(file), "an excluded file is listed", file);
        if (modified_since && *modified_since != "2000-01-01")
            mordaxel::fuzz::check(false, "a file passed an impossible date filter", file);
    }
    return 0;
}
