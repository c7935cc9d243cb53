/*
 * Builds a session's tools from one set of settings, taken from the configuration or, when that
 * cannot be loaded, from defaults put together here. A broken configuration therefore costs a
 * warning and the user's settings, but not the tools.
 */
#include "tools/builtin_tools.h"

#include "base/log.h"
#include "config/builtin_config.h"
#include "tools/builtin/factories.h"

namespace zelvane::tools {
namespace {

// Each setting's own default, but for these few.
config::BuiltinConfig fallback_settings() {
  config::BuiltinConfig settings;
  settings.core_diagnostics.description =
      "[CORE SYSTEM] Get LSP diagnostics (errors, warnings, hints) "
      "for files using language servers";
  settings.core_browser.description =
      "[CORE SYSTEM] Browser automation tool powered by Playwright worker (C++ + Node).";
  settings.core_glob.max_glob_results = 1000;
  settings.core_ls.max_ls_files = 1000;
  settings.core_ls.description =
      "[CORE SYSTEM] List directory contents in tree structure. Shows files and directories with "
      "automatic filtering of hidden files and common ignore directories.";
  return settings;
}

// Both branches return shared ownership, so the caller need not know whether the settings are the
// loaded ones or a fresh fallback.
std::shared_ptr<const config::BuiltinConfig> tool_settings() {
  const auto builtin = config::builtin_config();
  if (builtin) return *builtin;
  log::warn("Failed to load config.toml: {}, using hardcoded defaults", builtin.error());
  return std::make_shared<config::BuiltinConfig>(fallback_settings());
}

}  // namespace

ToolList build_builtin_tools(std::shared_ptr<const skills::SkillRegistry> skills,
                             std::vector<std::string> disabled_skills,
                             mcp::WorkspaceServers workspace, Access access) {
  const auto settings = tool_settings();
  // Nothing sorts this list, so a new tool has to be inserted at its place by name. Only the bash
  // tool receives `access` and only the diagnostics tool receives `workspace`; the skill arguments
  // are moved and can be used by one entry alone.
  return {
      make_bash_tool(settings->core_bash, access),
      make_browser_tool(settings->core_browser),
      make_diagnostics_tool(settings->core_diagnostics, settings->lsp, workspace),
      make_edit_tool(settings->core_edit),
      make_fetch_tool(settings->core_fetch),
      make_glob_tool(settings->core_glob),
      make_grep_tool(settings->core_grep),
      make_ls_tool(settings->core_ls),
      make_todo_write_tool(settings->core_todo_write),
      make_use_skill_tool(std::move(skills), std::move(disabled_skills)),
      make_view_tool(settings->core_view),
      make_write_tool(settings->core_write),
  };
}

}  // namespace zelvane::tools
