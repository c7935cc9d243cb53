#include "session/turn.h"

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/compaction.h"
#include "session/diagnostics.h"
#include "session/failure_class.h"
#include "session/rebuild.h"
#include "session/recovery.h"
#include "session/stream_relay.h"
#include "session/tool_hook.h"

namespace zelvane::session {

using agent::AgentExecuteResult;

Turn::Turn(const SessionPtr& session, std::string prompt)
    : lease_(session),
      cancel_signal_(session->cancel_signal()),
      prompt_(chat::make_message(chat::MessageRole::User, std::move(prompt))) {}

Result<AgentExecuteResult> Turn::run(const Context& context) {
  Session& session = lease_.session();
  log_session_event(session, "execute_called", {{"prompt_chars", count_chars(prompt_->content)}});
  // A cancel does not end this wait: even then the prompt has to take its place in the history.
  TRY(lease_.wait_while_live(context));

  const Context cancellable = session.until_forgotten(context).with_stop(cancel_signal_);
  prepare(cancellable);
  TRY(AgentExecuteResult result, answer(cancellable));
  // Its answer may have ended after the subscriber left with the session, which nothing is saved
  // to.
  if (!session.check_live()) return cancelled(session);
  // Saved before the compaction, whose summariser may take minutes. A save refused because the
  // session was cleared, deleted or restored meanwhile stored nothing, so the turn was cancelled.
  if (!saved_) {
    if (const auto saved = session.persist_snapshot(lease_.agent().history(), context); !saved) {
      if (saved.error().is(ErrorKind::Cancelled)) return cancelled(session);
      return report_failed_save(saved.error());
    }
  }
  // The answer is stored, so a compaction that a removal of the session cut short changes nothing.
  if (const auto compacted = compact_after_turn(lease_, cancellable);
      !compacted && !compacted.error().is(ErrorKind::Cancelled)) {
    return fail(compacted.error());
  }
  return result;
}

AgentExecuteResult Turn::cancelled(Session& session) {
  log_session_event(session, "execute_cancelled");
  return AgentExecuteResult{};
}

void Turn::prepare(const Context& context) {
  Session& session = lease_.session();
  ++lease_.compaction().turn;
  if (const auto state = session.state(); !state->title) state->title = trim(prompt_->content);
  if (needs_rebuild(session, context.environment())) {
    const auto rebuilt = rebuild_session_agent(lease_, ServerRestart::IfChanged, context);
    if (!rebuilt) log::debug("Going on with the agent as it was: {}", rebuilt.error());
  }
  compact_before_turn(lease_, prompt_, context);
}

Result<AgentExecuteResult> Turn::answer(const Context& context) {
  lease_.agent().append(prompt_);
  checkpoint("user-turn-checkpoint", context);
  chat::History before_run = lease_.agent().history();
  lease_.compaction().recorded.reset();

  saved_ = false;
  auto result = run_agent(context);
  if (result) return result;
  const chat::History with_prompt = rollback_point(std::move(before_run));
  if (!context.cancelled()) {
    const auto before_prompt = chat::HistoryView(with_prompt).first(with_prompt.size() - 1);
    return roll_back_failed(before_prompt, result.error(), context);
  }
  roll_back_cancelled(with_prompt, context);
  return cancelled(lease_.session());
}

chat::History Turn::rollback_point(chat::History with_prompt) const {
  const std::optional<chat::History>& recorded = lease_.compaction().recorded;
  if (!recorded) return with_prompt;
  chat::History compacted(recorded->begin(), std::ranges::find(*recorded, prompt_));
  compacted.push_back(prompt_);
  return compacted;
}

Result<AgentExecuteResult> Turn::run_agent(const Context& context) {
  Session& session = lease_.session();
  StreamRelay relay(session);
  const agent::RunCallbacks callbacks{
      .stream_callback = std::bind_front(&StreamRelay::on_stream_event, &relay),
      .tool_executor_callback =
          std::bind_front(tool_call_hook, std::cref(lease_), std::ref(session.confirmations()))};
  return run_agent_with_recovery(lease_, callbacks, prompt_, context);
}

Failure Turn::roll_back_failed(chat::HistoryView before_prompt, const Error& error,
                               const Context& context) {
  log::error("Agent execution failed: {}", describe_at_length(error));
  restore(before_prompt, "failed", context);
  lease_.session().emit(CoreEventType::Error,
                        ErrorDetails{.error_message = error_event_message(error)});
  return fail("__ERROR_ALREADY_EMITTED__");
}

// The answer has been shown and stays in the history, for the next save to try again; the caller
// learns that it is not stored as it learns of any other failure, and why (a read-only home, a
// full disk), which only the causes say.
Failure Turn::report_failed_save(const Error& error) {
  log::error("Failed to save the turn: {}", describe_at_length(error));
  lease_.session().emit(CoreEventType::Error, ErrorDetails{.error_message = error.describe()});
  return fail("__ERROR_ALREADY_EMITTED__");
}

void Turn::roll_back_cancelled(chat::HistoryView with_prompt, const Context& context) {
  restore(with_prompt, "cancelled", context);
  end_response(lease_.session(), true);
}

void Turn::restore(chat::HistoryView history, std::string_view ending, const Context& context) {
  agent::Agent& agent = lease_.agent();
  const std::size_t length_before = agent.history().size();
  agent.import_messages(history);
  log::warn("Rolled back {} request history: {} -> {} messages. session_id={}", ending,
            length_before, agent.history().size(), agent.session_id());
  checkpoint(fmt::format("{}-turn-rollback", ending), context);
}

void Turn::checkpoint(std::string_view label, const Context& context) {
  const auto written = lease_.session().persist_snapshot(lease_.agent().history(), context);
  saved_ = written.has_value();
  if (saved_) return;
  log::warn("Failed to persist session snapshot ({}). session_id={}, error=GenericFailure, {}",
            label, lease_.session().id(), written.error());
}

}  // namespace zelvane::session
