#pragma once

#include <string>

#include "base/context.h"

namespace zelvane::api {

// The runtime settings, providers and MCP servers as JSON text, with their secrets masked; "{}"
// when the configuration cannot be loaded.
std::string get_app_config(const Context& context);

}  // namespace zelvane::api
