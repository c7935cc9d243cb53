/*
 * Makes a history's tool results fit the calls before them. A filter walks the messages in order
 * and remembers the ids that the latest reply called; a tool message uses one up or is left out.
 * Replies with calls are then taken off the end. Separately, a legacy result in a user message is
 * rewritten on its own, without a look at its neighbours.
 */
#include "agent/history_cleaning.h"

#include <unordered_set>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "providers/history_reading.h"

namespace zelvane::agent {
namespace {

using chat::MessageRole;
using chat::OpenAiMessage;

// Is shown the messages of a history in order, and says which of them may stay.
class MessageFilter {
 public:
  bool keeps(const chat::SharedMessage& message) {
    if (message.role == MessageRole::Tool) return keeps_result(message);
    // Any message but a tool result ends the wait for answers: after a call "a" and then a user
    // message, a result for "a" is dropped.
    if (!unanswered_ids_.empty()) unanswered_ids_ = IdSet();
    after_reply_ = message.role == MessageRole::Assistant;
    return !after_reply_ || keeps_reply(message);
  }

 private:
  using IdSet = std::unordered_set<std::string_view>;

  // Calls written as text are answered by results as well.
  bool keeps_reply(const chat::SharedMessage& reply) {
    for (const chat::OpenAiToolCall& call : providers::calls_made(reply)) {
      if (!is_blank(call.id)) unanswered_ids_.insert(trim(call.id));
    }
    if (!is_blank(reply.content) || !reply.calls().empty()) return true;
    log::debug(
        "[Agent] Cleaning empty assistant message during import: content_len={}, "
        "tool_calls=false, reasoning={}",
        reply.content.size(), reply.reasoning_content && !is_blank(*reply.reasoning_content));
    return false;
  }

  bool keeps_result(const OpenAiMessage& result) {
    // Erasing uses the id up, so a second result for the same call is dropped. Both sides are
    // trimmed: " c1 " answers "c1".
    if (result.tool_call_id && unanswered_ids_.erase(trim(*result.tool_call_id)) > 0) return true;
    log::debug(
        "[Agent] Cleaning orphan tool message during import: tool_call_id={}, "
        "pending_ids_count={}, prev_role_is_assistant={}",
        result.tool_call_id.value_or("unknown"), unanswered_ids_.size(), after_reply_);
    return false;
  }

  IdSet unanswered_ids_;
  bool after_reply_ = false;
};

// `{"result":"ok","tool_use_id":"c1"}` becomes `{"raw":"ok","tool_call_id":"c1"}`, since an id
// needs an object to sit in. An object result takes the id as a member of its own, and a missing
// result counts as `{}`.
Json unwrap_legacy_result(const Json& wrapper) {
  const Json* wrapped = find_member(wrapper, "result");
  Json result = wrapped ? *wrapped : Json::object();
  if (const std::string* id = find_string(wrapper, "tool_use_id"); id && !id->empty()) {
    if (!result.is_object()) result = Json::object({{"raw", std::move(result)}});
    result["tool_call_id"] = *id;
  }
  return result;
}

}  // namespace

chat::History clean_message_history(chat::HistoryView messages) {
  chat::History cleaned;
  cleaned.reserve(messages.size());
  MessageFilter filter;
  for (const chat::MessagePtr& message : messages) {
    if (filter.keeps(*message)) cleaned.push_back(message);
  }
  // Taking one reply off can bare another with calls, hence the loop. It stops at a tool result,
  // so a reply with some of its calls answered stays.
  while (!cleaned.empty() && cleaned.back()->role == MessageRole::Assistant &&
         !cleaned.back()->calls().empty()) {
    cleaned.pop_back();
    log::warn(
        "[Agent] clean_message_history: removing trailing dangling assistant+tool_calls message "
        "(no tool reply). index={}",
        cleaned.size());
  }
  if (cleaned.size() < messages.size()) {
    log::warn("[Agent] Message history cleaned during import: original={}, cleaned={}",
              messages.size(), cleaned.size());
  }
  return cleaned;
}

chat::MessagePtr upgrade_legacy_tool_result(chat::MessagePtr message) {
  if (message->role != MessageRole::User) return message;
  const auto marked = providers::split_tool_result_marker(message->content);
  if (!marked || !marked->is_wrapped) return message;
  const auto wrapper = parse_json(marked->json);
  if (!wrapper) return message;

  // The change is made on a copy, so other holders of the message keep the old text.
  OpenAiMessage upgraded = *message;
  upgraded.content =
      std::string(providers::BARE_RESULT_MARKER) + dump_json(unwrap_legacy_result(*wrapper));
  return chat::share(std::move(upgraded));
}

}  // namespace zelvane::agent
