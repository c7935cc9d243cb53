#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"

namespace zelvane::config {

enum class McpTransportKind { Stdio, StreamableHttp, Sse };

constexpr auto enum_names(McpTransportKind) {
  return std::to_array<std::string_view>({"stdio", "streamableHttp", "sse"});
}

// One MCP server: a program to run, or a URL. Values are kept exactly as written.
//
// An entry is explicit when it names its transport under "type". A bare one with a `command` is a
// stdio server, and a bare one with an `mcp_url` an SSE server. Read and write it through
// base/record.h; it is written back in the form it was given in.
struct McpServerConfig {
  McpTransportKind type = McpTransportKind::Stdio;
  bool is_explicit = false;
  std::optional<std::string> mcp_desc;
  bool enabled = true;

  // For McpTransportKind::Stdio.
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  // For the other two.
  std::string mcp_url;
  std::map<std::string, std::string> headers;

  bool operator==(const McpServerConfig&) const = default;

  static Result<McpServerConfig> read_json(JsonView source);
  void write_json(JsonWriter& out) const;
};

// By server name.
using McpServers = std::map<std::string, McpServerConfig>;

}  // namespace zelvane::config
