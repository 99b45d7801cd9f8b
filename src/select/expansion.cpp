// Input selection: file lists, resolution of expanded patterns against the file
// system, and the exclusion and date filter.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "select/expansion.hpp"
#include "core/text.hpp"
#include "select/wildcard.hpp"

#ifdef _WIN32
#include <cctype>
#else
#include <dirent.h>
#endif

namespace mordaxel::detail {

namespace fs = std::filesystem;

void print_to_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

namespace {

void emit(const MessageSink& print, std::string_view line) {
    if (print)
        print(line);
    else
        print_to_stdout(line);
}

// ---------------------------------------------------------------------------
// Path texts

#ifdef _WIN32
constexpr char separator = '\\';
bool is_separator(char c) { return c == '/' || c == '\\'; }
#else
constexpr char separator = '/';
bool is_separator(char c) { return c == '/'; }
#endif

// Splits a path text into its root ("/" on POSIX; "X:", "X:\" or "\" on
// Windows; empty for a relative path) and the rest.
std::pair<std::string, std::string_view> split_root(std::string_view text) {
    std::string root;
#ifdef _WIN32
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
        root.assign(text.substr(0, 2));
        text.remove_prefix(2);
    }
#endif
    if (!text.empty() && is_separator(text.front())) {
        root.push_back(separator);
        while (!text.empty() && is_separator(text.front())) text.remove_prefix(1);
    }
    return {root, text};
}

// The components of a relative path text, without empty and "." components.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const std::string_view part = text.substr(pos, end - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = end + 1;
    }
    return parts;
}

// Joins a directory's text (empty or "." for the current directory) and a name.
std::string join(std::string_view dir, std::string_view name) {
    std::string out;
    if (dir.empty() || dir == ".") {
        out.assign(name);
        return out;
    }
    out.reserve(dir.size() + 1 + name.size());
    out.assign(dir);
    if (!is_separator(out.back()) && out.back() != ':') out.push_back(separator);
    out.append(name);
    return out;
}

std::size_t last_separator(std::string_view text) {
#ifdef _WIN32
    return text.find_last_of("/\\");
#else
    return text.rfind('/');
#endif
}

// The text of a path's parent: "." for a bare name, the root for a name in the root.
std::string_view parent_text(std::string_view path) {
    const std::size_t pos = last_separator(path);
    if (pos == std::string_view::npos) {
#ifdef _WIN32
        if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
#endif
        return ".";
    }
    std::size_t end = pos;
    while (end > 0 && is_separator(path[end - 1])) --end;  // "a//b": parent "a"
    if (end == 0) return path.substr(0, 1);
#ifdef _WIN32
    if (end == 2 && path[1] == ':') return path.substr(0, 3);
#endif
    return path.substr(0, end);
}

std::string_view file_name(std::string_view path) {
    const std::size_t pos = last_separator(path);
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// ---------------------------------------------------------------------------
// File system access

enum class EntryKind {
    unknown,
    directory,
    regular,
    symlink,
    other
};

bool usable(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

#ifdef _WIN32
fs::path to_fs_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string from_fs_path(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

EntryKind kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return EntryKind::directory;
        case fs::file_type::regular:
            return EntryKind::regular;
        case fs::file_type::symlink:
            return EntryKind::symlink;
        case fs::file_type::none:
        case fs::file_type::not_found:
        case fs::file_type::unknown:
            return EntryKind::unknown;
        default:
            return EntryKind::other;
    }
}

// The kind of the file a path names; links followed when `follow`.
std::optional<EntryKind> kind_at(const std::string& path, bool follow) {
    if (!usable(path)) return std::nullopt;
    std::error_code ec;
    const auto status = follow ? fs::status(to_fs_path(path), ec) : fs::symlink_status(to_fs_path(path), ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    return kind_of(status.type());
}

std::optional<std::time_t> modification_time(const std::string& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(to_fs_path(path), ec);
    if (ec) return std::nullopt;
    return std::chrono::system_clock::to_time_t(std::chrono::clock_cast<std::chrono::system_clock>(time));
}

// Calls visit(name, kind) for every entry of the directory, in listing order,
// until visit returns false. False when the directory cannot be read.
template <typename Visit>
bool list_directory(const std::string& dir, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : to_fs_path(dir), ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        const auto type = it->symlink_status(kind_ec).type();
        if (!visit(from_fs_path(it->path().filename()), kind_ec ? EntryKind::unknown : kind_of(type))) break;
    }
    return true;
}
#else
EntryKind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISREG(mode)) return EntryKind::regular;
    if (S_ISLNK(mode)) return EntryKind::symlink;
    return EntryKind::other;
}

