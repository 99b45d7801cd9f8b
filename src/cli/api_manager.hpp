#pragma once

#include "cli/parsed_args.hpp"

namespace mordaxel::detail {

// Runs the `api` command on its parsed record.
class APIManager {
public:
    explicit APIManager(const ParsedArgs& args);
    void run();

private:
    const ParsedArgs& args_;
};

}  // namespace mordaxel::detail
