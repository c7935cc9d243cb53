#include "agent/compaction.h"

#include <algorithm>

#include "agent/context_usage.h"
#include "agent/summary.h"
#include "agent/transcript.h"
#include "base/log.h"
#include "base/saturating.h"
#include "providers/history_reading.h"

namespace zelvane::agent {
namespace {

using chat::History;
using chat::HistoryView;
using chat::MessageRole;
using Settings = config::SessionCompactionConfig;

struct SortedHistory {
  History system_messages;  // Without the session memory.
  std::optional<Json> previous_summary;
  History conversation;
};

SortedHistory sort_history(HistoryView history) {
  SortedHistory sorted;
  for (const chat::MessagePtr& message : history) {
    if (message->role != MessageRole::System) {
      sorted.conversation.push_back(message);
    } else if (!is_session_memory(*message)) {
      sorted.system_messages.push_back(message);
    } else if (auto summary = read_session_memory(*message)) {
      sorted.previous_summary.swap(summary);
    }
  }
  return sorted;
}

// Where the part begins that stays word for word. It may overshoot its budget by one message to
// hold the newest one, or while it has too few of the user's turns.
std::size_t recent_start(HistoryView conversation, const Settings& settings) {
  const MessageCost cost(settings);
  const std::uint64_t budget = settings.sess_compress_keep_last_tokens;
  std::size_t start = conversation.size();
  std::uint64_t total = 0;
  std::uint32_t turns = 0;
  for (; start > 0 && total <= budget; --start) {
    const chat::SharedMessage& message = *conversation[start - 1];
    total += cost(message);
    const bool has_enough =
        start < conversation.size() && turns >= settings.sess_compress_recent_min_turns;
    if (total > budget && has_enough) break;
    if (message.role == MessageRole::User) ++turns;
  }
  // Results go where their call goes; left behind, they would be neither kept nor summarised.
  while (start < conversation.size() && conversation[start]->role == MessageRole::Tool) ++start;
  return start;
}

// How many of the oldest recent messages must leave as well, for the rest to fit into `target`
// beside `base` tokens. The running prompt stays, and results leave with their call.
std::size_t overflowing(HistoryView recent, std::uint32_t base, std::uint32_t target,
                        const chat::MessagePtr& kept_prompt, const Settings& settings) {
  const MessageCost cost(settings);
  std::uint32_t total = saturating_add(base, estimate_history_tokens(recent, settings));
  std::size_t count = 0;
  for (; count < recent.size() && target != 0 && total > target; ++count) {
    if (recent[count] != kept_prompt) total = saturating_sub(total, cost(*recent[count]));
  }
  while (count < recent.size() && recent[count]->role == MessageRole::Tool) ++count;
  return count;
}

// Where the kept part may begin, at or after `start`: at a prompt of the user. Most protocols
// refuse a conversation that opens with the assistant's turn, or with results whose calls are gone.
std::size_t user_turn_start(HistoryView conversation, std::size_t start) {
  while (start < conversation.size() &&
         (conversation[start]->role != MessageRole::User ||
          providers::split_tool_result_marker(conversation[start]->content))) {
    ++start;
  }
  return start;
}

Failure summary_failure(Error error) {
  if (!error.is(ErrorKind::Cancelled)) {
    log::error("Failed to compact session: {}", error.describe());
  }
  return fail(std::move(error));
}

}  // namespace

Result<CompactionOutcome> compact_session(const CompactionRequest& request,
                                          const Settings& settings, const Context& context) {
  const ContextUsage usage =
      compute_context_usage(request.history, settings, request.context_window);
  CompactionOutcome outcome{.messages = History(request.history.begin(), request.history.end()),
                            .before_tokens = usage.estimated_tokens,
                            .after_tokens = usage.estimated_tokens};
  if (!settings.sess_compress_enabled || !(request.force || usage.over_trigger)) return outcome;

  SortedHistory sorted = sort_history(request.history);
  const HistoryView conversation = sorted.conversation;
  const std::size_t older = recent_start(conversation, settings);
  const auto holds_prompt = [&](HistoryView part) {
    return request.kept_prompt && std::ranges::find(part, request.kept_prompt) != part.end();
  };
  // The new summary is taken to be as large as the one it refines.
  History staying = sorted.system_messages;
  staying.push_back(session_memory_message(sorted.previous_summary.value_or(Json::object())));
  if (holds_prompt(conversation.first(older))) staying.push_back(request.kept_prompt);
  std::size_t kept_from =
      older + overflowing(conversation.subspan(older), estimate_history_tokens(staying, settings),
                          usage.target_tokens, request.kept_prompt, settings);
  // The running prompt, kept in front of the rest, opens it as well.
  if (!holds_prompt(conversation.first(kept_from))) {
    kept_from = user_turn_start(conversation, kept_from);
  }

  // Whatever leaves the context is summarised first.
  History leaving;
  for (const chat::MessagePtr& message : conversation.first(kept_from)) {
    if (message != request.kept_prompt) leaving.push_back(message);
  }
  if (leaving.empty()) return outcome;
  const std::string events = render_events(leaving, settings.sess_compress_tool_digest_max_chars);
  std::optional<Json> summary = std::move(sorted.previous_summary);
  if (!events.empty()) {
    auto made = summarize(events, summary, request, settings, context);
    if (!made) return summary_failure(made.error());
    if (request.on_summary_reply) request.on_summary_reply({made->usage, made->metadata});
    if (!made->content) return summary_failure(made->content.error());
    summary = std::move(*made->content);
    outcome.summarized = true;
  }

  outcome.messages = std::move(sorted.system_messages);
  if (summary) outcome.messages.push_back(session_memory_message(*summary));
  if (holds_prompt(conversation.first(kept_from))) outcome.messages.push_back(request.kept_prompt);
  const HistoryView rest = conversation.subspan(kept_from);
  outcome.messages.insert(outcome.messages.end(), rest.begin(), rest.end());

  outcome.after_tokens = estimate_history_tokens(outcome.messages, settings);
  outcome.sufficient_reduction =
      saturating_sub(outcome.before_tokens, outcome.after_tokens) >= usage.min_saving_tokens;
  return outcome;
}

}  // namespace zelvane::agent
