#pragma once

// A converter of this process against a local service of its own, run as a
// real process, that accepts the application "app-7" with the token "tok".
// The configuration store reads a HOME of the test's own, pointed at the
// service.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mordaxel/api/converter.hpp"
#include "mordaxel/config.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace mordaxel::testing {

class LocalConverterTest : public ::testing::Test {
protected:
    // Starts the service with `args` and makes the converter, which tries each
    // request `retries` times without waiting between the attempts.
    void start_service(std::vector<std::string> args = {}, int retries = 2) {
        args.insert(args.end(), {"--app", "app-7", "--token", "tok"});
        service_.emplace(std::move(args));
        Config::reset_for_testing();
        Config config(home_ / ".mordaxel");
        config.update({{"api", {{"endpoint", service_->base_url()}}}, {"connection_settings", {{"retries", retries}}}});
        converter_.emplace(Credential("app-7", "tok"));
        converter_->client().set_backoff_wait([](std::chrono::milliseconds) {});
    }
    void TearDown() override {
        converter_.reset();
        Config::reset_for_testing();
    }

    TempDir home_;
    TempDir dir_;  // the test's files
    std::optional<LocalService> service_;
    std::optional<Converter> converter_;
};

}  // namespace mordaxel::testing
