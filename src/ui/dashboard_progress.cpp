/*
 * Shows a batch as a live box redrawn in place: HybridProgress owns a DashboardState that it
 * shares with a background display thread. Task reports (update, add_error) change the counts and
 * id sets under display_lock and set needs_render. The display thread wakes every refresh_rate
 * seconds and redraws only when a snapshot of what the box shows has changed. start must come
 * before stop. stop signals the thread through the event flag, waits up to kStopWait for it, then
 * restores the cursor and writes the summary. Summary figures are also mirrored into atomics, and
 * the byte and CPU counters are atomic too, so stats() reads them without display_lock.
 */
#include "ui/dashboard_progress.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "ui/enums.hpp"
#include "ui/dashboard_state.hpp"
#include "core/signal_block.hpp"
#include "ui/terminal.hpp"

namespace mordaxel::detail {

namespace {

// Writes through stdio to a file it neither owns nor closes; empty text is skipped and makes no
// fwrite call.
class StdioWriter final : public TerminalWriter {
public:
    explicit StdioWriter(std::FILE* file) : file_(file) {}
    void write(std::string_view text) override {
        if (!text.empty()) std::fwrite(text.data(), 1, text.size(), file_);
    }
    void flush() override { std::fflush(file_); }

private:
    std::FILE* file_;
};

// The fallback clock: wall-clock seconds since the epoch, as a double with a fractional part.
double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// NaN stands for an unknown time in the atomic summary fields, because an atomic double cannot
// hold an empty optional.
double absent_time() { return std::numeric_limits<double>::quiet_NaN(); }

// Takes the mutex, giving up at the deadline.
bool lock_until(std::mutex& mutex, std::chrono::steady_clock::time_point deadline) {
    // Polls try_lock every 2 ms instead of blocking, so a lock held by a stuck, detached display
    // thread cannot hang stop forever. Returns false once the deadline passes without the lock.
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// How long stop waits for the display thread to end; the wait for the lock gets 100 ms beyond
// this.
constexpr auto kStopWait = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<TerminalWriter> make_stdio_writer(std::FILE* file) { return std::make_shared<StdioWriter>(file); }

// Known only when both times are set, e.g. start 10.0 and end 12.5 give 2.5. add_error sets
// end_time on a task that never started, so such a task has no duration.
std::optional<double> TaskInfo::duration() const {
    if (start_time && end_time) return *end_time - *start_time;
    return std::nullopt;
}

// ---------------------------------------------------------------- state

DashboardState::DashboardState(int total, int concurrent, std::vector<std::string> filenames,
                               DashboardStyle dashboard_style, DashboardEnvironment environment)
    : total_files(total > 0 ? total : 0),
      max_concurrent(concurrent > 0 ? concurrent : 0),
      style(std::move(dashboard_style)),
      writer(environment.writer ? std::move(environment.writer) : make_stdio_writer(stdout)),
      clock(environment.clock ? std::move(environment.clock) : std::function<double()>(wall_clock_seconds)),
      refresh_rate(environment.refresh_rate > 0 ? environment.refresh_rate : 0.5) {
    // Negative counts were clamped to 0 above. Task ids run from 1 to total_files and are stored
    // at index id-1. Missing names become "file-i", so 3 tasks with 2 names give "file-3" for the
    // third. Every task starts pending, hence pending_count.
    tasks.reserve(static_cast<std::size_t>(total_files));
    for (int i = 1; i <= total_files; ++i) {
        TaskInfo task;
        task.task_id = i;
        const auto index = static_cast<std::size_t>(i - 1);
        task.filename = index < filenames.size() ? std::move(filenames[index]) : "file-" + std::to_string(i);
        tasks.push_back(std::move(task));
    }
    pending_count = total_files;
}

// Ids outside 1..total_files give nullptr; update, add_error and task() then do nothing.
TaskInfo* DashboardState::find(int task_id) {
    if (task_id < 1 || task_id > total_files) return nullptr;
    return &tasks[static_cast<std::size_t>(task_id - 1)];
}

const TaskInfo* DashboardState::find(int task_id) const {
    if (task_id < 1 || task_id > total_files) return nullptr;
    return &tasks[static_cast<std::size_t>(task_id - 1)];
}

// The error check comes first, so a task with an error counts as Failed even though its state is
// ENDED.
DashboardState::Category DashboardState::category(const TaskInfo& task) {
    if (task.has_error()) return Category::Failed;
    if (task.is_completed()) return Category::Completed;
    if (task.is_running()) return Category::Active;
    return Category::Pending;
}

// Counts every report, then moves the task between the counter and id set of its old and new
// category. Pending has only a counter. Example: update(2, 100) on a running task gives
// active_count-1 and completed_count+1, and moves id 2 from active_tasks to completed_tasks.
// Callers hold display_lock.
void DashboardState::recategorize(const TaskInfo& task, Category before) {
    ++reports;
    const Category after = category(task);
    if (after != before) {
        const auto slot = [this](Category c) -> std::pair<int*, std::set<int>*> {
            switch (c) {
                case Category::Active:
                    return {&active_count, &active_tasks};
                case Category::Completed:
                    return {&completed_count, &completed_tasks};
                case Category::Failed:
                    return {&error_count, &error_tasks};
                case Category::Pending:
                    break;
            }
            return {&pending_count, nullptr};
        };
        const auto [from_count, from_set] = slot(before);
        const auto [to_count, to_set] = slot(after);
        --*from_count;
        if (from_set != nullptr) from_set->erase(task.task_id);
        ++*to_count;
        if (to_set != nullptr) to_set->insert(task.task_id);
    }
    publish();
}

// Reads plain fields, so it must run under display_lock; writes the summary figures to atomics.
void DashboardState::publish() {
    summary_completed.store(completed_count);
    summary_failed.store(error_count);
    summary_last_lines.store(last_total_lines);
    summary_start.store(process_start_time.value_or(absent_time()));
    summary_end.store(process_end_time.value_or(absent_time()));
}

// The snapshot holds the counts, every active task's progress and step, and up to three ids each
// from last_ids over the completed tasks (with durations) and over the failed ones (with
// messages). It is stored, and true returned, only when it differs from the last one rendered; the
// first call always returns true.
bool DashboardState::has_state_changed() {
    RenderSnapshot snapshot;
    snapshot.completed = completed_count;
    snapshot.active = active_count;
    snapshot.pending = pending_count;
    snapshot.failed = error_count;
    snapshot.active_tasks.reserve(active_tasks.size());
    for (const int id : active_tasks) {
        // The id sets only ever hold ids that find accepts, so the pointer is not null.
        const TaskInfo& task = *find(id);
        snapshot.active_tasks.emplace_back(id, task.progress, task.description);
    }
    for (const int id : last_ids(completed_tasks, 3))
        snapshot.recent_completions.emplace_back(id, find(id)->duration());
    for (const int id : last_ids(error_tasks, 3)) snapshot.recent_errors.emplace_back(id, find(id)->error_message);

    if (last_render_state && *last_render_state == snapshot) return false;
    last_render_state = std::move(snapshot);
    return true;
}

// Counts the bytes for stats(); a throwing writer leaves the count unchanged.
void DashboardState::emit(std::string_view text) {
    writer->write(text);
    bytes_written.fetch_add(text.size());
}

// The flag is set under the mutex before notifying, so a waiter cannot check it and then miss the
// wakeup.
void DashboardState::set_event() {
    {
        const std::lock_guard lock(event_mutex);
        event_set = true;
    }
    event_cv.notify_all();
}

// True when set_event woke it, false on timeout. The flag is never cleared, so every later wait
// returns true at once.
bool DashboardState::wait_event(double seconds) {
    std::unique_lock lock(event_mutex);
    event_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return event_set; });
    return event_set;
}

// Waits for the display loop to set thread_finished; false if the deadline comes first.
bool DashboardState::wait_finished_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(event_mutex);
    return event_cv.wait_until(lock, deadline, [this] { return thread_finished; });
}

