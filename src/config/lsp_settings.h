#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.h"

namespace zelvane::config {

// One language server.
struct ServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> file_extensions;  // Without the dot.
  std::vector<std::string> root_markers;     // Files that mark the root of a project.

  bool operator==(const ServerConfig&) const = default;

  static constexpr std::string_view NAME = "ServerConfig";
  static constexpr auto fields() {
    using Self = ServerConfig;
    return std::tuple{field("name", &Self::name).required(),
                      field("command", &Self::command).required(), field("args", &Self::args),
                      field("file_extensions", &Self::file_extensions).required(),
                      field("root_markers", &Self::root_markers).required()};
  }
};

struct LspConfig {
  bool enabled = false;
  std::uint64_t timeout_ms = 180000;  // For a starting server to answer.
  std::vector<ServerConfig> servers;

  bool operator==(const LspConfig&) const = default;

  static constexpr std::string_view NAME = "LspConfig";
  static constexpr auto fields() {
    using Self = LspConfig;
    return std::tuple{field("enabled", &Self::enabled), field("timeout_ms", &Self::timeout_ms),
                      field("servers", &Self::servers)};
  }
};

// The settings of a document that has no [lsp] section.
LspConfig default_lsp_servers();

}  // namespace zelvane::config
