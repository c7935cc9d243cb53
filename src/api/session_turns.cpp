#include "api/session_turns.h"

#include "base/text.h"
#include "session/diagnostics.h"
#include "session/turn.h"

namespace zelvane::api {

using session::log_session_event;

Job<CoreExecuteResult> execute(const SessionHandle& handle, std::string prompt) {
  // No protocol takes a turn without text, and once stored it would be sent with every later one.
  if (is_blank(prompt)) return fail("The prompt is empty: give the model something to answer");
  return [turn = session::Turn(handle.session, std::move(prompt))](
             const Context& context) mutable -> Result<CoreExecuteResult> {
    TRY(auto result, turn.run(context));
    return CoreExecuteResult{std::move(result.final_text), result.tools_used};
  };
}

Job<void> cancel(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  log_session_event(*live, "cancel_called");
  // In this order, or the turn would take the dropped request for an answer and go on.
  live->cancel();
  handle.session->confirmations().drop();
  return already_done();
}

Job<void> confirm_tool(const SessionHandle& handle, const CoreConfirmDecision& answer) {
  using enum session::ConfirmationSlot::Delivery;
  session::Session& own = *handle.session;
  if (!own.check_live()) {
    // Its turn, if one still waits, stops waiting at once.
    handle.session->confirmations().drop();
    return session::session_not_found();
  }
  log_session_event(own, "confirm_tool_called",
                    {{"decision", answer.decision}, {"request_id", answer.request_id}});

  const auto receipt = own.confirmations().answer(answer.request_id, answer.decision);
  if (receipt.delivery == Abandoned) return fail("Failed to send confirmation");
  if (receipt.delivery == NothingPending) {
    log_session_event(own, "confirm_tool_ignored", {{"reason", "no_active_request"}});
  } else if (receipt.delivery == WrongRequest) {
    log_session_event(own, "confirm_tool_ignored",
                      {{"reason", "request_id_mismatch"},
                       {"pending_request_id", receipt.pending_request_id},
                       {"request_id", answer.request_id}});
  }
  return already_done();
}

}  // namespace zelvane::api
