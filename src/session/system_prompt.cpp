/*
 * Builds the agent's system prompt from the session's mode, skills and rule.
 * `refresh_system_prompt` copies these from the state, has `build_skills_prompt` make the tail,
 * puts the mode's template before it and hands the result to the agent. A change in the state thus
 * reaches the model only after another refresh.
 */
#include "session/system_prompt.h"

#include "base/build_info.h"
#include "base/files.h"
#include "base/text.h"

namespace zelvane::session {
namespace {

std::string list_skills(const SkillSelection& skills) {
  std::string lines;
  for (const skills::Skill& skill : skills.registry->list()) {
    const auto& manifest = skill.manifest;
    // A skill the model may not invoke is left out here, yet its instruction still appears below
    // once it is active.
    if (!skills.is_enabled(skill) || manifest.disable_model_invocation.value_or(false)) continue;
    lines += fmt::format("\n- **{}**: {}", manifest.name,
                         manifest.description.value_or("No description"));
  }
  // Also the answer when skills exist but each is disabled or closed to the model.
  if (lines.empty()) return "No skills available.";
  return "When a task matches a skill below, call `core_use_skill` tool with the skill name to "
         "load its full instruction.\n" +
         lines;
}

std::string active_instructions(const SkillSelection& skills) {
  std::string blocks;
  for (const std::string& name : skills.active) {
    // An active name that the registry no longer knows adds nothing.
    if (const skills::Skill* skill = skills.registry->get(name)) {
      blocks += "\n\n" + skills::instruction_block(*skill);
    }
  }
  return blocks;
}

// The view may point into `builtin`, which must outlive it. A missing or disabled section gives
// the built-in sentence.
std::string_view mode_template(const config::BuiltinConfig& builtin, AgentMode mode) {
  const bool plan = mode == AgentMode::Plan;
  const auto& section = plan ? builtin.prompt_plan : builtin.prompt_build;
  if (section && section->enabled) return section->prompt_template;
  return plan ? "You are a planning assistant." : "You are a helpful coding assistant.";
}

}  // namespace

std::string build_skills_prompt(const SkillSelection& skills, const agent::RuleRegistry& rules,
                                std::string_view rule_id) {
  return fmt::format("<available_skills>\n{}\n</available_skills>\n{}\n{}", list_skills(skills),
                     active_instructions(skills), agent::render_rule_instruction(rules, rule_id));
}

std::string build_system_prompt(const config::BuiltinConfig& builtin, AgentMode mode,
                                std::string_view tail) {
  const auto directory = current_dir();
  std::string prompt = fmt::format("{}\n\n{}", mode_template(builtin, mode), tail);
  // Replaced after the tail is joined on, so placeholders in skill instructions and the rule are
  // filled in too.
  prompt = replace_all(prompt, "{{CWD}}", directory ? path_text(*directory) : "(unknown)");
  prompt = replace_all(prompt, "{{OS}}", TARGET_OS);
  prompt = replace_all(prompt, "{{ARCH}}", TARGET_ARCH);
  return replace_all(prompt, "{{AGENT_MODE}}", mode == AgentMode::Plan ? "PLAN" : "BUILD");
}

Result<void> refresh_system_prompt(const AgentLease& lease) {
  Session& session = lease.session();
  const AgentMode mode = session.state()->agent_mode;
  // A copy, so a rescan or switch during the building cannot change the list halfway.
  const SkillSelection skills = session.state()->skills;
  const std::string rule_id = session.state()->selected_rule_id;
  const std::string tail = build_skills_prompt(skills, session.rules(), rule_id);
  return lease.agent().set_system_prompt(build_system_prompt(session.builtin(), mode, tail));
}

}  // namespace zelvane::session
