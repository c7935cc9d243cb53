/*
 * Writes streamed chunks and whole replies as JSON in the shape of the OpenAI protocol, and sorts
 * a provider's finish words into kinds. Both forms nest under a single element of "choices" and
 * leave their tool calls to the writer of ToolCallPiece. Members appear in the order of the calls,
 * so a new one must go in while its object is open.
 */
#include "chat/chunk.h"

#include "base/record.h"

namespace zelvane::chat {

void ToolCallPiece::write_json(JsonWriter& out) const {
  out.begin_object().key("function").begin_object().member("arguments", arguments);
  if (name) out.member("name", *name);
  out.end_object();
  if (id) out.member("id", *id);
  out.member("index", index);
  if (thought_signature) out.member("thought_signature", *thought_signature);
  out.member("type", "function").end_object();
}

FinishReason openai_finish_reason(std::string_view words) {
  using enum FinishReason::Kind;
  // Some servers of the protocol say "max_tokens" for a reply cut off at its limit.
  const FinishReason::Kind kind = words == "stop"                                     ? Stop
                                  : words == "length" || words == "max_tokens"        ? Length
                                  : words == "tool_calls" || words == "function_call" ? ToolCalls
                                                                                      : Other;
  // The words are kept as they came: "max_tokens" gives Length but is still logged as
  // "max_tokens". The comparison heeds case, so "STOP" gives Other.
  return {kind, std::string(words)};
}

void ChatChunk::write_json(JsonWriter& out) const {
  out.begin_object().key("choices").begin_array().begin_object().key("delta").begin_object();
  // Tests presence, not length: an empty text that opens a stage is still written.
  if (content) out.member("content", *content);
  if (reasoning_content) out.member("reasoning_content", *reasoning_content);
  if (!tool_calls.empty()) out.member("tool_calls", tool_calls);
  out.end_object();
  if (finish_reason) out.member("finish_reason", finish_reason->words);
  out.end_object().end_array();
  if (usage) out.member("usage", *usage);
  out.end_object();
}

void ChatResponse::write_json(JsonWriter& out) const {
  out.begin_object().key("choices").begin_array().begin_object();
  // Unlike in a chunk, this member is written even without a reason, as null.
  out.key("finish_reason");
  if (finish_reason) {
    out.string(finish_reason->words);
  } else {
    out.null();
  }
  out.key("message").begin_object();
  out.member("content", content);
  if (!reasoning_content.empty()) out.member("reasoning_content", reasoning_content);
  out.member("role", "assistant");
  if (!tool_calls.empty()) out.member("tool_calls", tool_calls);
  out.end_object().end_object().end_array();
  // Adds the metadata's members to the outer object, which must still be open.
  write_fields(out, metadata);
  out.member("usage", usage).end_object();
}

}  // namespace zelvane::chat
