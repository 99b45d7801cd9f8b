#pragma once

// The version-1 API: endpoints, stored uploads, conversion tasks and downloads,
// and the fault switches that change answers.

#include "formats.hpp"
#include "http.hpp"
#include "options.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mordaxel::service {

using Json = nlohmann::ordered_json;

// An error object to answer with; thrown inside request handling.
struct ApiError {
    std::string code;
    std::string message;
};

class Service {
public:
    // `work_dir` must exist and belong to the service; it keeps uploads and results there.
    Service(const Options& options, std::filesystem::path work_dir, const std::atomic<bool>& stopping);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void install(httplib::Server& server);

    // Where the number of open conversions is reported (none by default).
    void report_to(Stats& stats) { stats_ = &stats; }

    // Waits for running conversions (they give up once `stopping` is set).
    void join_workers();

private:
    // The records it keeps (service_internal.hpp).
    struct Upload;
    struct Task;
    struct Download;
    struct Form;

    // Routing requests to the endpoints, and the fault switches (dispatch.cpp).
    void handle_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void handle_other(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    bool apply_faults(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    // With --faults-for: whether the faults concern an upload of this name, or
    // the upload that a connector (of an upload, a task or a download) leads to.
    bool in_scope(const std::string& upload_name) const;
    bool connector_in_scope(const std::string& connector) const;
    std::uint64_t padding_for(const std::string& path) const;

    // Reading the form and checking the credentials (request_checks.cpp).
    Form read_form(const httplib::Request& req, const httplib::ContentReader& reader);
    Json parse_data(const Form& form, std::initializer_list<std::string_view> keys) const;
    void check_authorization(const httplib::Request& req) const;

    // Storing an uploaded file (upload.cpp).
    Json upload(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res);

    // Conversion tasks: starting, running and polling them (conversion.cpp).
    Json convert_file(const Json& data);
    Json convert_status(const Json& data);
    Json task_response(const Json& data);
    std::shared_ptr<Task> find_task(const std::string& connector) const;
    Json task_entity(const Task& task, bool completed) const;
    Json task_result(const Task& task, bool completed) const;
    bool visible_completed(Task& task, bool count_poll) const;
    // A conversion whose result was fetched, or that failed, is no longer open.
    void close_task(const Task& task) const;
    void start_worker(std::shared_ptr<Task> task);
    void run_task(Task& task);

    // Handing out and sending a task's result (download.cpp).
    Json download_url(const Json& data);
    void download_url_get(const Json& data, httplib::Response& res);

    // What the formats are and what converts to what (format_queries.cpp).
    Json format_get(const Json& data);
    Json convert_graph(const Json& data);
    // The converter between two known formats; with --copy-any, a copy where
    // there is none of their own.
    std::optional<ConverterKind> converter_for(std::string_view input, std::string_view output) const;
    Json convert_formats(const Json& data);

    // Writing the answers (answers.cpp).
    void reply_json(httplib::Response& res, int status, Json body) const;
    void reply_error(httplib::Response& res, const ApiError& error) const;
    void reply_report(httplib::Response& res, const ReportSpec& report) const;
    void reply_html(httplib::Response& res, int status, const std::string& path) const;

    // Names for stored files (service.cpp).
    std::string new_id();
    std::filesystem::path new_file(std::string_view kind, const std::string& id, std::string_view extension) const;

    const Options& options_;
    const std::filesystem::path work_dir_;
    const std::atomic<bool>& stopping_;
    std::atomic<bool> redirected_{false};

    mutable std::mutex mutex_;  // guards the maps, the task results and the random engine
    std::mt19937_64 random_;
    std::map<std::string, std::shared_ptr<Upload>> uploads_;
    std::map<std::string, std::shared_ptr<Task>> tasks_;
    std::map<std::string, std::shared_ptr<Download>> downloads_;
    mutable std::uint64_t open_tasks_ = 0;
    Stats* stats_ = nullptr;

    std::mutex workers_mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> workers_;
};

}  // namespace mordaxel::service
