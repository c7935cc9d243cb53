/*
 * Keeps tool arguments as text, shares finished messages together with values derived from them,
 * and converts histories and tool calls to and from JSON. Once share has wrapped a message only
 * its memos change, through atomics, as several threads may read it. Each type of memo takes a
 * slot number once, and that number decides where its values are kept.
 */
#include "chat/message.h"

#include "base/json.h"
#include "base/record.h"

namespace zelvane::chat {

ToolArguments ToolArguments::from_string(std::string content) { return {std::move(content), true}; }

ToolArguments ToolArguments::from_value(const Json& value) {
  if (value.is_string()) return from_string(value.get<std::string>());
  return {dump_json(value), false};
}

Result<ToolArguments> ToolArguments::read_json(JsonView source) {
  if (source.is_string()) return from_string(std::string(source.text()));
  return ToolArguments(source.dump(), false);
}

void ToolArguments::write_json(JsonWriter& out) const {
  // The flag alone tells the string "{}" from the object {}, whose text is the same. A string is
  // written as a JSON string; other text goes out raw, so it must already be valid JSON.
  if (is_string_) {
    out.string(text_);
  } else {
    out.raw(text_);
  }
}

SharedMessage::~SharedMessage() {
  for (std::atomic<Memo*>& slot : slots_) delete slot.load();
  for (Memo* memo = memos_; memo;) delete std::exchange(memo, memo->next);
}

std::size_t SharedMessage::take_memo_slot() {
  // One counter serves all messages: the types get 0, 1, 2 and so on in order of first use, and
  // from 24 on they share the list.
  static constinit std::atomic<std::size_t> taken = 0;
  return taken++;
}

const SharedMessage::Memo* SharedMessage::find_memo(const std::size_t* slot) const {
  const Memo* memo = memos_;
  while (memo && memo->key != slot) memo = memo->next;
  return memo;
}

// Two threads may build the same memo at once; both are equal. In a slot the first stays and the
// other goes, as no one has seen it; in the list both live as long as the message.
const SharedMessage::Memo* SharedMessage::add_memo(const std::size_t& slot,
                                                   std::unique_ptr<Memo> memo) const {
  if (slot < MEMO_SLOTS) {
    Memo* none = nullptr;
    // A failed exchange puts the winner's pointer into `none`, which is then returned. It must be
    // the strong form: a weak one may fail spuriously and leave `none` null.
    if (slots_[slot].compare_exchange_strong(none, memo.get(), std::memory_order_acq_rel)) {
      return memo.release();
    }
    return none;
  }
  memo->key = &slot;
  // Key and link are set before the node is published; a failed exchange below refreshes
  // memo->next with the new head.
  memo->next = memos_;
  while (!memos_.compare_exchange_weak(memo->next, memo.get())) continue;
  return memo.release();
}

MessagePtr share(OpenAiMessage message) {
  return std::make_shared<const SharedMessage>(std::move(message));
}

MessagePtr make_message(MessageRole role, std::string content) {
  return share({.role = role, .content = std::move(content)});
}

Result<History> parse_messages_json(std::string_view text) {
  TRY(auto messages, read_json_text<std::vector<OpenAiMessage>>(text));
  History history;
  history.reserve(messages.size());
  for (OpenAiMessage& message : messages) history.push_back(share(std::move(message)));
  return history;
}

std::string write_messages_json(HistoryView messages) {
  JsonWriter out;
  out.begin_array();
  // Naming the base type writes the fields of OpenAiMessage; reasoning_field is not among them, so
  // it is lost in a round trip.
  for (const MessagePtr& message : messages) out.value<OpenAiMessage>(*message);
  return out.end_array().take();
}

Result<std::vector<OpenAiToolCall>> parse_tool_calls_json(std::string_view text) {
  return read_json_text<std::vector<OpenAiToolCall>>(text);
}

std::string write_tool_calls_json(std::span<const OpenAiToolCall> calls) {
  JsonWriter out;
  out.begin_array();
  for (const OpenAiToolCall& call : calls) out.value(call);
  return out.end_array().take();
}

}  // namespace zelvane::chat
