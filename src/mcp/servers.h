#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mcp/client.h"
#include "skills/registry.h"

namespace zelvane::mcp {

// Whether the servers that a workspace's own skills bring may start: they are the code of a
// repository that may be anyone's, which a session that may not act must not run.
enum class WorkspaceServers { Held, Started };

// A server to start, with the name that its tools go by.
struct PlannedServer {
  std::string name;
  config::McpServerConfig server;
  bool operator==(const PlannedServer&) const = default;
};

// The enabled servers: the configured ones first, then those of skills, called "skill:NAME", each
// in name order. What is left out is logged.
std::vector<PlannedServer> plan_mcp_servers(const config::McpServers& configured,
                                            const skills::SkillRegistry& skills,
                                            std::span<const std::string> disabled_skills,
                                            WorkspaceServers workspace);

// Starts them all at once and waits for the slowest. One that fails is logged and left out.
std::vector<std::shared_ptr<McpClient>> start_mcp_servers(std::span<const PlannedServer> plan,
                                                          const McpLimits& limits,
                                                          const Context& context);

}  // namespace zelvane::mcp
