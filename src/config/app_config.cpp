#include "config/app_config.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/log.h"
#include "base/record.h"
#include "base/text.h"
#include "catalog/providers.h"
#include "config/config_files.h"
#include "config/configured_secrets.h"
#include "config/env_providers.h"
#include "config/file_lock.h"
#include "config/paths.h"

namespace zelvane::config {
namespace {

using Builtin = std::shared_ptr<const BuiltinConfig>;
using Providers = std::vector<RuntimeProviderConfig>;

// Both files as they were at one moment, and what follows from them.
struct Layers {
  ConfigFile<UserOverrideConfig> user_file;
  ConfigFile<RuntimeConfig> runtime_file;
  AppConfig effective;
};

// Held from reading the runtime settings to replacing them, so that no change is lost.
std::mutex& runtime_file_mutex() {
  static auto& mutex = *new std::mutex;
  return mutex;
}

// A process killed in the middle of a save leaves its temporary copy behind, and the user file's
// holds its keys. They are removed once per folder and process, each under its file's lock, so
// that a save of another process, even one whose number this process cannot see, keeps its copy.
void remove_copies_of_dead_saves(const Environment& environment) {
  static auto& mutex = *new std::mutex;
  static auto& done = *new std::set<fs::path>;
  const fs::path user_file = user_config_path(environment);
  {
    const std::lock_guard lock(mutex);
    if (!done.insert(user_file.parent_path()).second) return;
  }
  if (!is_folder(user_file.parent_path())) return;
  for (const fs::path& file : {user_file, runtime_config_path(environment)}) {
    if (const auto held = FileLock::beside(file)) remove_abandoned_copies(file);
  }
}

// Entries with the same key keep the position of the first and the values of the last.
Providers distinct_usable_entries(const Providers& entries) {
  Providers distinct;
  std::map<std::string, std::size_t> positions;
  for (const RuntimeProviderConfig& entry : entries) {
    const auto key = provider_entry_key(entry);
    if (!key) continue;
    const auto [position, is_new] = positions.emplace(*key, distinct.size());
    if (is_new) distinct.emplace_back();
    distinct[position->second] = entry;
  }
  return distinct;
}

Providers merge_providers(const BuiltinConfig& builtin, const UserOverrideConfig& user,
                          const Environment& environment) {
  Providers providers = env_providers(environment);
  for (auto& entry :
       distinct_usable_entries(user.providers ? *user.providers : builtin.providers)) {
    if (entry.provider_id.ends_with(catalog::ENV_PROVIDER_SUFFIX)) continue;
    providers.push_back(std::move(entry));
  }
  return providers;
}

// The user's entries that name no provider or no model, which nothing could use.
std::vector<std::string> describe_skipped_entries(const ConfigFile<UserOverrideConfig>& file) {
  std::vector<std::string> skipped;
  const auto& entries = file.content.providers;
  if (!entries) return skipped;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const RuntimeProviderConfig& entry = (*entries)[index];
    if (is_usable(entry)) continue;
    const std::string_view missing = is_blank(entry.provider_id) ? "provider_id" : "model_name";
    const std::string named =
        is_blank(entry.provider_id) ? "" : fmt::format(" ({:?})", entry.provider_id);
    skipped.push_back(fmt::format("Skipped provider entry {}{} in {}: missing {}", index + 1, named,
                                  path_text(file.path), missing));
  }
  return skipped;
}

McpServers merge_mcp_servers(const BuiltinConfig& builtin, const UserOverrideConfig& user) {
  McpServers servers = user.mcp_servers.value_or(McpServers());
  servers.insert(builtin.mcp_servers.begin(), builtin.mcp_servers.end());
  return servers;
}

// Keeps the stored choice while it names an entry, and otherwise takes the first entry.
void choose_default_model(RuntimeConfig& settings, const Providers& providers) {
  normalize_runtime_defaults(settings);
  if (find_provider_config(providers, settings.default_provider_id.value_or(""),
                           settings.default_model_id.value_or(""))) {
    return;
  }
  if (!providers.empty() && is_usable(providers.front())) {
    settings.default_provider_id = providers.front().provider_id;
    settings.default_model_id = effective_model_id(providers.front());
  } else {
    settings.default_provider_id.reset();
    settings.default_model_id.reset();
  }
}

Layers read_layers(const Builtin& builtin, const Environment& environment) {
  Layers layers{read_user_config(environment), read_runtime_config(environment)};
  AppConfig& config = layers.effective;
  config.builtin = builtin;
  config.providers = merge_providers(*builtin, layers.user_file.content, environment);
  config.mcp_servers = merge_mcp_servers(*builtin, layers.user_file.content);
  config.user_file_problem = layers.user_file.problem();
  config.skipped_providers = describe_skipped_entries(layers.user_file);

  config.runtime = layers.runtime_file.content;
  RuntimeConfig& settings = config.runtime;
  if (!settings.code_highlight_theme) settings.code_highlight_theme = builtin->code_highlight_theme;
  if (!settings.code_diff_theme) settings.code_diff_theme = builtin->code_diff_theme;
  config.code_highlight_theme = settings.code_highlight_theme;
  config.code_diff_theme = settings.code_diff_theme;
  choose_default_model(settings, config.providers);
  // Each time, as a log may quote a key of a provider that is never called, or of a server that is
  // never started, and the configuration may have changed since the last time.
  remember_configured_secrets(config, layers.user_file.content);
  return layers;
}

// Whether `warnings` of the file at `path` are news: one call may load the files several times,
// and the user needs to hear once of a file as it stands, until it is changed.
bool are_new_warnings(const fs::path& path, const std::string& warnings) {
  static auto& mutex = *new std::mutex;
  static auto& last = *new std::string;
  const auto status = file_status(path);
  const std::string seen =
      status ? fmt::format("{}:{}:{}:{}.{}\n{}", status->st_dev, status->st_ino, status->st_size,
                           status->st_mtim.tv_sec, status->st_mtim.tv_nsec, warnings)
             : warnings;
  const std::lock_guard lock(mutex);
  if (seen == last) return false;
  last = seen;
  return true;
}

void warn_of_malformed_files(const Layers& layers) {
  // The user edits this file by hand, and would not look in the log for where its providers went.
  const auto& user_file = layers.user_file;
  std::string warnings;
  if (user_file.parse_error) {
    warnings += fmt::format("Warning: Failed to parse config patch at {}: {}\n",
                            path_text(user_file.path), *user_file.parse_error);
  }
  for (const std::string& skipped : layers.effective.skipped_providers) {
    warnings += fmt::format("Warning: {}\n", skipped);
  }
  if (!warnings.empty() && are_new_warnings(user_file.path, warnings)) {
    std::fputs(warnings.c_str(), stderr);
  }
  if (const auto& file = layers.runtime_file; file.state == FileState::Malformed) {
    log::warn("Failed to parse runtime config at {}: {}", path_text(file.path), *file.parse_error);
  }
}

// Whether the stored choice stays in the file, though this process chose another: one of a user
// file that could not be used, or any stored choice that names no entry this process has, as it
// names an entry of a variable that this process was started without, or of another project's
// configuration file, which a terminal beside it may be using. The fallback is then chosen for this
// process alone, so that processes started with other variables or files never write over each
// other's choice; it is written only where the file holds no choice at all.
bool keeps_stored_default(const Layers& layers) {
  if (layers.user_file.is_unusable()) return true;
  const RuntimeConfig& runtime = layers.runtime_file.content;
  const std::string_view stored =
      runtime.default_provider_id ? trim(*runtime.default_provider_id) : std::string_view();
  return !stored.empty() && !find_provider_config(layers.effective.providers, stored,
                                                  runtime.default_model_id.value_or(""));
}

RuntimeConfig settings_to_store(const Layers& layers) {
  RuntimeConfig settings = layers.effective.runtime;
  if (keeps_stored_default(layers)) {
    settings.default_provider_id = layers.runtime_file.content.default_provider_id;
    settings.default_model_id = layers.runtime_file.content.default_model_id;
  }
  return settings;
}

// A needless write would be no small matter: sessions rebuild their agent when the file changes.
bool needs_write_back(const Layers& layers) {
  return !layers.runtime_file.is_unusable() &&
         settings_to_store(layers) != layers.runtime_file.content;
}

// A stray comma must not cost the user all settings. Behind a link the real file is set aside,
// so that the save goes where the link leads, as every other save does. Only a file that was read
// and does not parse is damaged: one that could not be read at that moment is kept as it is.
Result<void> set_aside_if_damaged(const ConfigFile<RuntimeConfig>& file) {
  if (file.state != FileState::Malformed) return {};
  if (!is_plain_file(file.path)) return {};
  TRY(const fs::path damaged, final_target(file.path));
  if (std::rename(damaged.c_str(), (damaged.native() + ".bak").c_str()) == 0) return {};
  return fail_with_errno();
}

// Needs `runtime_file_mutex` and the file's lock, held since `file` was read.
Result<void> save_runtime_config(const ConfigFile<RuntimeConfig>& file,
                                 const RuntimeConfig& settings) {
  // If this fails, so does the write, with the better message.
  std::ignore = ensure_parent_dir(file.path);
  TRY(set_aside_if_damaged(file));
  return write_file_atomically(file.path, write_json_text(settings, JsonStyle::Pretty), 0666);
}

// Held, with `runtime_file_mutex`, from reading the runtime settings until they are replaced, so
// that no other process saves in between.
Result<FileLock> lock_runtime_file(const Environment& environment) {
  const fs::path path = runtime_config_path(environment);
  // If this fails, the lock goes without its file, and the write fails with the better message.
  std::ignore = ensure_parent_dir(path);
  return FileLock::beside(path);
}

Result<void> change_and_save(const Builtin& builtin, const RuntimeChange& change,
                             const Environment& environment) {
  const std::lock_guard lock(runtime_file_mutex());
  TRY(const FileLock held, lock_runtime_file(environment));
  const Layers layers = read_layers(builtin, environment);
  warn_of_malformed_files(layers);
  // Saving over it would lose every setting that it holds and this read could not see.
  if (const auto& file = layers.runtime_file; file.state == FileState::Unreadable) {
    return fail(*file.read_error);
  }
  RuntimeConfig settings = settings_to_store(layers);
  change(settings);
  const auto& file = layers.runtime_file;
  if (file.state == FileState::Parsed && settings == file.content) return {};
  return save_runtime_config(file, settings);
}

template <class Value>
Result<void> store_setting(Value RuntimeConfig::*setting, Value value,
                           const Environment& environment) {
  TRY(const Builtin builtin, builtin_config());
  return change_and_save(
      builtin, [&](RuntimeConfig& settings) { settings.*setting = std::move(value); }, environment);
}

}  // namespace

