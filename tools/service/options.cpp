/*
 * Turns the command-line arguments into an Options value, and supplies the help text and the lists
 * of member paths that report options may name. parse_options walks the arguments once, splits any
 * "--name=value" argument, and dispatches on the name. Each option either takes its inline value
 * or consumes the next argument, while flags refuse an inline value. The helpers check each value
 * against its range or shape and report the first problem by throwing UsageError through fail,
 * which stops parsing. A repeated single-value option keeps its last value, while the fault
 * options held in vectors accumulate every occurrence.
 */
#include "options.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace mordaxel::service {

namespace {

// help_text returns this text verbatim; the ranges it states are enforced separately by the limits
// passed to the parsers in parse_options, so a changed limit needs a matching change here.
const char* const kHelp = R"(Usage: mordaxel-service [options]

A local stand-in for the conversion service: serves the version-1 API on
127.0.0.1, converts Markdown to HTML and PNG/JPEG/BMP/TGA/GIF images into each
other, and copies any listed format to itself. It prints
"listening on 127.0.0.1:PORT" once it accepts connections and, when it stops
(SIGINT or SIGTERM), the counts of connections accepted and requests served.
It keeps its files in a temporary directory of its own and removes it on exit.

Options:
  --port N                 port to listen on; 0 (default) picks a free one
  --app ID                 application ID to accept (default: free)
  --token TOKEN            bearer token to accept (default: GUEST-PASS)
  --work-dir DIR           where to create the temporary directory
                           (default: $TMPDIR or /tmp)
  --max-upload BYTES       refuse larger uploads with LIMIT_UPLOAD_SIZE
                           (default: 0, no limit)
  --mcredits N             mCredits charged per successful conversion (default: 1)
  --threads N              connections served at once (default: 64)
  --io-timeout SECONDS     longest wait for one read or write on a connection
                           (default: 60)
  --stats-file FILE        keep the counts, as JSON, in FILE (rewritten after
                           every connection and request, and at the end),
                           with the most conversions open at once (created,
                           result not yet fetched)
  --copy-any               convert between any two known formats that have no
                           converter of their own by handing back the uploaded
                           bytes (to try out commands such as "convert
                           report.docx -t pdf")
  --verbose                log every request on standard error
  --help                   show this help and exit

Fault switches (for tests of clients):
  --delay SECONDS          a task completes no sooner than SECONDS after it
                           was created (fractions allowed)
  --delay-polls N          the first N status polls of a task answer "running"
  --drop-connections N     close the first N connections without an answer
  --cut-download BYTES     close every download after BYTES bytes of the body
  --warning [PATH=]CODE[:MESSAGE]
                           add a warning object to every JSON answer, at PATH:
                           warning (default), result.warning,
                           result.output.warning or result.output.result.warning
                           (skipped where the answer has no object to hold it)
  --error ENDPOINT:[PATH=]CODE[:MESSAGE]
                           answer requests to ENDPOINT with an error object, at
                           PATH: error (default), "" (the answer itself),
                           result.error or result.output.result.error; the
                           status fits the code (401, 404 ...) at the first two
                           paths and is 200 inside a result
  --html-error ENDPOINT:STATUS
                           answer requests to ENDPOINT with an HTML page
  --stall ENDPOINT[:SECONDS]
                           hold requests to ENDPOINT unanswered: for SECONDS,
                           then answer as usual, or without SECONDS until the
                           client leaves or the service stops (the connection
                           then closes without an answer)
  --gzip                   gzip every JSON answer (Content-Encoding: gzip),
                           whatever the request accepts
  --redirect-once          answer the first request under /v1 with a
                           307 redirect to the same path under /redirected/v1,
                           which serves the same API
  --invalid-json ENDPOINT  answer requests to ENDPOINT with a JSON content type
                           and a body that breaks off in the middle of an object
  --bare-json ENDPOINT     answer requests to ENDPOINT with the empty object {},
                           without any of the members of the usual answer
  --huge-json ENDPOINT:BYTES
                           pad the usual JSON answers of ENDPOINT with a member
                           "padding" that makes them about BYTES long
  --reset-upload BYTES     reset the connection of every upload after BYTES
                           bytes of its file, without an answer
  --stall-download BYTES   send BYTES bytes of every download's body, then
                           nothing more until the client leaves
  --endless-download       send every download's body and then zeros without
                           end (chunked, no length announced)
  --faults-for TEXT        apply --error, --html-error, --stall, --invalid-json,
                           --bare-json, --huge-json, --reset-upload,
                           --cut-download, --stall-download and
                           --endless-download only to the requests about
                           uploads whose file name contains TEXT (the upload,
                           once its body has been read, and the requests that
                           name its connectors); other requests are served as
                           usual
ENDPOINT is a request path such as /v1/convert/file, or * for every path.
Options that take a value also accept the --name=value form; the ones that
describe a fault may be given more than once.
)";

// Being [[noreturn]], it can end a branch of a value-returning function, as in parse_number and
// parse_seconds, without a return after it.
[[noreturn]] void fail(const std::string& message) { throw UsageError(message); }

// Accepts only a whole plain number for T: from_chars must consume the entire text, and its range
// error covers values too large for T. Example: "--port", "70000" parses, then fails 70000 >
// 65535; "12x" fails because ptr stops before 'x'; "-1" fails for unsigned types. Without
// max_value, the message prints the type's own maximum.
template <typename T>
T parse_number(const std::string& option, const std::string& text, T min_value,
               T max_value = std::numeric_limits<T>::max()) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end || value < min_value || value > max_value)
        fail(fmt::format("{} expects a whole number from {} to {}, not '{}'", option, min_value, max_value, text));
    return value;
}

