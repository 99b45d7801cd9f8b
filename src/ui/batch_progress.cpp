/*
 * Implements the reporters that follow a batch of conversions: one forwards events to a dashboard,
 * one writes a plain line per task start and end, one writes one JSON object per event, and one
 * does nothing. Plain and JSON share a base that holds the entries, per-task start and end times
 * from an injectable clock, outcome counts and a mutex. Task ids run from 1 in entry order; their
 * handlers take the mutex, ignore ids outside that range, mark times, then write one line. stop()
 * writes the summary from the gathered counts. Factory functions at the end build each reporter
 * and map mode names.
 */
#include "ui/batch_progress.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "ui/dashboard_progress.hpp"
#include "ui/text_layout.hpp"

namespace mordaxel::detail {

namespace {

// Seconds since the epoch, as a fraction; used when the output supplies no clock.
double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Both plain and JSON output show an empty error message as "Unknown error".
std::string shown_reason(std::string_view message) {
    return message.empty() ? std::string("Unknown error") : std::string(message);
}

// The dashboard, told about the batch's events the way it has always been:
// a step is an update, an end at 100 % the completion, an abort the step "Aborted".
class DashboardBatchProgress final : public BatchProgress {
public:
    explicit DashboardBatchProgress(std::unique_ptr<HybridProgress> dashboard) : dashboard_(std::move(dashboard)) {}

    void start() override { dashboard_->start(); }
    void started(int) override {}
    void progress(int task_id, int percentage, std::string_view description) override {
        dashboard_->update(task_id, percentage, description);
    }
    // The dashboard learns of a task only through updates; started is ignored, and completion is
    // an update to 100 with the step "completed".
    void converted(int task_id) override { dashboard_->update(task_id, 100, "completed"); }
    // Only the error's message reaches the dashboard; its code is not shown there.
    void failed(int task_id, const TaskError& error) override { dashboard_->add_error(task_id, error.message); }
    void aborted(int task_id, int percentage) override { dashboard_->update(task_id, percentage, "Aborted"); }
    void stop() override { dashboard_->stop(); }
    void message(std::string_view line, std::FILE* stream) override {
        // Standard output is where the box is drawn: the line goes through it.
        dashboard_->safe_print(line, stream == stdout ? nullptr : stream);
    }

private:
    std::unique_ptr<HybridProgress> dashboard_;
};

// What plain and JSON output both keep track of: the tasks' times and the counts.
class RecordingProgress : public BatchProgress {
public:
    // A null stream means standard output and an empty clock means the wall clock. records_ gets
    // one record per entry, indexed by task id minus one.
    RecordingProgress(std::vector<BatchEntry> entries, ProgressOutput output)
        : entries_(std::move(entries)),
          stream_(output.stream != nullptr ? output.stream : stdout),
          clock_(output.clock ? std::move(output.clock) : std::function<double()>(wall_clock_seconds)),
          records_(entries_.size()) {}

protected:
    struct Record {
        std::optional<double> start;
        std::optional<double> end;
        std::string description;
    };

    int total() const { return static_cast<int>(entries_.size()); }
    // The entry and record of a task; nullptr for an unknown id.
    const BatchEntry* entry(int task_id) const {
        // Ids 0, negative or past the entry count give nullptr, and each handler then returns
        // without any effect.
        return task_id >= 1 && task_id <= total() ? &entries_[static_cast<std::size_t>(task_id - 1)] : nullptr;
    }
    // No bounds check is done here: callers look the id up with entry() first.
    Record& record(int task_id) { return records_[static_cast<std::size_t>(task_id - 1)]; }

    // Marks the task's start or end now (under mutex_); returns the time.
    double mark_start(int task_id) {
        const double now = clock_();
        record(task_id).start = now;
        // first_start_ keeps the time of the first start marked.
        if (!first_start_) first_start_ = now;
        return now;
    }
    double mark_end(int task_id, TaskStatus status) {
        const double now = clock_();
        record(task_id).end = now;
        switch (status) {
            case TaskStatus::converted:
                ++converted_;
                // last_end_ is set only when the converted count reaches the total. If any task
                // fails or aborts, it stays empty and the summary prints no time line: with 3
                // entries, 2 converted and 1 failed gives no times.
                if (converted_ == total()) last_end_ = now;
                break;
            case TaskStatus::failed:
                ++failed_;
                break;
            case TaskStatus::aborted:
                ++aborted_;
                break;
        }
        return now;
    }
    double seconds_of(int task_id) {
        const Record& r = record(task_id);
        // The result is 0 when either time is missing, such as for a task that ended without a
        // start.
        return r.start && r.end ? *r.end - *r.start : 0.0;
    }