void run_display_loop(const std::shared_ptr<DashboardState>& state) {
    DashboardState& s = *state;
    try {
        for (;;) {
            {
                const std::lock_guard lock(s.display_lock);
                // stopped is checked under the same lock stop takes before writing, so no frame is
                // drawn over the cursor and summary.
                if (s.stopped.load()) break;
                // needs_render is set by each report, but a report that leaves the snapshot
                // unchanged causes no redraw.
                if (s.is_first_render || s.needs_render) {
                    const bool changed = s.has_state_changed();
                    if (changed || s.is_first_render) {
                        s.render_dashboard();
                        s.needs_render = false;
                    }
                }
            }
            // Recorded each round so stats() can read the display thread's CPU time.
            s.display_cpu_seconds.store(current_thread_cpu_seconds());
            // True only after stop set the event; otherwise the loop runs again after refresh_rate
            // seconds.
            if (s.wait_event(s.refresh_rate)) break;
        }
    } catch (...) {
        // A failing terminal ends the drawing; the batch goes on without it.
    }
    // Also recorded when the loop ends by an exception, before the finish is announced.
    s.display_cpu_seconds.store(current_thread_cpu_seconds());
    {
        // Set under event_mutex and then notified, so wait_finished_until sees it.
        const std::lock_guard lock(s.event_mutex);
        s.thread_finished = true;
    }
    s.event_cv.notify_all();
}

