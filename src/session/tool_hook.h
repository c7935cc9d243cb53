#pragma once

#include "agent/tool_executor.h"
#include "session/confirmation_slot.h"
#include "session/session.h"

namespace zelvane::session {

// Every tool call of a turn passes through here: it is refused, confirmed or simply run, as the
// session's modes and skills have it at that moment, and reported to the subscriber.
agent::ToolOutcome tool_call_hook(Session& session, ConfirmationSlot& slot,
                                  const tools::CoreTool& tool, std::string_view arguments,
                                  const Context& context);

}  // namespace zelvane::session
