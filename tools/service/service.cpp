#include "service.hpp"

#include "http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace mordaxel::service {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxFieldBytes = 1 << 20;  // one form field, and a whole form body
constexpr std::size_t kMaxFields = 64;
constexpr std::size_t kDownloadChunk = 64 * 1024;
const char* const kJsonType = "application/json; charset=utf-8";
const char* const kUploadPath = "/v1/upload/file";
const char* const kRedirectPrefix = "/redirected";

enum class Endpoint {
    Upload,
    ConvertFile,
    ConvertStatus,
    TaskResponse,
    DownloadUrl,
    DownloadUrlGet,
    FormatGet,
    ConvertGraph,
    ConvertFormats,
};

const std::vector<std::pair<std::string_view, Endpoint>> kEndpoints{
    {"/v1/upload/file", Endpoint::Upload},
    {"/v1/convert/file", Endpoint::ConvertFile},
    {"/v1/convert/status", Endpoint::ConvertStatus},
    {"/v1/task/response", Endpoint::TaskResponse},
    {"/v1/download/url", Endpoint::DownloadUrl},
    {"/v1/download/url/get", Endpoint::DownloadUrlGet},
    {"/v1/format/get", Endpoint::FormatGet},
    {"/v1/convert/graph", Endpoint::ConvertGraph},
    {"/v1/convert/formats", Endpoint::ConvertFormats},
};

// The API path a request path stands for: the redirect target serves the same API.
std::string api_path(const std::string& path) {
    const std::string_view prefix = kRedirectPrefix;
    if (path.rfind(std::string(prefix) + "/v1/", 0) == 0) return path.substr(prefix.size());
    return path;
}

std::optional<Endpoint> find_endpoint(const std::string& path) {
    for (const auto& [p, e] : kEndpoints)
        if (p == path) return e;
    return std::nullopt;
}

std::string endpoint_list() {
    std::string list;
    for (const auto& [p, e] : kEndpoints) list += (list.empty() ? "" : ", ") + std::string(p);
    return list;
}

template <typename Range>
std::string join(const Range& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + std::string(item);
    return out;
}

int status_for(const std::string& code) {
    if (code == "NOT_FOUND" || code == "FILE_NOT_EXISTS") return 404;
    if (code == "POST_METHOD_ALLOWED") return 405;
    if (code == "MISSING_AUTHORIZATION_HEADER" || code == "INVALID_AUTHORIZATION_HEADER" ||
        code == "INVALID_CREDENTIAL")
        return 401;
    if (code == "FREE_PLAN_DISALLOWED" || code == "INSUFFICIENT_MCREDITS") return 402;
    if (code == "DISABLED_FOR_FREE_APP" || code == "ONLY_DEVELOPMENT_REQUEST" || code == "ONLY_DEVELOPMENT_FILE" ||
        code == "UNVERIFIED_DOMAIN_CALLBACK")
        return 403;
    if (code == "DOWNLOAD_EXPIRED") return 410;
    if (code == "LIMIT_UPLOAD_SIZE") return 413;
    if (code == "TOO_MANY_REQUESTS" || code == "FREE_APP_LIMITED") return 429;
    if (code == "INTERNAL_SERVER_ERROR") return 500;
    if (code == "FAILED_CONVERT" || code == "NO_CONVERTER_INPUT_TO_OUTPUT") return 422;
    return 400;
}

std::string iso_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::uint64_t kilobytes(std::uint64_t bytes) { return (bytes + 1023) / 1024; }

bool fault_matches(const std::string& pattern, const std::string& path) { return pattern == "*" || pattern == path; }

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto dot = path.find('.', start);
        parts.push_back(path.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

Json report_object(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
}

std::string gzip(const std::string& input) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto produced = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(produced);
    return out;
}

// The last component of a client-given file name, without directories.
std::string base_name(const std::string& name) {
    const auto slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base == "." || base == "..") base.clear();
    return base;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The known format a file name's extension names, if any.
std::optional<std::string> format_of_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string ext = lower(name.substr(dot + 1));
    if (find_format(ext) == nullptr) return std::nullopt;
    return ext;
}

