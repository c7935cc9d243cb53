/*
 * Keeps a row for each model call and running totals by device and by model in SQLite. A record
 * passes through one process-wide line, from which a single task at a time takes it, opens the
 * database and, in one transaction, inserts the row and adds to both totals. Clearing only stamps
 * rows with a time: reports skip a stamped total, and the next new record for its key starts it
 * again from zero. A clear first waits for the line, while a report reads what is stored at that
 * moment.
 */
#include "store/token_store.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/log.h"
#include "base/thread_pool.h"
#include "store/database_file.h"

namespace zelvane::store {
namespace {

// The primary key is what lets insert_detail recognise a repeated request. Each statement has IF
// NOT EXISTS, so the script may run again on a filled database, but a column added here would not
// reach a table that exists already.
constexpr auto DETAIL_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS request_tokens_detail (
  request_id TEXT PRIMARY KEY,
  timestamp_ms INTEGER NOT NULL,
  question_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  model_name TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  input_cached_tokens INTEGER NOT NULL,
  input_new_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  output_thinking_tokens INTEGER NOT NULL,
  cache_creation_tokens INTEGER NOT NULL,
  effective_input_tokens INTEGER NOT NULL,
  effective_output_tokens INTEGER NOT NULL,
  api_cost REAL NOT NULL,
  cache_savings REAL NOT NULL,
  cache_hit_rate REAL NOT NULL,
  is_estimated INTEGER NOT NULL,
  response_id TEXT NULL,
  server_model TEXT NULL,
  system_fingerprint TEXT NULL,
  server_created INTEGER NULL,
  device_id TEXT NOT NULL,
  clear_usage_timestamp_ms INTEGER NULL
);
CREATE INDEX IF NOT EXISTS idx_request_tokens_detail_device_ts
  ON request_tokens_detail(device_id, timestamp_ms);
CREATE INDEX IF NOT EXISTS idx_request_tokens_detail_session_ts
  ON request_tokens_detail(session_id, timestamp_ms);
CREATE INDEX IF NOT EXISTS idx_request_tokens_detail_provider ON request_tokens_detail(provider_id);
CREATE INDEX IF NOT EXISTS idx_request_tokens_detail_model ON request_tokens_detail(model_name);
CREATE INDEX IF NOT EXISTS idx_request_tokens_detail_clear_usage
  ON request_tokens_detail(clear_usage_timestamp_ms);
)sql";

// The two tables of totals differ only in what they are keyed by.
struct TotalsTable {
  std::string_view name;
  std::string_view key_column;
  // Picks the key out of a record, as in record.*table.key, so that one statement serves both
  // tables.
  std::string TokenRecord::*key;
};

// Both names are pasted into SQL as text, since SQLite cannot bind identifiers, so they must stay
// fixed names and not come from input.
constexpr TotalsTable BY_DEVICE{"device_dim_token_stats", "device_id", &TokenRecord::device_id};
constexpr TotalsTable BY_MODEL{"model_dim_token_stats", "model_name", &TokenRecord::model_name};
constexpr std::array TOTALS_TABLES = {BY_DEVICE, BY_MODEL};

// Takes the table's name, then its key column. The upsert in add_to_totals needs this primary key:
// SQLite refuses ON CONFLICT for a column without a unique constraint.
constexpr std::string_view TOTALS_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS {} (
  {} TEXT PRIMARY KEY,
  input_total INTEGER NOT NULL,
  output_total INTEGER NOT NULL,
  input_cache_read_total INTEGER NOT NULL,
  input_cache_write_total INTEGER NOT NULL,
  output_cache_total INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  clear_usage_timestamp_ms INTEGER NULL
))sql";

Result<void> init_token_schema(Database& database) {
  TRY(database.run_script(DETAIL_SCHEMA));
  for (const TotalsTable& table : TOTALS_TABLES) {
    TRY(database.run_script(fmt::format(TOTALS_SCHEMA, table.name, table.key_column)));
  }
  return {};
}

constexpr DatabaseFile::Layout TOKEN_LAYOUT{"session_record.db", "token record", init_token_schema};

// Fails with the system's or SQLite's own message.
Result<DatabaseFile::Lease> open_token_db(Intent intent, const Context& context) {
  auto database = shared_file<TOKEN_LAYOUT>().open(intent, Strictness::Strict, context);
  if (!database) return fail(Error(database.error().root_cause(), database.error().kind()));
  return database;
}

