#pragma once

#include "base/environment.h"
#include "base/files.h"
#include "base/result.h"

// Where the engine keeps its files. Nothing is cached, and only the `ensure_` functions touch the
// file system. Thread-safe.
namespace zelvane::config {

enum class AppDirKind { Logs, Config, Cache, Data };

// The application's folders hold API keys, conversations and provider traffic.
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;

// `HOME`, else the password database's entry for this user.
std::optional<fs::path> home_dir(const Environment& environment);

fs::path app_dir(AppDirKind kind, const Environment& environment);

// zelvane.json: the user's providers and MCP servers.
fs::path user_config_path(const Environment& environment);
// zelvane-runtime.json: the choices made while using the product.
fs::path runtime_config_path(const Environment& environment);

// Creates the missing folders above `file`, for this user alone.
Result<void> ensure_parent_dir(const fs::path& file);
// Creates the Logs directory likewise, and returns it.
Result<fs::path> ensure_log_dir(const Environment& environment);

}  // namespace zelvane::config
