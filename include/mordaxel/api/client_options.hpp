#pragma once

/// The explicit settings of a client: what a Converter or an API uses instead
/// of the user's configuration file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mordaxel/api/credential.hpp"
#include "mordaxel/exceptions.hpp"

namespace mordaxel {

/// Receives the warnings of one answer of the service. It runs on the thread
/// that made the request, before the request returns; requests made on several
/// threads may call it at once. An exception it throws ends that request.
using WarningHandler = std::function<void(const APIWarning& warnings)>;

/// Every setting of a client, given by the caller. A client made from these
/// options reads no file and touches no process-wide state: later changes of
/// the configuration store do not reach it. The defaults are those of an
/// empty configuration file.
struct ClientOptions {
    /// The service's base URL, without the API version ("https://host[:port]");
    /// the client adds "/v1". Needs its scheme.
    std::string endpoint = "https://api.mordaxel.com";
    /// Sent with every request.
    Credential credential{"free", "GUEST-PASS"};
    /// Seconds that a connection, and every silence within a request, may take,
    /// for ordinary requests and for uploads and downloads; 0: no limit.
    std::int64_t default_timeout = 30;
    std::int64_t long_timeout = 300;
    /// Attempts per request (below 1: every request fails at once).
    std::int64_t retries = 5;
    /// The wait after the n-th failed attempt is backoff_factor * 2^n seconds:
    /// 2, 4, 8 ... with the default.
    double backoff_factor = 1.0;
    /// The whole User-Agent header; none: "{product}/{version} ({platform})".
    std::optional<std::string> user_agent;
    /// Bytes per piece when uploading and downloading.
    std::int64_t upload_chunk_size = 4096;
    std::int64_t download_chunk_size = 4096;
    /// Where the service's warnings go; empty: they are dropped.
    WarningHandler warning_handler;
};

}  // namespace mordaxel
