#include "store/session_folder.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "config/paths.h"

namespace zelvane::store {
namespace {

constexpr std::size_t MAX_SESSION_ID_BYTES = 128;
constexpr int MAX_BACKUP_NAMES = 100;

Result<void> validate_session_id(std::string_view session_id) {
  if (session_id.empty()) return fail("session_id is empty");
  if (session_id.size() > MAX_SESSION_ID_BYTES) return fail("session_id too long");
  const auto is_allowed = [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; };
  if (!std::ranges::all_of(session_id, is_allowed)) return fail("invalid session_id");
  return {};
}

Result<fs::path> free_backup_path(const fs::path& folder) {
  const std::int64_t now_ms = unix_time_ms();
  for (int seconds = 0; seconds < MAX_BACKUP_NAMES; ++seconds) {
    const std::string stamp = format_local_time(now_ms + seconds * 1000, "%Y%m%d%H%M%S");
    fs::path candidate = folder / fmt::format("snapshot-{}.json", stamp);
    if (!path_exists(candidate)) return candidate;
  }
  return fail("failed to find available backup filename for snapshot.json");
}

}  // namespace

Result<std::optional<std::string>> backup_snapshot_file(std::string_view session_id,
                                                        const Context& context) {
  TRY(validate_session_id(session_id));
  const fs::path folder =
      config::app_dir(config::AppDirKind::Data, context.environment()) / "sessions" / session_id;
  const fs::path snapshot = folder / "snapshot.json";
  if (!path_exists(snapshot)) return std::nullopt;

  TRY(const fs::path backup, free_backup_path(folder));
  std::error_code problem;
  fs::rename(snapshot, backup, problem);
  TRY(to_result(problem).wrapped("failed to backup snapshot.json"));
  return path_text(backup);
}

}  // namespace zelvane::store
