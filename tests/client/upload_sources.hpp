/*
 * Serves data_ from a cursor as an upload source for transport tests. It can report or hide its
 * size, and it can be set to throw once the cursor reaches a chosen offset. Reads and rewinds are
 * counted in atomics, so a test can see how often a retrying client went back and read the body
 * from the start.
 */
#pragma once

// Upload sources for transport tests.

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "mordaxel/api/interface.hpp"

namespace mordaxel::testing {

// Content held in memory; counts reads and rewinds.
class StringSource final : public UploadSource {
public:
    explicit StringSource(std::string data, bool size_known = true) : data_(std::move(data)), size_known_(size_known) {}

    std::size_t read(char* buffer, std::size_t max) override {
        ++reads;
        // The check comes before the copy, so a read starting at or past the offset throws, while
        // a read that starts before it still returns bytes beyond it.
        if (fail_after_ && pos_ >= *fail_after_) throw std::runtime_error("the source broke");
        const std::size_t n = std::min(max, data_.size() - pos_);
        data_.copy(buffer, n, pos_);
        pos_ += n;
        return n;
    }
    void rewind() override {
        ++rewinds;
        pos_ = 0;
    }
    std::optional<std::uint64_t> size() const override {
        return size_known_ ? std::optional<std::uint64_t>(data_.size()) : std::nullopt;
    }

    // Makes reads past `offset` bytes throw.
    void fail_after(std::size_t offset) { fail_after_ = offset; }

    std::atomic<int> reads{0};
    std::atomic<int> rewinds{0};

private:
    std::string data_;
    bool size_known_;
    std::size_t pos_ = 0;
    std::optional<std::size_t> fail_after_;
};

}  // namespace mordaxel::testing