std::optional<struct stat> stat_at(const std::string& path, bool follow) {
    if (!usable(path)) return std::nullopt;
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return st;
}

std::optional<EntryKind> kind_at(const std::string& path, bool follow) {
    const auto st = stat_at(path, follow);
    if (!st) return std::nullopt;
    return kind_of(st->st_mode);
}

std::optional<std::time_t> modification_time(const std::string& path) {
    const auto st = stat_at(path, true);
    if (!st) return std::nullopt;
    return st->st_mtime;
}

EntryKind kind_of_entry(const dirent& entry) {
#ifdef DT_UNKNOWN
    switch (entry.d_type) {
        case DT_DIR:
            return EntryKind::directory;
        case DT_REG:
            return EntryKind::regular;
        case DT_LNK:
            return EntryKind::symlink;
        case DT_UNKNOWN:
            return EntryKind::unknown;
        default:
            return EntryKind::other;
    }
#else
    (void)entry;
    return EntryKind::unknown;
#endif
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls visit(name, kind) for every entry of the directory, in listing order,
// until visit returns false. False when the directory cannot be read.
template <typename Visit>
bool list_directory(const std::string& dir, Visit&& visit) {
    const std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.empty() ? "." : dir.c_str()));
    if (!handle) return false;
    while (const dirent* entry = ::readdir(handle.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (!visit(name, kind_of_entry(*entry))) break;
    }
    return true;
}
#endif

bool is_directory(const std::string& path) { return kind_at(path, true) == EntryKind::directory; }

// A directory entry that is itself a directory (not a link to one).
bool is_real_directory(const std::string& path, EntryKind hint) {
    if (hint != EntryKind::unknown) return hint == EntryKind::directory;
    return kind_at(path, false) == EntryKind::directory;
}

// A directory entry through which a path can go on (links to directories too).
bool leads_to_directory(const std::string& path, EntryKind hint) {
    if (hint == EntryKind::directory) return true;
    if (hint == EntryKind::regular || hint == EntryKind::other) return false;
    return is_directory(path);
}

bool is_regular_file(const std::string& path, EntryKind hint) {
    if (hint == EntryKind::regular) return true;
    if (hint == EntryKind::directory || hint == EntryKind::other) return false;
    return kind_at(path, true) == EntryKind::regular;
}

bool local_time(std::time_t time, std::tm& out) {
#ifdef _WIN32
    return localtime_s(&out, &time) == 0;
#else
    return localtime_r(&time, &out) != nullptr;
#endif
}

// The date filter: true when the file passes, false (with the message) for a bad date.
bool modified_on_or_after(const std::string& path, const std::string& date_text, const MessageSink& print) {
    const auto date = parse_calendar_date(date_text);
    if (!date) {
        emit(print, "Error: Invalid date format '" + date_text + "'. Use YYYY-MM-DD.");
        return false;
    }
    const auto mtime = modification_time(path);
    if (!mtime) return false;
    std::tm local{};
    if (!local_time(*mtime, local)) return false;
    // Any time of the day is at or after its midnight, so comparing the local
    // calendar date is the same as comparing with 00:00 of that day, also on a
    // day whose midnight a clock change skipped.
    const long long file_day = (local.tm_year + 1900LL) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    const long long limit_day = date->year * 10000LL + date->month * 100 + date->day;
    return file_day >= limit_day;
}