std::string content_disposition(const std::string& name) {
    std::string ascii;
    std::string encoded;
    for (const unsigned char c : name) {
        ascii += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~')
            encoded += static_cast<char>(c);
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The size that --huge-json pads the JSON answer of the request in progress to (0: none).
thread_local std::uint64_t tl_padding = 0;

class PaddingScope {
public:
    explicit PaddingScope(std::uint64_t bytes) { tl_padding = bytes; }
    ~PaddingScope() { tl_padding = 0; }
    PaddingScope(const PaddingScope&) = delete;
    PaddingScope& operator=(const PaddingScope&) = delete;
};

// Thrown once a fault has answered (or dropped) the request in progress.
struct Answered {};

// The connector named in the `data` field of a form, if it can be read.
std::optional<std::string> connector_of(const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& [name, value] : fields) {
        if (name != "data") continue;
        const Json data = Json::parse(value, nullptr, false);
        if (data.is_object() && data.contains("connector") && data["connector"].is_string())
            return data["connector"].get<std::string>();
    }
    return std::nullopt;
}

// Ends the connection after this answer: the request body was not (fully) read.
void end_connection(httplib::Response& res) {
    if (Connection* c = current_connection()) c->close_after_answer();
    res.set_header("Connection", "close");
}

// Reads and discards the request body so the connection can carry the next request.
void drain(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res) {
    bool ok = false;
    if (req.is_multipart_form_data())
        ok = reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
    else
        ok = reader([](const char*, size_t) { return true; });
    if (!ok) end_connection(res);
}

// A file written through a buffer; removed again unless kept.
class UploadFile {
public:
    explicit UploadFile(fs::path path) : path_(std::move(path)) {}
    ~UploadFile() {
        close();
        if (!keep_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    bool open() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0) buffer_.reserve(kBuffer);
        return fd_ >= 0;
    }
    bool write(const char* data, std::size_t n) {
        if (fd_ < 0) return false;
        if (buffer_.size() + n > kBuffer && !flush()) return false;
        if (n >= kBuffer) return write_all(data, n);
        buffer_.insert(buffer_.end(), data, data + n);
        return true;
    }
    bool finish() {
        const bool ok = flush();
        close();
        return ok && failed_ == false;
    }
    void discard() {
        close();
        std::error_code ec;
        fs::remove(path_, ec);
    }
    void keep() { keep_ = true; }

private:
    static constexpr std::size_t kBuffer = 256 * 1024;

    bool flush() {
        const bool ok = write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    bool write_all(const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failed_ = true;
                return false;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    fs::path path_;
    int fd_ = -1;
    bool keep_ = false;
    bool failed_ = false;
    std::vector<char> buffer_;
};

// ---- Reading members of the `data` object and of its `parameters`.

std::string string_key(const Json& data, const char* key) {
    if (!data.contains(key))
        throw ApiError{"MISSING_REQUIRED_DATA_KEY", fmt::format("The key `{}` is missing from `data`.", key)};
    const Json& value = data[key];
    if (!value.is_string())
        throw ApiError{"WRONG_TYPE_DATA_KEY",
                       fmt::format("The key `{}` of `data` must be a string, not {}.", key, value.type_name())};
    if (value.get_ref<const std::string&>().empty())
        throw ApiError{"WRONG_VALUE_DATA_KEY", fmt::format("The key `{}` of `data` must not be empty.", key)};
    return value.get<std::string>();
}

const Json& parameters_of(const Json& data, std::initializer_list<std::string_view> allowed) {
    if (!data.contains("parameters"))
        throw ApiError{
            "MISSING_REQUIRED_DATA_KEY",
            fmt::format("The key `parameters` is missing from `data`: it must be an object with {}.", join(allowed))};
    const Json& params = data["parameters"];
    if (!params.is_object())
        throw ApiError{"WRONG_TYPE_DATA_KEY",
                       fmt::format("The key `parameters` of `data` must be an object, not {}.", params.type_name())};
    for (const auto& [key, value] : params.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            throw ApiError{
                "INVALID_PARAMETER",
                fmt::format("The parameter `{}` is not accepted here; the parameters are: {}.", key, join(allowed))};
    }
    return params;
}

std::optional<std::string> string_parameter(const Json& params, const char* key, bool required) {
    if (!params.contains(key)) {
        if (!required) return std::nullopt;
        throw ApiError{"MISSING_REQUIRED_PARAMETER", fmt::format("The parameter `{}` is missing.", key)};
    }
    const Json& value = params[key];
    if (!value.is_string())
        throw ApiError{"WRONG_TYPE_PARAMETER",
                       fmt::format("The parameter `{}` must be a string, not {}.", key, value.type_name())};
    return value.get<std::string>();
}

const char* const kFormatShape =
    "a format is an extension in lower-case letters and digits, optionally followed by a hyphen and a type "
    "(e.g. pdf or txt-markdown)";

// Checks a format's spelling and that the service knows it.
void check_format(const std::string& format, const char* structure_code, const char* invalid_code, const char* what) {
    if (!well_formed_format(format))
        throw ApiError{structure_code, fmt::format("The {} format '{}' is malformed: {}.", what, format, kFormatShape)};
    if (find_format(format) == nullptr)
        throw ApiError{invalid_code, fmt::format("'{}' is not a valid {} format. Valid formats: {}.", format, what,
                                                 join(all_outputs()))};
}

std::vector<std::string> include_list(const Json& data, std::vector<std::string> defaults) {
    if (!data.contains("include")) return defaults;
    const Json& include = data["include"];
    if (!include.is_array())
        throw ApiError{"WRONG_TYPE_DATA_KEY", fmt::format("The key `include` of `data` must be an array of strings, "
                                                          "not {}.",
                                                          include.type_name())};
    std::vector<std::string> result;
    for (const auto& item : include) {
        if (!item.is_string() || (item != "result" && item != "entity"))
            throw ApiError{
                "WRONG_VALUE_DATA_KEY",
                fmt::format("The key `include` of `data` may list \"result\" and \"entity\", not {}.", item.dump())};
        result.push_back(item.get<std::string>());
    }
    return result;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return status < 400 ? "OK" : "Error";
    }
}

bool includes(const std::vector<std::string>& list, const char* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// ------------------------------------------------------------- records

struct Service::Upload {
    std::string id;
    fs::path path;
    std::string name;
    std::string content_type;
    std::uint64_t size = 0;
    std::optional<std::string> format;
};

struct Service::Task {
    std::string id;
    std::string mode;
    std::shared_ptr<const Upload> upload;
    std::string input_format;
    std::string output_format;
    ConverterKind kind = ConverterKind::Copy;
    fs::path output_path;
    std::string output_name;
    std::string created;
    Clock::time_point created_at;
    // Guarded by Service::mutex_:
    bool done = false;
    ConversionOutcome outcome;
    std::uint64_t output_size = 0;
    std::string finished;
    std::uint64_t polls = 0;
    mutable bool open = true;  // counted among the open conversions
};

struct Service::Download {
    std::string id;
    std::shared_ptr<const Task> task;
};

struct Service::Form {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<ApiError> error;  // found while reading
    bool broken = false;            // the body could not be read to its end
};

// ------------------------------------------------------------- service

Service::Service(const Options& options, fs::path work_dir, const std::atomic<bool>& stopping)
    : options_(options), work_dir_(std::move(work_dir)), stopping_(stopping), random_(std::random_device{}()) {
    fs::create_directories(work_dir_ / "uploads");
    fs::create_directories(work_dir_ / "outputs");
}

Service::~Service() { join_workers(); }

void Service::install(httplib::Server& server) {
    server.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { handle_post(req, res, reader); });
    const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { handle_other(req, res, &reader); };
    const auto without_body = [this](const httplib::Request& req, httplib::Response& res) {
        handle_other(req, res, nullptr);
    };
    server.Put(R"(.*)", with_body);
    server.Patch(R"(.*)", with_body);
    server.Delete(R"(.*)", with_body);
    server.Get(R"(.*)", without_body);
    server.Options(R"(.*)", without_body);
    // Methods without a route (TRACE, CONNECT ...) end here with 400 or 404.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
            if ((res.status != 404 && res.status != 400) || req.method.empty() || req.method == "POST" ||
                !res.body.empty() || res.has_header("Content-Type"))
                return httplib::Server::HandlerResponse::Unhandled;
            handle_other(req, res, nullptr);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {}
        end_connection(res);
        reply_error(res, {"INTERNAL_SERVER_ERROR", fmt::format("The service failed: {}", what)});
    });
}

