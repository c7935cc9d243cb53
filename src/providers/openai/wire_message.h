#pragma once

#include <string>
#include <vector>

#include "chat/message.h"
#include "providers/openai/settings.h"

namespace zelvane::providers::openai {

// A message of the history as one entry of a request's "messages".
struct WireMessage {
  chat::MessageRole role;             // As sent; a tool result may change sides.
  std::vector<std::string> call_ids;  // The calls it makes, or the one it answers.
  std::string json;
  // For the requests of its own turn: the calls with the reasoning that came with them, under the
  // member it came under. Empty where the message has no such reasoning, or no calls to send.
  std::string json_with_reasoning;
  std::optional<chat::ReasoningField> reasoning_field;  // Set where that form is.
};

// Worked out once for each dialect and kept with the message.
const WireMessage& wire_message(const chat::SharedMessage& message, Dialect dialect);

// For a model without tools: the user message that tells the tool result `message` holds, or
// `message` itself if it holds none. Kept with the message.
chat::MessagePtr without_tool_role(const chat::MessagePtr& message);

}  // namespace zelvane::providers::openai
