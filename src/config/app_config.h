#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/result.h"
#include "config/builtin_config.h"
#include "config/runtime_config.h"

// Loading the configuration and changing its runtime settings. Thread-safe.
namespace zelvane::config {

// The effective configuration at the moment it was loaded.
struct AppConfig {
  // Tools, prompts, language servers and compaction. Never null, and shared between loads.
  std::shared_ptr<const BuiltinConfig> builtin;

  // Those from environment variables first, then the user's in the order of their file.
  std::vector<RuntimeProviderConfig> providers;
  McpServers mcp_servers;
  std::optional<std::string> code_highlight_theme;
  std::optional<std::string> code_diff_theme;
  // Its two default ids are both unset, or name an entry that `find_provider_config` finds.
  RuntimeConfig runtime;
  // Why the user's file, which is there, gave no providers: "Could not read PATH: ...".
  std::optional<Error> user_file_problem;
  // The user's provider entries that were left out, each with the reason: "Skipped provider entry
  // 2 in PATH: missing model_name".
  std::vector<std::string> skipped_providers;
};

// How a failure of `load_config` is introduced to the host.
inline constexpr std::string_view LOAD_FAILURE = "Failed to load config";

// Lays the user configuration file, the runtime settings file and the environment over the
// built-in document, and saves the default model if it had to be chosen anew. A missing or
// malformed file is skipped; only a defective built-in document is a failure.
Result<AppConfig> load_config(const Environment& environment);

// Loads the runtime settings, applies `change` and saves them, as one step among this process's
// threads. `change` runs under the lock, so it must not load the configuration. Fails with
// "Failed to load config: ..." or "Failed to save runtime config: ...".
using RuntimeChange = std::function<void(RuntimeConfig&)>;
Result<void> update_runtime_config(const RuntimeChange& change, const Environment& environment);

// These three fail with the bare reason, for their callers to word. A blank id or an empty list
// removes the setting.
Result<void> set_default_rule_id(std::string_view rule_id, const Environment& environment);
Result<void> set_disabled_skills(std::vector<std::string> names, const Environment& environment);
// Saves what `change` makes of the stored list, as one step like `update_runtime_config`.
using DisabledSkillsChange = std::function<std::vector<std::string>(std::vector<std::string>)>;
Result<void> change_disabled_skills(const DisabledSkillsChange& change,
                                    const Environment& environment);

}  // namespace zelvane::config
