#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace mordaxel {

/// The immutable pair of application ID and security token that authenticates
/// every request. Its text forms never reveal more than three characters of the token.
class Credential {
public:
    /// Throws InvalidValueError when app or token is empty or blank (app is checked first).
    Credential(std::string app, std::string token);

    const std::string& app() const noexcept { return app_; }
    const std::string& token() const noexcept { return token_; }

    /// "{app}:{first three characters of token}***"
    std::string to_string() const;
    /// "Credential({app}, ***masked***)"
    std::string debug_string() const;
    /// True when both fields are non-empty.
    explicit operator bool() const noexcept { return !app_.empty() && !token_.empty(); }
    /// {"app" -> app, "token" -> token}, in this order.
    std::vector<std::pair<std::string, std::string>> as_dict() const;

    friend bool operator==(const Credential&, const Credential&) = default;

private:
    std::string app_;
    std::string token_;
};

std::ostream& operator<<(std::ostream& os, const Credential& credential);

}  // namespace mordaxel

template <>
struct std::hash<mordaxel::Credential> {
    std::size_t operator()(const mordaxel::Credential& c) const noexcept;
};
