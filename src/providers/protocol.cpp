/*
 * Queues chunks and errors in the order they are pushed, for the stream to take one at a time.
 */
#include "providers/protocol.h"

#include <algorithm>

#include "base/saturating.h"

namespace zelvane::providers {

void ChunkSink::push(chat::ChatChunk chunk) {
  for (const chat::ToolCallPiece& piece : chunk.tool_calls) {
    // Keeps the next free index past those that a protocol numbered itself: after a piece with
    // index 4, `take_call_index` gives 5.
    next_call_index_ = std::max(next_call_index_, saturating_add(piece.index, 1));
  }
  items_.emplace_back(std::move(chunk));
}

void ChunkSink::push_error(Error error, StreamErrorKind kind) {
  items_.emplace_back(tl::unexpect, StreamError{kind, std::move(error)});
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
