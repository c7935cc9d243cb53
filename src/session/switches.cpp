#include "session/switches.h"

#include "base/log.h"
#include "base/text.h"
#include "config/app_config.h"
#include "session/rebuild.h"
#include "session/system_prompt.h"

namespace zelvane::session {
namespace {

// The list is shared by every workspace, so a stored name that this one has no skill of may well
// be another's disabled skill: it stays, unless this session has just enabled it. The session's
// own list decides on every other name.
std::vector<std::string> disabled_to_save(const SkillSelection& skills,
                                          std::vector<std::string> stored,
                                          std::optional<std::string_view> enabled) {
  std::erase_if(stored, [&](const std::string& name) {
    if (is_one_of(name, skills.disabled)) return false;
    return name == enabled || skills.registry->get(name) != nullptr;
  });
  for (const std::string& name : skills.disabled) {
    if (!is_one_of(name, stored)) stored.push_back(name);
  }
  return stored;
}

Result<void> apply_skills(const AgentLease& lease, std::optional<std::string_view> enabled,
                          std::string_view save_warning, const Context& context) {
  // core_use_skill has its own copy of the skills, which only a rebuild replaces.
  lease.session().state()->config_mtime = OUTDATED;
  TRY(refresh_system_prompt(lease));

  const SkillSelection skills = lease.session().state()->skills;
  skills::skills_system_listing(*skills.registry, skills.disabled);
  const auto saved = config::change_disabled_skills(
      [&](std::vector<std::string> stored) {
        return disabled_to_save(skills, std::move(stored), enabled);
      },
      context.environment());
  if (!saved) log::warn("{}: {}", save_warning, saved.error());
  return {};
}

}  // namespace

std::optional<std::string> known_rule_id(const agent::RuleRegistry& rules,
                                         const std::optional<std::string>& rule_id) {
  const agent::RuleEntry* rule = rule_id ? agent::find_rule(rules, trim(*rule_id)) : nullptr;
  return rule ? std::optional(rule->id) : std::nullopt;
}

void save_default_rule(std::string_view rule_id, const Environment& environment) {
  if (const auto saved = config::set_default_rule_id(rule_id, environment); !saved) {
    log::warn("Failed to save default_rule_id to runtime config: {}", saved.error());
  }
}

Result<void> apply_rule(const AgentLease& lease, std::string_view rule_id, const Context& context) {
  TRY(refresh_system_prompt(lease));
  save_default_rule(trim(rule_id), context.environment());
  return lease.session().persist_metadata(context);
}

void set_session_skill_enabled(Session& session, const std::string& name, bool enabled) {
  if (enabled) {
    std::erase(session.state()->skills.disabled, name);
    log::info("Skill '{}' enabled — visible to LLM in available_skills", name);
    return;
  }
  log::info("Skill '{}' disabled — hidden from LLM", name);
  const auto state = session.state();
  if (!is_one_of(name, state->skills.disabled)) state->skills.disabled.push_back(name);
  std::erase(state->skills.active, name);
}

Result<void> apply_skill_switch(const AgentLease& lease, const std::string& name, bool enabled,
                                const Context& context) {
  return apply_skills(lease, enabled ? std::optional<std::string_view>(name) : std::nullopt,
                      "Failed to save disabled_skills to runtime config", context);
}

bool switch_approval_mode(Session& session, ApprovalMode mode) {
  const auto state = session.state();
  // The tools tell the model what the access allows, and the workspace's servers start or stop.
  const bool follows =
      runs_workspace_servers(mode) != runs_workspace_servers(state->approval_mode) ||
      access_in(mode) != access_in(state->approval_mode);
  state->approval_mode = mode;
  return follows;
}

Result<void> apply_approval_switch(AgentLease& lease, const Context& context) {
  Session& session = lease.session();
  TRY(session.persist_metadata(context));
  session.state()->config_mtime = OUTDATED;
  // A turn may be waiting for the very user who switches, so this must not wait for it.
  if (!lease.wait_while_live(context.with_timeout(Duration::zero()))) return {};
  // The mode has changed all the same; the next turn tries again.
  if (const auto rebuilt = rebuild_session_agent(lease, ServerRestart::IfChanged, context);
      !rebuilt) {
    log::warn("Keeping the tools as they were after a change of approval mode: {}",
              rebuilt.error());
  }
  return {};
}

std::size_t rescan_skills(Session& session, const Environment& environment) {
  const auto found =
      std::make_shared<const skills::SkillRegistry>(skills::scan_skills(environment));
  const auto is_gone = [&](const std::string& name) { return !found->get(name); };

  const auto state = session.state();
  state->skills.registry = found;
  std::erase_if(state->skills.disabled, is_gone);
  std::erase_if(state->skills.active, is_gone);
  return found->list().size();
}

Result<void> apply_rescanned_skills(const AgentLease& lease, const Context& context) {
  return apply_skills(lease, std::nullopt,
                      "Failed to sync disabled_skills to runtime config after reload", context);
}

}  // namespace zelvane::session
