/*
 * Answers three queries about formats: the details of one format, the converter between two
 * formats, and the list of inputs or outputs. Each method reads its named parameters from the
 * request and checks each format name twice, first for shape and then against the known table. Any
 * failure throws an ApiError carrying a code and a message. A success returns a JSON object with
 * the answer nested under result.output. Both format_get and convert_formats answer an unknown
 * name with the same text, which lists all_outputs().
 */
#include "service.hpp"

#include "service_internal.hpp"

#include <fmt/core.h>

namespace mordaxel::service {

// -------------------------------------------------------------- formats

Json Service::format_get(const Json& data) {
    const Json& params = parameters_of(data, {"format"});
    const std::string format = *string_parameter(params, "format", true);
    // The shape check runs before the table lookup, so a name like "PNG" gets
    // WRONG_FORMAT_STRUCTURE, while a well-formed unknown name like "webp" gets INVALID_FORMAT.
    if (!well_formed_format(format))
        throw ApiError{"WRONG_FORMAT_STRUCTURE",
                       fmt::format("The format '{}' is malformed: {}.", format, kFormatShape)};
    const FormatInfo* info = find_format(format);
    if (info == nullptr)
        throw ApiError{"INVALID_FORMAT",
                       fmt::format("'{}' is not a valid format. Valid formats: {}.", format, join(all_outputs()))};
    // The extension is the part of the name before the first hyphen. Every table name has no
    // hyphen, so for known formats it equals the name.
    return Json{{"result",
                 {{"output",
                   {{"format", info->name},
                    {"extension", format_extension(info->name)},
                    {"description", info->description},
                    {"content_type", info->content_type},
                    {"inputs", inputs_for(info->name)},
                    {"outputs", outputs_for(info->name)}}}}}};
}

// The table's converter comes first. The copy fallback applies only when options_.copy_any is set
// and both names are known: with it, "txt" to "pdf" gives Copy; without it, nullopt.
std::optional<ConverterKind> Service::converter_for(std::string_view input, std::string_view output) const {
    if (auto kind = find_converter(input, output)) return kind;
    if (options_.copy_any && find_format(input) != nullptr && find_format(output) != nullptr)
        return ConverterKind::Copy;
    return std::nullopt;
}

Json Service::convert_graph(const Json& data) {
    const Json& params = parameters_of(data, {"input", "output"});
    const std::string input = *string_parameter(params, "input", true);
    const std::string output = *string_parameter(params, "output", true);
    // Each side gets its own error codes, so the client can tell whether the input or the output
    // name is at fault.
    check_format(input, "WRONG_INPUT_FORMAT_STRUCTURE", "INVALID_INPUT_FORMAT", "input");
    check_format(output, "WRONG_OUTPUT_FORMAT_STRUCTURE", "INVALID_OUTPUT_FORMAT", "output");
    const auto kind = converter_for(input, output);
    // The message lists the input's table outputs, so it does not include pairs that only the
    // copy_any fallback would allow.
    if (!kind)
        throw ApiError{"NO_CONVERTER_INPUT_TO_OUTPUT",
                       fmt::format("There is no converter from {} to {}. {} converts to: {}.", input, output, input,
                                   join(outputs_for(input)))};
    // Every converter goes straight from input to output, so "steps" always holds exactly these
    // two names.
    return Json{{"result",
                 {{"output",
                   {{"input", input},
                    {"output", output},
                    {"converter", converter_name(*kind)},
                    {"steps", Json::array({input, output})}}}}}};
}

Json Service::convert_formats(const Json& data) {
    const Json& params = parameters_of(data, {"sublist", "format"});
    const std::string sublist = *string_parameter(params, "sublist", true);
    // The sublist is checked first, so a bad sublist is reported even when the format is also bad.
    if (sublist != "inputs" && sublist != "outputs")
        throw ApiError{"WRONG_VALUE_PARAMETER",
                       fmt::format("The parameter `sublist` must be \"inputs\" or \"outputs\", not \"{}\".", sublist)};
    const std::optional<std::string> format = string_parameter(params, "format", false);
    std::vector<std::string> list;
    if (format) {
        if (!well_formed_format(*format))
            throw ApiError{"WRONG_FORMAT_STRUCTURE",
                           fmt::format("The format '{}' is malformed: {}.", *format, kFormatShape)};
        if (find_format(*format) == nullptr)
            throw ApiError{"INVALID_FORMAT",
                           fmt::format("'{}' is not a valid format. Valid formats: {}.", *format, join(all_outputs()))};
        // inputs: what converts into the format; outputs: what the format converts into.
        list = sublist == "inputs" ? inputs_for(*format) : outputs_for(*format);
    } else {
        // With no format given, both branches yield every known format, since each format converts
        // at least to itself.
        list = sublist == "inputs" ? all_inputs() : all_outputs();
    }
    // An absent format is echoed as JSON null rather than left out.
    return Json{
        {"result",
         {{"output", {{"sublist", sublist}, {"format", format ? Json(*format) : Json(nullptr)}, {"formats", list}}}}}};
}

}  // namespace mordaxel::service
