#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp/servers.h"
#include "skills/registry.h"
#include "tools/core_tool.h"

namespace zelvane::tools {

// The built-in tools of one session, ordered by name. A configuration that cannot be loaded gives
// tools with fallback settings. `workspace` says whether language servers may start, and `access`
// what the session's calls are granted, which the tools' descriptions tell the model.
ToolList build_builtin_tools(std::shared_ptr<const skills::SkillRegistry> skills,
                             std::vector<std::string> disabled_skills,
                             mcp::WorkspaceServers workspace, Access access = Access::Workspace);

}  // namespace zelvane::tools