void Service::join_workers() {
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> workers;
    {
        const std::lock_guard lock(workers_mutex_);
        workers.swap(workers_);
    }
    for (auto& [thread, done] : workers)
        if (thread.joinable()) thread.join();
}

std::string Service::new_id() {
    const std::lock_guard lock(mutex_);
    return fmt::format("{:016x}{:016x}", random_(), random_());
}

fs::path Service::new_file(std::string_view kind, const std::string& id, std::string_view extension) const {
    fs::path path = work_dir_ / fmt::format("{}s", kind) / id;
    if (!extension.empty()) path += fmt::format(".{}", extension);
    return path;
}

// ------------------------------------------------------------ dispatch

bool Service::apply_faults(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    for (const auto& stall : options_.stalls) {
        if (!fault_matches(stall.endpoint, req.path)) continue;
        Connection* connection = current_connection();
        const auto deadline = stall.seconds
                                  ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                     std::chrono::duration<double>(*stall.seconds)))
                                  : std::nullopt;
        while (!deadline || Clock::now() < *deadline) {
            if (stopping_ || connection == nullptr || connection->peer_gone(100)) {
                if (connection != nullptr) connection->abandon();
                return true;
            }
        }
        break;
    }
    const auto discard = [&] {
        if (reader != nullptr) drain(req, *reader, res);
    };
    if (options_.redirect_once && api_path(req.path).rfind("/v1/", 0) == 0 && req.path.rfind(kRedirectPrefix, 0) != 0 &&
        !redirected_.exchange(true)) {
        discard();
        std::string location =
            fmt::format("http://{}:{}{}{}", req.local_addr, req.local_port, kRedirectPrefix, req.path);
        if (const auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
        res.status = 307;
        res.set_header("Location", location);
        return true;
    }
    for (const auto& html : options_.html_errors) {
        if (!fault_matches(html.endpoint, req.path)) continue;
        discard();
        reply_html(res, html.status, req.path);
        return true;
    }
    for (const auto& error : options_.errors) {
        if (!fault_matches(error.endpoint, req.path)) continue;
        discard();
        reply_report(res, error.report);
        return true;
    }
    for (const auto& endpoint : options_.invalid_json) {
        if (!fault_matches(endpoint, req.path)) continue;
        discard();
        res.status = 200;
        res.set_content(R"({"result": {"output": {"connector": )", kJsonType);
        return true;
    }
    for (const auto& endpoint : options_.bare_json) {
        if (!fault_matches(endpoint, req.path)) continue;
        discard();
        reply_json(res, 200, Json::object());
        return true;
    }
    return false;
}

bool Service::in_scope(const std::string& upload_name) const {
    return options_.faults_for.empty() || upload_name.find(options_.faults_for) != std::string::npos;
}

bool Service::connector_in_scope(const std::string& connector) const {
    std::string name;
    {
        const std::lock_guard lock(mutex_);
        if (const auto it = uploads_.find(connector); it != uploads_.end())
            name = it->second->name;
        else if (const auto t = tasks_.find(connector); t != tasks_.end())
            name = t->second->upload->name;
        else if (const auto d = downloads_.find(connector); d != downloads_.end())
            name = d->second->task->upload->name;
        else
            return false;
    }
    return in_scope(name);
}

std::uint64_t Service::padding_for(const std::string& path) const {
    std::uint64_t bytes = 0;
    for (const auto& huge : options_.huge_json)
        if (fault_matches(huge.endpoint, path)) bytes = std::max(bytes, huge.bytes);
    return bytes;
}

void Service::handle_other(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (options_.faults_for.empty() && apply_faults(req, res, reader)) return;
    if (reader != nullptr) drain(req, *reader, res);
    const std::string path = api_path(req.path);
    if (find_endpoint(path)) {
        res.set_header("Allow", "POST");
        reply_error(res,
                    {"POST_METHOD_ALLOWED", fmt::format("{} accepts the POST method only, not {}.", path, req.method)});
    } else {
        reply_error(res, {"NOT_FOUND",
                          fmt::format("There is no endpoint {}. The endpoints are: {}.", req.path, endpoint_list())});
    }
}

