#pragma once

// The formats the service knows and the conversions it can run between them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mordaxel::service {

struct FormatInfo {
    std::string_view name;          // as it appears on the wire, e.g. "png"
    std::string_view description;   // e.g. "PNG image"
    std::string_view content_type;  // of a download in this format
};

enum class ConverterKind {
    Copy,
    Markdown,
    Image
};

// All known formats, sorted by name.
const std::vector<FormatInfo>& formats();
const FormatInfo* find_format(std::string_view name);

// extension[-type]: lower-case letters and digits, parts joined by single hyphens.
bool well_formed_format(std::string_view name);

// The extension part: the text before the first hyphen.
std::string format_extension(std::string_view name);

// The converter from one known format to another, if there is one.
std::optional<ConverterKind> find_converter(std::string_view input, std::string_view output);
std::string_view converter_name(ConverterKind kind);

// Formats that convert into `output`, and formats that `input` converts into (sorted).
std::vector<std::string> inputs_for(std::string_view output);
std::vector<std::string> outputs_for(std::string_view input);
// Every format that appears as an input or an output of some conversion.
std::vector<std::string> all_inputs();
std::vector<std::string> all_outputs();

struct ConversionOutcome {
    bool successful = false;
    std::string reason;  // why it failed
};

// Runs the conversion from file `in` to file `out` (which must not exist yet).
// Gives up, unsuccessfully, when `stop` becomes true.
ConversionOutcome run_conversion(ConverterKind kind, std::string_view input_format, std::string_view output_format,
                                 const std::filesystem::path& in, const std::filesystem::path& out,
                                 const std::string& title, const std::atomic<bool>& stop);

// Text made safe to place inside HTML (&, <, > and ").
std::string html_escape(std::string_view text);

}  // namespace mordaxel::service
