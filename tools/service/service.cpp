/*
 * Sets up the service's work directory, wires every HTTP method of an httplib server into the
 * request handlers, and names the files it stores. POST requests go to handle_post with a
 * streaming body reader. PUT, PATCH and DELETE go to handle_other with a reader, and GET and
 * OPTIONS go to it without one. httplib's own bare 400/404 answers for other methods are handed to
 * handle_other as well, and any escaping exception becomes an INTERNAL_SERVER_ERROR answer that
 * closes the connection. new_id and new_file, which share the random engine under mutex_, give
 * each stored file a random id and a path under the work directory.
 */
#include "service.hpp"

#include "service_internal.hpp"

#include <fmt/core.h>

namespace mordaxel::service {

namespace fs = std::filesystem;

// ------------------------------------------------------------- service

Service::Service(const Options& options, fs::path work_dir, const std::atomic<bool>& stopping)
    : options_(options), work_dir_(std::move(work_dir)), stopping_(stopping), random_(std::random_device{}()) {
    // new_file puts kind "upload" under "uploads", so these folders must exist before anything is
    // stored; create_directories leaves existing ones alone and throws on failure.
    fs::create_directories(work_dir_ / "uploads");
    fs::create_directories(work_dir_ / "outputs");
}

// Destroying a still-joinable std::thread calls std::terminate, so the workers are joined before
// the members go.
Service::~Service() { join_workers(); }

void Service::install(httplib::Server& server) {
    // The pattern ".*" matches every path, and taking a ContentReader lets handlers stream the
    // body instead of having httplib buffer it.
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
            // Only an answer httplib produced itself is taken over: a handler's answer already
            // carries a body or a Content-Type, and POST always has its route.
            if ((res.status != 404 && res.status != 400) || req.method.empty() || req.method == "POST" ||
                !res.body.empty() || res.has_header("Content-Type"))
                return httplib::Server::HandlerResponse::Unhandled;
            handle_other(req, res, nullptr);
            return httplib::Server::HandlerResponse::Handled;
        }));
    // Any exception that is not a std::exception is reported as "unknown error". The connection is
    // ended because the request body may be only partly read.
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
    // The lock covers only the swap, not the joins, which can take long; threads added later stay
    // in workers_ for the next call.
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
    // Two 64-bit draws, each zero-padded to 16 hex digits, give a 32-character id: 1 and 0xab give
    // "0000000000000001" followed by "00000000000000ab". mt19937_64 has no locking of its own,
    // hence mutex_.
    return fmt::format("{:016x}{:016x}", random_(), random_());
}

fs::path Service::new_file(std::string_view kind, const std::string& id, std::string_view extension) const {
    // Kind "upload", id "ab12" and extension "pdf" give work_dir/uploads/ab12.pdf. The += appends
    // to the file name rather than adding a path component.
    fs::path path = work_dir_ / fmt::format("{}s", kind) / id;
    if (!extension.empty()) path += fmt::format(".{}", extension);
    return path;
}

}  // namespace mordaxel::service
