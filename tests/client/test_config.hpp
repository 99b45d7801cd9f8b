#pragma once

// Points the process-wide configuration store at an empty user file and the
// given overrides for the lifetime of the object.

#include <filesystem>

#include "mordaxel/config.hpp"
#include "support/process.hpp"

namespace mordaxel::testing {

class ConfigScope {
public:
    explicit ConfigScope(const ConfigLayer& overrides = {}) {
        Config::reset_for_testing();
        Config store(dir_.path() / "no-such-config");
        store.update(overrides);
    }
    ~ConfigScope() {
        Config().clear_overrides();
        Config::reset_for_testing();
    }
    ConfigScope(const ConfigScope&) = delete;
    ConfigScope& operator=(const ConfigScope&) = delete;

    // Adds or changes overrides.
    void update(const ConfigLayer& overrides) const { Config().update(overrides); }

private:
    TempDir dir_;
};

}  // namespace mordaxel::testing
