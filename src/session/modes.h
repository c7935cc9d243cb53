#pragma once

#include <string_view>

#include "base/fields.h"
#include "base/text.h"
#include "tools/workspace.h"

namespace zelvane::session {

// In plan mode the tools that change files are refused.
enum class AgentMode { Plan, Build };

constexpr auto enum_names(AgentMode) { return std::to_array<std::string_view>({"plan", "build"}); }

// Which tool calls wait for the user. AgentFull asks like Agent, and lets tools leave the
// workspace.
enum class ApprovalMode { ReadOnly, Agent, AgentFull };

constexpr auto enum_names(ApprovalMode) {
  return std::to_array<std::string_view>({"read-only", "agent", "agent-full"});
}

// Only agent-full lets the tools leave the workspace, and run the shell's banned programs.
inline tools::Access access_in(ApprovalMode mode) {
  return mode == ApprovalMode::AgentFull ? tools::Access::Full : tools::Access::Workspace;
}

// A workspace's skills may bring servers, which are the repository's code: read-only runs none.
inline bool runs_workspace_servers(ApprovalMode mode) { return mode != ApprovalMode::ReadOnly; }

// Both take any text, in any letter case.
inline AgentMode parse_agent_mode(std::string_view text) {
  return enum_from_name<AgentMode>(to_lower(text)).value_or(AgentMode::Build);
}

inline ApprovalMode parse_approval_mode(std::string_view text) {
  return enum_from_name<ApprovalMode>(to_lower(text)).value_or(ApprovalMode::Agent);
}

}  // namespace zelvane::session
