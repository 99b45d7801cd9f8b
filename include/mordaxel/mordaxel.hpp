#pragma once

// The library interface in one include: Converter, Config, Credential and the
// version, the stream interfaces and adapters, the endpoint client API, and the
// error hierarchy.

#include "mordaxel/api/converter.hpp"
#include "mordaxel/api/credential.hpp"
#include "mordaxel/api/enums.hpp"
#include "mordaxel/api/v1.hpp"
#include "mordaxel/config.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"
#include "mordaxel/io/protocols.hpp"
#include "mordaxel/types.hpp"
#include "mordaxel/version.hpp"
