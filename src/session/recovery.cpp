#include "session/recovery.h"

#include "agent/retry_plan.h"
#include "session/compaction.h"

namespace zelvane::session {

Result<agent::AgentExecuteResult> run_agent_with_recovery(const AgentLease& lease,
                                                          const agent::RunCallbacks& callbacks,
                                                          const chat::MessagePtr& prompt,
                                                          const Context& context) {
  agent::RetryPlan retry_plan;
  for (;;) {
    TRY(context.check());
    auto result = agent::agent_execute(lease.agent(), callbacks, retry_plan, context);
    if (result || context.cancelled() || !retry_plan.compact_after(result.error())) return result;
    if (!compact_after_context_limit(lease, prompt, context)) return result;
  }
}

}  // namespace zelvane::session
