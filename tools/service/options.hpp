#pragma once

// Command-line options of mordaxel-service: where it listens, the credential it
// accepts, and the fault switches that tests use to make it misbehave.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mordaxel::service {

// A report object (error or warning) and the member path where it is put in an
// answer. An empty path means the answer itself is the report object.
struct ReportSpec {
    std::string path;
    std::string code;
    std::string message;
};

// Answer requests to `endpoint` ("*" for every path) with an error object.
struct ErrorFault {
    std::string endpoint;
    ReportSpec report;
};

// Answer requests to `endpoint` with an HTML page and the given status.
struct HtmlFault {
    std::string endpoint;
    int status = 500;
};

// Hold requests to `endpoint` without answering: for `seconds`, or until the
// client goes away or the service stops when no duration is given.
struct StallFault {
    std::string endpoint;
    std::optional<double> seconds;
};

// Answer requests to `endpoint` with the usual answer padded to about `bytes` bytes.
struct HugeFault {
    std::string endpoint;
    std::uint64_t bytes = 0;
};

struct Options {
    int port = 0;
    std::string app = "free";
    std::string token = "GUEST-PASS";
    std::filesystem::path work_dir;  // empty: the system's temporary directory
    std::uint64_t max_upload = 0;    // bytes; 0 = no limit
    std::int64_t mcredits = 1;       // charged per successful conversion
    std::size_t threads = 64;
    int io_timeout = 60;    // seconds a single read or write on a connection may wait
    bool copy_any = false;  // pairs without a converter convert by copying the bytes

    // Fault switches.
    double delay_seconds = 0;
    std::uint64_t delay_polls = 0;
    std::uint64_t drop_connections = 0;
    std::optional<std::uint64_t> cut_download;
    std::vector<ReportSpec> warnings;
    std::vector<ErrorFault> errors;
    std::vector<HtmlFault> html_errors;
    std::vector<StallFault> stalls;
    bool gzip = false;
    bool redirect_once = false;
    std::vector<std::string> invalid_json;  // endpoints answered with a body that is not JSON
    std::vector<std::string> bare_json;     // endpoints answered with an empty JSON object
    std::vector<HugeFault> huge_json;
    std::optional<std::uint64_t> reset_upload;    // reset uploads after this many bytes of the file
    std::optional<std::uint64_t> stall_download;  // stop sending downloads after this many bytes
    bool endless_download = false;                // downloads never end
    std::string faults_for;                       // when set: the faults concern only uploads whose name contains it

    std::filesystem::path stats_file;
    bool verbose = false;
    bool help = false;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UsageError with a one-line description of what is wrong.
Options parse_options(const std::vector<std::string>& args);

std::string help_text();

// The member paths where the client looks for warning and error objects.
const std::vector<std::string>& warning_paths();
const std::vector<std::string>& error_paths();

}  // namespace mordaxel::service
