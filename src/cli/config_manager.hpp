#pragma once

#include "cli/parsed_args.hpp"

namespace mordaxel::detail {

// Runs the `config` command on its parsed record.
class ConfigManager {
public:
    explicit ConfigManager(const ParsedArgs& args);
    void run();

private:
    const ParsedArgs& args_;
};

}  // namespace mordaxel::detail
