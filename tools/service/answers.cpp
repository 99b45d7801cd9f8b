/*
 * Turns service answers into HTTP responses: JSON bodies, error objects, reports nested at a
 * dotted path, and plain HTML error pages. reply_json is where every JSON answer ends up. Before
 * sending, it grafts the configured warnings into the body, pads the text to the size held in
 * tl_padding, and gzips it when that option is on. reply_error and reply_report only build a body
 * and pick a status before handing over to it, while reply_html writes its own page.
 */
#include "service.hpp"

#include "service_internal.hpp"

#include <zlib.h>

#include <fmt/core.h>

#include <stdexcept>

namespace mordaxel::service {

// Target size in bytes for JSON text answered on this thread, where zero turns padding off. Being
// thread-local, a value set for one request never reaches requests handled on other threads.
thread_local std::uint64_t tl_padding = 0;

namespace {

// Any code not listed, including an empty one, answers 400.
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

// Splits on every dot and keeps empty pieces, so the result always has at least one element: "a.b"
// gives ["a","b"], "a." gives ["a",""] and "" gives [""].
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
    // Window bits 15 + 16 asks zlib for a gzip wrapper rather than a zlib one, matching the
    // Content-Encoding header that reply_json sets.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The buffer is sized so that a single Z_FINISH call can hold all output; if it cannot,
    // deflate does not return Z_STREAM_END and the function throws instead of returning a cut-off
    // stream.
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // total_out is read before deflateEnd frees the stream, and deflateEnd runs before the check,
    // so the stream is freed on the failing path too.
    const auto produced = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(produced);
    return out;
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
            // Unlisted statuses such as 402 or 410 get a generic phrase chosen by the 400
            // boundary.
            return status < 400 ? "OK" : "Error";
    }
}

}  // namespace

// -------------------------------------------------------------- answers

void Service::reply_json(httplib::Response& res, int status, Json body) const {
    for (const auto& warning : options_.warnings) {
        // Put the warning where the answer has an object to hold it.
        const auto parts = split_path(warning.path);
        // Walks every segment but the last, and each must already be an object. A warning at
        // "result.output.warning" lands only if body.result.output is an object and is dropped
        // otherwise; the last segment replaces any value already there.
        Json* node = &body;
        bool fits = body.is_object();
        for (std::size_t i = 0; fits && i + 1 < parts.size(); ++i) {
            const auto it = node->find(parts[i]);
            fits = it != node->end() && it->is_object();
            if (fits) node = &*it;
        }
        if (fits) (*node)[parts.back()] = report_object(warning.code, warning.message);
    }
    // Compact output without ASCII escaping, where invalid UTF-8 is replaced instead of raising an
    // error.
    std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A non-empty object is needed so that dropping its closing brace and appending a member still
    // gives valid JSON; the 16-byte margin keeps the filler count positive.
    if (tl_padding > text.size() + 16 && body.is_object() && !body.empty()) {
        // Spliced in as text: dumping a huge member takes a while in debug builds.
        text.pop_back();
        // The result is exactly tl_padding bytes. With {"a":1} (7 bytes) and a target of 100, 6
        // bytes remain after pop_back, 12 go to the member's opening, 80 to 'x' and 2 to the
        // closing quote and brace.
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
        // Wraps from the innermost segment outwards, so "result.error" yields
        // {"result":{"error":{code,message}}}.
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
