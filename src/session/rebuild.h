#pragma once

#include "config/app_config.h"
#include "session/session.h"

// Keeps a session's provider entries and tools in step with the configuration files.
namespace zelvane::session {

// A `config_mtime` older than any configuration, even one without files.
inline constexpr std::int64_t OUTDATED = -1;

// When a configuration file last changed; zero when neither exists. Note it before loading the
// configuration, so that a change made meanwhile is seen as one.
std::int64_t config_files_mtime(const Environment& environment);

// Every tool that a session offers its model, on opening and on each rebuild. The approval mode
// decides whether the workspace's skills bring their servers.
tools::ToolList build_session_tools(const config::AppConfig& config, const SkillSelection& skills,
                                    ApprovalMode approval_mode, const Context& context);

// Gives the agent the configured providers and fresh tools; an agent whose provider is gone moves
// to the default model. History and prompt stay, and after a failure everything does.
Result<void> rebuild_session_agent(const AgentLease& lease, const Context& context);

// Whether a configuration file is newer than the session's last rebuild.
bool needs_rebuild(Session& session, const Environment& environment);

}  // namespace zelvane::session
