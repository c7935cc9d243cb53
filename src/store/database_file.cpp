/*
 * Lends out connections to one database file, opening them on demand and closing them after a
 * quiet spell. open() first takes the turn for reading or writing, then reuses an idle connection
 * that still matches the path or sets up a new one. The lease returns the connection to the idle
 * list, and a background task clears that list once nothing has come back for the idle lifetime. A
 * separate mutex guards the list and is not held while connecting or sleeping.
 */
#include "store/database_file.h"

#include <thread>

#include "base/thread_pool.h"
#include "config/paths.h"

namespace zelvane::store {
namespace {

constexpr auto BUSY_TIMEOUT = std::chrono::seconds(5);

// Switching the journal mode and creating the schema both read before they write. SQLite refuses
// that without waiting when another process is setting the same file up.
template <class Step>
Result<void> retry_while_busy(Database& database, Step step) {
  for (;;) {
    auto result = step();
    if (result || !result.error().is(ErrorKind::Busy) || !database.pause()) return result;
  }
}

Result<void> apply_setting(Database& database, const std::string& pragma, std::string_view failure,
                           Strictness strictness) {
  auto applied = retry_while_busy(database, [&] { return database.run_script(pragma); });
  // Lenient forgives a setting that is refused, but not a lock that outlasted the wait.
  if (!applied && strictness == Strictness::Lenient && !applied.error().is(ErrorKind::Busy)) {
    return {};
  }
  return std::move(applied).wrapped(failure);
}

// The journal mode cannot be switched to WAL inside a transaction, so it comes first. Synchronous
// mode follows the schema, so that a new file is laid out under the mode connect() chose.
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

Result<DatabaseFile::Lease> DatabaseFile::open(Intent intent, Strictness strictness,
                                               const Context& context) {
  // The time spent queueing for the turn counts as well: after two seconds in the queue, three are
  // left for locks.
  const Context patience = context.detached().with_timeout(BUSY_TIMEOUT);
  const fs::path path =
      config::app_dir(config::AppDirKind::Data, context.environment()) / layout_.file_name;

  std::unique_lock turn(intent == Intent::Write ? write_turn_ : read_turn_);
  ConnectionPtr connection = take_idle(path);
  if (!connection) {
    TRY(connection, connect(path, strictness, patience));
  }
  connection->database().wait_for_locks(patience);
  return Lease(*this, std::move(turn), std::move(connection));
}

void DatabaseFile::close_idle_connections() {
  const std::lock_guard lock(mutex_);
  idle_.clear();
}

DatabaseFile::ConnectionPtr DatabaseFile::take_idle(const fs::path& path) {
  const std::lock_guard lock(mutex_);
  // The path may differ between calls, as it depends on the context's environment. Erasing a
  // connection closes it.
  std::erase_if(idle_, [&](const ConnectionPtr& idle) { return !idle->is_current(path); });
  if (idle_.empty()) return {};
  ConnectionPtr connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

Result<DatabaseFile::ConnectionPtr> DatabaseFile::connect(const fs::path& path,
                                                          Strictness strictness,
                                                          const Context& context) const {
  TRY(config::ensure_parent_dir(path).wrapped(
      fmt::format("failed to create {} db directory", layout_.description)));
  TRY(auto database,
      Database::open(path).wrapped(fmt::format("failed to open {} database", layout_.description)));
  database->wait_for_locks(context);

  // A new file holds nothing that a power cut could lose, so it is laid out without flushing.
  std::error_code ignored;
  // If the size cannot be read, the result is the largest value rather than 0, and flushing stays
  // on.
  if (fs::file_size(path, ignored) == 0) {
    std::ignore = database->run_script("PRAGMA synchronous = OFF");
  }
  TRY(set_up(*database, layout_, strictness));
  // Connection notes the identity of the file and its log when it is made, so this must follow the
  // set-up, which creates the log.
  return std::make_unique<Connection>(std::move(database), path);
}

// The lease calls this before it lets go of its turn, so the next thread in line can find the
// connection idle.
void DatabaseFile::give_back(ConnectionPtr connection) {
  // Starting over may cure a failure: settings are applied again, and missing tables come back.
  if (connection->database().has_failed()) return;
  connection->database().wait_for_locks(std::nullopt);
  const std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
  last_use_ = Clock::system().now();
  if (closer_running_) return;
  // If no task could be started, the flag stays false and the next return tries again.
  closer_running_ = run_in_background([this] { close_when_quiet(); }).has_value();
}

void DatabaseFile::close_when_quiet() {
  std::unique_lock lock(mutex_);
  // With a lifetime of 10 seconds and returns at 0 and 7, the task wakes at 10, sees 17 as the new
  // due time and sleeps again.
  while (Clock::system().now() < last_use_ + idle_lifetime_) {
    const Instant due = last_use_ + idle_lifetime_;
    lock.unlock();
    std::this_thread::sleep_until(due);
    lock.lock();
  }
  idle_.clear();
  closer_running_ = false;
}

}  // namespace zelvane::store
