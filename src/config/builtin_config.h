#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/fields.h"
#include "config/compaction_settings.h"
#include "config/lsp_settings.h"
#include "config/mcp_server.h"
#include "config/provider_entry.h"
#include "config/tool_settings.h"

namespace zelvane::config {

// The base system prompt of one agent mode.
struct PromptModeConfig {
  bool enabled = false;
  std::string prompt_name = "plan";  // Only a label.
  std::string prompt_template;       // May hold {{CWD}}, {{OS}}, {{ARCH}} and {{AGENT_MODE}}.

  static constexpr std::string_view NAME = "PromptModeConfig";
  static constexpr auto fields() {
    using Self = PromptModeConfig;
    return std::tuple{field("enabled", &Self::enabled), field("prompt_name", &Self::prompt_name),
                      field("prompt_template", &Self::prompt_template)};
  }
};

struct ZelvaneApiConfig {
  std::string welcome_api{DEFAULT_WELCOME_API};  // As written: not trimmed or checked.

  static constexpr std::string_view NAME = "ZelvaneApiConfig";
  static constexpr auto fields() {
    return std::tuple{field("welcome_api", &ZelvaneApiConfig::welcome_api)};
  }
};

struct ToolChunkingConfig {
  std::uint64_t default_chunk_limit_chars = 0;

  static constexpr std::string_view NAME = "ToolChunkingConfig";
  static constexpr auto fields() {
    return std::tuple{
        field("default_chunk_limit_chars", &ToolChunkingConfig::default_chunk_limit_chars)};
  }
};

// The content of Config.toml, which is compiled into the module.
struct BuiltinConfig {
  ToolLsConfig core_ls;
  ToolDiagnosticsConfig core_diagnostics;
  ToolGrepConfig core_grep;
  ToolFetchConfig core_fetch;
  ToolGlobConfig core_glob;
  ToolBashConfig core_bash;
  ToolBrowserConfig core_browser;
  ToolViewConfig core_view;
  ToolWriteConfig core_write;
  ToolEditConfig core_edit;
  ToolTodoWriteConfig core_todo_write;

  std::optional<PromptModeConfig> prompt_plan;
  std::optional<PromptModeConfig> prompt_build;
  std::optional<ZelvaneApiConfig> zelvane_api;
  LspConfig lsp = default_lsp_servers();
  ToolChunkingConfig tool_chunking;
  SessionCompactionConfig session_compaction;

  // Only the starting points of the members of AppConfig that have these names.
  std::optional<std::string> code_highlight_theme;
  std::optional<std::string> code_diff_theme;
  std::vector<RuntimeProviderConfig> providers;
  McpServers mcp_servers;

  static constexpr std::string_view NAME = "AppConfig";
  static constexpr auto fields() {
    using Self = BuiltinConfig;
    return std::tuple{
        field("code_highlight_theme", &Self::code_highlight_theme),
        field("code_diff_theme", &Self::code_diff_theme),
        field("providers", &Self::providers),
        field("prompt_plan", &Self::prompt_plan),
        field("prompt_build", &Self::prompt_build),
        field("core_ls", &Self::core_ls).alias("tool_ls").required(),
        field("core_diagnostics", &Self::core_diagnostics).alias("tool_diagnostics").required(),
        field("core_grep", &Self::core_grep).alias("tool_grep").required(),
        field("core_fetch", &Self::core_fetch).alias("tool_fetch").required(),
        field("core_glob", &Self::core_glob).alias("tool_glob").required(),
        field("core_bash", &Self::core_bash).alias("tool_bash").required(),
        field("core_browser", &Self::core_browser).alias("tool_browser"),
        field("core_view", &Self::core_view).alias("tool_view").required(),
        field("core_write", &Self::core_write).alias("tool_write").required(),
        field("core_edit", &Self::core_edit).alias("tool_edit").required(),
        field("zelvane_api", &Self::zelvane_api),
        field("core_todo_write", &Self::core_todo_write).alias("tool_todo_write").required(),
        field("lsp", &Self::lsp),
        field("mcp_servers", &Self::mcp_servers),
        field("tool_chunking", &Self::tool_chunking),
        field("session_compaction", &Self::session_compaction)};
  }
};

// Reads a document in the form of Config.toml.
Result<BuiltinConfig> parse_builtin_config(std::string_view document);

// The built-in document, read on first use. No file or variable can change it, so code that needs
// nothing else can ask for this instead of loading the configuration. Thread-safe.
Result<std::shared_ptr<const BuiltinConfig>> builtin_config();

}  // namespace zelvane::config
