/*
 * Defines the tables of the session snapshot database, brings older files up to date and opens the
 * file for the rest of the store. LAYOUT ties the file name to init_snapshot_schema, which first
 * creates the missing tables and then adds the missing columns. Both steps leave a complete schema
 * as it is, so they can run again on the same file. The two open functions share one file object
 * and differ only in how strict they ask it to be.
 */
#include <array>

#include "base/text.h"
#include "store/snapshot_db.h"

namespace zelvane::store {
namespace {

// IF NOT EXISTS leaves a table from an older file untouched, so a new column must also go into
// LATER_COLUMNS. An index on such a column cannot stand here, because this script runs before the
// columns are added. AUTOINCREMENT keeps detail_id from being reused, even after the rows are
// deleted.
constexpr auto SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS sess_snapshot_meta (
  session_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL DEFAULT 2,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  agent_mode TEXT NOT NULL,
  approval_mode TEXT NOT NULL,
  selected_rule_id TEXT,
  title TEXT,
  provider_id TEXT,
  model_id TEXT,
  model_name TEXT,
  active_skills TEXT,
  current_revision INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  current_revision_fingerprint TEXT,
  compact_count INTEGER NOT NULL DEFAULT 0,
  last_compact_at_ms INTEGER,
  last_compact_before_tokens INTEGER,
  last_compact_after_tokens INTEGER,
  clear_timestamp_ms INTEGER NULL
);
CREATE INDEX IF NOT EXISTS idx_sess_meta_updated ON sess_snapshot_meta(updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_sess_meta_clear ON sess_snapshot_meta(clear_timestamp_ms);

CREATE TABLE IF NOT EXISTS sess_snapshot_detail (
  detail_id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  message_seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT,
  tool_calls TEXT,
  tool_call_id TEXT,
  revision_id INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  archived_at_ms INTEGER NULL,
  compact_batch_id INTEGER NULL,
  FOREIGN KEY (session_id) REFERENCES sess_snapshot_meta(session_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_detail_session_seq ON sess_snapshot_detail(session_id, message_seq);
CREATE INDEX IF NOT EXISTS idx_detail_active ON sess_snapshot_detail(session_id, archived_at_ms);
CREATE INDEX IF NOT EXISTS idx_detail_compact
  ON sess_snapshot_detail(session_id, compact_batch_id, message_seq);

CREATE TABLE IF NOT EXISTS sess_snapshot_compact_history (
  compact_batch_id INTEGER NOT NULL,
  session_id TEXT NOT NULL,
  compact_at_ms INTEGER NOT NULL,
  source_revision_id INTEGER NOT NULL,
  target_revision_id INTEGER NOT NULL,
  archived_message_count INTEGER NOT NULL,
  before_tokens INTEGER,
  after_tokens INTEGER,
  PRIMARY KEY (session_id, compact_batch_id),
  FOREIGN KEY (session_id) REFERENCES sess_snapshot_meta(session_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_compact_history_session_batch
  ON sess_snapshot_compact_history(session_id, compact_batch_id DESC);
)sql";

struct Column {
  std::string_view table;
  std::string_view name;
  std::string_view type;
};

// What files written by earlier versions may lack.
constexpr auto LATER_COLUMNS = std::to_array<Column>({
    {"sess_snapshot_meta", "provider_id", "TEXT"},
    {"sess_snapshot_meta", "model_id", "TEXT"},
    {"sess_snapshot_meta", "model_name", "TEXT"},
    {"sess_snapshot_meta", "current_revision", "INTEGER NOT NULL DEFAULT 0"},
    {"sess_snapshot_meta", "current_revision_fingerprint", "TEXT"},
    {"sess_snapshot_detail", "revision_id", "INTEGER NOT NULL DEFAULT 0"},
    {"sess_snapshot_meta", "active_skills", "TEXT"},
});

// ALTER TABLE fails on a column that is already there, hence the look at the table's columns
// first. Rows from before get the default: old messages land in revision 0, which is also the
// default of current_revision, so they stay the current history.
Result<void> migrate_snapshot_schema(Database& database, const Column& column) {
  TRY(const auto names, database.query(first_column<std::string>,
                                       "SELECT name FROM pragma_table_info(?1)", {column.table}));
  if (is_one_of(column.name, names)) return {};
  // Table, name and type are SQL syntax and cannot be bound as parameters. They come from
  // LATER_COLUMNS, never from input.
  return database.run_script(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", column.table, column.name, column.type));
}

Result<void> init_snapshot_schema(Database& database) {
  TRY(database.run_script(SCHEMA));
  for (const Column& column : LATER_COLUMNS) TRY(migrate_snapshot_schema(database, column));
  return {};
}

// This is a template argument of shared_file, so it has to stay a constant expression.
constexpr DatabaseFile::Layout LAYOUT{"session_snapshot.db", "session snapshot",
                                      init_snapshot_schema};

}  // namespace

Result<DatabaseFile::Lease> open_snapshot_db(Intent intent, const Context& context) {
  return shared_file<LAYOUT>().open(intent, Strictness::Lenient, context);
}

Result<DatabaseFile::Lease> open_snapshot_db_strict(Intent intent, const Context& context) {
  return shared_file<LAYOUT>().open(intent, Strictness::Strict, context);
}

}  // namespace zelvane::store
