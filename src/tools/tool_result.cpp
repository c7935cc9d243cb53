/*
 * Builds the results of failed and held-back calls, shortens long output and writes results as
 * JSON.
 */
#include "tools/tool_result.h"

#include <algorithm>

#include "base/record.h"
#include "base/utf8.h"

namespace zelvane::tools {

ToolResult ToolResult::error(std::string tool_name, ToolKind kind, ToolOperation operation,
                             std::string message, Json data) {
  // The summary takes a copy here, because the message is moved into stderr_text afterwards.
  ToolResult result{.tool_name = std::move(tool_name),
                    .kind = kind,
                    .operation = operation,
                    .success = false,
                    .response_summary = message};
  result.stderr_text = std::move(message);
  result.data = std::move(data);
  return result;
}

// success keeps its default of true, so only the two flags tell that nothing ran.
ToolResult ToolResult::unconfirmed(std::string question) {
  return {.requires_confirmation = true,
          .executed = false,
          .response_summary = "Requires confirmation",
          .stdout_text = std::move(question)};
}

bool fits_chars(std::string_view text, std::size_t limit) {
  // A text never has more characters than bytes, so counting is needed only past the limit in
  // bytes.
  return text.size() <= limit || count_chars(text) <= limit;
}

std::string truncate_tool_output(std::string text, std::size_t limit) {
  constexpr std::size_t MAX_HEAD_BYTES = 20'000;
  if (text.size() <= limit) return text;
  // A limit of 160000 gives 20000 bytes to the start and 140000 to the end; 1000 gives 500 to
  // each.
  const std::size_t head = std::min(MAX_HEAD_BYTES, limit / 2);
  const std::string_view first = first_bytes(text, head);
  const std::string_view last = last_bytes(text, limit - head);
  // The notice comes on top of the kept parts, so the result can exceed the limit.
  return fmt::format(
      "{}\n\n... [⚠️ Tool output truncated: original {} chars, "
      "kept first {} and last {} chars] ...\n\n{}",
      first, count_chars(text), count_chars(first), count_chars(last), last);
}

std::string write_tool_result_json(const ToolResult& result) { return write_json_text(result); }

std::string write_tool_output_json(const ToolOutput& output) { return write_json_text(output); }

}  // namespace zelvane::tools