// std::stod throws on text without a number or out of double range; setting used to 0 then makes
// the check below fail. Example: "1.5" gives 1.5, "2s" stops after one of two characters and
// fails, and "inf" parses but is rejected by isfinite.
double parse_seconds(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size() || !std::isfinite(value) || value < 0 || value > 86400.0)
        fail(fmt::format("{} expects a number of seconds from 0 to 86400, not '{}'", option, text));
    return value;
}

// A code is one or more of A-Z, 0-9 and '_': "LIMIT_UPLOAD_SIZE" passes, "bad-code" and the empty
// string fail.
bool valid_code(const std::string& code) {
    return !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// "[PATH=]CODE[:MESSAGE]" with PATH one of `allowed`.
ReportSpec parse_report(const std::string& option, const std::string& text, const std::string& default_path,
                        const std::vector<std::string>& allowed) {
    // A PATH prefix is taken only when '=' comes before the first ':', so an '=' inside the
    // message stays there. Example: "CODE:a=b" has colon 4 and equals 6, so the path stays the
    // default; "result.error=X:msg" gives path "result.error", code "X", message "msg"; "=X" gives
    // the empty path, which only error_paths allows.
    ReportSpec spec;
    spec.path = default_path;
    std::string rest = text;
    const auto colon = rest.find(':');
    const auto equals = rest.find('=');
    if (equals != std::string::npos && (colon == std::string::npos || equals < colon)) {
        spec.path = rest.substr(0, equals);
        rest = rest.substr(equals + 1);
        if (std::find(allowed.begin(), allowed.end(), spec.path) == allowed.end()) {
            std::string list;
            // Builds the list for the error message with ", " between entries, showing the empty
            // path as "" so it is visible.
            for (const auto& p : allowed) list += (list.empty() ? "" : ", ") + (p.empty() ? std::string("\"\"") : p);
            fail(fmt::format("{}: '{}' is not one of the paths {}", option, spec.path, list));
        }
    }
    // The code ends at the next ':', so everything after it, including further colons, is the
    // message.
    const auto sep = rest.find(':');
    spec.code = rest.substr(0, sep);
    spec.message = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
    if (!valid_code(spec.code))
        fail(fmt::format("{}: '{}' is not a code (capitals, digits and underscores)", option, spec.code));
    // Both "CODE" and "CODE:" end here with an empty message and get the default text.
    if (spec.message.empty()) spec.message = fmt::format("Injected {} for testing.", spec.code);
    return spec;
}

// Checks only the first character: "*" or anything starting with '/' passes, with no further check
// of the path.
std::string parse_endpoint(const std::string& option, const std::string& text) {
    if (text != "*" && (text.empty() || text.front() != '/'))
        fail(fmt::format("{}: the endpoint must be a path beginning with '/' or '*', not '{}'", option, text));
    return text;
}

// Splits "ENDPOINT:REST" at the first colon.
std::pair<std::string, std::optional<std::string>> split_endpoint(const std::string& text) {
    // Splits at the first colon, so the endpoint cannot hold ':' while the rest can:
    // "/v1/x:CODE:msg" gives "/v1/x" and "CODE:msg". No colon gives nullopt, which --stall reads
    // as "no duration" and the other options reject.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

// Built once on first use as a function-local static and returned by reference, so callers may
// keep the reference.
const std::vector<std::string>& warning_paths() {
    static const std::vector<std::string> paths{"warning", "result.warning", "result.output.warning",
                                                "result.output.result.warning"};
    return paths;
}

const std::vector<std::string>& error_paths() {
    // The empty path puts the error object at the top level of the answer, as the help text
    // describes.
    static const std::vector<std::string> paths{"", "error", "result.error", "result.output.result.error"};
    return paths;
}

// Copies the literal into a new std::string on each call.
std::string help_text() { return kHelp; }

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Only arguments starting with "--" are split, at their first '=': "--token=a=b" gives the
        // value "a=b", "--port=" gives an empty value that parse_number rejects, and "-h" is never
        // split.
        if (name.rfind("--", 0) == 0) {
            if (const auto eq = name.find('='); eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
        }
        // For example, "--verbose=1" fails with "--verbose takes no value".
        const auto flag = [&] {
            if (inline_value) fail(fmt::format("{} takes no value", name));
        };
        // Taking the next argument advances i, so the loop's ++i skips it. Any next argument is
        // taken, even one that starts with "--": "--app --verbose" sets app to "--verbose".
        const auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) fail(fmt::format("{} needs a value", name));
            return args[++i];
        };

        if (name == "--help" || name == "-h") {
            flag();
            o.help = true;
        } else if (name == "--port") {
            // 0 stays allowed: serve then binds to any free port.
            o.port = parse_number<int>(name, value(), 0, 65535);
        } else if (name == "--app") {
            o.app = value();
            if (o.app.empty()) fail("--app must not be empty");
        } else if (name == "--token") {
            o.token = value();
            if (o.token.empty()) fail("--token must not be empty");
        } else if (name == "--work-dir") {
            o.work_dir = value();
        } else if (name == "--max-upload") {
            // With no upper bound given, any value of std::uint64_t is accepted.
            o.max_upload = parse_number<std::uint64_t>(name, value(), 0);
        } else if (name == "--mcredits") {
            o.mcredits = parse_number<std::int64_t>(name, value(), 0);
        } else if (name == "--threads") {
            o.threads = parse_number<std::size_t>(name, value(), 1, 1024);
        } else if (name == "--io-timeout") {
            o.io_timeout = parse_number<int>(name, value(), 1, 86400);
        } else if (name == "--stats-file") {
            o.stats_file = value();
        } else if (name == "--copy-any") {
            flag();
            o.copy_any = true;
        } else if (name == "--verbose") {
            flag();
            o.verbose = true;
        } else if (name == "--delay") {
            o.delay_seconds = parse_seconds(name, value());
        } else if (name == "--delay-polls") {
            o.delay_polls = parse_number<std::uint64_t>(name, value(), 0);
        } else if (name == "--drop-connections") {
            o.drop_connections = parse_number<std::uint64_t>(name, value(), 0);
        } else if (name == "--cut-download") {
            // cut_download is optional, so "--cut-download 0" still counts as set, unlike the
            // fault counters that use 0 as their default.
            o.cut_download = parse_number<std::uint64_t>(name, value(), 0);
        } else if (name == "--warning") {
            o.warnings.push_back(parse_report(name, value(), "warning", warning_paths()));
        } else if (name == "--error") {
            const auto [endpoint, rest] = split_endpoint(value());
            // A value without a colon has no code part, so it is rejected here before the endpoint
            // is checked.
            if (!rest) fail("--error expects ENDPOINT:[PATH=]CODE[:MESSAGE]");
            o.errors.push_back({parse_endpoint(name, endpoint), parse_report(name, *rest, "error", error_paths())});
        } else if (name == "--html-error") {
            const auto [endpoint, rest] = split_endpoint(value());
            if (!rest) fail("--html-error expects ENDPOINT:STATUS");
            // The status must be from 100 to 599.
            o.html_errors.push_back({parse_endpoint(name, endpoint), parse_number<int>(name, *rest, 100, 599)});
        } else if (name == "--stall") {
            const auto [endpoint, rest] = split_endpoint(value());
            StallFault stall{parse_endpoint(name, endpoint), std::nullopt};
            // "/v1/x:" yields an empty rest, which parse_seconds rejects; only a missing colon
            // means an open-ended stall.
            if (rest) stall.seconds = parse_seconds(name, *rest);
            o.stalls.push_back(stall);
        } else if (name == "--gzip") {
            flag();
            o.gzip = true;
        } else if (name == "--redirect-once") {
            flag();
            o.redirect_once = true;
        } else if (name == "--invalid-json") {
            o.invalid_json.push_back(parse_endpoint(name, value()));
        } else if (name == "--bare-json") {
            o.bare_json.push_back(parse_endpoint(name, value()));
        } else if (name == "--huge-json") {
            const auto [endpoint, rest] = split_endpoint(value());
            if (!rest) fail("--huge-json expects ENDPOINT:BYTES");
            o.huge_json.push_back(
                {parse_endpoint(name, endpoint), parse_number<std::uint64_t>(name, *rest, 0, std::uint64_t{1} << 31)});
        } else if (name == "--reset-upload") {
            o.reset_upload = parse_number<std::uint64_t>(name, value(), 0);
        } else if (name == "--stall-download") {
            o.stall_download = parse_number<std::uint64_t>(name, value(), 0);
        } else if (name == "--endless-download") {
            o.endless_download = true;
        } else if (name == "--faults-for") {
            o.faults_for = value();
            if (o.faults_for.empty()) fail("--faults-for must not be empty");
        } else {
            // Quotes the argument as given, including any "=value" part.
            fail(fmt::format("unknown option '{}'", args[i]));
        }
    }
    // --help does not stop parsing, so a bad argument after it still throws UsageError and main
    // returns 2 before printing help.
    return o;
}

}  // namespace mordaxel::service