bool include_candidate(const std::string& path, EntryKind hint, const ExclusionSet& exclusions,
                       const std::optional<std::string>& modified_since, const MessageSink& print) {
    if (!is_regular_file(path, hint)) return false;
    if (exclusions.excludes(path)) return false;
    if (modified_since && !modified_since->empty()) return modified_on_or_after(path, *modified_since, print);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// File list

std::vector<std::string> read_file_list(const std::string& file_list_path, const MessageSink& print) {
    const auto not_found = [&] {
        emit(print, "Error: File list '" + file_list_path + "' not found.");
        return std::vector<std::string>{};
    };
    if (!usable(file_list_path)) return not_found();
#ifdef _WIN32
    const fs::path path = to_fs_path(file_list_path);
#else
    const fs::path path = file_list_path;
#endif
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return not_found();
        throw fs::filesystem_error("cannot read file list", path, ec);
    }
    if (status.type() == fs::file_type::not_found) return not_found();
    if (status.type() == fs::file_type::directory)
        throw fs::filesystem_error("cannot read file list", path, std::make_error_code(std::errc::is_a_directory));

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno != 0 ? errno : EIO;
        throw fs::filesystem_error("cannot read file list", path, std::error_code(error, std::generic_category()));
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw fs::filesystem_error("cannot read file list", path, std::make_error_code(std::errc::io_error));

    std::string_view text(content);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = decode_utf8(text, pos);
        if (c > 0x10FFFF)
            throw std::system_error(
                std::make_error_code(std::errc::illegal_byte_sequence),
                "File list '" + file_list_path + "' is not UTF-8 text (byte " + std::to_string(pos + 1) + ")");
        pos += length;
    }

    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        if (!line.empty()) entries.emplace_back(line);
        start = end;
        if (start < text.size()) start += text.compare(start, 2, "\r\n") == 0 ? 2 : 1;
    }
    return entries;
}

// ---------------------------------------------------------------------------
// Paths

std::string normalize_path_text(std::string_view path) {
    if (path.empty()) return {};
    auto [root, rest] = split_root(path);
    std::string out = root;
    bool first = true;
    for (std::string_view part : components(rest)) {
        if (!first) out.push_back(separator);
        out.append(part);
        first = false;
    }
    if (out.empty()) out = ".";
    return out;
}

// ---------------------------------------------------------------------------
// Filter

