#pragma once

#include <stdexcept>
#include <string>

namespace mordaxel {

// Ordinary errors raised outside the service error hierarchy. Each carries its
// message as the text returned by what().

// A bad argument or value (also a configuration value that cannot be converted).
class InvalidValueError : public std::invalid_argument {
public:
    explicit InvalidValueError(const std::string& message) : std::invalid_argument(message) {}
};

// A member path that a JSON answer lacks.
class MissingMemberError : public std::runtime_error {
public:
    explicit MissingMemberError(const std::string& message) : std::runtime_error(message) {}
};

// A section or key missing from the configuration store.
class MissingKeyError : public std::runtime_error {
public:
    explicit MissingKeyError(const std::string& message) : std::runtime_error(message) {}
};

// An operation that a type deliberately does not offer.
class NotImplementedError : public std::logic_error {
public:
    explicit NotImplementedError(const std::string& message) : std::logic_error(message) {}
};

}  // namespace mordaxel
