#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chunk.h"
#include "chat/message.h"

// Puts a reply's tool calls together from the pieces in which they were streamed.
namespace zelvane::agent {

// The id and the name are trimmed, and empty until they are known.
struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // As the model wrote them.
  std::optional<std::string> thought_signature;

  // What the tool is given: the trimmed arguments, or "{}" for blank ones.
  std::string_view argument_text() const;
  // The call as the history keeps it. Arguments that are not JSON are kept as a string.
  chat::OpenAiToolCall to_message_call() const;
};

using PendingCalls = std::map<std::uint64_t, PendingToolCall>;  // By index in the reply.

void parse_tool_calls(std::span<const chat::ToolCallPiece> pieces, PendingCalls& pending);

// Adds the calls that `answer` writes as text after those in `pending`, and takes the blocks that
// hold them out of the answer.
void take_text_tool_calls(std::string& answer, PendingCalls& pending);

// The calls that have a name, in order. Each gets an id of its own, because results are matched to
// their calls by id alone and several providers give none or the same one twice: one that comes
// without an id gets a new one, unique in the session.
std::vector<PendingToolCall> finish_tool_calls(PendingCalls pending);

}  // namespace zelvane::agent