    std::vector<BatchEntry> entries_;
    std::FILE* stream_;
    std::function<double()> clock_;
    std::mutex mutex_;  // guards everything below and every write
    std::vector<Record> records_;
    std::optional<double> first_start_;
    std::optional<double> last_end_;
    int converted_ = 0;
    int failed_ = 0;
    int aborted_ = 0;
};

class PlainProgress final : public RecordingProgress {
public:
    using RecordingProgress::RecordingProgress;

    void start() override {}
    void started(int task_id) override {
        const std::lock_guard lock(mutex_);
        const BatchEntry* e = entry(task_id);
        if (e == nullptr) return;
        mark_start(task_id);
        // For task 2 of 5, this writes "[2/5] in -> out", with both names forced onto one line.
        write(task_id, to_single_line(e->input) + " -> " + to_single_line(e->output));
    }
    void progress(int, int, std::string_view) override {}
    void converted(int task_id) override {
        const std::lock_guard lock(mutex_);
        if (entry(task_id) == nullptr) return;
        mark_end(task_id, TaskStatus::converted);
        write(task_id, name(task_id) + ": converted in " + format_duration(seconds_of(task_id)));
    }
    void failed(int task_id, const TaskError& error) override {
        const std::lock_guard lock(mutex_);
        if (entry(task_id) == nullptr) return;
        mark_end(task_id, TaskStatus::failed);
        write(task_id, name(task_id) + ": failed: " + to_single_line(shown_reason(error.message)));
    }
    void aborted(int task_id, int) override {
        const std::lock_guard lock(mutex_);
        if (entry(task_id) == nullptr) return;
        mark_end(task_id, TaskStatus::aborted);
        write(task_id, name(task_id) + ": aborted");
    }
    // The plain summary has no aborted count; aborted tasks only lower the converted share.
    void stop() override {
        const std::lock_guard lock(mutex_);
        for (const std::string& line : summary_texts(total(), converted_, failed_, first_start_, last_end_))
            write_line(stream_, line);
    }

private:
    std::string name(int task_id) const { return to_single_line(entry(task_id)->input); }
    void write(int task_id, const std::string& text) {
        write_line(stream_, fmt::format("[{}/{}] {}", task_id, total(), text));
    }
};

class JsonProgress final : public RecordingProgress {
public:
    using RecordingProgress::RecordingProgress;

    // The batch start feeds the summary's seconds; if start() never ran, the summary reports 0.
    void start() override {
        const std::lock_guard lock(mutex_);
        batch_start_ = clock_();
    }
    // Skip events carry no task number, because skipped entries are not among the numbered tasks.
    void skipped(const BatchEntry& skipped_entry, std::string_view reason) override {
        const std::lock_guard lock(mutex_);
        nlohmann::ordered_json event;
        event["event"] = "skip";
        event["input"] = skipped_entry.input;
        event["output"] = skipped_entry.output;
        event["reason"] = std::string(reason);
        emit(event);
    }
    void started(int task_id) override {
        const std::lock_guard lock(mutex_);
        const BatchEntry* e = entry(task_id);
        if (e == nullptr) return;
        mark_start(task_id);
        nlohmann::ordered_json event;
        event["event"] = "start";
        event["task"] = task_id;
        event["input"] = e->input;
        event["output"] = e->output;
        emit(event);
    }
    void progress(int task_id, int percentage, std::string_view description) override {
        const std::lock_guard lock(mutex_);
        if (entry(task_id) == nullptr) return;
        Record& r = record(task_id);
        // An event is written only when the description changes: (1, 40, "encoding") and then (1,
        // 60, "encoding") give one event, and the 60 is never written.
        if (r.description == description) return;
        r.description.assign(description);
        nlohmann::ordered_json event;
        event["event"] = "progress";
        event["task"] = task_id;
        event["progress"] = percentage;
        event["description"] = std::string(description);
        emit(event);
    }
    void converted(int task_id) override { end(task_id, TaskStatus::converted, nullptr); }
    void failed(int task_id, const TaskError& error) override { end(task_id, TaskStatus::failed, &error); }
    void aborted(int task_id, int) override { end(task_id, TaskStatus::aborted, nullptr); }
    void stop() override {
        const std::lock_guard lock(mutex_);
        nlohmann::ordered_json event;
        event["event"] = "summary";
        event["total"] = total();
        event["converted"] = converted_;
        event["failed"] = failed_;
        event["aborted"] = aborted_;
        event["seconds"] = rounded(batch_start_ ? clock_() - *batch_start_ : 0.0);
        emit(event);
    }

private:
    void end(int task_id, TaskStatus status, const TaskError* error) {
        const std::lock_guard lock(mutex_);
        const BatchEntry* e = entry(task_id);
        if (e == nullptr) return;
        mark_end(task_id, status);
        nlohmann::ordered_json event;
        event["event"] = "end";
        event["task"] = task_id;
        event["input"] = e->input;
        event["output"] = e->output;
        event["status"] = std::string(status_name(status));
        // Every end event has an "error" key, either the code and message or null, so readers need
        // no presence check.
        if (error != nullptr) {
            nlohmann::ordered_json details;
            details["code"] = error->code;
            details["message"] = shown_reason(error->message);
            event["error"] = std::move(details);
        } else {
            event["error"] = nullptr;
        }
        event["seconds"] = rounded(seconds_of(task_id));
        emit(event);
    }

