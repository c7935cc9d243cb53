#pragma once

#include <functional>
#include <memory>

#include "agent/agent.h"
#include "agent/retry_plan.h"
#include "agent/run_records.h"
#include "agent/tool_executor.h"
#include "base/context.h"

namespace zelvane::agent {

// How the host follows and steers a run.
struct RunCallbacks {
  StreamCallback stream_callback = [](const AgentStreamEvent&) {};
  // Without a session, the calls of one run share a scope of their own.
  ToolExecutor tool_executor_callback = [scope = std::make_shared<tools::SessionScope>()](
                                            const tools::CoreTool& tool, std::string_view arguments,
                                            const Context& context) {
    return run_tool(tool, arguments, {tools::Access::Workspace, *scope}, context);
  };
  // Called once a turn, when a request did not fit the context window: shortens the history in
  // place, and gives whether asking again is worth it. The run then goes on from the round it
  // reached, so the model still sees each call it has run. A failure (the store could not keep
  // the compaction) ends the turn with that failure.
  std::function<Result<bool>(const Context&)> compact_history = [](const Context&) -> Result<bool> {
    return false;
  };
};

// Asks the model to answer the agent's history, runs the tools it calls and asks again, until it
// answers without calls or a guard stops it; replies and results are appended to the history. A
// request that fails is tried again as `retry_plan` says, after `compact_history` where it did not
// fit the context window. Only a failed model call or the Context's end is an error, and then the
// history keeps what was appended so far: rolling back is up to the caller.
Result<AgentExecuteResult> agent_execute(Agent& agent, const RunCallbacks& callbacks,
                                         RetryPlan& retry_plan, const Context& context);
// The same with a plan of its own.
Result<AgentExecuteResult> agent_execute(Agent& agent, const RunCallbacks& callbacks,
                                         const Context& context);

}  // namespace zelvane::agent