// False when the request is known already.
Result<bool> insert_detail(Database& database, const TokenRecord& record) {
  // Values are bound by position, so the columns, the placeholders and the list below must keep
  // one order. The clear stamp is left out and so starts as NULL, which marks the row as live.
  constexpr auto SQL = R"sql(
    INSERT OR IGNORE INTO request_tokens_detail (
      request_id, timestamp_ms, question_id, session_id, provider_id, model_name, input_tokens,
      input_cached_tokens, input_new_tokens, output_tokens, output_thinking_tokens,
      cache_creation_tokens, effective_input_tokens, effective_output_tokens, api_cost,
      cache_savings, cache_hit_rate, is_estimated, response_id, server_model, system_fingerprint,
      server_created, device_id)
    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";
  TRY(const auto inserted, database.execute(SQL, {record.request_id,
                                                  record.timestamp_ms,
                                                  record.question_id,
                                                  record.session_id,
                                                  record.provider_id,
                                                  record.model_name,
                                                  record.input_tokens,
                                                  record.input_cached_tokens,
                                                  record.input_new_tokens,
                                                  record.output_tokens,
                                                  record.output_thinking_tokens,
                                                  record.cache_creation_tokens,
                                                  record.effective_input_tokens,
                                                  record.effective_output_tokens,
                                                  record.api_cost,
                                                  record.cache_savings,
                                                  record.cache_hit_rate,
                                                  record.is_estimated,
                                                  record.response_id,
                                                  record.server_model,
                                                  record.system_fingerprint,
                                                  record.server_created,
                                                  record.device_id}));
  return inserted == 1;
}

// A cleared row starts again from zero.
Result<void> add_to_totals(Database& database, const TotalsTable& table,
                           const TokenRecord& record) {
  // {2} is the test for a live row. SQLite evaluates the right-hand sides against the old row, so
  // resetting the stamp in the same update does not disturb the tests. With a stored input_total
  // of 100 and a record of 30, a live row becomes 130 and a cleared one 30; its stamp is then
  // NULL, so the record after that adds up again.
  constexpr std::string_view SQL = R"sql(
    INSERT INTO {0} ({1}, input_total, output_total, input_cache_read_total,
                     input_cache_write_total, output_cache_total, updated_at_ms)
    VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)
    ON CONFLICT({1}) DO UPDATE SET
      input_total = ?2 + IIF({2}, input_total, 0),
      output_total = ?3 + IIF({2}, output_total, 0),
      input_cache_read_total = ?4 + IIF({2}, input_cache_read_total, 0),
      input_cache_write_total = ?5 + IIF({2}, input_cache_write_total, 0),
      output_cache_total = IIF({2}, output_cache_total, 0),
      updated_at_ms = ?6,
      clear_usage_timestamp_ms = NULL)sql";
  // The list gives ?1 to ?6 in order. input_total grows by input_new_tokens, as cached tokens have
  // a total of their own, and updated_at_ms is the time of this write, not the call's
  // timestamp_ms.
  TRY(database.execute(
      fmt::format(SQL, table.name, table.key_column, "clear_usage_timestamp_ms IS NULL"),
      {record.*table.key, record.input_new_tokens, record.output_tokens, record.input_cached_tokens,
       record.cache_creation_tokens, unix_time_ms()}));
  return {};
}

// Row and totals share a transaction: were they split, a failure in between would leave a request
// that is known but not counted, and a retry would be skipped as a duplicate. A duplicate counts
// as success and leaves the totals alone.
Result<void> insert_token_record(Database& database, const TokenRecord& record) {
  return database.write_transaction([&]() -> Result<void> {
    TRY(const bool is_new, insert_detail(database, record));
    if (!is_new) return {};
    for (const TotalsTable& table : TOTALS_TABLES) TRY(add_to_totals(database, table, record));
    return {};
  });
}

// Reads by position, so the fields must follow the column order of select_live_totals.
Result<TokenTotals> read_totals_row(Row row) {
  TokenTotals totals;
  TRY(row.read(totals.name, totals.input_total, totals.output_total, totals.input_cache_read_total,
               totals.input_cache_write_total, totals.output_cache_total, totals.updated_at_ms));
  return totals;
}

// `rest` is pasted after the WHERE condition, so it can narrow it with AND or add an ORDER BY.
// Values belong in bound parameters, as with ?1 for the device id.
std::string select_live_totals(const TotalsTable& table, std::string_view rest) {
  constexpr std::string_view SQL = R"sql(
    SELECT {}, input_total, output_total, input_cache_read_total, input_cache_write_total,
           output_cache_total, updated_at_ms
    FROM {} WHERE clear_usage_timestamp_ms IS NULL {})sql";
  return fmt::format(SQL, table.key_column, table.name, rest);
}

