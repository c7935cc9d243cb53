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

void ChatChunk::write_json(JsonWriter& out) const {
  out.begin_object().key("choices").begin_array().begin_object().key("delta").begin_object();
  if (content) out.member("content", *content);
  if (reasoning_content) out.member("reasoning_content", *reasoning_content);
  if (!tool_calls.empty()) out.member("tool_calls", tool_calls);
  out.end_object();
  if (finish_reason) out.member("finish_reason", *finish_reason);
  out.end_object().end_array();
  if (usage) out.member("usage", *usage);
  out.end_object();
}

void ChatResponse::write_json(JsonWriter& out) const {
  out.begin_object().key("choices").begin_array().begin_object();
  out.member("finish_reason", finish_reason).key("message").begin_object();
  out.member("content", content);
  if (!reasoning_content.empty()) out.member("reasoning_content", reasoning_content);
  out.member("role", "assistant");
  if (!tool_calls.empty()) out.member("tool_calls", tool_calls);
  out.end_object().end_object().end_array();
  write_fields(out, metadata);
  out.member("usage", usage).end_object();
}

}  // namespace zelvane::chat
