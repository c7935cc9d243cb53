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

// Where the user's own programs start while the workspace's servers are held: a program such as
// `npx` or `python3 -m` finds code in the folder that it starts in, which in the workspace would be
// the repository's. Its relative path arguments ("." or "./data", also as "--root=.") still name
// the workspace's files, and the roots that the client answers name the workspace.
struct HeldWorkspace {
  fs::path home;
  fs::path workspace;
  bool operator==(const HeldWorkspace&) const = default;
};

// A server to start, with the name that its tools go by, and where a program of the user's starts
// while the workspace is held.
struct PlannedServer {
  std::string name;
  config::McpServerConfig server;  // As configured.
  std::optional<HeldWorkspace> held;
  bool operator==(const PlannedServer&) const = default;

  // Whether a server started as `this` plans serves as `planned`: one started away from the
  // workspace serves a session that may act just as well.
  bool serves_as(const PlannedServer& planned) const;
};

// The enabled servers: the configured ones first, then those of skills, called "skill:NAME", each
// in name order. What is left out is logged. With `held`, the workspace's skills bring no server,
// and the user's programs start in the home folder.
std::vector<PlannedServer> plan_mcp_servers(const config::McpServers& configured,
                                            const skills::SkillRegistry& skills,
                                            std::span<const std::string> disabled_skills,
                                            const std::optional<HeldWorkspace>& held);

// Starts them all at once and waits for the slowest. One that fails is logged and left out.
std::vector<std::shared_ptr<McpClient>> start_mcp_servers(std::span<const PlannedServer> plan,
                                                          const McpLimits& limits,
                                                          const Context& context);

}  // namespace zelvane::mcp