void Service::handle_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    // Without --faults-for the faults apply before the request is read; with it,
    // once the request tells which upload it concerns.
    const bool scoped = !options_.faults_for.empty();
    if (!scoped && apply_faults(req, res, &reader)) return;
    const PaddingScope padding(scoped ? 0 : padding_for(req.path));
    try {
        const auto endpoint = find_endpoint(api_path(req.path));
        if (!endpoint) {
            drain(req, reader, res);
            throw ApiError{"NOT_FOUND",
                           fmt::format("There is no endpoint {}. The endpoints are: {}.", req.path, endpoint_list())};
        }
        if (*endpoint == Endpoint::Upload) {
            reply_json(res, 200, upload(req, reader, res));
            return;
        }
        const Form form = read_form(req, reader);
        if (form.broken) {
            end_connection(res);
            throw ApiError{"INVALID_FIELD", "The request body could not be read: it is malformed or ended early."};
        }
        if (scoped) {
            const auto connector = connector_of(form.fields);
            if (connector && connector_in_scope(*connector)) {
                if (apply_faults(req, res, nullptr)) return;
                tl_padding = padding_for(req.path);
            }
        }
        check_authorization(req);
        switch (*endpoint) {
            case Endpoint::ConvertFile:
                reply_json(res, 200,
                           convert_file(parse_data(form, {"app", "connector", "include", "mode", "parameters"})));
                break;
            case Endpoint::ConvertStatus:
                reply_json(res, 200, convert_status(parse_data(form, {"app", "connector"})));
                break;
            case Endpoint::TaskResponse:
                reply_json(res, 200, task_response(parse_data(form, {"app", "connector", "include"})));
                break;
            case Endpoint::DownloadUrl:
                reply_json(res, 200, download_url(parse_data(form, {"app", "connector"})));
                break;
            case Endpoint::DownloadUrlGet:
                download_url_get(parse_data(form, {"app", "connector"}), res);
                break;
            case Endpoint::FormatGet:
                reply_json(res, 200, format_get(parse_data(form, {"app", "parameters"})));
                break;
            case Endpoint::ConvertGraph:
                reply_json(res, 200, convert_graph(parse_data(form, {"app", "parameters"})));
                break;
            case Endpoint::ConvertFormats:
                reply_json(res, 200, convert_formats(parse_data(form, {"app", "parameters"})));
                break;
            case Endpoint::Upload:
                break;
        }
    } catch (const ApiError& error) {
        reply_error(res, error);
    } catch (const Answered&) {}
}

// ------------------------------------------------------ request checks

void Service::check_authorization(const httplib::Request& req) const {
    if (!req.has_header("Authorization"))
        throw ApiError{"MISSING_AUTHORIZATION_HEADER",
                       "The request has no Authorization header: send 'Authorization: Bearer <token>' with your "
                       "security token."};
    const std::string value = req.get_header_value("Authorization");
    const auto space = value.find(' ');
    std::string token = space == std::string::npos ? std::string() : value.substr(space + 1);
    token.erase(0, token.find_first_not_of(' '));
    if (space == std::string::npos || lower(value.substr(0, space)) != "bearer" || token.empty())
        throw ApiError{"INVALID_AUTHORIZATION_HEADER",
                       "The Authorization header is malformed: it must read 'Bearer <token>'."};
    if (token != options_.token)
        throw ApiError{"INVALID_CREDENTIAL", "The security token is not valid: check the token of your application."};
}

