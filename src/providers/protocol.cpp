#include "providers/protocol.h"

#include <algorithm>

#include "base/saturating.h"
#include "chat/text_tool_calls.h"

namespace zelvane::providers {

void ChunkSink::push(chat::ChatChunk chunk) {
  if (chunk.content) content_ += *chunk.content;
  for (const chat::ToolCallPiece& piece : chunk.tool_calls) {
    next_call_index_ = std::max(next_call_index_, saturating_add(piece.index, 1));
  }
  items_.emplace_back(std::move(chunk));
}

void ChunkSink::push_error(Error error, StreamErrorKind kind) {
  items_.emplace_back(tl::unexpect, StreamError{kind, std::move(error)});
}

void ChunkSink::push_text_tool_calls() {
  auto found = chat::extract_text_tool_calls(content_);
  if (!found || found->calls.empty()) return;
  chat::ChatChunk chunk;
  for (chat::TextToolCall& call : found->calls) {
    chunk.tool_calls.push_back({.index = take_call_index(),
                                .id = call.id.value_or("unknown"),
                                .name = std::move(call.name),
                                .arguments = std::move(call.arguments)});
  }
  push(std::move(chunk));
}

std::uint64_t ChunkSink::take_call_index() {
  return std::exchange(next_call_index_, saturating_add(next_call_index_, 1));
}

std::optional<StreamItem> ChunkSink::take() {
  if (items_.empty()) return std::nullopt;
  std::optional<StreamItem> item(std::move(items_.front()));
  items_.pop_front();
  return item;
}

}  // namespace zelvane::providers
