#pragma once

#include <optional>
#include <string>

#include "session/session.h"

// Changes a session's rule and skills. A change shows in the session's state at once, also during a
// turn; the agent learns of it afterwards, from a second call that needs the lease.
namespace zelvane::session {

// The trimmed id, if it is that of a rule.
std::optional<std::string> known_rule_id(const agent::RuleRegistry& rules,
                                         const std::optional<std::string>& rule_id);
// A failure is only logged.
void save_default_rule(std::string_view rule_id, const Environment& environment);
// Follows a change of `selected_rule_id`, and makes that rule the user's default too.
Result<void> apply_rule(const AgentLease& lease, std::string_view rule_id, const Context& context);

// The name need not be a skill's. Disabling a skill also unloads its instruction.
void set_session_skill_enabled(Session& session, const std::string& name, bool enabled);
// Follows that switch of `name`; the session's disabled skills become those of every session
// opened later, together with the names disabled for other workspaces' skills.
Result<void> apply_skill_switch(const AgentLease& lease, const std::string& name, bool enabled,
                                const Context& context);

// Gives whether the change lets the workspace's skill servers run, or stops them, or changes the
// access of the tools; only then must the agent follow it.
bool switch_approval_mode(Session& session, ApprovalMode mode);
// Stores the mode, and starts or stops those servers by rebuilding the tools: at once when the
// agent is free, else before the next turn, which also tries again after a failure. The lease has
// not been waited for.
Result<void> apply_approval_switch(AgentLease& lease, const Context& context);

// Scans the skill folders anew, and gives the number of skills found. The session forgets the
// names of skills that are gone; the saved list keeps them, as they may be other workspaces'.
std::size_t rescan_skills(Session& session, const Environment& environment);
Result<void> apply_rescanned_skills(const AgentLease& lease, const Context& context);

}  // namespace zelvane::session
