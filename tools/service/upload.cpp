/*
 * Handles the upload endpoint. It checks credentials, then streams a multipart body in which the
 * field `data` must come before the single file part `file`. File bytes go through a buffered
 * writer that deletes its file unless kept, and only a complete, non-empty upload is recorded in
 * uploads_ and answered with its connector. While the body streams, problems are only recorded,
 * the first one winning, and the rest of the body is still consumed. The recorded error is thrown
 * only after the reader returns. The fault options reset_upload and faults_for can cut the upload
 * short or hand the request to apply_faults.
 */
#include "service.hpp"

#include "http.hpp"
#include "service_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace mordaxel::service {

namespace fs = std::filesystem;

namespace {

// Rounds up: 0 gives 0, 1 and 1024 give 1, and 1025 gives 2.
std::uint64_t kilobytes(std::uint64_t bytes) { return (bytes + 1023) / 1024; }

// The last component of a client-given file name, without directories.
std::string base_name(const std::string& name) {
    // Both separators are searched, so "C:\dir\a.pdf" and "dir/a.pdf" both give "a.pdf", and
    // "dir/" gives an empty name.
    const auto slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base == "." || base == "..") base.clear();
    return base;
}

// The known format a file name's extension names, if any.
std::optional<std::string> format_of_name(const std::string& name) {
    const auto dot = name.rfind('.');
    // A leading dot as in ".pdf" counts as no extension. "Report.PDF" yields "pdf" only if
    // find_format knows it.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string ext = lower(name.substr(dot + 1));
    if (find_format(ext) == nullptr) return std::nullopt;
    return ext;
}

// A file written through a buffer; removed again unless kept.
class UploadFile {
public:
    // The destructor closes and removes the file unless keep() was called, so any throw out of
    // upload leaves nothing on disk.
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
        // O_EXCL makes open fail if the path exists instead of overwriting it, and the mode 0600
        // limits the file to its owner.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0) buffer_.reserve(kBuffer);
        return fd_ >= 0;
    }
    bool write(const char* data, std::size_t n) {
        if (fd_ < 0) return false;
        // With 200 KiB buffered, a 100 KiB chunk first flushes the 200 KiB and then is buffered. A
        // chunk of kBuffer or more is written directly after the flush, which keeps the byte
        // order.
        if (buffer_.size() + n > kBuffer && !flush()) return false;
        if (n >= kBuffer) return write_all(data, n);
        buffer_.insert(buffer_.end(), data, data + n);
        return true;
    }
    bool finish() {
        const bool ok = flush();
        close();
        // Fails when the last flush fails and also when any earlier direct or buffered write
        // failed.
        return ok && failed_ == false;
    }
    // After discard, fd_ is -1, so later writes return false.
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
    // Partial writes continue from where they stopped and EINTR retries. A zero or negative return
    // marks the file failed.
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

}  // namespace

// -------------------------------------------------------------- upload

Json Service::upload(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res) {
    try {
        check_authorization(req);
    } catch (const ApiError&) {
        // The body is read to its end before the error leaves, so the connection can carry the
        // next request.
        drain(req, reader, res);
        throw;
    }
    const char* const missing_file =
        "The file part `file` is missing: send a multipart/form-data body with the form field `data` first and "
        "the file part `file` second.";
    // A non-multipart body still has its `data` checked, so a bad `data` is reported before the
    // missing file.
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
    // Without faults_for every upload is subject to the faults; with it, only uploads whose name
    // is in scope.
    bool faulted = !scoped;  // the faults concern this upload
    bool reset = false;
    std::optional<ApiError> error;
    // Only the first error is kept; reading goes on so the body is consumed.
    const auto fail = [&](ApiError e) {
        if (!error) error = std::move(e);
    };

    const bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
            // A new part header ends the previous file part, so its buffer is flushed and the file
            // closed here.
            if (sink == Sink::File && !file.finish()) fail({"INTERNAL_SERVER_ERROR", "The file could not be stored."});
            sink = Sink::None;
            // A part other than `file` becomes a form field unless it carries a file name or the
            // form already holds kMaxFields fields. A rejected part keeps sink None, so its bytes
            // are ignored.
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
                // tl_padding is thread-local, so it affects only the answer to this request.
                tl_padding = padding_for(req.path);
            }
            record->content_type = part.content_type;
            // Until the checks below pass, bytes are only counted, not stored.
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
                    // A field may hold at most kMaxFieldBytes (1 MiB); the message gives it as
                    // 1024 KiB.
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
                    // With a threshold of 1000, chunks of 600 and 600 stop at the second, since
                    // 1200 > 1000; its bytes are never counted.
                    if (faulted && options_.reset_upload && record->size + n > *options_.reset_upload) {
                        reset = true;  // the fault: stop reading here and reset the connection
                        return false;
                    }
                    record->size += n;
                    if (sink == Sink::Count) break;
                    // A max_upload of 0 means no limit. Past the limit, the file is deleted but
                    // the size is still counted for the message.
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
    // A body ending inside the file part has no next header to finish the file.
    if (sink == Sink::File && !file.finish()) fail({"INTERNAL_SERVER_ERROR", "The file could not be stored."});
    // A reset outranks every other outcome, and Answered means no answer follows.
    if (reset) {
        if (Connection* c = current_connection()) c->reset();
        throw Answered{};
    }
    // Faults are applied only after the whole body has been read, with the upload's scope known.
    if (scoped && faulted && apply_faults(req, res, nullptr)) throw Answered{};
    if (!ok) {
        // The body's state is unknown here, so the connection is not reused.
        end_connection(res);
        throw ApiError{"INVALID_FIELD", "The multipart body could not be read: it is malformed or ended early."};
    }
    if (error) {
        // The size is final only now: 2049 bytes against a limit of 1024 gives "3 KB, more than
        // the upload limit of 1 KB".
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
    // The file is kept only after every check has passed. Its format comes from the name's
    // extension and is null when unknown.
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

}  // namespace mordaxel::service
