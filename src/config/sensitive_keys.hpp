#pragma once

#include <string_view>

namespace mordaxel::detail {

// True when the key, compared without regard to ASCII case, names a secret
// whose value is shown masked ("token", "password", "secret").
bool is_sensitive_key(std::string_view key);

}  // namespace mordaxel::detail
