#pragma once

#include <functional>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "tools/core_tool.h"

namespace zelvane::agent {

// How a call ended: with the tool's own result, with the host's refusal, or with neither because
// the tool threw or ran out of time.
using ToolOutcome = std::variant<tools::ToolResult, tools::ToolOutput, Error>;

// Decides whether a call may run, and runs it with `run_tool`. It is called on the thread of the
// run, with `arguments` known to be JSON and with no time limit, so it may wait for the user.
using ToolExecutor = std::function<ToolOutcome(const tools::CoreTool& tool,
                                               std::string_view arguments, const Context& context)>;

// Runs the tool on this thread under its time limit, which starts now. Gives a result or an error,
// never a refusal.
ToolOutcome run_tool(const tools::CoreTool& tool, std::string_view arguments,
                     const tools::Caller& caller, const Context& context);

}  // namespace zelvane::agent
