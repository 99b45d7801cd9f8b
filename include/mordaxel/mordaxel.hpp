#pragma once

/// The library interface in one include: Converter, ClientOptions, Config,
/// Credential and the version, the stream interfaces and adapters, the endpoint
/// client API, and the error hierarchy.
///
/// A conversion of one file, with every setting given by the program (without
/// options, the settings come from the user's ~/.mordaxel):
///
///     #include <mordaxel/mordaxel.hpp>
///
///     int main() {
///         mordaxel::ClientOptions options;
///         options.endpoint = "https://api.mordaxel.com";
///         options.credential = mordaxel::Credential("my-app", "my-token");
///         options.warning_handler = [](const mordaxel::APIWarning& w) { log(w.what()); };
///         mordaxel::Converter converter(options);
///
///         mordaxel::FileInput input("report.md");
///         mordaxel::FileOutput output("report.html", mordaxel::FileOutputOptions{.atomic = true});
///         mordaxel::Conversion conversion = converter.convert(input, output, "html");
///         conversion.wait();  // polls until the service has finished
///         if (!conversion.successful()) return 1;
///         conversion.download();
///     }
///
/// Everything a program names is in namespace mordaxel; mordaxel::detail holds
/// only what a program never writes.

#include "mordaxel/api/client_options.hpp"
#include "mordaxel/api/converter.hpp"
#include "mordaxel/api/credential.hpp"
#include "mordaxel/api/enums.hpp"
#include "mordaxel/api/interface.hpp"
#include "mordaxel/api/request.hpp"
#include "mordaxel/api/response.hpp"
#include "mordaxel/api/v1.hpp"
#include "mordaxel/config.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/http_response.hpp"
#include "mordaxel/io/adapters.hpp"
#include "mordaxel/io/protocols.hpp"
#include "mordaxel/request_body.hpp"
#include "mordaxel/types.hpp"
#include "mordaxel/version.hpp"