// ---------------------------------------------------------------- dashboard

HybridProgress::HybridProgress(int total_files, int max_concurrent, std::vector<std::string> filenames,
                               std::optional<DashboardStyle> style, DashboardEnvironment environment)
    : state_(std::make_shared<DashboardState>(total_files, max_concurrent, std::move(filenames),
                                              style ? std::move(*style) : DashboardStyle{}, std::move(environment))) {
    // Fills the summary atomics with zero counts and NaN times before any report arrives.
    const std::lock_guard lock(state_->display_lock);
    state_->publish();
}

// A started dashboard that was never stopped still gets its cursor back, and its thread is joined
// or detached before the thread member is destroyed. No summary is written, and exceptions are
// swallowed.
HybridProgress::~HybridProgress() {
    if (!started_ || stopped_) return;
    try {
        show_cursor_after_stop(false);
    } catch (...) {
        // Nothing sensible is left to do while the dashboard goes away.
    }
}

void HybridProgress::start() {
    // A second call throws logic_error.
    if (started_) throw std::logic_error("The dashboard can only be started once");
    started_ = true;
    // The cursor is hidden before the display thread exists, so no frame is drawn with a visible
    // cursor.
    enable_virtual_terminal();
    {
        const std::lock_guard lock(state_->display_lock);
        state_->emit(value(ANSIEscapeCode::CURSOR_INVISIBLE));
        state_->writer->flush();
    }
    const TerminationSignalsBlocked blocked;  // the signals go to the main thread
    // The thread holds its own shared_ptr to the state, so a detached thread can outlive this
    // object.
    display_thread_ = std::thread([state = state_] { run_display_loop(state); });
}

// Calls after the first do nothing; the destructor then skips its own cleanup.
void HybridProgress::stop() {
    if (stopped_) return;
    show_cursor_after_stop(true);
}

void HybridProgress::show_cursor_after_stop(bool print_summary) {
    stopped_ = true;
    DashboardState& s = *state_;
    // One deadline covers both the wait for the thread and the wait for the lock.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    s.stopped.store(true);
    s.set_event();

    bool thread_ended = true;
    if (display_thread_.joinable()) {
        thread_ended = s.wait_finished_until(deadline);
        if (thread_ended)
            display_thread_.join();
        else
            display_thread_.detach();  // it owns its share of the state and ends at its next check
    }

    // A display thread that was given up on may hold the lock in the middle of a
    // write; then the cursor and the summary are written without it.
    bool locked = true;
    // After a join the lock is taken blocking, since only reports can hold it. After a detach, if
    // the lock is not obtained in time, the writes below go ahead without it.
    if (thread_ended)
        s.display_lock.lock();
    else
        locked = lock_until(s.display_lock, deadline + std::chrono::milliseconds(100));
    // The lock is taken by hand because it may not be held at all; it is released on an exception,
    // which is then rethrown.
    try {
        s.emit(value(ANSIEscapeCode::CURSOR_VISIBLE));
        s.writer->flush();
        if (print_summary) {
            s.emit(s.blanking_text());
            s.writer->flush();
            // The summary lines are joined into one string so they go out in a single write.
            std::string summary;
            for (const std::string& line : s.summary_lines()) {
                summary += line;
                summary += '\n';
            }
            s.emit(summary);
            s.writer->flush();
        }
    } catch (...) {
        if (locked) s.display_lock.unlock();
        throw;
    }
    if (locked) s.display_lock.unlock();
}