Service::Form Service::read_form(const httplib::Request& req, const httplib::ContentReader& reader) {
    Form form;
    const auto too_large = [&form] {
        if (!form.error)
            form.error = ApiError{
                "INVALID_FIELD",
                fmt::format("The form is too large: a form field holds at most {} KiB.", kMaxFieldBytes >> 10)};
    };
    if (req.is_multipart_form_data()) {
        std::optional<std::size_t> current;
        const bool ok = reader(
            [&](const httplib::MultipartFormData& part) {
                current.reset();
                if (!part.filename.empty()) {
                    if (!form.error)
                        form.error = ApiError{"INVALID_FIELD", fmt::format("The file part '{}' is not accepted here: "
                                                                           "only {} takes a file.",
                                                                           part.name, kUploadPath)};
                } else if (form.fields.size() >= kMaxFields) {
                    too_large();
                } else {
                    form.fields.emplace_back(part.name, std::string());
                    current = form.fields.size() - 1;
                }
                return true;
            },
            [&](const char* data, size_t n) {
                if (!current) return true;
                std::string& value = form.fields[*current].second;
                if (value.size() + n > kMaxFieldBytes) {
                    too_large();
                    current.reset();
                } else {
                    value.append(data, n);
                }
                return true;
            });
        form.broken = !ok;
        return form;
    }

    std::string body;
    bool overflow = false;
    form.broken = !reader([&](const char* data, size_t n) {
        if (body.size() + n > kMaxFieldBytes)
            overflow = true;
        else if (!overflow)
            body.append(data, n);
        return true;
    });
    if (overflow) {
        too_large();
        return form;
    }
    if (body.empty()) return form;
    const std::string type = req.get_header_value("Content-Type");
    if (lower(type).rfind("application/x-www-form-urlencoded", 0) != 0) {
        form.error = ApiError{"MISSING_REQUIRED_FIELD",
                              fmt::format("The form field `data` was not found: the body must be "
                                          "application/x-www-form-urlencoded or multipart/form-data, not '{}'.",
                                          type.empty() ? std::string("(no Content-Type)") : type)};
        return form;
    }
    std::size_t start = 0;
    while (start <= body.size() && form.fields.size() < kMaxFields) {
        auto end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string_view pair(body.data() + start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            form.fields.emplace_back(url_decode(pair.substr(0, eq)),
                                     eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return form;
}

Json Service::parse_data(const Form& form, std::initializer_list<std::string_view> keys) const {
    if (form.error) throw *form.error;
    const std::string* text = nullptr;
    for (const auto& [name, value] : form.fields) {
        if (name == "data") {
            if (text != nullptr) throw ApiError{"INVALID_FIELD", "The form field `data` was given more than once."};
            text = &value;
        } else {
            throw ApiError{"INVALID_FIELD", fmt::format("The form field '{}' is not accepted: the request's members "
                                                        "belong in the JSON object of the form field `data`.",
                                                        name)};
        }
    }
    if (text == nullptr)
        throw ApiError{"MISSING_REQUIRED_FIELD",
                       "The form field `data` is missing: it must hold the request's JSON object, such as "
                       "{\"app\": \"<application ID>\"}."};
    Json data;
    try {
        data = Json::parse(*text);
    } catch (const Json::exception& e) {
        throw ApiError{"WRONG_TYPE_FIELD",
                       fmt::format("The form field `data` must hold a JSON object, but it is not JSON: {}", e.what())};
    }
    if (!data.is_object())
        throw ApiError{"WRONG_TYPE_FIELD",
                       fmt::format("The form field `data` must hold a JSON object, not {}.", data.type_name())};
    const std::string app = string_key(data, "app");
    if (app != options_.app)
        throw ApiError{"INVALID_CREDENTIAL",
                       fmt::format("The application ID '{}' is not valid for this security token.", app)};
    for (const auto& [key, value] : data.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            throw ApiError{"INVALID_DATA_KEY", fmt::format("The key `{}` of `data` is not accepted here; the keys "
                                                           "are: {}.",
                                                           key, join(keys))};
    }
    return data;
}

// -------------------------------------------------------------- upload

Json Service::upload(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res) {
    try {
        check_authorization(req);
    } catch (const ApiError&) {
        drain(req, reader, res);
        throw;
    }
    const char* const missing_file =
        "The file part `file` is missing: send a multipart/form-data body with the form field `data` first and "
        "the file part `file` second.";
    if (!req.is_multipart_form_data()) {
        Form form = read_form(req, reader);
        if (form.broken) end_connection(res);
        // A "file" given as a plain form field is the same mistake as no file part.
        std::erase_if(form.fields, [](const auto& field) { return field.first == "file"; });
        parse_data(form, {"app"});
        throw ApiError{"MISSING_REQUIRED_FIELD", missing_file};
    }

    auto record = std::make_shared<Upload>();
    record->id = new_id();
    record->path = new_file("upload", record->id, "");
    UploadFile file(record->path);

    Form form;
    enum class Sink {
        None,
        Field,
        File,
        Count
    } sink = Sink::None;
    bool file_seen = false;
    const bool scoped = !options_.faults_for.empty();
    bool faulted = !scoped;  // the faults concern this upload
    bool reset = false;
    std::optional<ApiError> error;
    const auto fail = [&](ApiError e) {
        if (!error) error = std::move(e);
    };

    const bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
            if (sink == Sink::File && !file.finish()) fail({"INTERNAL_SERVER_ERROR", "The file could not be stored."});
            sink = Sink::None;
            if (part.name != "file") {
                if (!part.filename.empty())
                    fail({"INVALID_FIELD",
                          fmt::format("The file part '{}' is not accepted: the file goes in the part `file`.",
                                      part.name)});
                else if (form.fields.size() >= kMaxFields)
                    fail({"INVALID_FIELD", "The form has too many fields."});
                else {
                    form.fields.emplace_back(part.name, std::string());
                    sink = Sink::Field;
                }
                return true;
            }
            if (file_seen) {
                fail({"INVALID_FIELD", "The file part `file` was given more than once."});
                return true;
            }
            file_seen = true;
            record->name = base_name(part.filename);
            if (record->name.empty()) record->name = "upload";
            if (scoped && in_scope(record->name)) {
                faulted = true;
                tl_padding = padding_for(req.path);
            }
            record->content_type = part.content_type;
            sink = Sink::Count;
            const bool data_first =
                std::any_of(form.fields.begin(), form.fields.end(), [](const auto& f) { return f.first == "data"; });
            if (!data_first) fail({"INVALID_FIELD", "The form field `data` must come before the file part `file`."});
            if (!error) {
                // Check the request before storing anything.
                try {
                    parse_data(form, {"app"});
                } catch (const ApiError& e) {
                    fail(e);
                }
            }
            if (!error) {
                if (file.open())
                    sink = Sink::File;
                else
                    fail({"INTERNAL_SERVER_ERROR", "The file could not be stored."});
            }
            return true;
        },
        [&](const char* data, size_t n) {
            switch (sink) {
                case Sink::None:
                    break;
                case Sink::Field: {
                    std::string& value = form.fields.back().second;
                    if (value.size() + n > kMaxFieldBytes) {
                        fail({"INVALID_FIELD", fmt::format("The form field '{}' is larger than {} KiB.",
                                                           form.fields.back().first, kMaxFieldBytes >> 10)});
                        sink = Sink::None;
                    } else {
                        value.append(data, n);
                    }
                    break;
                }
                case Sink::File:
                case Sink::Count:
                    if (faulted && options_.reset_upload && record->size + n > *options_.reset_upload) {
                        reset = true;  // the fault: stop reading here and reset the connection
                        return false;
                    }
                    record->size += n;
                    if (sink == Sink::Count) break;
                    if (options_.max_upload != 0 && record->size > options_.max_upload) {
                        fail({"LIMIT_UPLOAD_SIZE", ""});  // the message needs the whole size
                        file.discard();
                        sink = Sink::Count;
                    } else if (!file.write(data, n)) {
                        fail({"INTERNAL_SERVER_ERROR", "The file could not be stored."});
                        file.discard();
                        sink = Sink::None;
                    }
                    break;
            }
            return true;
        });
    if (sink == Sink::File && !file.finish()) fail({"INTERNAL_SERVER_ERROR", "The file could not be stored."});
    if (reset) {
        if (Connection* c = current_connection()) c->reset();
        throw Answered{};
    }
    if (scoped && faulted && apply_faults(req, res, nullptr)) throw Answered{};
    if (!ok) {
        end_connection(res);
        throw ApiError{"INVALID_FIELD", "The multipart body could not be read: it is malformed or ended early."};
    }
    if (error) {
        if (error->code == "LIMIT_UPLOAD_SIZE")
            error->message = fmt::format("The file '{}' is {} KB, more than the upload limit of {} KB.", record->name,
                                         kilobytes(record->size), kilobytes(options_.max_upload));
        throw *error;
    }
    if (!file_seen) {
        parse_data(form, {"app"});
        throw ApiError{"MISSING_REQUIRED_FIELD", missing_file};
    }
    if (record->size == 0)
        throw ApiError{"EMPTY_FILE",
                       fmt::format("The uploaded file '{}' is empty: there is nothing to convert.", record->name)};
    file.keep();
    record->format = format_of_name(record->name);
    {
        const std::lock_guard lock(mutex_);
        uploads_[record->id] = record;
    }
    return Json{{"result",
                 {{"output",
                   {{"connector", record->id},
                    {"name", record->name},
                    {"size", record->size},
                    {"content_type", record->content_type},
                    {"format", record->format ? Json(*record->format) : Json(nullptr)}}}}}};
}

// ----------------------------------------------------------- conversion

Json Service::convert_file(const Json& data) {
    const auto include = include_list(data, {"entity", "result"});
    std::string mode = "async";
    if (data.contains("mode")) {
        if (!data["mode"].is_string())
            throw ApiError{"WRONG_TYPE_DATA_KEY",
                           fmt::format("The key `mode` of `data` must be a string, not {}.", data["mode"].type_name())};
        mode = data["mode"].get<std::string>();
        if (mode != "async" && mode != "sync")
            throw ApiError{"WRONG_VALUE_DATA_KEY",
                           fmt::format("The key `mode` of `data` must be \"async\" or \"sync\", not \"{}\".", mode)};
    }
    const Json& params = parameters_of(data, {"input", "output"});
    const std::string output = *string_parameter(params, "output", true);
    check_format(output, "WRONG_OUTPUT_FORMAT_STRUCTURE", "INVALID_OUTPUT_FORMAT", "output");
    std::optional<std::string> input = string_parameter(params, "input", false);
    if (input) check_format(*input, "WRONG_INPUT_FORMAT_STRUCTURE", "INVALID_INPUT_FORMAT", "input");

    const std::string connector = string_key(data, "connector");
    std::shared_ptr<const Upload> upload;
    {
        const std::lock_guard lock(mutex_);
        if (const auto it = uploads_.find(connector); it != uploads_.end()) upload = it->second;
    }
    if (!upload)
        throw ApiError{"FILE_NOT_EXISTS",
                       fmt::format("There is no uploaded file with the connector '{}': upload it with {} first.",
                                   connector, kUploadPath)};
    if (!input) input = upload->format;
    if (!input)
        throw ApiError{"INVALID_INPUT_FORMAT",
                       fmt::format("The input format cannot be told from the file name '{}': give it as the "
                                   "parameter `input`.",
                                   upload->name)};
    const auto kind = converter_for(*input, output);
    if (!kind)
        throw ApiError{"NO_CONVERTER_INPUT_TO_OUTPUT",
                       fmt::format("There is no converter from {} to {}. {} converts to: {}.", *input, output, *input,
                                   join(outputs_for(*input)))};

    auto task = std::make_shared<Task>();
    task->id = new_id();
    task->mode = mode;
    task->upload = upload;
    task->input_format = *input;
    task->output_format = output;
    task->kind = *kind;
    task->output_path = new_file("output", task->id, format_extension(output));
    const auto dot = upload->name.rfind('.');
    task->output_name = (dot == std::string::npos || dot == 0 ? upload->name : upload->name.substr(0, dot)) + "." +
                        format_extension(output);
    task->created = iso_now();
    task->created_at = Clock::now();
    {
        const std::lock_guard lock(mutex_);
        tasks_[task->id] = task;
        ++open_tasks_;
        if (stats_ != nullptr) stats_->conversions_open(open_tasks_);
    }
    if (mode == "sync")
        run_task(*task);
    else
        start_worker(task);

    const bool completed = mode == "sync";
    Json answer = Json::object();
    if (includes(include, "entity")) answer["entity"] = task_entity(*task, completed);
    if (includes(include, "result")) answer["result"] = task_result(*task, completed);
    return answer;
}

void Service::start_worker(std::shared_ptr<Task> task) {
    const std::lock_guard lock(workers_mutex_);
    // Forget the workers that have ended.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (*it->second) {
            it->first.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, task, done] {
        run_task(*task);
        *done = true;
    });
    workers_.emplace_back(std::move(thread), std::move(done));
}

