#pragma once

#include "cli/parsed_args.hpp"

namespace mordaxel::detail {

// Runs the `convert` command: batch conversion of files, or standard input.
class ConversionManager {
public:
    ConversionManager();
    ~ConversionManager();
    ConversionManager(const ConversionManager&) = delete;
    ConversionManager& operator=(const ConversionManager&) = delete;

    // Installs the SIGINT and SIGTERM handlers that stop this manager's work in order.
    static void setup_signal_handlers(ConversionManager& manager);

    void convert(const ParsedArgs& args);
};

}  // namespace mordaxel::detail
