/*
 * Lists the rules a session can use and switches between them, for one session or as the default.
 * A session's choice is its selected_rule_id, which the listing and the status read directly.
 * Switching has two halves: the id changes at the call, and the returned job then applies the rule
 * to the agent. The global setter touches only the configuration.
 */
#include "api/rules.h"

#include <algorithm>

#include "api/session_jobs.h"
#include "base/log.h"
#include "base/text.h"
#include "config/app_config.h"
#include "session/registry.h"
#include "session/switches.h"

namespace zelvane::api {
namespace {

Failure blank_rule_id() { return fail("guide_id is empty"); }

// The enum's value is the index, so the labels must keep the order of RuleSource, and a new source
// needs a label here.
std::string_view source_label(agent::RuleSource source) {
  constexpr std::array LABELS = {"project", "user", "rules"};
  return LABELS[static_cast<std::size_t>(source)];
}

// A configuration that fails to load counts as one without a default. AGENTS_RULE_ID is the answer
// whenever known_rule_id yields nothing.
std::string default_rule_id(const agent::RuleRegistry& rules, const Environment& environment) {
  const auto config = config::load_config(environment);
  return session::known_rule_id(rules, config ? config->runtime.default_rule_id : std::nullopt)
      .value_or(std::string(agent::AGENTS_RULE_ID));
}

}  // namespace

Result<std::vector<CoreGuideInfo>> list_available_guides(const std::string& session_id,
                                                         const Context& context) {
  TRY(const auto live, session::require_session(session_id));
  const std::string current = live->state()->selected_rule_id;
  const std::string usual = default_rule_id(live->rules(), context.environment());

  std::vector<CoreGuideInfo> guides;
  for (const auto& [id, rule] : live->rules()) {
    guides.push_back({id, rule.name, source_label(rule.source), id == current, id == usual});
  }
  // false sorts before true, so the AGENTS rule leads whatever its name. The others compare in
  // lower case, which puts "alpha" before "Beta"; equal names keep the registry's order.
  std::ranges::stable_sort(guides, {}, [](const CoreGuideInfo& guide) {
    return std::pair(guide.id != agent::AGENTS_RULE_ID, to_lower(guide.name));
  });
  return guides;
}

Job<void> set_rule_for_session(const std::string& session_id, const std::string& rule_id) {
  TRY(const auto live, session::require_session(session_id));
  if (is_blank(rule_id)) return blank_rule_id();

  // Happens at the call, not in the job, so a listing made before the job runs already shows the
  // new rule as current.
  const std::string previous = std::exchange(live->state()->selected_rule_id, rule_id);
  // Captures by value, as the job may run after the caller's strings are gone.
  return change_agent(
      live, [=](const session::AgentLease& lease, const Context& context) -> Result<void> {
        TRY(session::apply_rule(lease, rule_id, context));
        log::info("Rule switched for session {}: Some({:?}) -> Some({:?})", session_id, previous,
                  rule_id);
        return {};
      });
}

Result<void> set_rule_for_global(const std::string& rule_id, const Context& context) {
  const std::string_view id = trim(rule_id);
  if (id.empty()) return blank_rule_id();
  // The id is checked against freshly loaded rules, not those of a session, and before saving, so
  // an unknown id never becomes the default.
  if (!agent::find_rule(agent::load_rules(context.environment()), id)) {
    return fail("rule '{}' not found", id);
  }
  TRY(config::set_default_rule_id(id, context.environment())
          .prefixed("Failed to save default_rule_id"));
  // Opening a session settles its rule, the default included, so no live session follows the
  // default afterwards and no prompt has to change.
  log::info("Global default rule switched to '{}' (updated 0 sessions without local override)", id);
  return {};
}

Result<bool> get_rule_status(const SessionHandle& handle) {
  TRY(const auto live, live_session(handle));
  const std::string rule_id = live->state()->selected_rule_id;
  return !agent::render_rule_instruction(live->rules(), rule_id).empty();
}

}  // namespace zelvane::api
