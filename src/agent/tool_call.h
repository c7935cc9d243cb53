#pragma once

#include <optional>
#include <string>

#include "agent/pending_calls.h"
#include "agent/run_records.h"
#include "agent/tool_executor.h"

namespace zelvane::agent {

struct ToolAnswer {
  std::string content;                        // For the tool message.
  std::optional<ToolExecutionRecord> record;  // None when the arguments were not JSON.
};

// Runs one call through `executor`. Whatever goes wrong becomes an answer that the model can read.
// `tool` is null when there is none of the call's name.
ToolAnswer answer_tool_call(const PendingToolCall& call, const tools::CoreTool* tool,
                            const ToolExecutor& executor, const Context& context);

}  // namespace zelvane::agent
