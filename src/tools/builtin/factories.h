#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/lsp_settings.h"
#include "config/tool_settings.h"
#include "mcp/servers.h"
#include "skills/registry.h"
#include "tools/core_tool.h"

// Makes each built-in tool from its settings. A tool's class is private to its own file.
namespace zelvane::tools {

// `access` is what the session grants its calls, which its description tells the model.
ToolPtr make_bash_tool(const config::ToolBashConfig& settings, Access access = Access::Workspace);
ToolPtr make_browser_tool(const config::ToolBrowserConfig& settings);
// Language servers run in the workspace, and may run its code: they start only where `servers`
// lets the workspace's own servers start.
ToolPtr make_diagnostics_tool(const config::ToolDiagnosticsConfig& settings,
                              const config::LspConfig& lsp, mcp::WorkspaceServers servers);
ToolPtr make_edit_tool(const config::ToolEditConfig& settings);
ToolPtr make_fetch_tool(const config::ToolFetchConfig& settings);
ToolPtr make_glob_tool(const config::ToolGlobConfig& settings);
ToolPtr make_grep_tool(const config::ToolGrepConfig& settings);
ToolPtr make_ls_tool(const config::ToolLsConfig& settings);
ToolPtr make_todo_write_tool(const config::ToolTodoWriteConfig& settings);
ToolPtr make_use_skill_tool(std::shared_ptr<const skills::SkillRegistry> skills,
                            std::vector<std::string> disabled_skills);
ToolPtr make_view_tool(const config::ToolViewConfig& settings);
ToolPtr make_write_tool(const config::ToolWriteConfig& settings);

}  // namespace zelvane::tools
