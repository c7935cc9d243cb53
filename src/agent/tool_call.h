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
  bool cut = false;  // The arguments were not JSON because the output limit cut them off.
};

// Runs one call through `executor`. Whatever goes wrong becomes an answer that the model can read.
// `tool` is null when there is none of the call's name. Where `reply_was_cut`, the reply that made
// the call ended at the output limit, so arguments that are not JSON were cut off there, and the
// answer tells the model so.
ToolAnswer answer_tool_call(const PendingToolCall& call, const tools::CoreTool* tool,
                            const ToolExecutor& executor, const Context& context,
                            bool reply_was_cut = false);

}  // namespace zelvane::agent
