#pragma once

// Responses with bodies in memory or streamed in small pieces, for the tests
// of the responses and of their wrappers.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "mordaxel/http_response.hpp"

namespace mordaxel::testing {

// What a PiecewiseStream saw: how often it was read and whether it was closed.
struct StreamLog {
    std::size_t reads = 0;
    bool closed = false;
};

// A streamed body handed out in small pieces.
class PiecewiseStream final : public BodyStream {
public:
    PiecewiseStream(std::string body, std::size_t piece, std::shared_ptr<StreamLog> log)
        : body_(std::move(body)), piece_(piece), log_(std::move(log)) {}
    std::size_t read(char* buffer, std::size_t max) override {
        ++log_->reads;
        const std::size_t n = std::min({max, piece_, body_.size() - pos_});
        body_.copy(buffer, n, pos_);
        pos_ += n;
        return n;
    }
    void close() noexcept override { log_->closed = true; }

private:
    std::string body_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    std::shared_ptr<StreamLog> log_;
};

inline std::unique_ptr<HttpResponse> memory_response(std::string body, HeaderList headers = {}, int status = 200) {
    return std::make_unique<HttpResponse>(status, std::move(headers), std::move(body));
}

inline std::unique_ptr<HttpResponse> streamed_response(std::string body, HeaderList headers,
                                                       const std::shared_ptr<StreamLog>& log, std::size_t piece = 3) {
    return std::make_unique<HttpResponse>(200, std::move(headers),
                                          std::make_unique<PiecewiseStream>(std::move(body), piece, log));
}

}  // namespace mordaxel::testing
