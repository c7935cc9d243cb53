#pragma once

#include <string>
#include <vector>

#include "base/sha256.h"
#include "chat/message.h"

namespace zelvane::store {

// A history with the fingerprint of each of its beginnings. Comparing the stored fingerprint with
// these tells a save which rows are there already, without reading them. Not thread-safe.
class FingerprintedHistory {
 public:
  FingerprintedHistory() = default;
  explicit FingerprintedHistory(chat::HistoryView messages) { assign(messages); }

  // Hashes only what follows the messages that `messages` shares with the history held so far.
  void assign(chat::HistoryView messages);

  chat::HistoryView messages() const { return messages_; }
  std::size_t size() const { return messages_.size(); }

  // Of the first `count` messages, which must be at most `size()`.
  std::string fingerprint(std::size_t count) const { return digests_[count].hex(); }
  std::string fingerprint() const { return fingerprint(size()); }

 private:
  chat::History messages_;
  std::vector<Sha256> digests_ = std::vector<Sha256>(1);  // Element n has seen n messages.
};

// The text of a message's `tool_calls` column; nothing when it has no list.
std::optional<std::string> tool_calls_json_text(const chat::OpenAiMessage& message);

}  // namespace zelvane::store
