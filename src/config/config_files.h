#pragma once

#include <optional>
#include <vector>

#include "base/environment.h"
#include "base/files.h"
#include "config/mcp_server.h"
#include "config/provider_entry.h"
#include "config/runtime_config.h"

// The two configuration files, read as they are: nothing is merged, repaired, reported or written.
// Thread-safe.
namespace zelvane::config {

// The content of zelvane.json.
struct UserOverrideConfig {
  std::optional<std::vector<RuntimeProviderConfig>> providers;
  std::optional<McpServers> mcp_servers;

  static constexpr std::string_view NAME = "UserOverrideConfig";
  static constexpr auto fields() {
    using Self = UserOverrideConfig;
    return std::tuple{
        field("providers", &Self::providers).required_in_array(),
        field("mcp_servers", &Self::mcp_servers).alias("mcpServers").required_in_array()};
  }
};

enum class FileState { Parsed, Missing, Unreadable, Blank, Malformed };

template <class Content>
struct ConfigFile {
  fs::path path;
  FileState state = FileState::Missing;
  Content content;                   // Empty unless the file was parsed.
  std::optional<Error> parse_error;  // Of a blank or malformed file. It never quotes the file.
  std::optional<Error> read_error;   // Of an unreadable one.

  // Whether there is a file, and its content is not known.
  bool is_unusable() const { return state != FileState::Parsed && state != FileState::Missing; }
  // Why an unusable file could not be used: "Could not read PATH: ...".
  std::optional<Error> problem() const;
};

ConfigFile<UserOverrideConfig> read_user_config(const Environment& environment);

// Why `text`, a file that the user edits by hand, failed to parse with `error`: what editors and
// other programs' files often hold, each of them, and how to put it right; else the parser's words.
Error parse_failure(std::string_view text, Error error);
ConfigFile<RuntimeConfig> read_runtime_config(const Environment& environment);

}  // namespace zelvane::config