Result<std::int64_t> mark_cleared(Database& database, std::string_view table, std::int64_t now_ms) {
  constexpr std::string_view SQL =
      "UPDATE {} SET clear_usage_timestamp_ms = ?1 WHERE clear_usage_timestamp_ms IS NULL";
  return database.execute(fmt::format(SQL, table), {now_ms});
}

void store_token_record(const TokenRecord& record, const Context& context) {
  const auto database = open_token_db(Intent::Write, context);
  if (!database) {
    log::sdk::warn("Failed to open token db: {}", database.error());
  } else if (const auto inserted = insert_token_record(**database, record); !inserted) {
    log::sdk::warn("Failed to insert token record: {}", inserted.error());
  }
}

// The records on their way to the store, which one task of the pool at a time writes in the order
// they came. A write waits for a lock of the file and then for the disk, which a turn would
// otherwise wait for between its requests.
class RecordLine {
 public:
  void add(TokenRecord record, Context context) {
    std::unique_lock lock(mutex_);
    pending_.push_back({std::move(record), std::move(context)});
    ++added_;
    // Whoever finds the flag unset starts the one task; others leave their record to the task
    // already running, which keeps the order.
    if (std::exchange(draining_, true)) return;
    // drain takes the mutex itself, and when it runs on this thread a lock still held would
    // deadlock.
    lock.unlock();
    // Without a thread of its own, the caller writes.
    if (!run_in_background([this] { drain(); })) drain();
  }

  // Compares counts instead of looking for an empty queue, so later records cannot prolong the
  // wait: with 5 added and 3 written it can return at 5, even if 7 have been added by then. This
  // works because records are written in the order they were added.
  void wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = added_;
    stored_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  struct Pending {
    TokenRecord record;
    Context context;
  };

  void drain() {
    std::unique_lock lock(mutex_);
    while (!pending_.empty()) {
      Pending next = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      // The line must go on whatever happens to one record, or every wait would hang.
      try {
        store_token_record(next.record, next.context);
      } catch (const std::exception& problem) {
        log::sdk::warn("Failed to insert token record: {}", problem.what());
      }
      lock.lock();
      // A failed record counts as well, since waiters need it done with, not stored. They may have
      // different targets, so all of them are woken to check.
      ++written_;
      stored_.notify_all();
    }
    // Still under the lock that saw the queue empty, so a record added next finds the flag unset
    // and starts a new task. With a gap between the two, that record could be left lying.
    draining_ = false;
  }

  std::mutex mutex_;
  std::condition_variable stored_;
  std::deque<Pending> pending_;  // Guarded by mutex_.
  std::uint64_t added_ = 0;      // Guarded by mutex_.
  std::uint64_t written_ = 0;    // Guarded by mutex_.
  bool draining_ = false;        // Guarded by mutex_: a task is writing what is pending.
};

// Never destroyed: a task may still be writing while the process exits.
RecordLine& record_line() {
  static auto& line = *new RecordLine;
  return line;
}

}  // namespace

void write_token_record(const TokenRecord& record, const Context& context) {
  queue_token_record(record, context);
  wait_for_token_records();
}

void queue_token_record(TokenRecord record, const Context& context) {
  record_line().add(std::move(record), context.detached());
}

void wait_for_token_records() { record_line().wait(); }

// A reader never waits for the writer, as a record is read once it is stored: a call whose record
// is still on its way is as one whose record was being written.
Result<TokenReport> read_token_report(std::string_view device_id, const Context& context) {
  TRY(const auto database, open_token_db(Intent::Read, context));
  // One read transaction gives both queries the same state, so a record stored between them cannot
  // appear in the models but not in the device.
  return database->read_transaction([&]() -> Result<TokenReport> {
    TRY(const auto device,
        database->find(read_totals_row, select_live_totals(BY_DEVICE, "AND device_id = ?1"),
                       {device_id}));
    TRY(auto models,
        database->query(read_totals_row, select_live_totals(BY_MODEL, "ORDER BY model_name"), {}));
    // Without a live row the device is reported under the id asked for, with all totals 0.
    return TokenReport{device.value_or(TokenTotals{std::string(device_id)}), std::move(models)};
  });
}

Result<void> clear_token_usage(const Context& context) {
  // What was used before the clear is cleared with it.
  wait_for_token_records();
  TRY(const auto database, open_token_db(Intent::Write, context));
  return database->write_transaction([&]() -> Result<void> {
    const std::int64_t now_ms = unix_time_ms();
    // A cleared row keeps its request id, so the same request sent again is still a duplicate and
    // adds nothing to the fresh totals.
    TRY(mark_cleared(*database, "request_tokens_detail", now_ms));
    for (const TotalsTable& table : TOTALS_TABLES) TRY(mark_cleared(*database, table.name, now_ms));
    return {};
  });
}

}  // namespace zelvane::store
