/*
 * Runs file conversions as tasks and reports on them. convert_file checks the request and finds
 * the upload by its connector. It then registers a Task in tasks_ and runs it either on the
 * request thread (sync) or on a worker thread (async). run_task publishes the outcome under
 * mutex_. Polls go through find_task and visible_completed, which may hide a finished task for a
 * set time and number of polls, and the renderers show only what that decision allows.
 */
#include "service.hpp"

#include "service_internal.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <ctime>
#include <system_error>

namespace mordaxel::service {

namespace fs = std::filesystem;

namespace {

std::string iso_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool includes(const std::vector<std::string>& list, const char* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// ----------------------------------------------------------- conversion

Json Service::convert_file(const Json& data) {
    const auto include = include_list(data, {"entity", "result"});
    // An absent mode means async; a present one must be the string "async" or "sync".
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
    // Formats are checked before the upload is looked up, so a bad format is reported even when
    // the connector is unknown.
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
    // An input given in the parameters wins over the one taken from the upload; with neither, the
    // request fails.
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
    // Replaces the last extension. A name with no dot, or whose only dot is its first character,
    // is kept whole: for a pdf output, "a.b.docx" gives "a.b.pdf" and ".profile" gives
    // ".profile.pdf".
    const auto dot = upload->name.rfind('.');
    task->output_name = (dot == std::string::npos || dot == 0 ? upload->name : upload->name.substr(0, dot)) + "." +
                        format_extension(output);
    task->created = iso_now();
    task->created_at = Clock::now();
    {
        // The task is registered and counted as open before it starts; close_task later takes it
        // off the count once.
        const std::lock_guard lock(mutex_);
        tasks_[task->id] = task;
        ++open_tasks_;
        if (stats_ != nullptr) stats_->conversions_open(open_tasks_);
    }
    // A sync task makes the answer wait for the conversion, while an async one answers at once
    // with the task running.
    if (mode == "sync")
        run_task(*task);
    else
        start_worker(task);

    // A sync answer shows the task completed right away, without the delays that visible_completed
    // applies to polls.
    const bool completed = mode == "sync";
    Json answer = Json::object();
    if (includes(include, "entity")) answer["entity"] = task_entity(*task, completed);
    if (includes(include, "result")) answer["result"] = task_result(*task, completed);
    return answer;
}

void Service::start_worker(std::shared_ptr<Task> task) {
    // Joins and drops every worker whose done flag is set, so finished threads do not pile up;
    // running ones are left alone.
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
    // The lambda holds its own shared_ptr to the task, keeping it alive. It sets done only after
    // run_task returns, so a join above never waits on a running conversion.
    std::thread thread([this, task, done] {
        run_task(*task);
        *done = true;
    });
    workers_.emplace_back(std::move(thread), std::move(done));
}

void Service::run_task(Task& task) {
    // The conversion runs without mutex_ held, so polls on other threads are not blocked while it
    // lasts.
    const ConversionOutcome outcome = run_conversion(task.kind, task.input_format, task.output_format,
                                                     task.upload->path, task.output_path, task.upload->name, stopping_);
    std::uint64_t size = 0;
    if (outcome.successful) {
        std::error_code ec;
        size = fs::file_size(task.output_path, ec);
    } else {
        std::error_code ec;
        // A failed run removes any partial output; errors from this removal and from the size
        // query are ignored.
        fs::remove(task.output_path, ec);
    }
    // Results are written under mutex_ with done last, and visible_completed and the renderers
    // read them under the same lock.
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
        // Polls are counted even while the task is still running, so delay_polls counts from the
        // task's start, not its end.
        if (count_poll) ++task.polls;
        const std::uint64_t polls = task.polls;
        if (!task.done) return false;
        if (Clock::now() - task.created_at < std::chrono::duration<double>(options_.delay_seconds)) return false;
        // The first `delay_polls` polls see the task running.
        completed = count_poll ? polls > options_.delay_polls : polls >= options_.delay_polls;
        // Only a failed task is closed here; a successful one stays open until download_url_get
        // fetches its file.
        if (!completed || task.outcome.successful) return completed;
    }
    // close_task takes mutex_ itself, so it is called only after the scope above has released it.
    close_task(task);
    return completed;
}

void Service::close_task(const Task& task) const {
    const std::lock_guard lock(mutex_);
    // The open flag lowers open_tasks_ once per task, however often the task is closed.
    if (!task.open) return;
    task.open = false;
    --open_tasks_;
}

Json Service::task_entity(const Task& task, bool completed) const {
    const std::lock_guard lock(mutex_);
    // mcredits are reported only for a visibly completed, successful task, and finished stays null
    // until completion.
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
    // Each status request counts as a poll and always carries both entity and result.
    const auto task = find_task(string_key(data, "connector"));
    const bool completed = visible_completed(*task, true);
    return Json{{"entity", task_entity(*task, completed)}, {"result", task_result(*task, completed)}};
}

Json Service::task_response(const Json& data) {
    // Entity and result are nested under result.output here; a top-level entity appears only when
    // include asks for it.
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

}  // namespace mordaxel::service
