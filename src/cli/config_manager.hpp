#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parsed_args.hpp"
#include "mordaxel/config.hpp"

namespace mordaxel::detail {

// Runs the `config` command: lists, reads, sets and removes entries of the
// user's configuration file. Every message goes to `out` (standard output in
// the program), warnings to `err`; a value that a known whole-number setting
// cannot take is refused with InvalidValueError before anything is saved. Permission failures while saving are reported
// as a message; other failures to write the file escape `run`.
class ConfigManager {
public:
    // Takes the process-wide store; its first construction loads the user's
    // file and throws ConfigFileError when the file is malformed.
    explicit ConfigManager(const ParsedArgs& args, std::FILE* out = stdout, std::FILE* err = stderr);

    void run();

private:
    void list_configs();
    void get_config();
    void set_configs();
    void unset_config();

    // Throws InvalidValueError naming every value that a known whole-number
    // setting cannot take; `values` holds the value of each pair (absent: none).
    void check_values(const std::vector<std::optional<std::string>>& values) const;
    // Warns on `err` when the section is a known one and the key is not among its keys.
    void warn_unknown_key(const std::string& section, const std::string& key) const;

    // Saves the file; false (after printing the message) when permission was refused.
    bool save_reporting_permission();
    void print(std::string_view line);

    ParsedArgs args_;
    Config config_;
    std::vector<std::string> pairs_;
    std::FILE* out_;
    std::FILE* err_;  // warnings
};

}  // namespace mordaxel::detail
