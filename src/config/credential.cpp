/*
 * Holds an application ID and a security token, refusing blank ones at construction. to_string
 * hides the token through mask_secret and debug_string hides it entirely, while as_dict returns it
 * unmasked; the hash combines the hashes of both fields.
 */
#include "mordaxel/api/credential.hpp"

#include <ostream>

#include "mordaxel/exceptions.hpp"
#include "core/text.hpp"

namespace mordaxel {

Credential::Credential(std::string app, std::string token) : app_(std::move(app)), token_(std::move(token)) {
    if (detail::is_blank(app_)) throw InvalidValueError("Application ID must be a non-empty string");
    if (detail::is_blank(token_)) throw InvalidValueError("Security token must be a non-empty string");
}

std::string Credential::to_string() const { return app_ + ":" + detail::mask_secret(token_); }

std::string Credential::debug_string() const { return "Credential(" + app_ + ", ***masked***)"; }

// Unlike the text forms, this returns the token in clear.
std::vector<std::pair<std::string, std::string>> Credential::as_dict() const {
    return {{"app", app_}, {"token", token_}};
}

std::ostream& operator<<(std::ostream& os, const Credential& credential) { return os << credential.to_string(); }

}  // namespace mordaxel

std::size_t std::hash<mordaxel::Credential>::operator()(const mordaxel::Credential& c) const noexcept {
    const std::size_t a = std::hash<std::string>{}(c.app());
    const std::size_t t = std::hash<std::string>{}(c.token());
    return a ^ (t + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}
