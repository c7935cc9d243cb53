#include "agent/pending_calls.h"

#include "base/json_view.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/unique_names.h"
#include "chat/text_tool_calls.h"

namespace zelvane::agent {
namespace {

// What a reply reader puts in place of an id that the provider did not give.
constexpr std::string_view UNKNOWN = "unknown";

// For a call that came without an id: one that no other call of the session has, since results
// are paired with their calls by id, and a history goes on from provider to provider.
std::string new_call_id() { return "call_" + random_token(16); }

}  // namespace

std::string_view PendingToolCall::argument_text() const {
  const std::string_view text = trim(arguments);
  return text.empty() ? "{}" : text;
}

chat::OpenAiToolCall PendingToolCall::to_message_call() const {
  JsonDocument document;
  const auto value = document.parse(argument_text());
  return {
      id, name,
      value ? *chat::ToolArguments::read_json(*value) : chat::ToolArguments::from_string(arguments),
      thought_signature};
}

void parse_tool_calls(std::span<const chat::ToolCallPiece> pieces, PendingCalls& pending) {
  for (const chat::ToolCallPiece& piece : pieces) {
    PendingToolCall& call = pending[piece.index];
    if (piece.id && call.id.empty()) call.id = trim(*piece.id);
    if (piece.name && !is_blank(*piece.name)) call.name = trim(*piece.name);
    call.arguments += piece.arguments;
    if (piece.thought_signature) call.thought_signature = piece.thought_signature;
  }
}

void take_text_tool_calls(std::string& answer, PendingCalls& pending) {
  auto found = chat::extract_text_tool_calls(answer);
  if (!found) return;
  log::info("Successfully extracted {} tool calls from text fallback", found->calls.size());
  answer = std::move(found->outside_text);

  std::uint64_t index = pending.empty() ? 0 : pending.rbegin()->first + 1;
  for (chat::TextToolCall& call : found->calls) {
    pending.emplace(index++, PendingToolCall{.id = std::string(trim(call.id.value_or(""))),
                                             .name = std::string(trim(call.name)),
                                             .arguments = std::move(call.arguments)});
  }
}

std::vector<PendingToolCall> finish_tool_calls(PendingCalls pending) {
  std::vector<PendingToolCall> calls;
  UniqueNames ids;
  for (auto& entry : pending) {
    PendingToolCall& call = entry.second;
    if (call.name.empty()) continue;
    call.id = call.id.empty() || call.id == UNKNOWN ? new_call_id() : ids.claim(call.id);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace zelvane::agent
