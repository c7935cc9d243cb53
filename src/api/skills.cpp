/*
 * Lists, shows, counts, switches and rescans the skills of a live session. The queries work on a
 * copy of the session's skill selection and take no lease, so they do not wait for a turn. A
 * change has two steps: the selection in the session changes first, and a job with a lease then
 * brings the agent into line.
 */
#include "api/skills.h"

#include <algorithm>

#include "api/session_jobs.h"
#include "base/log.h"
#include "session/registry.h"
#include "session/switches.h"

namespace zelvane::api {
namespace {

// Returns the selection by value, so a caller can walk through it after the access to the session
// state has ended.
Result<session::SkillSelection> skills_of(const std::string& session_id) {
  TRY(const auto live, session::require_session(session_id));
  return live->state()->skills;
}

Job<void> switch_skill(const std::string& session_id, const std::string& name, bool enabled) {
  TRY(const auto live, session::require_session(session_id));
  // Done before the job exists, so `list_available_skills` shows the new choice while a turn still
  // holds the agent.
  session::set_session_skill_enabled(*live, name, enabled);

  // Captures by copy: `name` is a reference, and its string may be gone when the job runs.
  return change_agent(live, [=](const session::AgentLease& lease, const Context& context) {
    // The success message adds a "d" to the verb, "enable" becoming "enabled", so both verbs have
    // to end in "e".
    const std::string_view verb = enabled ? "enable" : "disable";
    auto applied = session::apply_skill_switch(lease, name, enabled, context);
    if (applied) {
      log::info("Skill '{}' {}d successfully", name, verb);
    } else {
      log::warn("Failed to {} skill '{}': {}", verb, name, applied.error());
    }
    // Logging changes nothing for the caller, who gets the same result or error.
    return applied;
  });
}

}  // namespace

Result<std::vector<CoreSkillInfo>> list_available_skills(const std::string& session_id) {
  TRY(const auto selection, skills_of(session_id));
  std::vector<CoreSkillInfo> listed;
  for (const skills::Skill& skill : selection.registry->list()) {
    const skills::SkillManifest& manifest = skill.manifest;
    // Filled by position. Several members of `CoreSkillInfo` share a type, so a wrong order could
    // compile and show one text under another's key.
    listed.push_back({manifest.name, manifest.description, manifest.argument_hint,
                      manifest.disable_model_invocation, manifest.user_invocable,
                      manifest.allowed_tools, manifest.context, selection.is_enabled(skill)});
  }
  return listed;
}

Result<std::string> get_skill_markdown(const std::string& session_id, const std::string& name) {
  TRY(const auto selection, skills_of(session_id));
  // Asks the registry alone, so the text of a disabled skill can be read too. A null pointer means
  // that no skill has this name.
  if (const skills::Skill* skill = selection.registry->get(name)) return skill->instruction;
  return fail("Skill not found");
}

Result<std::size_t> get_enabled_skill_count(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  const session::SkillSelection selection = live->state()->skills;
  return std::ranges::count_if(selection.registry->list(),
                               [&](const auto& skill) { return selection.is_enabled(skill); });
}

Job<void> enable_skill_for_session(const std::string& session_id, const std::string& name) {
  return switch_skill(session_id, name, true);
}

Job<void> disable_skill_for_session(const std::string& session_id, const std::string& name) {
  return switch_skill(session_id, name, false);
}

Job<std::size_t> reload_skills(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  // The lease is made in the capture, which takes the place in line when the call is made and not
  // when the job starts.
  return
      [lease = session::AgentLease(live)](const Context& context) mutable -> Result<std::size_t> {
        // Before the wait, so that the listing is up to date even while a turn runs.
        const std::size_t found = session::rescan_skills(lease.session(), context.environment());
        // From here on the agent is touched, which needs the lease's turn. If the session is
        // forgotten during the wait, the job ends here with an error, although the rescan is done.
        TRY(lease.wait_while_live(context));
        TRY(session::apply_rescanned_skills(lease, context));
        log::info("Skills reloaded: {} skills found", found);
        return found;
      };
}

}  // namespace zelvane::api
