#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_view.h"
#include "chat/message.h"

// Readings of a history for the protocols that keep the system text apart from the conversation
// and want the arguments of a call as a value instead of as text.
namespace zelvane::providers {

// The system prompt and the history's system messages, a line feed between each two.
std::optional<std::string> system_text(const std::optional<std::string>& system_prompt,
                                       chat::HistoryView messages);

struct ReplayedCall {
  std::string id;
  std::string name;
  std::string arguments;  // Compact JSON.
};

struct AssistantTurn {
  std::string text;
  std::vector<ReplayedCall> calls;
  bool is_plain_text = false;  // There was neither a list of calls nor a block of them in the text.
};

// Splits what the assistant said into `text` and calls. Those are the message's own or, when it
// has no list of them, the ones written into `text`. Own arguments that are no JSON object are
// wrapped as {"_raw": ...}, since both protocols refuse anything else.
AssistantTurn read_assistant_turn(const chat::OpenAiMessage& message, std::string text);

// Histories imported from a host may hold a tool result as text behind one of two markers.
bool has_tool_result_marker(std::string_view text);

struct MarkedToolResult {
  std::string call_id;
  JsonView result;  // Inside the document that was passed.
};

// Nothing unless `text` is a marker followed by the JSON that belongs to it.
std::optional<MarkedToolResult> extract_tool_call_id(std::string_view text, JsonDocument& document);

}  // namespace zelvane::providers