std::optional<CalendarDate> parse_calendar_date(std::string_view text) {
    const auto digits = [](std::string_view s, std::size_t min, std::size_t max) -> std::optional<int> {
        if (s.size() < min || s.size() > max) return std::nullopt;
        int value = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    const std::size_t first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto year = digits(text.substr(0, first), 4, 4);
    const auto month = digits(text.substr(first + 1, second - first - 1), 1, 2);
    const auto day = digits(text.substr(second + 1), 1, 2);
    if (!year || !month || !day) return std::nullopt;
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
    static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    const int limit = days_in_month[*month - 1] + (*month == 2 && leap ? 1 : 0);
    if (*day > limit) return std::nullopt;
    return CalendarDate{*year, *month, *day};
}

// Bounds of one match of an exclusion expression against a path: steps of the
// matcher, and the depth of its backtracking (in KiB of heap).
constexpr std::uint32_t EXCLUSION_MATCH_LIMIT = 1'000'000;
constexpr std::uint32_t EXCLUSION_DEPTH_LIMIT = 10'000;

struct ExclusionSet::Pattern {
    std::string text;
    std::optional<std::string> directory_suffix;  // the directory test
    std::optional<Wildcard> wildcard;             // the wildcard test
    bool regex_test = false;                      // the regular-expression test
    pcre2_code* code = nullptr;                   // absent: the plain-text fallback
    pcre2_match_data* match_data = nullptr;
    pcre2_match_context* limits = nullptr;
    std::string plain;  // the fallback's text: the pattern without its "^"
    mutable bool failure_reported = false;

    Pattern(std::string pattern, NameRules rules) : text(std::move(pattern)) {
        if (!text.empty() && (text.back() == '/' || text.back() == '\\')) {
            const std::size_t end = text.find_last_not_of("/\\");
            directory_suffix = end == std::string::npos ? std::string() : text.substr(0, end + 1);
        }
        if (text.find_first_of("*?") != std::string::npos) wildcard.emplace(text, rules);
        if (!text.empty() && text.front() == '^') {
            regex_test = true;
            std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
#ifdef PCRE2_MATCH_INVALID_UTF
            options |= PCRE2_MATCH_INVALID_UTF;  // file names need not be valid UTF-8
#endif
            int error = 0;
            PCRE2_SIZE offset = 0;
            code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error, &offset,
                                 nullptr);
            if (code != nullptr) {
                pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // an optimisation; fine when unavailable
                match_data = pcre2_match_data_create(1, nullptr);
                limits = pcre2_match_context_create(nullptr);
                if (match_data == nullptr || limits == nullptr) {
                    pcre2_match_context_free(limits);
                    pcre2_match_data_free(match_data);
                    pcre2_code_free(code);
                    code = nullptr;
                    throw std::bad_alloc();
                }
                // Explicit bounds on the work of one match, whatever the
                // library was built with: a pattern that backtracks without
                // end gives up quickly instead of taking minutes per file.
                pcre2_set_match_limit(limits, EXCLUSION_MATCH_LIMIT);
                pcre2_set_depth_limit(limits, EXCLUSION_DEPTH_LIMIT);
            }
            plain = text.substr(1);
        }
    }

    ~Pattern() {
        pcre2_match_context_free(limits);
        pcre2_match_data_free(match_data);
        pcre2_code_free(code);
    }

    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    void report_failure(int rc) const {
        if (failure_reported) return;
        failure_reported = true;
        PCRE2_UCHAR reason[256];
        if (pcre2_get_error_message(rc, reason, sizeof reason) < 0) reason[0] = 0;
        fmt::print(stderr,
                   "Warning: the exclusion pattern '{}' could not be tested against some paths ({}); those files are "
                   "excluded.\n",
                   text, reinterpret_cast<const char*>(reason));
        std::fflush(stderr);
    }

    bool excludes(std::string_view path) const {
        if (directory_suffix) {
            const std::string_view parent = parent_text(path);
            if (parent.size() >= directory_suffix->size() &&
                parent.substr(parent.size() - directory_suffix->size()) == *directory_suffix)
                return true;
        }
        if (wildcard && (wildcard->matches(path) || wildcard->matches(file_name(path)))) return true;
        if (regex_test) {
            if (code == nullptr) return path.find(plain) != std::string_view::npos;
            const int rc =
                pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0, match_data, limits);
            if (rc >= 0) return true;
            if (rc != PCRE2_ERROR_NOMATCH) {
                // Whether the pattern matches is unknown (a limit was hit):
                // leave the file out rather than let it through.
                report_failure(rc);
                return true;
            }
        }
        return false;
    }
};

ExclusionSet::ExclusionSet(const std::optional<std::vector<std::string>>& patterns, NameRules rules) : rules_(rules) {
    if (!patterns) return;
    for (const std::string& pattern : *patterns) patterns_.push_back(std::make_unique<Pattern>(pattern, rules_));
}

ExclusionSet::~ExclusionSet() = default;

bool ExclusionSet::excludes(std::string_view path_text) const {
    for (const auto& pattern : patterns_)
        if (pattern->excludes(path_text)) return true;
    return false;
}

bool should_exclude_file(std::string_view file_path, const std::optional<std::vector<std::string>>& exclude_patterns) {
    if (!exclude_patterns || exclude_patterns->empty()) return false;
    return ExclusionSet(exclude_patterns).excludes(file_path);
}

bool should_include_file(std::string_view file_path, const std::optional<std::vector<std::string>>& exclude_patterns,
                         const std::optional<std::string>& modified_since, const MessageSink& print) {
    const ExclusionSet exclusions(exclude_patterns);
    return include_candidate(std::string(file_path), EntryKind::unknown, exclusions, modified_since, print);
}

// ---------------------------------------------------------------------------
// Expansion

namespace {

// Resolves expanded patterns against the file system and collects the files
// that pass the filter, in order, each once.
class Resolver {
public:
    Resolver(bool recursive, const std::optional<std::vector<std::string>>& exclude_patterns,
             const std::optional<std::string>& modified_since, const ExpansionHooks& hooks)
        : recursive_(recursive), exclusions_(exclude_patterns), modified_since_(modified_since), hooks_(hooks) {}