void Service::run_task(Task& task) {
    const ConversionOutcome outcome = run_conversion(task.kind, task.input_format, task.output_format,
                                                     task.upload->path, task.output_path, task.upload->name, stopping_);
    std::uint64_t size = 0;
    if (outcome.successful) {
        std::error_code ec;
        size = fs::file_size(task.output_path, ec);
    } else {
        std::error_code ec;
        fs::remove(task.output_path, ec);
    }
    const std::lock_guard lock(mutex_);
    task.outcome = outcome;
    task.output_size = size;
    task.finished = iso_now();
    task.done = true;
}

std::shared_ptr<Service::Task> Service::find_task(const std::string& connector) const {
    const std::lock_guard lock(mutex_);
    const auto it = tasks_.find(connector);
    if (it == tasks_.end())
        throw ApiError{
            "FILE_NOT_EXISTS",
            fmt::format("There is no task with the connector '{}': start one with /v1/convert/file.", connector)};
    return it->second;
}

bool Service::visible_completed(Task& task, bool count_poll) const {
    bool completed = false;
    {
        const std::lock_guard lock(mutex_);
        if (count_poll) ++task.polls;
        const std::uint64_t polls = task.polls;
        if (!task.done) return false;
        if (Clock::now() - task.created_at < std::chrono::duration<double>(options_.delay_seconds)) return false;
        // The first `delay_polls` polls see the task running.
        completed = count_poll ? polls > options_.delay_polls : polls >= options_.delay_polls;
        if (!completed || task.outcome.successful) return completed;
    }
    close_task(task);
    return completed;
}

void Service::close_task(const Task& task) const {
    const std::lock_guard lock(mutex_);
    if (!task.open) return;
    task.open = false;
    --open_tasks_;
}

