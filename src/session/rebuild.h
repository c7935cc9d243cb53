#pragma once

#include <functional>

#include "config/app_config.h"
#include "session/session.h"

// Keeps a session's provider entries and tools in step with the configuration files.
namespace zelvane::session {

// A `config_mtime` older than any configuration, even one without files.
inline constexpr std::int64_t OUTDATED = -1;

// The configuration that a session is built from, and when its files last changed before it was
// read, for `needs_rebuild`.
struct NotedConfig {
  config::AppConfig config;
  std::int64_t mtime = 0;
};

// Given what was loaded, saves what the session settles on, such as a default that names nothing.
using ConfigSettling = std::function<void(const config::AppConfig&)>;

// Loading may save a default model chosen anew, and `settle` may save more. Those writes are the
// session's own and no reason to rebuild, so should the files have changed meanwhile, the time is
// noted again and they are read once more; any other change is then either read or seen as one.
Result<NotedConfig> load_noted_config(const Environment& environment,
                                      const ConfigSettling& settle = {});

// Every tool that a session offers its model, on opening and on each rebuild. The approval mode
// decides whether the workspace's skills bring their servers. The servers in `servers` go on
// running while their entries are the same, and those of them that failed to start are tried
// again; the others are stopped once nothing holds them.
tools::ToolList build_session_tools(const config::AppConfig& config, const SkillSelection& skills,
                                    ApprovalMode approval_mode, RunningServers& servers,
                                    const Context& context);

// Whether a rebuild starts the MCP servers again that run from the same entries: a reload that
// the user asks for does, as it may be meant to bring a server back; a change of the files does
// not, as a restart loses a server's state.
enum class ServerRestart { IfChanged, Always };

// Gives the agent the configured providers and fresh tools; an agent whose provider is gone moves
// to the default model. History and prompt stay, and after a failure everything does.
Result<void> rebuild_session_agent(const AgentLease& lease, ServerRestart restart,
                                   const Context& context);

// Whether a configuration file is newer than the session's last rebuild.
bool needs_rebuild(Session& session, const Environment& environment);

}  // namespace zelvane::session
