#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

// Some models write their tool calls into the answer, as a JSON array between two markers, instead
// of using the protocol's own field. Nothing here fails: odd input gives nothing, or defaults.
namespace zelvane::chat {

inline constexpr std::string_view TOOL_CALLS_START_MARKER = "<agent_tool_calls_json>";
inline constexpr std::string_view TOOL_CALLS_END_MARKER = "</agent_tool_calls_json>";

struct TextToolCall {
  std::optional<std::string> id;
  std::string name;       // "unknown" when the element has none.
  std::string arguments;  // See `arguments_text`.

  bool operator==(const TextToolCall&) const = default;
};

struct TextToolCalls {
  std::string outside_text;         // What stood around the block, joined by an empty line.
  std::vector<TextToolCall> calls;  // One for each element of the array; it may be empty.
};

// Reads the first marked block, whose end marker may be missing. Nothing when there is no block or
// it holds anything but one JSON array.
std::optional<TextToolCalls> extract_text_tool_calls(std::string_view text);

TextToolCall read_text_tool_call(JsonView element);

// A call's arguments as JSON text: a string's content unchanged, any other value in compact form,
// and "{}" for a missing one.
std::string arguments_text(JsonView arguments);

}  // namespace zelvane::chat
