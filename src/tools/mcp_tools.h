#pragma once

#include <memory>
#include <span>

#include "mcp/client.h"
#include "tools/core_tool.h"

namespace zelvane::tools {

// Appends the tools of `servers`, each under a name that providers accept and that no other tool
// in the list has. A server runs for as long as one of its tools lives.
void append_mcp_tools(ToolList& tools, std::span<const std::shared_ptr<mcp::McpClient>> servers);

}  // namespace zelvane::tools
