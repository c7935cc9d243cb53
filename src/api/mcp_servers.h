#pragma once

#include <string>

#include "base/context.h"

// The MCP servers of the user configuration file. A name is trimmed, and a blank one does nothing.
namespace zelvane::api {

Result<void> upsert_mcp_server(const std::string& name, const std::string& config_json,
                               const Context& context);
Result<void> delete_mcp_server(const std::string& name, const Context& context);

}  // namespace zelvane::api
