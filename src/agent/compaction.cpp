#include "agent/compaction.h"

#include <algorithm>

#include "agent/context_usage.h"
#include "agent/summary.h"
#include "agent/transcript.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "chat/text_tool_calls.h"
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
// beside `base` tokens. Results leave with their call.
std::size_t overflowing(HistoryView recent, std::uint32_t base, std::uint32_t target,
                        const Settings& settings) {
  const MessageCost cost(settings);
  std::uint32_t total = saturating_add(base, estimate_history_tokens(recent, settings));
  std::size_t count = 0;
  for (; count < recent.size() && target != 0 && total > target; ++count) {
    total = saturating_sub(total, cost(*recent[count]));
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

// A text of the running turn too large to keep whole, as its head and tail with a word between
// on how much was left out. A reply that holds calls written as text stays whole, as cutting it
// could cut a call out of what the model sees it has run.
std::optional<chat::OpenAiMessage> shortened(const chat::SharedMessage& message,
                                             std::size_t limit) {
  chat::OpenAiMessage copy = message;
  bool cut = false;
  const auto shorten = [&](std::string& text) {
    if (text.size() <= limit) return;
    const std::string_view head = first_bytes(text, limit / 2);
    const std::string_view tail = last_bytes(text, limit - head.size());
    text = fmt::format(
        "{}\n\n... [{} of {} characters left out to fit the context window] ...\n\n{}", head,
        count_chars(text) - count_chars(head) - count_chars(tail), count_chars(text), tail);
    cut = true;
  };
  if (message.role == MessageRole::Tool) {
    shorten(copy.content);
  } else if (message.role == MessageRole::Assistant) {
    if (!chat::extract_text_tool_calls(copy.content)) shorten(copy.content);
    if (copy.reasoning_content) shorten(*copy.reasoning_content);
  }
  if (!cut) return std::nullopt;
  return copy;
}

// The running turn's rounds, each call and result still there, with their large texts shortened
// where nothing older is left to leave, or the turn would not fit into `target` beside `base`
// tokens. Whether any was.
bool shorten_running_turn(History& turn, bool alone, std::uint32_t base, std::uint32_t target,
                          const Settings& settings) {
  const bool fits =
      target == 0 || saturating_add(base, estimate_history_tokens(turn, settings)) <= target;
  if (!alone && fits) return false;
  bool changed = false;
  // The prompt, first, is the user's own words.
  for (auto it = turn.begin() + 1; it < turn.end(); ++it) {
    if (auto copy = shortened(**it, settings.sess_compress_tool_digest_max_chars)) {
      *it = chat::share(std::move(*copy));
      changed = true;
    }
  }
  return changed;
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
  // The running turn, from its prompt on, stays as it is: a call it has run that the model no
  // longer saw would be run again.
  const std::size_t running =
      request.kept_prompt
          ? static_cast<std::size_t>(std::ranges::find(conversation, request.kept_prompt) -
                                     conversation.begin())
          : conversation.size();
  const std::size_t older = recent_start(conversation, settings);
  // The new summary is taken to be as large as the one it refines.
  History staying = sorted.system_messages;
  staying.push_back(session_memory_message(sorted.previous_summary.value_or(Json::object())));
  const std::uint32_t base = estimate_history_tokens(staying, settings);
  std::size_t kept_from = std::min(running, older);
  if (kept_from == older) {
    kept_from += overflowing(conversation.subspan(older), base, usage.target_tokens, settings);
  }
  if (kept_from >= running) {
    kept_from = running;
  } else {
    kept_from = user_turn_start(conversation, kept_from);
  }
  // Whatever leaves the context is summarised first.
  const HistoryView leaving = conversation.first(kept_from);
  History rest(conversation.begin() + static_cast<std::ptrdiff_t>(kept_from), conversation.end());
  bool shortened_turn = false;
  if (kept_from == running && running < conversation.size()) {
    shortened_turn =
        shorten_running_turn(rest, leaving.empty(), base, usage.target_tokens, settings);
  }
  if (leaving.empty() && !shortened_turn) return outcome;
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
  outcome.messages.insert(outcome.messages.end(), rest.begin(), rest.end());

  outcome.after_tokens = estimate_history_tokens(outcome.messages, settings);
  outcome.sufficient_reduction =
      saturating_sub(outcome.before_tokens, outcome.after_tokens) >= usage.min_saving_tokens;
  return outcome;
}

}  // namespace zelvane::agent
