#include "tools/tool_result.h"

#include "base/record.h"

namespace zelvane::tools {

ToolResult ToolResult::error(std::string tool_name, ToolKind kind, ToolOperation operation,
                             std::string message, Json data) {
  ToolResult result{.tool_name = std::move(tool_name),
                    .kind = kind,
                    .operation = operation,
                    .success = false,
                    .response_summary = message};
  result.stderr_text = std::move(message);
  result.data = std::move(data);
  return result;
}

ToolResult ToolResult::unconfirmed(std::string question) {
  return {.requires_confirmation = true,
          .executed = false,
          .response_summary = "Requires confirmation",
          .stdout_text = std::move(question)};
}

std::string write_tool_result_json(const ToolResult& result) { return write_json_text(result); }

std::string write_tool_output_json(const ToolOutput& output) { return write_json_text(output); }

}  // namespace zelvane::tools
