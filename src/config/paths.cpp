#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <array>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::config {
namespace {

std::optional<fs::path> home_in_password_database() {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 16384> strings{};
  getpwuid_r(getuid(), &entry, strings.data(), strings.size(), &found);
  if (!found || !entry.pw_dir || *entry.pw_dir == '\0') return std::nullopt;
  return entry.pw_dir;
}

fs::path xdg_base(std::string_view variable, std::string_view in_home,
                  const Environment& environment) {
  if (const auto base = environment.non_empty(variable)) return *base;
  const auto home = home_dir(environment);
  return home ? *home / in_home : ".";
}

std::optional<fs::path> env_path(std::string_view variable, const Environment& environment) {
  const std::string_view value = environment.get(variable).value_or("");
  if (!is_valid_utf8(value) || is_blank(value)) return std::nullopt;
  return trim(value);
}

fs::path config_file(std::string_view file_variable, std::string_view folder_variable,
                     std::string_view name, const Environment& environment) {
  if (auto file = env_path(file_variable, environment)) return std::move(*file);
  const auto folder = env_path(folder_variable, environment);
  return (folder ? *folder : app_dir(AppDirKind::Config, environment)) / name;
}

Result<void> make_private_dir(std::string_view role, const fs::path& directory) {
  const auto made = make_directories(directory, PRIVATE_DIR_MODE);
  if (made) return {};
  return fail(
      made.error().wrapped(fmt::format("Failed to create {} dir: {}", role, path_text(directory))));
}

}  // namespace

std::optional<fs::path> home_dir(const Environment& environment) {
  if (const auto home = environment.non_empty("HOME")) return *home;
  return home_in_password_database();
}

fs::path app_dir(AppDirKind kind, const Environment& environment) {
  switch (kind) {
    case AppDirKind::Logs:
      return xdg_base("XDG_STATE_HOME", ".local/state", environment) / "zelvane/logs";
    case AppDirKind::Cache:
      return xdg_base("XDG_CACHE_HOME", ".cache", environment) / "zelvane/cache";
    case AppDirKind::Data:
      return xdg_base("XDG_DATA_HOME", ".local/share", environment) / "zelvane/data";
    case AppDirKind::Config:
      break;
  }
  return home_dir(environment).value_or("") / ".zelv";
}

fs::path user_config_path(const Environment& environment) {
  return config_file("ZELVANE_CONFIG_FILE", "ZELVANE_CONFIG_DIR", "zelvane.json", environment);
}

fs::path runtime_config_path(const Environment& environment) {
  return config_file("ZELVANE_RUNTIME_CONFIG_FILE", "ZELVANE_RUNTIME_CONFIG_DIR",
                     "zelvane-runtime.json", environment);
}

Result<void> ensure_parent_dir(const fs::path& file) {
  return make_private_dir("parent", file.parent_path());
}

Result<fs::path> ensure_log_dir(const Environment& environment) {
  fs::path directory = app_dir(AppDirKind::Logs, environment);
  TRY(make_private_dir("log", directory));
  return directory;
}

}  // namespace zelvane::config
