#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/tool_executor.h"

// However a call ended, the model reads it in one shape: a ToolResult of bounded size, as JSON.
namespace zelvane::agent {

// Keeps whole characters within `limit` bytes of a longer text, from its start and mostly from its
// end, and says between the two how much of it they are.
std::string truncate_tool_output(std::string text, std::size_t limit);

// `tool` is null when the model called one that does not exist.
tools::ToolResult tool_result_to_content(const tools::CoreTool* tool, std::string_view name,
                                         std::string_view arguments, ToolOutcome outcome);

// The text of the tool message. A result that is too long loses its data and then some of its
// output, but it stays JSON.
std::string tool_message_text(tools::ToolResult result);

}  // namespace zelvane::agent
