/*
 * Routes HTTP requests to the service's endpoints and injects the configured faults. handle_post
 * applies faults and sets the thread's JSON padding. It then reads the form, checks authorization
 * and calls the endpoint, turning an ApiError into an error answer. handle_other answers every
 * other request. Without faults_for, faults apply before the body is read; with it, faults apply
 * only once the form names a connector whose upload name contains that text.
 */
#include "service.hpp"

#include "http.hpp"
#include "service_internal.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace mordaxel::service {

namespace {

// Paths under this prefix serve the same API, and the one-time redirect points here.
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

// This order is the order of the list shown in NOT_FOUND messages.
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
    // The prefix is stripped only when /v1/ follows it: "/redirected/v1/upload/file" becomes
    // "/v1/upload/file", while "/redirected" stays as it is.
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

// Patterns are compared with the raw request path, so a redirected request matches only "*" or a
// pattern that includes the prefix.
bool fault_matches(const std::string& pattern, const std::string& path) { return pattern == "*" || pattern == path; }

// Pads the JSON answers of the request in progress (--huge-json) while it lasts.
class PaddingScope {
public:
    // Zeroing on destruction keeps the padding from reaching the next request on this thread, even
    // after handle_post sets tl_padding directly.
    explicit PaddingScope(std::uint64_t bytes) { tl_padding = bytes; }
    ~PaddingScope() { tl_padding = 0; }
    PaddingScope(const PaddingScope&) = delete;
    PaddingScope& operator=(const PaddingScope&) = delete;
};

// The connector named in the `data` field of a form, if it can be read.
std::optional<std::string> connector_of(const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& [name, value] : fields) {
        if (name != "data") continue;
        // Parsing without exceptions gives a discarded value for bad JSON, which is not an object,
        // so that field is skipped and later data fields are still tried.
        const Json data = Json::parse(value, nullptr, false);
        if (data.is_object() && data.contains("connector") && data["connector"].is_string())
            return data["connector"].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

void end_connection(httplib::Response& res) {
    if (Connection* c = current_connection()) c->close_after_answer();
    res.set_header("Connection", "close");
}

void drain(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res) {
    bool ok = false;
    // A multipart body needs the two-callback reader; both branches read everything and throw it
    // away.
    if (req.is_multipart_form_data())
        ok = reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
    else
        ok = reader([](const char*, size_t) { return true; });
    // If the body could not be read to its end, the connection is closed instead of being reused.
    if (!ok) end_connection(res);
}

// ------------------------------------------------------------ dispatch

bool Service::apply_faults(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    // Only the first matching stall applies, because of the break below; without seconds it has no
    // deadline.
    for (const auto& stall : options_.stalls) {
        if (!fault_matches(stall.endpoint, req.path)) continue;
        Connection* connection = current_connection();
        const auto deadline = stall.seconds
                                  ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                     std::chrono::duration<double>(*stall.seconds)))
                                  : std::nullopt;
        while (!deadline || Clock::now() < *deadline) {
            // On stop, with no connection, or once the peer is gone, the connection is abandoned
            // and the request counts as answered. If the deadline passes first, the remaining
            // faults and normal handling go ahead.
            if (stopping_ || connection == nullptr || connection->peer_gone(100)) {
                if (connection != nullptr) connection->abandon();
                return true;
            }
        }
        break;
    }
    // Each answering fault below first drains any unread body.
    const auto discard = [&] {
        if (reader != nullptr) drain(req, *reader, res);
    };
    // Only one /v1/ request not already under the prefix is ever redirected: exchange sets
    // redirected_ and returns its old value, so concurrent requests cannot both win.
    if (options_.redirect_once && api_path(req.path).rfind("/v1/", 0) == 0 && req.path.rfind(kRedirectPrefix, 0) != 0 &&
        !redirected_.exchange(true)) {
        discard();
        std::string location =
            fmt::format("http://{}:{}{}{}", req.local_addr, req.local_port, kRedirectPrefix, req.path);
        // The query string is carried over, and 307 asks the client to repeat the same method and
        // body at the new location.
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
        // The fault: JSON text that stops mid-object, sent without reply_json.
        res.set_content(R"({"result": {"output": {"connector": )", kJsonType);
        return true;
    }
    for (const auto& endpoint : options_.bare_json) {
        if (!fault_matches(endpoint, req.path)) continue;
        discard();
        // This goes through reply_json, so warnings and gzip still apply to the empty object.
        reply_json(res, 200, Json::object());
        return true;
    }
    return false;
}

bool Service::in_scope(const std::string& upload_name) const {
    // An empty faults_for puts every upload in scope; otherwise the upload name must contain it.
    return options_.faults_for.empty() || upload_name.find(options_.faults_for) != std::string::npos;
}

bool Service::connector_in_scope(const std::string& connector) const {
    std::string name;
    {
        const std::lock_guard lock(mutex_);
        // The connector may name an upload, a task or a download, and each leads back to the
        // original upload's name; an unknown connector is out of scope.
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
    // Faults here apply only when unscoped, since no form is read that could name a connector.
    if (options_.faults_for.empty() && apply_faults(req, res, reader)) return;
    if (reader != nullptr) drain(req, *reader, res);
    const std::string path = api_path(req.path);
    // Known endpoints, including those under the redirect prefix, get 405 with an Allow header;
    // anything else gets NOT_FOUND.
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
        // Uploads read the body themselves and return before the form is read, so in scoped mode
        // they never see faults or padding.
        if (*endpoint == Endpoint::Upload) {
            reply_json(res, 200, upload(req, reader, res));
            return;
        }
        const Form form = read_form(req, reader);
        // A body that is malformed or ends early leaves the stream unusable, so the connection is
        // closed after the error answer.
        if (form.broken) {
            end_connection(res);
            throw ApiError{"INVALID_FIELD", "The request body could not be read: it is malformed or ended early."};
        }
        if (scoped) {
            const auto connector = connector_of(form.fields);
            if (connector && connector_in_scope(*connector)) {
                // The body is already read, so no reader is passed and the faults skip draining.
                if (apply_faults(req, res, nullptr)) return;
                tl_padding = padding_for(req.path);
            }
        }
        // Authorization is checked after the faults, so a fault answers even a request without
        // valid credentials.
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
            // Uploads already returned above; this case only makes the switch cover every value.
            case Endpoint::Upload:
                break;
        }
    } catch (const ApiError& error) {
        // An ApiError from any step becomes an error answer; Answered is caught and ignored,
        // leaving res as the callee set it.
        reply_error(res, error);
    } catch (const Answered&) {}
}

}  // namespace mordaxel::service
