#include "store/database_file.h"

#include <sys/stat.h>

#include "config/paths.h"

namespace zelvane::store {
namespace {

constexpr auto BUSY_TIMEOUT = std::chrono::seconds(5);

// Switching the journal mode and creating the schema both read before they write. SQLite refuses
// that without waiting when another process is setting the same file up.
template <class Step>
Result<void> retry_while_busy(Database& database, Step step) {
  while (true) {
    auto result = step();
    if (result || !result.error().is(ErrorKind::Busy) || !database.pause()) return result;
  }
}

Result<void> apply_setting(Database& database, const std::string& pragma, std::string_view failure,
                           Strictness strictness) {
  auto applied = retry_while_busy(database, [&] { return database.run_script(pragma); });
  if (!applied && strictness == Strictness::Lenient && !applied.error().is(ErrorKind::Busy)) {
    return {};
  }
  return std::move(applied).wrapped(failure);
}

Result<void> set_up(Database& database, const DatabaseFile::Layout& layout, Strictness strictness) {
  TRY(apply_setting(database, "PRAGMA journal_mode = WAL", "failed to set WAL journal mode",
                    strictness));
  TRY(retry_while_busy(database, [&] {
    return database.read_transaction([&] { return layout.init_schema(database); });
  }));
  TRY(apply_setting(database, "PRAGMA synchronous = NORMAL", "failed to set synchronous mode",
                    strictness));
  return apply_setting(database, "PRAGMA foreign_keys = ON", "failed to enable foreign keys",
                       strictness);
}

}  // namespace

DatabaseFile::FileIdentity DatabaseFile::FileIdentity::of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino};
}

Result<DatabaseFile::Lease> DatabaseFile::open(Access access, Strictness strictness,
                                               const Context& context) {
  const Context patience = context.detached().with_timeout(BUSY_TIMEOUT);
  const fs::path path =
      config::app_dir(config::AppDirKind::Data, context.environment()) / layout_.file_name;

  std::unique_lock turn(access == Access::Write ? write_turn_ : read_turn_);
  Connection connection = take_idle(path);
  if (!connection.database) {
    TRY(connection, connect(path, strictness, patience));
  }
  connection.database->wait_for_locks(patience);
  return Lease(*this, std::move(turn), std::move(connection));
}

void DatabaseFile::close_idle_connections() {
  const std::lock_guard lock(mutex_);
  idle_.clear();
}

DatabaseFile::Connection DatabaseFile::take_idle(const fs::path& path) {
  const FileIdentity file = FileIdentity::of(path);
  const std::lock_guard lock(mutex_);
  std::erase_if(idle_, [&](const Connection& connection) {
    if (connection.file == file) return false;
    // SQLite leaves the log of a replaced file behind, and would replay it into the new one.
    std::ignore = connection.database->run_script("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
  });
  if (idle_.empty()) return {};
  Connection connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

Result<DatabaseFile::Connection> DatabaseFile::connect(const fs::path& path, Strictness strictness,
                                                       const Context& context) const {
  TRY(config::ensure_parent_dir(path).wrapped(
      fmt::format("failed to create {} db directory", layout_.description)));
  TRY(auto database,
      Database::open(path).wrapped(fmt::format("failed to open {} database", layout_.description)));
  const FileIdentity file = FileIdentity::of(path);
  database->wait_for_locks(context);

  // A new file holds nothing that a power cut could lose, so it is laid out without flushing.
  std::error_code unknown;
  if (fs::file_size(path, unknown) == 0) {
    std::ignore = database->run_script("PRAGMA synchronous = OFF");
  }
  TRY(set_up(*database, layout_, strictness));
  return Connection{std::move(database), file};
}

void DatabaseFile::give_back(Connection connection) {
  // Starting over may cure a failure: settings are applied again, and missing tables come back.
  if (connection.database->has_failed()) return;
  connection.database->wait_for_locks(std::nullopt);
  const std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

}  // namespace zelvane::store