// Progress from 1 to 99 starts a pending task and stamps its start time; the first start also
// stamps process_start_time. Progress of 100 or more ends a running task and clamps it to 100. A
// pending task reported at 0 or 100 stays pending, with the new progress stored.
void HybridProgress::update(int task_id, int progress, std::string_view description) {
    DashboardState& s = *state_;
    const std::lock_guard lock(s.display_lock);
    TaskInfo* task = s.find(task_id);
    if (task == nullptr) return;
    const auto before = DashboardState::category(*task);
    task->progress = progress;
    task->description.assign(description);
    if (progress > 0 && progress < 100 && task->is_pending()) {
        const double now = s.clock();
        task->state = ProgressUnitStateType::RUNNING;
        task->start_time = now;
        if (!s.process_start_time) s.process_start_time = now;
    } else if (progress >= 100 && task->is_running()) {
        const double now = s.clock();
        task->state = ProgressUnitStateType::ENDED;
        task->end_time = now;
        task->progress = 100;
        // recategorize has not yet counted this task, hence the +1. Example: with 4 files, 3
        // already completed, this fourth completion stamps process_end_time.
        if (s.completed_count + 1 == s.total_files) s.process_end_time = now;
    }
    s.recategorize(*task, before);
    s.needs_render = true;
}

// Ends the task as failed from any state, including pending or completed; the counts move from its
// old category to Failed.
void HybridProgress::add_error(int task_id, std::string_view error_message) {
    DashboardState& s = *state_;
    const std::lock_guard lock(s.display_lock);
    TaskInfo* task = s.find(task_id);
    if (task == nullptr) return;
    const auto before = DashboardState::category(*task);
    task->error_message = std::string(error_message);
    task->state = ProgressUnitStateType::ENDED;
    task->end_time = s.clock();
    s.recategorize(*task, before);
    s.needs_render = true;
}

void HybridProgress::safe_print(std::string_view message) { safe_print(message, nullptr); }

// With no file the message goes through the writer and is counted in bytes_written; otherwise it
// goes straight to the file. Either way it is printed under display_lock, between clearing the box
// and redrawing it.
void HybridProgress::safe_print(std::string_view message, std::FILE* file) {
    DashboardState& s = *state_;
    const std::lock_guard lock(s.display_lock);
    const auto print_message = [&] {
        std::string line(message);
        line += '\n';
        if (file == nullptr) {
            s.emit(line);
            s.writer->flush();
        } else {
            std::fwrite(line.data(), 1, line.size(), file);
            std::fflush(file);
        }
    };
    if (s.stopped.load()) {  // the summary stands: no box below the message
        print_message();
        return;
    }
    // Before the first frame there is no box to clear.
    if (!s.is_first_render) {
        // Clears the last frame's lines, or a fixed count when no frame height is recorded yet.
        s.emit(blank_previous_lines(s.last_total_lines > 0 ? s.last_total_lines : 12));
        s.writer->flush();
    }
    print_message();
    s.emit(s.frame_body());
    s.writer->flush();
    s.last_total_lines = s.frame_line_count();
    // The box now stands below the message: the next frame redraws it in place.
    s.is_first_render = false;
    // The redraw counts as a frame, and publish passes the new line count to summary_last_lines.
    ++s.frames;
    s.publish();
}

// ---------------------------------------------------------------- queries

