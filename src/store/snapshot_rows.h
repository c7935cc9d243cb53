#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/fingerprint.h"
#include "store/snapshot.h"
#include "store/sqlite.h"

// The steps that saving, archiving and restoring share. Each belongs inside a transaction.
namespace zelvane::store {

// One version of a session's history.
struct Revision {
  std::string_view session_id;
  std::int64_t id = 0;
};

// What a session's meta row says about its messages.
struct StoredHistory : HistoryMark {
  std::int64_t compact_count = 0;
};

// The column that holds a session's active skills: a JSON list of their names, NULL for none. A
// column that cannot be read gives none.
std::optional<std::string> active_skills_text(std::span<const std::string> names);
std::vector<std::string> read_active_skills(const std::optional<std::string>& text);

// Of cleared sessions too.
Result<std::optional<StoredHistory>> find_stored_history(Database& database,
                                                         std::string_view session_id);

// How the messages of a revision stand towards the batches. A message that a restore copied carries
// the batch it came from without being archived, so that the copy alone is not archived again. Only
// a restore of an older version makes a revision current that holds a batch's own messages.
struct RevisionHolding {
  bool unheld = false;    // Some message is held by no batch.
  bool archived = false;  // Some message is a batch's own.
};
Result<RevisionHolding> find_holding(Database& database, Revision revision);

// Archived rows included.
Result<chat::History> load_revision_messages(Database& database, Revision revision);

// Adds the rows of `messages` from position `first` on.
Result<void> insert_message_rows(Database& database, Revision revision, chat::HistoryView messages,
                                 std::size_t first, std::int64_t now_ms);

// Points the meta row at `revision`, whose rows hold `history`.
Result<void> set_current_revision(Database& database, Revision revision,
                                  const FingerprintedHistory& history, std::int64_t now_ms);

// Marks the rows of the current revision as archived under the next batch, and records the batch.
// Returns the revision of the batch's number, which is to hold what takes their place. `tokens` is
// absent when nothing was compacted; the figures of the last compaction then stay as they are.
Result<Revision> archive_current_revision(Database& database, std::string_view session_id,
                                          const StoredHistory& stored, std::int64_t now_ms,
                                          std::optional<CompactionTokens> tokens);

// Also brings a cleared session back. False when the session has no row.
Result<bool> update_settings(Database& database, std::string_view session_id,
                             const SessionSettings& settings, std::int64_t now_ms);

}  // namespace zelvane::store
