#pragma once

#include <string>

#include "agent/tool_executor.h"
#include "session/tool_call.h"

namespace zelvane::session {

// How a call ended, in the few words that its events carry, free of terminal escapes.
struct OutcomeSummary {
  bool success = false;
  std::string input;
  std::string response;
  std::string output;
};

OutcomeSummary summarize_outcome(const ToolCall& call, const agent::ToolOutcome& outcome);

// The start of the outcome's JSON text, or of its error.
std::string cut_response(const agent::ToolOutcome& outcome);
// The same for the log.
std::string logged_response(const agent::ToolOutcome& outcome);

}  // namespace zelvane::session
