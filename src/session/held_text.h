#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/function.h"
#include "chat/text_tool_calls.h"

namespace zelvane::session {

// Keeps tool calls that the model wrote as text out of the visible stream, and shows each such
// block once, as a readable list. What the next piece may turn into a marker or a code span is held
// back until it is decided. Not thread-safe: one belongs to one turn.
class HeldText {
 public:
  // `show` is never given an empty text.
  explicit HeldText(UniqueFunction<void(std::string)> show) : show_(std::move(show)) {}

  void feed(std::string_view piece);
  // Shows whatever is held; a block that was never closed is rendered as it stands.
  void flush();

 private:
  void show(std::span<chat::AnswerPiece> pieces) const;

  UniqueFunction<void(std::string)> show_;
  chat::AnswerScanner scanner_;
};

}  // namespace zelvane::session
