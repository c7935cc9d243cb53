/*
 * Opens a session by id: a live one is returned at once, otherwise one is built from the stored
 * snapshot and the current config, then offered to the registry. The build settles rule and config
 * first, then skills, provider entry, tools and agent, since each step uses what the earlier ones
 * found. Another session may be registered under the id in the meantime, so the session returned
 * is the registry's and not always the one built here.
 */
#include "session/open.h"

#include "base/log.h"
#include "base/text.h"
#include "config/app_config.h"
#include "config/device_id.h"
#include "config/logging.h"
#include "session/diagnostics.h"
#include "session/model_choice.h"
#include "session/rebuild.h"
#include "session/registry.h"
#include "session/switches.h"
#include "session/system_prompt.h"

namespace zelvane::session {
namespace {

// The session's active skills come back while they are still there and enabled.
SkillSelection load_skills(const config::RuntimeConfig& runtime,
                           const store::SessionSettings& saved, const Environment& environment) {
  // Without a list in the runtime config, no skill is disabled.
  auto disabled = runtime.disabled_skills.value_or(std::vector<std::string>());
  if (!disabled.empty()) {
    log::info("Using global disabled_skills from runtime config: [\"{}\"]",
              join(disabled, "\", \""));
  }
  auto registry = std::make_shared<const skills::SkillRegistry>(skills::scan_skills(environment));
  skills::skills_system_listing(*registry, disabled);
  SkillSelection selection{std::move(registry), std::move(disabled)};
  for (const std::string& name : saved.active_skills) {
    // A saved name that the registry no longer knows gives null, and is dropped just as a disabled
    // skill is.
    const skills::Skill* skill = selection.registry->get(name);
    if (skill && selection.is_enabled(*skill)) selection.active.push_back(name);
  }
  return selection;
}

// With the skipped providers "a" and "b" this reads "No provider configured: a; b".
Error no_provider_configured(const config::AppConfig& config) {
  if (config.skipped_providers.empty()) return Error("No provider configured");
  return Error(fmt::format("No provider configured: {}", join(config.skipped_providers, "; ")));
}

// The session's own rule if it still exists, else the user's default. A default that names no rule
// is replaced by the result.
std::string choose_rule(const store::SessionSettings& saved, const config::RuntimeConfig& runtime,
                        const agent::RuleRegistry& rules, const Environment& environment) {
  const auto own = known_rule_id(rules, saved.selected_rule_id);
  // A valid default is never rewritten, even when the session's own rule differs from it and wins.
  if (const auto usual = known_rule_id(rules, runtime.default_rule_id)) return own.value_or(*usual);
  // The default names no known rule here. The session's own rule, or else the built-in one, is
  // used and also saved as the new default.
  std::string chosen = own.value_or(std::string(agent::AGENTS_RULE_ID));
  save_default_rule(chosen, environment);
  return chosen;
}

Result<SessionPtr> build_session(const std::string& session_id, const Context& context) {
  const Environment& environment = context.environment();
  // A session without a snapshot goes on with an empty one, so new and stored sessions take the
  // same path from here.
  TRY(auto stored, store::load_session_from_db(session_id, context));
  const store::SessionSnapshot saved =
      std::move(stored.snapshot).value_or(store::SessionSnapshot());

  agent::RuleRegistry rules = agent::load_rules(environment);
  std::string rule_id;
  // The first turn rebuilds the tools only if the configuration changes after this.
  TRY(const NotedConfig noted, load_noted_config(environment, [&](const config::AppConfig& loaded) {
        // The choice may write the default rule to the config. It is made inside this callback
        // because load_noted_config() compares the modification time again afterwards and reloads
        // on a change; made later, the session's own write would bring a rebuild on the first
        // turn.
        rule_id = choose_rule(saved, loaded.runtime, rules, environment);
      }));
  const config::AppConfig& config = noted.config;
  SessionState state{.agent_mode = parse_agent_mode(saved.agent_mode),
                     .approval_mode = parse_approval_mode(saved.approval_mode),
                     .selected_rule_id = std::move(rule_id),
                     .skills = load_skills(config.runtime, saved, environment),
                     .title = saved.title,
                     .config_mtime = noted.mtime};

  // Points into `noted`, which has to live until the agent's setup is filled.
  const config::RuntimeProviderConfig* entry = entry_to_resume(saved, config);
  // A user file that does not parse or cannot be read is the likelier cause.
  if (!entry) return fail(config.user_file_problem.value_or(no_provider_configured(config)));
  const std::string tail = build_skills_prompt(state.skills, rules, state.selected_rule_id);
  // Filling in the tools also starts the MCP servers and records them in state.servers, so `state`
  // may be moved into the session only after this.
  agent::AgentSetup setup{
      .session_id = session_id,
      .device_id = config::load_device_id(environment),
      .provider_configs = config.providers,
      .provider_id = entry->provider_id,
      .model = entry->model_name,
      .system_prompt = build_system_prompt(*config.builtin, state.agent_mode, tail),
      .tools =
          build_session_tools(config, state.skills, state.approval_mode, state.servers, context),
      .compaction = config.builtin->session_compaction};
  TRY(auto agent, agent::Agent::create(std::move(setup)).prefixed("Failed to create agent"));
  // The saved history goes in before the session exists, so nobody can see the agent without it.
  agent->import_messages(saved.messages);
  state.model_info = describe_model(*agent);

  return std::make_shared<Session>(std::move(agent), std::move(state), std::move(rules),
                                   config.builtin, std::move(stored.start));
}

}  // namespace

Result<SessionPtr> open_session(const std::string& session_id, const Context& context) {
  // A malformed id is turned away before it reaches the registry or the store.
  TRY(check_session_id(session_id));
  SessionPtr built;
  SessionPtr live = find_session_state(session_id);
  // Runs again when register_session() returns null: the built session was not accepted and no
  // live one took its place, so it is built anew from the store.
  while (!live) {
    config::init_logging(context.environment());
    // Made before the store is read, so that it spans the whole build up to the registration. Each
    // round has its own.
    const PendingOpen pending(session_id);
    TRY(built, build_session(session_id, context));
    live = pending.register_session(built);
  }
  // `built` stays null if the session was found at once, and differs from `live` if another one
  // was registered first; both count as reuse.
  log_session_event(*live, live == built ? "open_create" : "open_reuse");
  return live;
}

}  // namespace zelvane::session
