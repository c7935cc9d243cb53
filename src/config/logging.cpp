#include "config/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <tuple>

#include "base/text.h"
#include "config/paths.h"

namespace zelvane::config {
namespace {

using log::Level;

constexpr std::pair<std::string_view, Level> LEVELS[] = {
    {"off", Level::Off},      {"error", Level::Error}, {"warn", Level::Warn},
    {"warning", Level::Warn}, {"info", Level::Info},   {"debug", Level::Debug},
    {"trace", Level::Trace}};

// In a shared folder another user may have put a directory or a link under this name first.
bool claim_directory(const fs::path& path) {
  struct stat status {};
  return make_directories(path, PRIVATE_DIR_MODE) && lstat(path.c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void init_logging(const Environment& environment) {
  static std::once_flag attempted;
  std::call_once(attempted, [&] {
    if (const auto directory = prepare_log_dir(environment)) {
      std::ignore = log::install(*directory, log_level(environment));
    }
  });
}

Level log_level(const Environment& environment) {
  const std::string_view wanted = trim(environment.get("ZELVANE_LOG_LEVEL").value_or(""));
  for (const auto& [name, level] : LEVELS) {
    if (equals_ignore_ascii_case(wanted, name)) return level;
  }
  const std::string stage = to_ascii_lower(environment.get("ZELVANE_ENV").value_or(""));
  return is_one_of(stage, {"development", "develop"}) ? Level::Debug : Level::Info;
}

std::optional<fs::path> prepare_log_dir(const Environment& environment) {
  if (auto directory = ensure_log_dir(environment)) return std::move(*directory);
  const fs::path fallback = fs::path(environment.temp_dir()) / "zelvane/logs";
  if (claim_directory(fallback.parent_path()) && claim_directory(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace zelvane::config
