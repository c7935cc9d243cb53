#include "tools/core_tool.h"

namespace zelvane::tools {

CoreTool::CoreTool(std::string name, std::string description, ToolKind kind,
                   ToolOperation operation, Json parameters)
    : name_(std::move(name)),
      description_(std::move(description)),
      kind_(kind),
      operation_(operation) {
  definition_["type"] = "function";
  Json& function = definition_["function"];
  function["name"] = name_;
  function["description"] = description_;
  function["parameters"] = std::move(parameters);
}

ToolResult CoreTool::failure(std::string message, Json data) const {
  return ToolResult::error(name_, kind_, operation_, std::move(message), std::move(data));
}

}  // namespace zelvane::tools
