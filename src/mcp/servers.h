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

// Starts every enabled server at once and waits for the slowest. The configured ones come first,
// then those of skills, called "skill:NAME", each in name order. One that fails is logged and
// left out.
std::vector<std::shared_ptr<McpClient>> start_mcp_servers(
    const config::McpServers& configured, const skills::SkillRegistry& skills,
    std::span<const std::string> disabled_skills, WorkspaceServers workspace,
    const McpLimits& limits, const Context& context);

}  // namespace zelvane::mcp
