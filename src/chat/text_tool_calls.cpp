#include "chat/text_tool_calls.h"

#include "base/json_view.h"
#include "base/text.h"

namespace zelvane::chat {

std::optional<TextToolCalls> extract_text_tool_calls(std::string_view text) {
  const std::size_t start = find_text(text, TOOL_CALLS_START_MARKER);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(start + TOOL_CALLS_START_MARKER.size());
  const std::size_t end = find_text(rest, TOOL_CALLS_END_MARKER);

  JsonDocument document;
  const auto block = document.parse(trim(rest.substr(0, end)));
  if (!block || !block->is_array()) return std::nullopt;

  TextToolCalls found{.outside_text = std::string(trim(text.substr(0, start)))};
  if (end != std::string_view::npos) {
    const std::string_view after = trim(rest.substr(end + TOOL_CALLS_END_MARKER.size()));
    append_paragraph(found.outside_text, after);
  }
  for (const JsonView element : block->elements()) {
    found.calls.push_back(read_text_tool_call(element));
  }
  return found;
}

TextToolCall read_text_tool_call(JsonView element) {
  return {.id = std::optional<std::string>(element["id"].string()),
          .name = std::string(element["name"].string().value_or("unknown")),
          .arguments = arguments_text(element["arguments"])};
}

std::string arguments_text(JsonView arguments) {
  return arguments.exists() ? text_or_json(arguments) : "{}";
}

}  // namespace zelvane::chat
