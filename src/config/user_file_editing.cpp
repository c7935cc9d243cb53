#include "config/user_file_editing.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "config/config_files.h"
#include "config/file_lock.h"
#include "config/paths.h"

namespace zelvane::config {
namespace {

constexpr const char* SERVERS_KEY = "mcpServers";
constexpr const char* OTHER_SERVERS_KEY = "mcp_servers";

enum class IfMissing { Create, DoNothing };

// `edit` is given an object, and fails when a member that it needs has the wrong type.
Result<void> edit_user_file(IfMissing if_missing, const std::function<Result<void>(Json&)>& edit,
                            const Environment& environment) {
  static auto& mutex = *new std::mutex;
  const std::lock_guard lock(mutex);

  const fs::path path = user_config_path(environment);
  if (if_missing == IfMissing::DoNothing && !path_exists(path)) return {};
  TRY(ensure_parent_dir(path).prefixed("Failed to create config dir"));
  // Read only once the lock is ours, as another process may be saving too.
  TRY(const FileLock held, FileLock::beside(path).prefixed("Failed to write user config"));
  TRY(const auto text, read_user_config_text(environment));
  if (!text && if_missing == IfMissing::DoNothing) return {};
  const std::string source = text.value_or("{}");
  auto parsed = parse_json(source);
  if (!parsed) return fail(parse_failure(source, parsed.error()).prefixed(USER_FILE_PARSE_FAILURE));
  Json document = std::move(*parsed);
  if (!document.is_object()) return fail("{}: expected an object", USER_FILE_PARSE_FAILURE);
  TRY(edit(document).prefixed(USER_FILE_PARSE_FAILURE));

  return write_file_atomically(path, dump_json_pretty(document), 0600)
      .prefixed("Failed to write user config");
}

Result<Json::array_t*> provider_list(Json& document) {
  Json& providers = document["providers"];
  if (providers.is_null()) providers = Json::array();
  if (!providers.is_array()) return fail("providers is not an array");
  return providers.get_ptr<Json::array_t*>();
}

std::string_view text_of(const Json& entry, std::string_view key) {
  const std::string* text = find_string(entry, key);
  return text ? *text : std::string_view();
}

bool has_name(const Json& entry, std::string_view provider_id, std::string_view model_name) {
  return trim(text_of(entry, "provider_id")) == provider_id &&
         trim(text_of(entry, "model_name")) == model_name;
}

// Whether `old` is the same model of the same provider as `entry`, by its id.
bool has_model_of(const Json& old, const RuntimeProviderConfig& entry) {
  return trim(text_of(old, "provider_id")) == trim(entry.provider_id) &&
         effective_model_id(text_of(old, "model_id"), trim(text_of(old, "model_name"))) ==
             effective_model_id(entry);
}

// Whether loading gives `value` where the file holds `stored`: a value of another type is read as
// empty, and saving that empty value back would lose what the user wrote.
bool is_unread(const Json& stored, const Json& value) {
  const bool empty =
      value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
  const bool same_kind = stored.is_number() ? value.is_number() : stored.type() == value.type();
  return empty && !same_kind;
}

// `save`'s entry written over `old`, the stored object that it replaces (null where there is none).
Result<Json> written_over(const Json* old, const ProviderSave& save) {
  TRY(const Json given, parse_json(write_json_text(save.entry)));
  TRY(const Json filled_in, parse_json(write_json_text(save.filled_in)));
  Json written = old ? *old : Json::object();
  for (const auto& [key, value] : given.items()) {
    const auto stored = written.find(key);
    if (stored != written.end()) {
      if (!is_unread(*stored, value)) *stored = value;
      continue;
    }
    const auto default_value = filled_in.find(key);
    if (default_value == filled_in.end() || *default_value != value) written[key] = value;
  }
  return written;
}

// Each entry takes the place of the first stored one with its name and drops the others of that
// name; where none has its name, of those with its model id, as the model was renamed. An entry
// earlier in `saves` counts as stored, so that of two that replace each other the later stands.
// Entries of one model under names of their own, each of which may hold its own key, survive a
// save of them all. Stored elements that no entry replaces stay as they are, alike or not, and
// so do those that are no entry at all: a nested list or a pasted text may hold the user's key.
Result<void> merge_providers(Json& document, std::span<const ProviderSave> saves) {
  TRY(Json::array_t* const list, provider_list(document));
  for (const ProviderSave& save : saves) {
    const RuntimeProviderConfig& entry = save.entry;
    if (!is_usable(entry)) continue;
    const auto named = [&](const Json& old) {
      return old.is_object() && has_name(old, trim(entry.provider_id), trim(entry.model_name));
    };
    const auto renamed = [&](const Json& old) {
      return old.is_object() && has_model_of(old, entry);
    };
    const bool by_name = std::ranges::any_of(*list, named);
    const auto is_replaced = [&](const Json& old) { return by_name ? named(old) : renamed(old); };
    const auto replaced = std::ranges::find_if(*list, is_replaced);
    const auto position = replaced - list->begin();
    TRY(Json content, written_over(replaced == list->end() ? nullptr : &*replaced, save));
    std::erase_if(*list, is_replaced);
    list->insert(list->begin() + position, std::move(content));
  }
  return {};
}

// The server map under one of its two keys; null when it is absent or null.
Result<Json*> server_map(Json& document, const char* key) {
  const auto member = document.find(key);
  if (member == document.end() || member->is_null()) return nullptr;
  if (!member->is_object()) return fail("mcpServers is not an object");
  return &*member;
}

// Moves the map to SERVERS_KEY, or creates it there: a file with both keys would not load.
Result<Json*> settle_server_map(Json& document) {
  TRY(Json* const servers, server_map(document, SERVERS_KEY));
  TRY(Json* const others, server_map(document, OTHER_SERVERS_KEY));
  if (!servers) document[SERVERS_KEY] = others ? std::move(*others) : Json::object();
  if (!servers || !others) document.erase(OTHER_SERVERS_KEY);
  return &document[SERVERS_KEY];
}

}  // namespace

Result<std::optional<std::string>> read_user_config_text(const Environment& environment) {
  const fs::path path = user_config_path(environment);
  if (!path_exists(path)) return std::nullopt;
  TRY(std::string text, read_text_file(path).prefixed("Failed to read user config"));
  return text;
}

Result<void> store_providers(std::span<const ProviderSave> saves, const Environment& environment) {
  const auto merge = [&](Json& document) { return merge_providers(document, saves); };
  return edit_user_file(IfMissing::Create, merge, environment);
}

Result<void> remove_provider(std::string_view provider_id, std::string_view model_name,
                             const Environment& environment) {
  const auto remove = [&](Json& document) -> Result<void> {
    TRY(Json::array_t* const list, provider_list(document));
    std::erase_if(*list,
                  [&](const Json& entry) { return has_name(entry, provider_id, model_name); });
    return {};
  };
  return edit_user_file(IfMissing::DoNothing, remove, environment);
}

Result<void> store_mcp_server(std::string_view name, const McpServerConfig& server,
                              const Environment& environment) {
  const auto store = [&](Json& document) -> Result<void> {
    TRY(Json* const servers, settle_server_map(document));
    TRY((*servers)[std::string(name)], parse_json(write_json_text(server)));
    return {};
  };
  return edit_user_file(IfMissing::Create, store, environment);
}

Result<void> remove_mcp_server(std::string_view name, const Environment& environment) {
  const auto remove = [&](Json& document) -> Result<void> {
    for (const char* key : {SERVERS_KEY, OTHER_SERVERS_KEY}) {
      TRY(Json* const servers, server_map(document, key));
      if (servers) servers->erase(std::string(name));
    }
    return {};
  };
  return edit_user_file(IfMissing::DoNothing, remove, environment);
}

}  // namespace zelvane::config
