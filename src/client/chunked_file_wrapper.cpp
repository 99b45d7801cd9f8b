/*
 * Adapts a borrowed input stream for the upload. The constructor rewinds the stream. The HTTP
 * client fills its send buffer through the buffer read, and the chunk iterator uses the text read;
 * both are capped at the chunk size. The size and length queries seek to the end and back, so they
 * leave the read position where it was.
 */
#include "client/chunked_file_wrapper.hpp"

#include <algorithm>
#include <system_error>

#include "mordaxel/exceptions.hpp"

namespace mordaxel::detail {

ChunkedFileWrapper::ChunkedFileWrapper(InputStream& file, std::size_t chunk_size)
    : file_(file), chunk_size_(chunk_size) {
    // A chunk size of 0 would cap every read at zero bytes, so it is refused here.
    if (chunk_size_ == 0) throw InvalidValueError("The chunk size must be a positive number.");
    rewind();
}

std::string ChunkedFileWrapper::read(std::int64_t size) {
    if (size < 0) return file_.read_all();
    std::string out(std::min(static_cast<std::size_t>(size), chunk_size_), '\0');
    out.resize(file_.read_some(out.data(), out.size()));
    return out;
}

std::size_t ChunkedFileWrapper::read(char* buffer, std::size_t max) {
    // The HTTP client asks for its whole send buffer: fill it with sized reads
    // of at most the chunk size each, so that the network gets large writes.
    std::size_t filled = 0;
    while (filled < max) {
        const std::size_t n = file_.read_some(buffer + filled, std::min(max - filled, chunk_size_));
        // A zero-byte read marks the end of the stream, so a short final buffer is returned rather
        // than an error.
        if (n == 0) break;
        filled += n;
    }
    return filled;
}

std::uint64_t ChunkedFileWrapper::length() const {
    // The position is remembered so that the seek to the end can be undone before returning.
    const std::uint64_t position = file_.tell();
    const std::uint64_t end = file_.seek(0, SeekFrom::end);
    file_.seek(static_cast<std::int64_t>(position), SeekFrom::begin);
    return end;
}

void ChunkedFileWrapper::rewind() {
    if (file_.seekable()) file_.seek(0, SeekFrom::begin);
}

std::optional<std::uint64_t> ChunkedFileWrapper::size() const {
    if (!file_.seekable()) return std::nullopt;
    try {
        return length();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace mordaxel::detail
