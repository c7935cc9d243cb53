#include "store/session_folder.h"

#include <algorithm>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "config/paths.h"

namespace zelvane::store {
namespace {

// The longest name that a folder keeps whole; longer ones end in a digest.
constexpr std::size_t MAX_FOLDER_NAME_BYTES = 128;
constexpr int MAX_BACKUP_NAMES = 100;

bool is_plain_name_byte(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// A plain id names its folder as it is. Any other one is escaped byte by byte as "%XX", so that no
// id leads out of the folder of sessions and no two ids share a folder, plain ones included. An
// escaped name that is too long for a file system keeps its beginning and the digest of the id,
// after a "~", which no other name holds.
std::string folder_name(std::string_view session_id) {
  const bool is_plain = session_id.size() <= MAX_FOLDER_NAME_BYTES &&
                        std::ranges::all_of(session_id, is_plain_name_byte);
  if (is_plain) return std::string(session_id);

  std::string escaped;
  for (const char c : session_id) {
    if (is_plain_name_byte(c)) {
      escaped += c;
    } else {
      escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  if (escaped.size() <= MAX_FOLDER_NAME_BYTES) return escaped;

  const std::string digest = Sha256().update(session_id).hex();
  std::size_t kept = MAX_FOLDER_NAME_BYTES - digest.size() - 1;
  if (const auto escape = escaped.rfind('%', kept);
      escape != std::string::npos && kept - escape < 3) {
    kept = escape;
  }
  return fmt::format("{}~{}", std::string_view(escaped).substr(0, kept), digest);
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
  if (session_id.empty()) return fail("session_id is empty");
  const fs::path folder = config::app_dir(config::AppDirKind::Data, context.environment()) /
                          "sessions" / folder_name(session_id);
  const fs::path snapshot = folder / "snapshot.json";
  if (!path_exists(snapshot)) return std::nullopt;

  TRY(const fs::path backup, free_backup_path(folder));
  std::error_code problem;
  fs::rename(snapshot, backup, problem);
  TRY(to_result(problem).wrapped("failed to backup snapshot.json"));
  return path_text(backup);
}

}  // namespace zelvane::store
