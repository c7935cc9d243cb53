#pragma once

#include <string>

#include "session/session.h"

namespace zelvane::session {

// The skills that the model may load, the instructions of those it has loaded, and the rule.
std::string build_skills_prompt(const SkillSelection& skills, const agent::RuleRegistry& rules,
                                std::string_view rule_id);

// The mode's template and then `tail`, with the placeholders of both filled in.
std::string build_system_prompt(const config::BuiltinConfig& builtin, AgentMode mode,
                                std::string_view tail);

// Gives the agent the prompt for the session's mode, skills and rule as they are now.
Result<void> refresh_system_prompt(const AgentLease& lease);

}  // namespace zelvane::session