    void resolve_input(const std::string& input) {
        if (input == "-") return;
        PatternExpansion expansion(input);
        std::string pattern;
        matched_ = 0;
        while (!stopped() && expansion.next(pattern)) resolve_pattern(pattern);
        if (matched_ == 0 && !stopped() && hooks_.unmatched) hooks_.unmatched(input);
    }

    std::vector<std::string> take_results() {
        seen_.clear();
        std::vector<std::string> results;
        results.reserve(results_.size());
        while (!results_.empty()) {
            results.push_back(std::move(results_.front()));
            results_.pop_front();  // frees the deque's blocks as it goes
        }
        return results;
    }

private:
    bool stopped() {
        if (!stopped_ && hooks_.stop_requested && hooks_.stop_requested()) stopped_ = true;
        return stopped_;
    }

    void resolve_pattern(const std::string& pattern) {
        if (!usable(pattern)) return;
        // One pattern never yields the same path twice (see offer), so paths
        // need comparing only once a second pattern adds to earlier results.
        if (!deduplicating_ && !results_.empty()) {
            deduplicating_ = true;
            for (const std::string& path : results_) remember(path);
        }
        const std::string normalized = normalize_path_text(pattern);
        if (is_directory(normalized)) {
            list_directory_entries(normalized);
        } else if (pattern.find_first_of("*?") != std::string::npos) {
            match_wildcard(pattern);
        } else if (kind_at(normalized, false)) {
            offer(normalized, EntryKind::unknown);
        }
    }

    void list_directory_entries(const std::string& dir) {
        if (recursive_) {
            walk(
                dir, true, [&](std::string&& path, EntryKind kind) { offer(std::move(path), kind); }, nullptr);
            return;
        }
        list_directory(dir, [&](std::string_view name, EntryKind kind) {
            if (stopped()) return false;
            if (name.find('.') != std::string_view::npos) offer(join(dir, name), kind);
            return true;
        });
    }

    // Depth first below `root`: each directory's own entries (passed to
    // on_entry), then the subtree of each of its subdirectories in turn. Links
    // to directories are entries but are not descended into. Directories that
    // cannot be read are skipped. on_directory, when given, is called for root
    // and every directory below it, in the same order.
    template <typename OnEntry>
    void walk(const std::string& root, bool report_entries, OnEntry&& on_entry,
              const std::function<void(const std::string&)>& on_directory) {
        struct Frame {
            std::string dir;
            std::vector<std::string> subdirs;
            std::size_t next = 0;
        };
        std::vector<Frame> stack;
        const auto enter = [&](std::string dir) {
            if (on_directory) on_directory(dir);
            Frame frame{std::move(dir), {}, 0};
            list_directory(frame.dir, [&](std::string_view name, EntryKind kind) {
                if (stopped()) return false;
                std::string path = join(frame.dir, name);
                if (is_real_directory(path, kind)) frame.subdirs.emplace_back(name);
                if (report_entries) on_entry(std::move(path), kind);
                return true;
            });
            stack.push_back(std::move(frame));
        };
        enter(root);
        while (!stack.empty() && !stopped()) {
            Frame& top = stack.back();
            if (top.next == top.subdirs.size()) {
                stack.pop_back();
                continue;
            }
            std::string child = join(top.dir, top.subdirs[top.next++]);
            enter(std::move(child));
        }
    }

    void match_wildcard(const std::string& pattern) {
        const bool anywhere = pattern.find("**") != std::string::npos;
        std::string text = pattern;
        if (anywhere) {
            std::string replaced;
            std::size_t pos = 0;
            for (std::size_t hit; (hit = text.find("**", pos)) != std::string::npos; pos = hit + 2)
                replaced.append(text, pos, hit - pos).push_back('*');
            replaced.append(text, pos);
            text = std::move(replaced);
        }
        const auto [root, rest] = split_root(text);
        std::vector<Component> parts;
        for (std::string_view part : components(rest)) {
            Component component{std::string(part), std::nullopt};
            if (has_wildcard_characters(part)) component.wildcard.emplace(part);
            parts.push_back(std::move(component));
        }
        if (parts.empty()) return;
        if (!anywhere || !root.empty()) {
            glob(root, parts, 0);
            return;
        }
        // The pattern is tried from the current directory and from every
        // directory below it. No path is found twice: a match from directory D
        // is D's path followed by exactly one name per component, so two
        // different starting directories give different texts.
        walk(
            std::string(), false, [](std::string&&, EntryKind) {},
            [&](const std::string& dir) { glob(dir, parts, 0); });
    }

