#include "session/recovery.h"

#include "agent/retry_plan.h"
#include "session/compaction.h"

namespace zelvane::session {

Result<agent::AgentExecuteResult> run_agent_with_recovery(const AgentLease& lease,
                                                          const agent::RunCallbacks& callbacks,
                                                          const chat::MessagePtr& prompt,
                                                          const Context& context) {
  agent::RunCallbacks recovering = callbacks;
  recovering.compact_history = [&](const Context& compacting) {
    return compact_after_context_limit(lease, prompt, compacting);
  };
  agent::RetryPlan retry_plan;
  return agent::agent_execute(lease.agent(), recovering, retry_plan, context);
}

}  // namespace zelvane::session