Json Service::task_entity(const Task& task, bool completed) const {
    const std::lock_guard lock(mutex_);
    const bool charged = completed && task.outcome.successful;
    return Json{{"id", task.id},
                {"type", "convert"},
                {"mode", task.mode},
                {"status", completed ? "completed" : "running"},
                {"created", task.created},
                {"finished", completed ? Json(task.finished) : Json(nullptr)},
                {"mcredits", charged ? options_.mcredits : 0},
                {"input",
                 {{"connector", task.upload->id},
                  {"name", task.upload->name},
                  {"format", task.input_format},
                  {"size", task.upload->size}}},
                {"output", {{"format", task.output_format}, {"name", task.output_name}}}};
}

Json Service::task_result(const Task& task, bool completed) const {
    if (!completed) return nullptr;
    const std::lock_guard lock(mutex_);
    if (!task.outcome.successful) return Json{{"output", {{"status", "failed"}, {"reason", task.outcome.reason}}}};
    const FormatInfo* info = find_format(task.output_format);
    return Json{{"output",
                 {{"status", "successful"},
                  {"name", task.output_name},
                  {"format", task.output_format},
                  {"size", task.output_size},
                  {"content_type", info != nullptr ? info->content_type : "application/octet-stream"}}}};
}

Json Service::convert_status(const Json& data) {
    const auto task = find_task(string_key(data, "connector"));
    const bool completed = visible_completed(*task, true);
    return Json{{"entity", task_entity(*task, completed)}, {"result", task_result(*task, completed)}};
}

Json Service::task_response(const Json& data) {
    const auto include = include_list(data, {"result"});
    const auto task = find_task(string_key(data, "connector"));
    const bool completed = visible_completed(*task, true);
    Json answer = Json::object();
    if (includes(include, "entity")) answer["entity"] = task_entity(*task, completed);
    if (includes(include, "result"))
        answer["result"] = {
            {"output", {{"entity", task_entity(*task, completed)}, {"result", task_result(*task, completed)}}}};
    return answer;
}

// ------------------------------------------------------------ download

Json Service::download_url(const Json& data) {
    const auto task = find_task(string_key(data, "connector"));
    if (!visible_completed(*task, false))
        throw ApiError{"FILE_NOT_EXISTS",
                       fmt::format("The task '{}' has not completed yet, so its file does not exist: poll "
                                   "/v1/task/response until its status is \"completed\".",
                                   task->id)};
    {
        const std::lock_guard lock(mutex_);
        if (!task->outcome.successful)
            throw ApiError{"FILE_NOT_EXISTS", fmt::format("The task '{}' failed, so it has no file to download: {}",
                                                          task->id, task->outcome.reason)};
    }
    auto download = std::make_shared<Download>();
    download->id = new_id();
    download->task = task;
    {
        const std::lock_guard lock(mutex_);
        downloads_[download->id] = download;
    }
    const FormatInfo* info = find_format(task->output_format);
    return Json{{"result",
                 {{"output",
                   {{"connector", download->id},
                    {"name", task->output_name},
                    {"size", task->output_size},
                    {"content_type", info != nullptr ? info->content_type : "application/octet-stream"}}}}}};
}

