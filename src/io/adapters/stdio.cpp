// PipeInput and PipeOutput: the process's standard streams, borrowed.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>

#include "io/fd_streams.hpp"
#include "mordaxel/io/adapters.hpp"

namespace mordaxel {

namespace {

constexpr std::size_t STDOUT_BUFFER = 64 * 1024;

// Standard output through a buffer of our own; ending the stream writes the
// buffer out and leaves the descriptor open.
class StdoutStream final : public detail::BufferedFdOutputStream {
public:
    StdoutStream() : BufferedFdOutputStream(STDOUT_FILENO, STDOUT_BUFFER, std::nullopt, "standard output") {
        // Whatever the program already buffered goes out before our bytes.
        std::cout.flush();
        std::fflush(stdout);
    }

    ~StdoutStream() override {
        try {
            flush();
        } catch (...) {
            // a destructor cannot report; close() is the way to learn of failures
        }
    }

    void close() override {
        if (!is_open()) return;
        flush();
        fd_ = -1;  // borrowed: the descriptor stays open for the rest of the program
    }
};

}  // namespace

PipeInput::PipeInput(std::optional<std::string> filename, std::optional<std::string> content_type)
    : filename_(filename && !filename->empty() ? std::move(*filename) : std::string("stdin")),
      content_type_(std::move(content_type)) {}

std::unique_ptr<InputStream> PipeInput::open() {
    return std::make_unique<detail::FdInputStream>(STDIN_FILENO, std::nullopt, "standard input");
}

std::unique_ptr<OutputStream> PipeOutput::open() { return std::make_unique<StdoutStream>(); }

}  // namespace mordaxel
