#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/json.h"

namespace zelvane::tools {

enum class ToolKind {
  Read,
  Edit,
  Delete,
  Move,
  Search,
  Execute,
  Think,
  Fetch,
  Browser,
  Todo,
  Skill,
  Mcp,
  Other
};

constexpr auto enum_names(ToolKind) {
  return std::to_array<std::string_view>({"Read", "Edit", "Delete", "Move", "Search", "Execute",
                                          "Think", "Fetch", "Browser", "Todo", "Skill", "Mcp",
                                          "Other"});
}

enum class ToolOperation { Bash, Explored, Edited, Todo, Skill, Mcp, Other };

constexpr auto enum_names(ToolOperation) {
  return std::to_array<std::string_view>(
      {"Bash", "Explored", "Edited", "Todo", "Skill", "Mcp", "Other"});
}

// How a tool call ended, whether it worked or not.
struct ToolResult {
  std::uint32_t version = 1;
  std::string tool_name;
  ToolKind kind = ToolKind::Other;
  ToolOperation operation = ToolOperation::Other;
  std::string key_path;
  bool success = true;
  bool requires_confirmation = false;
  bool executed = true;  // False when the call was held back; a failed call did execute.
  std::optional<std::string> response_summary;
  std::optional<std::string> input_summary;
  std::optional<std::string> output_summary;
  std::string stdout_text;
  std::string stderr_text;
  Json data;

  // A failed call, with `message` as its error text and its response summary.
  static ToolResult error(std::string tool_name, ToolKind kind, ToolOperation operation,
                          std::string message, Json data = Json::object());
  // A call that is held back until the user has answered `question`.
  static ToolResult unconfirmed(std::string question);

  static constexpr std::string_view NAME = "ToolResult";
  static constexpr auto fields() {
    return std::tuple{field("version", &ToolResult::version).required(),
                      field("tool_name", &ToolResult::tool_name).required(),
                      field("kind", &ToolResult::kind).required(),
                      field("operation", &ToolResult::operation).required(),
                      field("key_path", &ToolResult::key_path).required(),
                      field("success", &ToolResult::success).required(),
                      field("requires_confirmation", &ToolResult::requires_confirmation).required(),
                      field("executed", &ToolResult::executed).required(),
                      field("response_summary", &ToolResult::response_summary),
                      field("input_summary", &ToolResult::input_summary),
                      field("output_summary", &ToolResult::output_summary),
                      field("stdout", &ToolResult::stdout_text).required(),
                      field("stderr", &ToolResult::stderr_text).required(),
                      field("data", &ToolResult::data)};
  }
};

// What a session answers in place of a result when it blocks or refuses a call.
struct ToolOutput {
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  bool requires_confirmation = false;
  bool executed = true;
  std::optional<std::string> response_summary;

  static constexpr std::string_view NAME = "ToolOutput";
  static constexpr auto fields() {
    return std::tuple{field("command", &ToolOutput::command).required(),
                      field("stdout", &ToolOutput::stdout_text).required(),
                      field("stderr", &ToolOutput::stderr_text).required(),
                      field("requires_confirmation", &ToolOutput::requires_confirmation).required(),
                      field("executed", &ToolOutput::executed).required(),
                      field("response_summary", &ToolOutput::response_summary)};
  }
};

// The most characters of a tool message that the model is given.
inline constexpr std::size_t MAX_TOOL_MESSAGE_CHARS = 160'000;

// Whether `text` has at most `limit` characters.
bool fits_chars(std::string_view text, std::size_t limit);

// Keeps whole characters within `limit` bytes of a longer text, from its start and mostly from its
// end, and says between the two how much of it they are.
std::string truncate_tool_output(std::string text, std::size_t limit);

// Compact JSON in field order, absent summaries left out.
std::string write_tool_result_json(const ToolResult& result);
std::string write_tool_output_json(const ToolOutput& output);

}  // namespace zelvane::tools