void Service::download_url_get(const Json& data, httplib::Response& res) {
    const std::string connector = string_key(data, "connector");
    std::shared_ptr<const Download> download;
    {
        const std::lock_guard lock(mutex_);
        if (const auto it = downloads_.find(connector); it != downloads_.end()) download = it->second;
    }
    if (!download)
        throw ApiError{
            "FILE_NOT_EXISTS",
            fmt::format("There is no download with the connector '{}': ask /v1/download/url for one.", connector)};
    const Task& task = *download->task;
    close_task(task);
    const int fd = ::open(task.output_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        throw ApiError{"FILE_NOT_EXISTS", fmt::format("The file of the download '{}' is gone.", connector)};
    }
    const auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    const auto size = static_cast<std::size_t>(st.st_size);
    const bool faulted = in_scope(task.upload->name);
    const auto cut = faulted ? options_.cut_download : std::nullopt;
    const auto stall_at = faulted ? options_.stall_download : std::nullopt;
    Connection* const connection = current_connection();  // the provider runs on this thread
    const std::atomic<bool>& stopping = stopping_;
    auto buffer = std::make_shared<std::vector<char>>(kDownloadChunk);
    const FormatInfo* info = find_format(task.output_format);
    res.status = 200;
    res.set_header("Content-Disposition", content_disposition(task.output_name));
    if (faulted && options_.endless_download) {
        // The fault: the body goes on for ever.
        res.set_chunked_content_provider(
            info != nullptr ? std::string(info->content_type) : std::string("application/octet-stream"),
            [file, size, buffer, &stopping](size_t offset, httplib::DataSink& sink) {
                if (stopping) return false;
                std::size_t n = buffer->size();
                if (offset < size) {
                    const ssize_t got =
                        ::pread(*file, buffer->data(), std::min(n, size - offset), static_cast<off_t>(offset));
                    if (got <= 0) return false;
                    n = static_cast<std::size_t>(got);
                } else {
                    std::fill(buffer->begin(), buffer->end(), '\0');
                }
                return sink.write(buffer->data(), n);
            });
        return;
    }
    res.set_content_provider(
        size, info != nullptr ? std::string(info->content_type) : std::string("application/octet-stream"),
        [file, cut, stall_at, connection, buffer, &stopping](size_t offset, size_t length, httplib::DataSink& sink) {
            if (stopping) return false;
            std::size_t want = std::min(length, buffer->size());
            if (stall_at) {
                if (offset >= *stall_at) {
                    // The fault: nothing more is sent until the client gives up.
                    while (!stopping && connection != nullptr && !connection->peer_gone(100)) {}
                    if (connection != nullptr) connection->abandon();
                    return false;
                }
                want = std::min<std::size_t>(want, *stall_at - offset);
            }
            if (cut) {
                if (offset >= *cut) return false;  // the fault: the body ends here, short of its length
                want = std::min<std::size_t>(want, *cut - offset);
            }
            ssize_t n = 0;
            do {
                n = ::pread(*file, buffer->data(), want, static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return false;
            return sink.write(buffer->data(), static_cast<std::size_t>(n));
        });
}

// -------------------------------------------------------------- formats

Json Service::format_get(const Json& data) {
    const Json& params = parameters_of(data, {"format"});
    const std::string format = *string_parameter(params, "format", true);
    if (!well_formed_format(format))
        throw ApiError{"WRONG_FORMAT_STRUCTURE",
                       fmt::format("The format '{}' is malformed: {}.", format, kFormatShape)};
    const FormatInfo* info = find_format(format);
    if (info == nullptr)
        throw ApiError{"INVALID_FORMAT",
                       fmt::format("'{}' is not a valid format. Valid formats: {}.", format, join(all_outputs()))};
    return Json{{"result",
                 {{"output",
                   {{"format", info->name},
                    {"extension", format_extension(info->name)},
                    {"description", info->description},
                    {"content_type", info->content_type},
                    {"inputs", inputs_for(info->name)},
                    {"outputs", outputs_for(info->name)}}}}}};
}

std::optional<ConverterKind> Service::converter_for(std::string_view input, std::string_view output) const {
    if (auto kind = find_converter(input, output)) return kind;
    if (options_.copy_any && find_format(input) != nullptr && find_format(output) != nullptr)
        return ConverterKind::Copy;
    return std::nullopt;
}

Json Service::convert_graph(const Json& data) {
    const Json& params = parameters_of(data, {"input", "output"});
    const std::string input = *string_parameter(params, "input", true);
    const std::string output = *string_parameter(params, "output", true);
    check_format(input, "WRONG_INPUT_FORMAT_STRUCTURE", "INVALID_INPUT_FORMAT", "input");
    check_format(output, "WRONG_OUTPUT_FORMAT_STRUCTURE", "INVALID_OUTPUT_FORMAT", "output");
    const auto kind = converter_for(input, output);
    if (!kind)
        throw ApiError{"NO_CONVERTER_INPUT_TO_OUTPUT",
                       fmt::format("There is no converter from {} to {}. {} converts to: {}.", input, output, input,
                                   join(outputs_for(input)))};
    return Json{{"result",
                 {{"output",
                   {{"input", input},
                    {"output", output},
                    {"converter", converter_name(*kind)},
                    {"steps", Json::array({input, output})}}}}}};
}

Json Service::convert_formats(const Json& data) {
    const Json& params = parameters_of(data, {"sublist", "format"});
    const std::string sublist = *string_parameter(params, "sublist", true);
    if (sublist != "inputs" && sublist != "outputs")
        throw ApiError{"WRONG_VALUE_PARAMETER",
                       fmt::format("The parameter `sublist` must be \"inputs\" or \"outputs\", not \"{}\".", sublist)};
    const std::optional<std::string> format = string_parameter(params, "format", false);
    std::vector<std::string> list;
    if (format) {
        if (!well_formed_format(*format))
            throw ApiError{"WRONG_FORMAT_STRUCTURE",
                           fmt::format("The format '{}' is malformed: {}.", *format, kFormatShape)};
        if (find_format(*format) == nullptr)
            throw ApiError{"INVALID_FORMAT",
                           fmt::format("'{}' is not a valid format. Valid formats: {}.", *format, join(all_outputs()))};
        // inputs: what converts into the format; outputs: what the format converts into.
        list = sublist == "inputs" ? inputs_for(*format) : outputs_for(*format);
    } else {
        list = sublist == "inputs" ? all_inputs() : all_outputs();
    }
    return Json{
        {"result",
         {{"output", {{"sublist", sublist}, {"format", format ? Json(*format) : Json(nullptr)}, {"formats", list}}}}}};
}

// -------------------------------------------------------------- answers

void Service::reply_json(httplib::Response& res, int status, Json body) const {
    for (const auto& warning : options_.warnings) {
        // Put the warning where the answer has an object to hold it.
        const auto parts = split_path(warning.path);
        Json* node = &body;
        bool fits = body.is_object();
        for (std::size_t i = 0; fits && i + 1 < parts.size(); ++i) {
            const auto it = node->find(parts[i]);
            fits = it != node->end() && it->is_object();
            if (fits) node = &*it;
        }
        if (fits) (*node)[parts.back()] = report_object(warning.code, warning.message);
    }
    std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (tl_padding > text.size() + 16 && body.is_object() && !body.empty()) {
        // Spliced in as text: dumping a huge member takes a while in debug builds.
        text.pop_back();
        text += ",\"padding\":\"" + std::string(tl_padding - text.size() - 14, 'x') + "\"}";
    }
    if (options_.gzip) {
        text = gzip(text);
        res.set_header("Content-Encoding", "gzip");
    }
    res.status = status;
    res.set_content(text, kJsonType);
}

void Service::reply_error(httplib::Response& res, const ApiError& error) const {
    reply_json(res, status_for(error.code), Json{{"error", report_object(error.code, error.message)}});
}

void Service::reply_report(httplib::Response& res, const ReportSpec& report) const {
    Json body = report_object(report.code, report.message);
    if (!report.path.empty()) {
        const auto parts = split_path(report.path);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) body = Json{{*it, std::move(body)}};
    }
    // An error inside a result (result.error, result.output.result.error) comes
    // with an answer that itself succeeded.
    const bool top_level = report.path.empty() || report.path == "error";
    reply_json(res, top_level ? status_for(report.code) : 200, std::move(body));
}

void Service::reply_html(httplib::Response& res, int status, const std::string& path) const {
    const char* reason = reason_phrase(status);
    res.status = status;
    res.set_content(fmt::format("<!DOCTYPE html>\n<html>\n<head><title>{0} {1}</title></head>\n<body>\n<h1>{0} {1}</h1>"
                                "\n<p>The request for {2} could not be served.</p>\n</body>\n</html>\n",
                                status, reason, html_escape(path)),
                    "text/html; charset=utf-8");
}

}  // namespace mordaxel::service
