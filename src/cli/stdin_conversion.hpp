#pragma once

// `convert -`: one conversion of standard input, its result written to a file
// or to standard output. The conversion itself runs on a worker thread (see
// ConversionManager::convert_from_stdin); these are its parts.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "mordaxel/api/converter.hpp"
#include "mordaxel/io/protocols.hpp"
#include "core/event.hpp"

namespace mordaxel::detail {

// How a conversion of standard input ended.
struct StdinOutcome {
    enum class Kind {
        converted,          // the result was written whole
        interrupted,        // shutdown came first; no result was written
        conversion_failed,  // the service could not convert the input
        service_error,      // the service refused a request: `message` says why
        escaped,            // anything else: `error` holds it
    };
    Kind kind = Kind::converted;
    std::string message;
    std::exception_ptr error;
};

// Where the result goes: standard output for "-", the named file, or else
// "output.<format as typed>" in the working directory. A file is only put in
// place once written whole. Null when the format gives no usable extension
// for that last name.
std::unique_ptr<Writable> open_stdin_result(const std::string& output_format, const std::optional<std::string>& output);

// Uploads `input`, waits for the conversion and downloads its result into
// `result`. Every wait ends at once when `shutdown` is set; an error that
// breaks a request after that counts as the interrupt. Never throws.
StdinOutcome run_stdin_conversion(Converter& converter, Readable& input, Writable& result,
                                  const std::string& input_format, const std::string& output_format,
                                  const Event& shutdown);

}  // namespace mordaxel::detail
