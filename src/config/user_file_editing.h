#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "config/mcp_server.h"
#include "config/provider_entry.h"

// Edits zelvane.json, the only copy of the user's API keys. An edit treats the file as plain JSON,
// so whatever it does not concern survives, valid or not. A file that it cannot make sense of is a
// failure and stays as it is. Thread-safe.
namespace zelvane::config {

inline constexpr std::string_view USER_FILE_PARSE_FAILURE = "Failed to parse user config";

// The text that an edit would start from; nothing when there is no file.
Result<std::optional<std::string>> read_user_config_text(const Environment& environment);

// A provider entry to save, beside what loading fills in for its provider and model where the file
// holds nothing more.
struct ProviderSave {
  RuntimeProviderConfig entry;
  RuntimeProviderConfig filled_in;
};

// Each entry takes the place of the stored ones with its provider id and its model name, or, where
// none has its name, its model id, all trimmed; other entries are appended. Of two entries that
// would replace each other, the later stands. Every stored element that no entry replaces stays,
// entry or not. An entry is written over the stored one that it replaces, so the keys that it
// lacks stay; a key that the file lacks is written only where its value is not what loading fills
// in, which stays the engine's default; and a stored value that loading could not read stays
// unless the entry brings one.
Result<void> store_providers(std::span<const ProviderSave> saves, const Environment& environment);
Result<void> remove_provider(std::string_view provider_id, std::string_view model_name,
                             const Environment& environment);

Result<void> store_mcp_server(std::string_view name, const McpServerConfig& server,
                              const Environment& environment);
Result<void> remove_mcp_server(std::string_view name, const Environment& environment);

}  // namespace zelvane::config
