#pragma once

#include <string>
#include <string_view>

#include "base/function.h"

namespace zelvane::session {

// Keeps tool calls that the model wrote as text out of the visible stream, and shows each such
// block once, as a readable list. The end of the text so far is always held back, because the next
// piece may complete a marker. Not thread-safe: one belongs to one turn.
class HeldText {
 public:
  // `show` is never given an empty text.
  explicit HeldText(UniqueFunction<void(std::string)> show) : show_(std::move(show)) {}

  void feed(std::string_view piece);
  // Shows whatever is held; a block that was never closed is rendered as it stands.
  void flush();

 private:
  void release(std::string_view text) const;

  UniqueFunction<void(std::string)> show_;
  std::string held_;  // Inside a block, all that followed its opening marker.
  bool in_block_ = false;
};

}  // namespace zelvane::session
