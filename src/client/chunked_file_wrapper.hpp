#pragma once

// The upload's view of an input stream: sized reads capped at the chunk size,
// the length of the whole stream, and a rewind before every attempt.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "mordaxel/api/request.hpp"
#include "mordaxel/io/protocols.hpp"

namespace mordaxel::detail {

class ChunkedFileWrapper final : public UploadSource {
public:
    // Keeps both (the stream is not owned) and moves the stream to its start
    // when it can seek. InvalidValueError for a chunk size of 0.
    ChunkedFileWrapper(InputStream& file, std::size_t chunk_size);

    // A negative size reads everything that remains; any other size reads at
    // most the smaller of it and the chunk size, in one read of the stream.
    // Empty at the end.
    std::string read(std::int64_t size = -1);

    // The whole size of the stream in bytes, wherever the position stands; the
    // position is the same afterwards. A stream that cannot seek fails with
    // its own error (std::system_error).
    std::uint64_t length() const;

    // UploadSource: fills the buffer with sized reads of at most the chunk size
    // each, up to `max` bytes; fewer only at the end of the stream.
    std::size_t read(char* buffer, std::size_t max) override;
    // To the start when the stream can seek; otherwise nothing.
    void rewind() override;
    // length(), or none for a stream that cannot seek.
    std::optional<std::uint64_t> size() const override;

    // Forwarded to the wrapped stream.
    bool seekable() const { return file_.seekable(); }
    std::uint64_t seek(std::int64_t offset, SeekFrom whence = SeekFrom::begin) { return file_.seek(offset, whence); }
    std::uint64_t tell() const { return file_.tell(); }
    void close() { file_.close(); }

    InputStream& file() const noexcept { return file_; }
    std::size_t chunk_size() const noexcept { return chunk_size_; }

    // Iteration: each step reads up to the chunk size; an empty read ends it.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;

        iterator() = default;
        explicit iterator(ChunkedFileWrapper* owner) : owner_(owner) { ++*this; }
        reference operator*() const { return chunk_; }
        pointer operator->() const { return &chunk_; }
        iterator& operator++() {
            chunk_ = owner_->read(static_cast<std::int64_t>(owner_->chunk_size_));
            if (chunk_.empty()) owner_ = nullptr;
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.owner_ == b.owner_; }

    private:
        ChunkedFileWrapper* owner_ = nullptr;
        std::string chunk_;
    };

    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

private:
    InputStream& file_;
    std::size_t chunk_size_;
};

}  // namespace mordaxel::detail