    // Milliseconds are plenty, and keep the numbers short.
    static double rounded(double seconds) {
        if (!std::isfinite(seconds) || seconds < 0) return 0.0;
        return std::round(seconds * 1000.0) / 1000.0;
    }

    void emit(const nlohmann::ordered_json& event) {
        // File names need not be UTF-8: bytes that are not become U+FFFD.
        write_line(stream_, event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }

    std::optional<double> batch_start_;
};

// Used for the "none" mode: every event is accepted and dropped.
class SilentProgress final : public BatchProgress {
public:
    void start() override {}
    void started(int) override {}
    void progress(int, int, std::string_view) override {}
    void converted(int) override {}
    void failed(int, const TaskError&) override {}
    void aborted(int, int) override {}
    void stop() override {}
};

}  // namespace

void BatchProgress::write_line(std::FILE* stream, std::string_view line) {
    // Standard output is flushed first, so a line sent to another stream does not overtake output
    // still buffered for stdout. The line and its feed then go out in one write, and the stream is
    // flushed so each event appears at once.
    std::fflush(stdout);
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string_view status_name(TaskStatus status) {
    switch (status) {
        case TaskStatus::converted:
            return "converted";
        case TaskStatus::failed:
            return "failed";
        case TaskStatus::aborted:
            return "aborted";
    }
    // Reached only by a value outside the enumerators.
    return "aborted";
}

std::vector<std::string> summary_texts(int total, int converted, int failed, std::optional<double> start,
                                       std::optional<double> end) {
    // Branch order matters: with nothing converted or failed, including a batch of 0 or all
    // aborted, the first line wins. With 5 files, 3 converted and 1 failed, it is "Partially
    // completed" with the count 3/5, followed by a Failed line.
    std::vector<std::string> lines{"Conversion Complete!"};
    if (converted == 0 && failed == 0)
        lines.push_back("No files were converted (" + format_count_with_plural(total, "file") + " processed)");
    else if (converted == total)
        lines.push_back("Successfully converted " + format_count_with_plural(converted, "file") + "/" +
                        std::to_string(total));
    else if (failed == total)
        lines.push_back("All " + format_count_with_plural(total, "file") + " failed to convert");
    else
        lines.push_back("Partially completed: " + format_count_with_plural(converted, "file") + "/" +
                        std::to_string(total));

    if (failed > 0) lines.push_back("Failed: " + format_count_with_plural(failed, "file") + " failed to convert");

    if (converted > 0 && start && end) {
        const double total_time = *end - *start;
        // The average divides by converted files only, over the span from the first start to the
        // given end.
        const double average = total_time / converted;
        lines.push_back("Total time: " + format_duration(total_time) + " | Average: " + format_duration(average) +
                        " per file");
    }
    return lines;
}

// Names must match exactly, letter case included; any other name gives nothing.
std::optional<ProgressMode> progress_mode_named(std::string_view name) {
    if (name == "dashboard") return ProgressMode::dashboard;
    if (name == "plain") return ProgressMode::plain;
    if (name == "json") return ProgressMode::json;
    if (name == "none") return ProgressMode::none;
    return std::nullopt;
}

std::unique_ptr<BatchProgress> make_dashboard_progress(std::unique_ptr<HybridProgress> dashboard) {
    return std::make_unique<DashboardBatchProgress>(std::move(dashboard));
}

std::unique_ptr<BatchProgress> make_plain_progress(std::vector<BatchEntry> entries, ProgressOutput output) {
    return std::make_unique<PlainProgress>(std::move(entries), std::move(output));
}

std::unique_ptr<BatchProgress> make_json_progress(std::vector<BatchEntry> entries, ProgressOutput output) {
    return std::make_unique<JsonProgress>(std::move(entries), std::move(output));
}

std::unique_ptr<BatchProgress> make_silent_progress() { return std::make_unique<SilentProgress>(); }

}  // namespace mordaxel::detail
