#pragma once

#include "agent/loop.h"
#include "session/session.h"

namespace zelvane::session {

// Runs the agent loop for a turn, whose retry plan decides each further request after a failure,
// and compacts the history when a request did not fit the context window. The compaction keeps
// the running turn, from `prompt` on, and the run goes on from the round it reached.
Result<agent::AgentExecuteResult> run_agent_with_recovery(const AgentLease& lease,
                                                          const agent::RunCallbacks& callbacks,
                                                          const chat::MessagePtr& prompt,
                                                          const Context& context);

}  // namespace zelvane::session
