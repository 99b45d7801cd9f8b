/*
 * Hands out download connectors for finished conversions and streams their output files.
 * download_url turns a visibly completed, successful task into a Download record with a fresh id.
 * download_url_get closes the task, opens its file and serves it through a provider that reads by
 * offset. For uploads in scope, the body can end early at cut_download, hang at stall_download,
 * or, with endless_download, go on past the file's end.
 */
#include "service.hpp"

#include "http.hpp"
#include "service_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace mordaxel::service {

namespace {

// No provider call sends more than this buffer at once.
constexpr std::size_t kDownloadChunk = 64 * 1024;

std::string content_disposition(const std::string& name) {
    std::string ascii;
    std::string encoded;
    for (const unsigned char c : name) {
        // The plain filename gets '_' for control, non-ASCII, quote and backslash bytes, while
        // filename* percent-encodes every byte outside letters, digits and .-_~. For example,
        // "résumé.pdf" gives "r__sum__.pdf" and "r%C3%A9sum%C3%A9.pdf".
        ascii += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~')
            encoded += static_cast<char>(c);
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

}  // namespace

// ------------------------------------------------------------ download

Json Service::download_url(const Json& data) {
    const auto task = find_task(string_key(data, "connector"));
    // This check does not count as a poll, and it closes a task that failed.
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
    // Each call creates a new download with its own id, all pointing at the same task.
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
    // Fetching closes the task, which leaves open_tasks_ only once even if the file is downloaded
    // again.
    close_task(task);
    const int fd = ::open(task.output_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        throw ApiError{"FILE_NOT_EXISTS", fmt::format("The file of the download '{}' is gone.", connector)};
    }
    // The deleter closes the descriptor when the last provider copy holding it is destroyed, so
    // the file stays open while the body is being sent.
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
                // Inside the file it sends real bytes, one buffer at most per call. Past the end
                // it sends zero-filled buffers until the service stops or a write fails.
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
                // The chunk stops exactly at the stall point, so the next call starts there and
                // hangs. With stall_at 100000 and a large file, calls send 65536 and then 34464
                // bytes, and then stall.
                want = std::min<std::size_t>(want, *stall_at - offset);
            }
            if (cut) {
                // The declared length stays the file size, so the client sees the body end early.
                // The stall is checked first, so it wins when it is nearer.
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

}  // namespace mordaxel::service
