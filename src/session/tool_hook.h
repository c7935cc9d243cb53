#pragma once

#include "agent/tool_executor.h"
#include "session/confirmation_slot.h"
#include "session/session.h"

namespace zelvane::session {

// Every tool call of a turn passes through here: it is refused, confirmed or simply run, as the
// session's modes and skills have it at that moment, and reported to the subscriber. The turn's
// lease lets a skill that was loaded for good change the system prompt of the next request.
agent::ToolOutcome tool_call_hook(const AgentLease& lease, ConfirmationSlot& slot,
                                  const tools::CoreTool& tool, std::string_view arguments,
                                  const Context& context);

}  // namespace zelvane::session