Result<AppConfig> load_config(const Environment& environment) {
  TRY(const Builtin builtin, builtin_config());
  remove_copies_of_dead_saves(environment);
  Layers layers = read_layers(builtin, environment);
  // Nearly every load only reads, and need not queue up behind a save. One that has to write
  // starts over under the lock.
  if (needs_write_back(layers)) {
    const std::lock_guard lock(runtime_file_mutex());
    // Without the lock the choice is still made, for this load alone.
    const auto held = lock_runtime_file(environment);
    layers = read_layers(builtin, environment);
    if (held && needs_write_back(layers)) {
      std::ignore = save_runtime_config(layers.runtime_file, settings_to_store(layers));
    }
  }
  warn_of_malformed_files(layers);
  return std::move(layers.effective);
}

Result<void> update_runtime_config(const RuntimeChange& change, const Environment& environment) {
  TRY(const Builtin builtin, builtin_config().prefixed(LOAD_FAILURE));
  return change_and_save(builtin, change, environment).prefixed("Failed to save runtime config");
}

Result<void> set_default_rule_id(std::string_view rule_id, const Environment& environment) {
  return store_setting(&RuntimeConfig::default_rule_id, non_blank(rule_id), environment);
}

Result<void> set_disabled_skills(std::vector<std::string> names, const Environment& environment) {
  return change_disabled_skills([&](const auto&) { return std::move(names); }, environment);
}

Result<void> change_disabled_skills(const DisabledSkillsChange& change,
                                    const Environment& environment) {
  TRY(const Builtin builtin, builtin_config());
  const auto change_list = [&](RuntimeConfig& settings) {
    auto names = change(std::move(settings.disabled_skills).value_or(std::vector<std::string>()));
    settings.disabled_skills = names.empty() ? std::nullopt : std::optional(std::move(names));
  };
  return change_and_save(builtin, change_list, environment);
}

}  // namespace zelvane::config
