/*
 * Declares what a front end can ask about a session's skills and change in them. Queries answer
 * directly with a `Result`, while switches and the reload return a `Job`, because the agent may be
 * busy with a turn.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/job.h"
#include "api/session_handle.h"

// The skills of a live session.
namespace zelvane::api {

// One skill as a front end sees it. The listing fills it by position, so a new or moved member
// needs the same change there.
struct CoreSkillInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  // Left unset, this is distinct from false; the same goes for the other optional members.
  std::optional<bool> disable_model_invocation;
  std::optional<bool> user_invocable;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> context;
  // The session's own choice; the members above come from the skill's manifest.
  bool enabled = true;

  static constexpr auto fields() {
    using Self = CoreSkillInfo;
    return std::tuple{field("name", &Self::name),
                      field("description", &Self::description),
                      field("argumentHint", &Self::argument_hint),
                      field("disableModelInvocation", &Self::disable_model_invocation),
                      field("userInvocable", &Self::user_invocable),
                      field("allowedTools", &Self::allowed_tools),
                      field("context", &Self::context),
                      field("enabled", &Self::enabled)};
  }
};

Result<std::vector<CoreSkillInfo>> list_available_skills(const std::string& session_id);
// Fails if the registry has no skill of that name.
Result<std::string> get_skill_markdown(const std::string& session_id, const std::string& name);
// Leaves disabled skills out, unlike the number from `reload_skills`: five found with two disabled
// give 3 here and 5 there.
Result<std::size_t> get_enabled_skill_count(const SessionHandle& handle);

// The listing changes at once, and the prompt when a running turn has ended.
Job<void> enable_skill_for_session(const std::string& session_id, const std::string& name);
Job<void> disable_skill_for_session(const std::string& session_id, const std::string& name);
// Gives the number of skills found, disabled ones included.
Job<std::size_t> reload_skills(const SessionHandle& handle);

}  // namespace zelvane::api
