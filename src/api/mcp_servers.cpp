/*
 * Adds, replaces or removes one MCP server entry through the config module, after trimming its
 * name.
 */
#include "api/mcp_servers.h"

#include "base/record.h"
#include "base/text.h"
#include "config/user_file_editing.h"

namespace zelvane::api {

Result<void> upsert_mcp_server(const std::string& name, const std::string& config_json,
                               const Context& context) {
  if (is_blank(name)) return {};
  // Parsing comes before storing, so malformed JSON returns an error without reaching the user's
  // file.
  TRY(const auto server, read_json_text<config::McpServerConfig>(config_json)
                             .prefixed("Failed to parse mcp server config JSON"));
  return config::store_mcp_server(trim(name), server, context.environment());
}

Result<void> delete_mcp_server(const std::string& name, const Context& context) {
  if (is_blank(name)) return {};
  return config::remove_mcp_server(trim(name), context.environment());
}

}  // namespace zelvane::api
