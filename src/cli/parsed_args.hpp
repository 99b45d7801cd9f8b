#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mordaxel::detail {

// The value of one destination of a parsed command line: absent, a flag, one
// word, or a list of words.
using ArgValue = std::variant<std::monostate, bool, std::string, std::vector<std::string>>;

// The record the command parser produces for one command: its named fields
// (the destinations), the command's name and its handler.
struct ParsedArgs {
    std::string command;
    std::function<int(const ParsedArgs&)> func;  // returns the exit status
    std::map<std::string, ArgValue, std::less<>> fields;

    // True when the destination belongs to the chosen command's record.
    bool contains(const std::string& dest) const { return fields.contains(dest); }

    // A flag's value; false when absent.
    bool flag(const std::string& dest) const {
        auto it = fields.find(dest);
        return it != fields.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
    }

    // A one-word option's value, or nullopt when it was not given.
    std::optional<std::string> value(const std::string& dest) const {
        auto it = fields.find(dest);
        if (it == fields.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
        return std::get<std::string>(it->second);
    }

    // A list destination's words, or nullopt when it was not given (positional
    // lists with "zero or more" values default to an empty list instead).
    std::optional<std::vector<std::string>> values(const std::string& dest) const {
        auto it = fields.find(dest);
        if (it == fields.end() || !std::holds_alternative<std::vector<std::string>>(it->second)) return std::nullopt;
        return std::get<std::vector<std::string>>(it->second);
    }
};

}  // namespace mordaxel::detail
