#pragma once

#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/config_files.h"
#include "config/mcp_server.h"

// The secrets that the configuration holds, and the one place where they, and any key that the
// engine is handed, are remembered for every later scrub (`base/secrets.h`). Thread-safe.
namespace zelvane::config {

// The secret values of a server's configuration, word by word, as a token may be quoted without
// the "Bearer" before it: its variables and headers under secret names, and the password and the
// secret query values of each address it names, as written and decoded. Longest first.
std::vector<std::string> server_secrets(const McpServerConfig& server);

// Has every later scrub hide each secret of one server, of the configuration or of a skill.
void remember_server_secrets(const McpServerConfig& server);

// Has every later scrub hide a provider's key, word by word, wherever the key came from.
void remember_key(std::string_view key);

// Has every later scrub of the logs hide each secret of the configuration, whether or not its
// provider or server is ever used: the keys of all provider entries, those of the environment and
// those the user file holds but could not use included, and the secrets of every MCP server.
void remember_configured_secrets(const AppConfig& config, const UserOverrideConfig& user_file);

}  // namespace zelvane::config
