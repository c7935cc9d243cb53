/*
 * Carries SQL from the store to SQLite and turns its codes into Results. A statement passes
 * through start, which takes it from the cache or prepares it and binds its parameters, and then
 * through step. Dropping it resets it for the next use. A lock held by another connection leads
 * through the busy handler to pause, and failures of the connection end in last_failure.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <array>

#include "base/utf8.h"

namespace zelvane::store {
namespace {

// SQLite's own handler backs off to 100 ms, which lets a process that saves often starve the rest.
constexpr auto LOCK_POLL_INTERVAL = std::chrono::milliseconds(1);

// Indexed by SQLite's type codes.
constexpr std::array TYPE_NAMES = {"", "Integer", "Real", "Text", "Blob", "Null"};

}  // namespace

int Parameter::bind(sqlite3_stmt* statement, int number) const {
  if (const auto* integer = std::get_if<std::int64_t>(&value_)) {
    return sqlite3_bind_int64(statement, number, *integer);
  }
  if (const auto* real = std::get_if<double>(&value_)) {
    return sqlite3_bind_double(statement, number, *real);
  }
  // SQLITE_STATIC means that SQLite keeps the pointer without copying, so the text must live until
  // the statement is dropped.
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    // An empty view may hold a null pointer, which SQLite would take for NULL.
    return sqlite3_bind_text64(statement, number, text->empty() ? "" : text->data(), text->size(),
                               SQLITE_STATIC, SQLITE_UTF8);
  }
  return sqlite3_bind_null(statement, number);
}

void Row::read_column(std::string& target) {
  if (!expect_type(SQLITE_TEXT)) return;
  // The text is fetched before its length, since fetching may convert it. Passing the length keeps
  // zero bytes inside the text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column_));
  target = repair_utf8(std::string(bytes, sqlite3_column_bytes(statement_, column_)));
}

std::int64_t Row::integer() {
  return expect_type(SQLITE_INTEGER) ? sqlite3_column_int64(statement_, column_) : 0;
}

bool Row::is_null() const { return sqlite3_column_type(statement_, column_) == SQLITE_NULL; }

bool Row::expect_type(int type) {
  const int found = sqlite3_column_type(statement_, column_);
  // Only the first mismatch is kept, so Row::read reports the leftmost bad column.
  if (found != type && !problem_) {
    problem_.emplace(fmt::format("Invalid column type {} at index: {}, name: {}", TYPE_NAMES[found],
                                 column_, sqlite3_column_name(statement_, column_)),
                     ErrorKind::Malformed);
  }
  return found == type;
}

Result<std::unique_ptr<Database>> Database::open(const fs::path& path) {
  constexpr int FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &handle, FLAGS, nullptr);
  // SQLite can hand out a handle even when opening fails. Taking ownership first gets it closed
  // and lets last_failure read its message.
  std::unique_ptr<Database> database(new Database(Handle(handle, sqlite3_close_v2)));
  if (code != SQLITE_OK) return database->last_failure();
  // SQLite keeps this raw pointer. It stays valid because moving the unique_ptr does not move the
  // Database itself. A result of 0 ends the waiting and fails the statement as busy.
  sqlite3_busy_handler(
      handle, [](void* self, int) -> int { return static_cast<Database*>(self)->pause(); },
      database.get());
  return database;
}

std::string Database::real_path() const { return sqlite3_db_filename(handle_.get(), "main"); }

bool Database::pause() const { return patience_ && patience_->sleep_for(LOCK_POLL_INTERVAL); }

Result<void> Database::run_script(const std::string& sql) {
  if (sqlite3_exec(handle_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return last_failure();
  }
  return {};
}

Result<std::int64_t> Database::execute(std::string_view sql, Parameters parameters) {
  TRY(const auto statement, start(sql, parameters));
  TRY(step(statement));
  // BEGIN, COMMIT and ROLLBACK do not touch this counter, so after them it still shows an earlier
  // statement's number.
  return sqlite3_changes64(handle_.get());
}

Database::Rollback::~Rollback() {
  // Autocommit is back on after a COMMIT, and also when SQLite has rolled back by itself; a
  // ROLLBACK would then fail.
  if (!sqlite3_get_autocommit(database.handle_.get())) std::ignore = database.execute("ROLLBACK");
}

Result<sqlite3_stmt*> Database::prepare(std::string_view sql) {
  if (const auto known = statements_.find(sql); known != statements_.end()) {
    return known->second.get();
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(handle_.get(), sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    return last_failure();
  }
  statements_.emplace(sql, Statement(statement, sqlite3_finalize));
  return statement;
}

Result<Database::Statement> Database::start(std::string_view sql, Parameters parameters) {
  TRY(sqlite3_stmt* const prepared, prepare(sql));
  // The cache owns the statement, so this deleter only resets it. Two live uses of the same SQL
  // text would share one statement, so the first must be dropped before the second starts.
  Statement statement(prepared, [](sqlite3_stmt* used) {
    sqlite3_reset(used);
    return sqlite3_clear_bindings(used);
  });
  int number = 0;
  for (const Parameter& parameter : parameters) {
    if (parameter.bind(prepared, ++number) != SQLITE_OK) return last_failure();
  }
  return statement;
}

Result<bool> Database::step(const Statement& statement) {
  const int code = sqlite3_step(statement.get());
  if (code != SQLITE_ROW && code != SQLITE_DONE) return last_failure();
  return code == SQLITE_ROW;
}

Failure Database::last_failure() {
  has_failed_ = true;
  const int code = sqlite3_errcode(handle_.get());
  // These three codes all come from trouble with locks, where a later try may succeed.
  const bool locked = code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_PROTOCOL;
  return fail(Error(sqlite3_errmsg(handle_.get()), locked ? ErrorKind::Busy : ErrorKind::Other));
}

}  // namespace zelvane::store
