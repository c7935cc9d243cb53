#include "session/rebuild.h"

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "config/paths.h"
#include "mcp/servers.h"
#include "session/model_choice.h"
#include "tools/builtin_tools.h"
#include "tools/mcp_tools.h"

namespace zelvane::session {
namespace {

void move_to_default_model(agent::Agent& agent, const config::AppConfig& config) {
  const auto* entry = default_entry(config);
  if (!entry) return;
  if (const auto switched = agent.switch_model(entry->provider_id, entry->model_name); !switched) {
    log::debug("Keeping the previous model: {}", switched.error());
  }
}

std::shared_ptr<mcp::McpClient> find_running(const RunningServers& servers, std::string_view name) {
  const auto found = std::ranges::find(servers.clients, name, &mcp::McpClient::name);
  return found == servers.clients.end() ? nullptr : *found;
}

bool holds(const std::vector<mcp::PlannedServer>& servers, const mcp::PlannedServer& server) {
  return std::ranges::find(servers, server) != servers.end();
}

// Zero when neither file exists.
std::int64_t config_files_mtime(const Environment& environment) {
  return std::max({modification_time_ns(config::user_config_path(environment)).value_or(0),
                   modification_time_ns(config::runtime_config_path(environment)).value_or(0),
                   std::int64_t{0}});
}

// The servers of `plan`, with those of `running` that serve as it plans them unchanged, which go on
// with their state and stand in the plan as they run; the others end with `running`.
RunningServers replanned(std::vector<mcp::PlannedServer> plan, const RunningServers& running) {
  RunningServers next{.plan = std::move(plan)};
  for (mcp::PlannedServer& planned : next.plan) {
    const auto found = std::ranges::find_if(
        running.plan, [&](const mcp::PlannedServer& each) { return each.serves_as(planned); });
    if (found == running.plan.end()) continue;
    if (auto client = find_running(running, planned.name)) {
      next.clients.push_back(std::move(client));
      planned = *found;
    } else if (holds(running.failed, planned)) {
      next.failed.push_back(planned);
    }
  }
  return next;
}

// Starts the planned servers that do not run, but those whose last start failed.
void keep_servers_running(RunningServers& servers, const Context& context) {
  std::vector<mcp::PlannedServer> missing;
  for (const mcp::PlannedServer& planned : servers.plan) {
    if (!find_running(servers, planned.name) && !holds(servers.failed, planned)) {
      missing.push_back(planned);
    }
  }
  if (missing.empty()) return;
  std::vector<std::shared_ptr<mcp::McpClient>> started =
      mcp::start_mcp_servers(missing, mcp::McpLimits(), context);
  std::vector<std::shared_ptr<mcp::McpClient>> clients;
  for (const mcp::PlannedServer& planned : servers.plan) {
    auto client = find_running(servers, planned.name);
    if (!client && holds(missing, planned)) {
      const auto found = std::ranges::find(started, planned.name, &mcp::McpClient::name);
      if (found != started.end()) client = *found;
      // A start cut short by a cancel did not fail for the server's sake.
      if (!client && !context.check()) return;
      if (!client) servers.failed.push_back(planned);
    }
    if (client) clients.push_back(std::move(client));
  }
  servers.clients = std::move(clients);
}

// Where the user's own servers start: in read-only mode, away from the repository.
std::optional<mcp::HeldWorkspace> held_workspace(ApprovalMode approval_mode,
                                                 const Environment& environment) {
  if (runs_workspace_servers(approval_mode)) return std::nullopt;
  return mcp::HeldWorkspace{.home = config::home_dir(environment).value_or("/"),
                            .workspace = current_dir_or_dot()};
}

}  // namespace

Result<NotedConfig> load_noted_config(const Environment& environment,
                                      const ConfigSettling& settle) {
  // Noted before anything is read, so that a change made meanwhile brings another rebuild.
  NotedConfig noted{.mtime = config_files_mtime(environment)};
  TRY(noted.config, config::load_config(environment).prefixed(config::LOAD_FAILURE));
  if (settle) settle(noted.config);
  if (const std::int64_t settled = config_files_mtime(environment); settled != noted.mtime) {
    noted.mtime = settled;
    TRY(noted.config, config::load_config(environment).prefixed(config::LOAD_FAILURE));
  }
  return noted;
}

tools::ToolList build_session_tools(const config::AppConfig& config, const SkillSelection& skills,
                                    ApprovalMode approval_mode, RunningServers& servers,
                                    const Context& context) {
  const auto workspace = runs_workspace_servers(approval_mode) ? mcp::WorkspaceServers::Started
                                                               : mcp::WorkspaceServers::Held;
  tools::ToolList tools = tools::build_builtin_tools(skills.registry, skills.disabled, workspace,
                                                     access_in(approval_mode));
  std::vector<mcp::PlannedServer> plan =
      mcp::plan_mcp_servers(config.mcp_servers, *skills.registry, skills.disabled,
                            held_workspace(approval_mode, context.environment()));
  if (plan != servers.plan) servers = replanned(std::move(plan), servers);
  keep_servers_running(servers, context);
  tools::append_mcp_tools(tools, servers.clients);
  return tools;
}

Result<void> rebuild_session_agent(const AgentLease& lease, ServerRestart restart,
                                   const Context& context) {
  Session& session = lease.session();
  agent::Agent& agent = lease.agent();
  TRY(const NotedConfig noted, load_noted_config(context.environment()));
  const config::AppConfig& config = noted.config;

  SkillSelection skills;
  ApprovalMode approval_mode{};
  RunningServers servers;
  {
    const auto state = session.state();
    skills = state->skills;
    approval_mode = state->approval_mode;
    if (restart == ServerRestart::IfChanged) servers = state->servers;
  }
  tools::ToolList tools = build_session_tools(config, skills, approval_mode, servers, context);
  // A cancel cuts the start of servers short, which leaves the list incomplete.
  TRY(context.check());

  agent.reconfigure(config.providers, std::move(tools));
  if (!agent.selected_entry()) move_to_default_model(agent, config);
  // The language servers go on across rebuilds, but end with the mode that let them run.
  if (!runs_workspace_servers(approval_mode)) session.tool_scope().language_servers().end();

  CachedModelInfo model = describe_model(agent);
  const auto state = session.state();
  state->model_info = std::move(model);
  state->config_mtime = noted.mtime;
  state->servers = std::move(servers);
  return {};
}

bool needs_rebuild(Session& session, const Environment& environment) {
  const std::int64_t mtime = config_files_mtime(environment);
  return mtime > session.state()->config_mtime;
}

}  // namespace zelvane::session