int HybridProgress::total_files() const { return state_->total_files; }
int HybridProgress::max_concurrent() const { return state_->max_concurrent; }
const DashboardStyle& HybridProgress::style() const { return state_->style; }
double HybridProgress::refresh_rate() const { return state_->refresh_rate; }

namespace {

// Runs `read` under display_lock and returns its result by value, so the data is copied before the
// lock is released.
template <typename F>
auto locked(const DashboardState& state, F read) {
    const std::lock_guard lock(state.display_lock);
    return read(state);
}

}  // namespace

int HybridProgress::completed_count() const {
    return locked(*state_, [](const DashboardState& s) { return s.completed_count; });
}
int HybridProgress::active_count() const {
    return locked(*state_, [](const DashboardState& s) { return s.active_count; });
}
int HybridProgress::pending_count() const {
    return locked(*state_, [](const DashboardState& s) { return s.pending_count; });
}
int HybridProgress::error_count() const {
    return locked(*state_, [](const DashboardState& s) { return s.error_count; });
}
std::vector<int> HybridProgress::active_tasks() const {
    return locked(*state_, [](const DashboardState& s) {
        return std::vector<int>(s.active_tasks.begin(), s.active_tasks.end());
    });
}
std::vector<int> HybridProgress::completed_tasks() const {
    return locked(*state_, [](const DashboardState& s) {
        return std::vector<int>(s.completed_tasks.begin(), s.completed_tasks.end());
    });
}
std::vector<int> HybridProgress::error_tasks() const {
    return locked(*state_,
                  [](const DashboardState& s) { return std::vector<int>(s.error_tasks.begin(), s.error_tasks.end()); });
}
std::optional<double> HybridProgress::process_start_time() const {
    return locked(*state_, [](const DashboardState& s) { return s.process_start_time; });
}
std::optional<double> HybridProgress::process_end_time() const {
    return locked(*state_, [](const DashboardState& s) { return s.process_end_time; });
}
int HybridProgress::last_total_lines() const {
    return locked(*state_, [](const DashboardState& s) { return s.last_total_lines; });
}
std::vector<std::string> HybridProgress::frame_lines() const {
    return locked(*state_, [](const DashboardState& s) { return s.frame_lines(); });
}

// Returns a copy, so the caller keeps no pointer into tasks past the lock.
std::optional<TaskInfo> HybridProgress::task(int task_id) const {
    const std::lock_guard lock(state_->display_lock);
    const TaskInfo* found = state_->find(task_id);
    if (found == nullptr) return std::nullopt;
    return *found;
}

// reports and frames need the lock; bytes_written and display_cpu_seconds are atomics and are read
// without it.
DashboardStats HybridProgress::stats() const {
    DashboardStats stats;
    {
        const std::lock_guard lock(state_->display_lock);
        stats.reports = state_->reports;
        stats.frames = state_->frames;
    }
    stats.bytes_written = state_->bytes_written.load();
    stats.display_cpu_seconds = state_->display_cpu_seconds.load();
    return stats;
}

bool HybridProgress::has_state_changed() {
    const std::lock_guard lock(state_->display_lock);
    return state_->has_state_changed();
}

void HybridProgress::render_dashboard() {
    const std::lock_guard lock(state_->display_lock);
    state_->render_dashboard();
}

// Unlike the other queries, this one takes no display_lock.
std::vector<std::string> HybridProgress::summary_lines() const { return state_->summary_lines(); }

// With no width given, the style's bar_width is used.
std::string HybridProgress::get_progress_bar(int percentage, std::optional<int> width) const {
    return state_->progress_bar(percentage, width.value_or(state_->style.bar_width));
}

// Uses the default environment: the writer for stdout, the wall clock and a 0.5 second refresh, as
// the state's constructor fills them in.
std::unique_ptr<HybridProgress> create_smart_progress(int total_units, int max_concurrent,
                                                      std::vector<std::string> filenames,
                                                      std::optional<DashboardStyle> style) {
    return std::make_unique<HybridProgress>(total_units, max_concurrent, std::move(filenames), std::move(style));
}

}  // namespace mordaxel::detail
