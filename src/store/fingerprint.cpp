/*
 * Keeps a running SHA-256 for each beginning of a chat history, so a changed history is hashed
 * only from its first difference on.
 */
#include "store/fingerprint.h"

#include <algorithm>

namespace zelvane::store {
namespace {

// The length is given because a view made from the literal alone would be empty.
constexpr std::string_view END_OF_FIELD("\0", 1);
constexpr std::string_view END_OF_MESSAGE = "\xFF";

Sha256 extended(Sha256 digest, const chat::OpenAiMessage& message) {
  digest.update(name_of(message.role)).update(END_OF_FIELD);
  digest.update(message.content).update(END_OF_FIELD);
  digest.update(tool_calls_json_text(message).value_or("")).update(END_OF_FIELD);
  digest.update(message.tool_call_id.value_or("")).update(END_OF_MESSAGE);
  return digest;
}

}  // namespace

void FingerprintedHistory::assign(chat::HistoryView messages) {
  const auto [first_stale, first_new] = std::ranges::mismatch(messages_, messages);
  messages_.erase(first_stale, messages_.end());
  // One digest more than messages is kept. If 3 of 5 messages are shared, 4 digests remain, and
  // the last is extended by the fourth message.
  digests_.resize(messages_.size() + 1);
  for (const chat::MessagePtr& message : chat::HistoryView(first_new, messages.end())) {
    digests_.push_back(extended(digests_.back(), *message));
    messages_.push_back(message);
  }
}

std::optional<std::string> tool_calls_json_text(const chat::OpenAiMessage& message) {
  if (!message.tool_calls) return std::nullopt;
  return chat::write_tool_calls_json(*message.tool_calls);
}

}  // namespace zelvane::store
