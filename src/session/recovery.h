#pragma once

#include "agent/loop.h"
#include "session/session.h"

namespace zelvane::session {

// Runs the agent loop, up to three times: it waits out a rate limit, a failure on the provider's
// side or a failed connection (at least as long as the provider asked), and
// compacts once when the context overflows. Each attempt goes on from the history that the last
// one left, which holds `prompt`.
Result<agent::AgentExecuteResult> run_agent_with_recovery(const AgentLease& lease,
                                                          const agent::RunCallbacks& callbacks,
                                                          const chat::MessagePtr& prompt,
                                                          const Context& context);

}  // namespace zelvane::session
