#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "agent/run_records.h"
#include "session/session.h"

namespace zelvane::session {

// One prompt, from the call that asks for it until its history is saved. Making it takes its place
// in line and puts it within reach of `Session::cancel`; `run` then blocks another thread.
class Turn {
 public:
  Turn(const SessionPtr& session, std::string prompt);

  // A cancelled turn keeps its prompt, and succeeds with an empty answer; so does one whose session
  // was cleared, deleted or restored before it ended. A failed one leaves the
  // history as it was, or as a compaction that the store recorded during the turn left it, reports
  // the cause as an Error event, and fails with "__ERROR_ALREADY_EMITTED__". So does one whose
  // answer could not be saved, after its End; that answer stays in the history.
  Result<agent::AgentExecuteResult> run(const Context& context);

 private:
  static agent::AgentExecuteResult cancelled(Session& session);
  void prepare(const Context& context);
  Result<agent::AgentExecuteResult> answer(const Context& context);
  // The history to go back to, up to and with the prompt: as it was when the turn began to run,
  // or as a compaction during the run, which the store recorded, left it before the prompt.
  chat::History rollback_point(chat::History with_prompt) const;
  Result<agent::AgentExecuteResult> run_agent(const Context& context);
  Failure roll_back_failed(chat::HistoryView before_prompt, const Error& error,
                           const Context& context);
  Failure report_failed_save(const Error& error);
  void roll_back_cancelled(chat::HistoryView with_prompt, const Context& context);
  void restore(chat::HistoryView history, std::string_view ending, const Context& context);
  void checkpoint(std::string_view label, const Context& context);

  AgentLease lease_;
  std::stop_token cancel_signal_;
  chat::MessagePtr prompt_;
  bool saved_ = false;  // Whether the store holds the history as it is now.
};

}  // namespace zelvane::session
