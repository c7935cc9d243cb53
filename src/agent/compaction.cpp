#include "agent/compaction.h"

#include <algorithm>

#include "agent/context_usage.h"
#include "agent/summary.h"
#include "agent/transcript.h"
#include "base/log.h"
#include "base/saturating.h"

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

// Appends the recent messages, less as many of the oldest as it takes to reach a non-zero target.
void append_within_target(History& history, HistoryView recent, const chat::MessagePtr& kept_prompt,
                          std::uint32_t target, const Settings& settings) {
  const MessageCost cost(settings);
  std::uint32_t total = saturating_add(estimate_history_tokens(history, settings),
                                       estimate_history_tokens(recent, settings));
  for (const chat::MessagePtr& message : recent) {
    if (target != 0 && total > target && message != kept_prompt) {
      total = saturating_sub(total, cost(*message));
    } else {
      history.push_back(message);
    }
  }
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
  const ContextUsage usage = compute_context_usage(request.history, settings, request.model);
  CompactionOutcome outcome{.before_tokens = usage.estimated_tokens,
                            .after_tokens = usage.estimated_tokens};
  if (!settings.sess_compress_enabled || !(request.force || usage.over_trigger)) {
    outcome.messages.assign(request.history.begin(), request.history.end());
    return outcome;
  }

  SortedHistory sorted = sort_history(request.history);
  const HistoryView conversation = sorted.conversation;
  const HistoryView older = conversation.first(recent_start(conversation, settings));
  const std::string events = render_events(older, settings.sess_compress_tool_digest_max_chars);
  outcome.summarized = !events.empty();
  const Result<Json> summary =
      outcome.summarized ? summarize(events, sorted.previous_summary, request, settings, context)
                         : Result<Json>(sorted.previous_summary.value_or(Json::object()));
  if (!summary) return summary_failure(summary.error());

  outcome.messages = std::move(sorted.system_messages);
  outcome.messages.push_back(session_memory_message(*summary));
  if (std::ranges::find(older, request.kept_prompt) != older.end()) {
    outcome.messages.push_back(request.kept_prompt);
  }
  append_within_target(outcome.messages, conversation.subspan(older.size()), request.kept_prompt,
                       usage.target_tokens, settings);

  outcome.after_tokens = estimate_history_tokens(outcome.messages, settings);
  outcome.sufficient_reduction = saturating_sub(outcome.before_tokens, outcome.after_tokens) >=
                                 settings.sess_compress_min_token_reduction_required;
  return outcome;
}

}  // namespace zelvane::agent
