#pragma once

#include "session/confirmation_slot.h"
#include "session/session.h"
#include "session/tool_call.h"

namespace zelvane::session {

enum class Verdict {
  Refused,    // By the tool's own judgement, before anyone was asked.
  Allowed,    // Nobody had to be asked.
  Confirmed,  // By the user, now or earlier in the session.
  DeniedBySkills,
  Cancelled,  // This call alone; the turn goes on.
  Denied,
  Unanswered,  // The request was dropped.
};

// Decides whether the call may run, and waits for the user if it takes that. A tool that judged
// the call itself (`judgement`) has the last word on what is refused and what is asked, and the
// session's own rules on the rest. Fails only when `context` ends meanwhile.
Result<Verdict> request_tool_confirmation(Session& session, ConfirmationSlot& slot,
                                          const ToolCall& call, ApprovalMode mode,
                                          const tools::CoreTool::Judgement* judgement,
                                          const Context& context);

// What the model is told of a call that may not run; nothing for a verdict that lets it run.
std::optional<tools::ToolOutput> refusal_for(const ToolCall& call, Verdict verdict);
std::optional<tools::ToolOutput> plan_mode_refusal(const ToolCall& call);

}  // namespace zelvane::session