    struct Component {
        std::string text;
        std::optional<Wildcard> wildcard;
    };

    // Matches parts[index...] in the directory `dir`, in listing order.
    void glob(const std::string& dir, const std::vector<Component>& parts, std::size_t index) {
        const Component& part = parts[index];
        const bool last = index + 1 == parts.size();
        if (!part.wildcard) {
            std::string path = join(dir, part.text);
            if (last) {
                if (kind_at(path, false)) offer(std::move(path), EntryKind::unknown);
            } else if (is_directory(path)) {
                glob(path, parts, index + 1);
            }
            return;
        }
        std::vector<std::string> next_dirs;
        list_directory(dir, [&](std::string_view name, EntryKind kind) {
            if (stopped()) return false;
            if (!part.wildcard->matches(name)) return true;
            std::string path = join(dir, name);
            if (last)
                offer(std::move(path), kind);
            else if (leads_to_directory(path, kind))
                next_dirs.push_back(std::move(path));
            return true;
        });
        for (const std::string& next : next_dirs) {
            if (stopped()) return;
            glob(next, parts, index + 1);
        }
    }

    // Within one pattern every path is new: a listing or a walk meets each
    // entry once (links to directories are not entered), and matching takes
    // one distinct name per component.
    void offer(std::string path, EntryKind hint) {
        if (!include_candidate(path, hint, exclusions_, modified_since_, hooks_.print)) return;
        ++matched_;  // also a file that an earlier input found already
        if (deduplicating_ && seen(path)) return;
        results_.push_back(std::move(path));
        if (deduplicating_) remember(results_.back());
    }

#ifdef _WIN32
    static std::string key_of(std::string_view path) {
        std::string key(path);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    }
    bool seen(const std::string& path) const { return seen_.count(key_of(path)) != 0; }
    void remember(const std::string& path) { seen_.insert(key_of(path)); }
#else
    bool seen(const std::string& path) const { return seen_.count(path) != 0; }
    // Holds a view of a string in the deque, whose elements never move.
    void remember(const std::string& path) { seen_.insert(path); }
#endif

    bool recursive_;
    ExclusionSet exclusions_;
    const std::optional<std::string>& modified_since_;
    const ExpansionHooks& hooks_;
    bool stopped_ = false;
    bool deduplicating_ = false;
    std::size_t matched_ = 0;  // files the current input gave
    std::deque<std::string> results_;
#ifdef _WIN32
    std::unordered_set<std::string> seen_;
#else
    std::unordered_set<std::string_view> seen_;
#endif
};

}  // namespace

std::vector<fs::path> enhanced_expand_inputs(const std::vector<std::string>& inputs, bool recursive,
                                             const std::optional<std::vector<std::string>>& exclude_patterns,
                                             const std::optional<std::string>& modified_since,
                                             const ExpansionHooks& hooks) {
    std::vector<fs::path> paths;
    for (std::string& text : expand_inputs(inputs, recursive, exclude_patterns, modified_since, hooks)) {
#ifdef _WIN32
        paths.push_back(to_fs_path(text));
#else
        paths.emplace_back(std::move(text));
#endif
    }
    return paths;
}

std::vector<std::string> expand_inputs(const std::vector<std::string>& inputs, bool recursive,
                                       const std::optional<std::vector<std::string>>& exclude_patterns,
                                       const std::optional<std::string>& modified_since, const ExpansionHooks& hooks) {
    Resolver resolver(recursive, exclude_patterns, modified_since, hooks);
    for (const std::string& input : inputs) resolver.resolve_input(input);
    return resolver.take_results();
}

}  // namespace mordaxel::detail
