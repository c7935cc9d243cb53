#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "store/database_file.h"
#include "store/fingerprint.h"
#include "store/snapshot.h"

// The operations on "session_snapshot.db". Each is atomic, and fails with SQLite's own message.
//
// A session's messages are kept by revision. Saves go to the current one; a compaction archives it
// and starts the next. Clearing only hides a session, until its settings are written again.
namespace zelvane::store {

// Creates the file, or brings an older one up to date, as needed.
Result<DatabaseFile::Lease> open_snapshot_db(Intent intent, const Context& context);
Result<DatabaseFile::Lease> open_snapshot_db_strict(Intent intent, const Context& context);

// Writes only the messages that are not stored yet, unless the stored ones have changed.
Result<void> write_session_snapshot(Database& database, const SessionSnapshot& snapshot);

// What a live session's save did.
struct SaveOutcome {
  HistoryMark mark;                            // What the store holds now.
  std::optional<std::int64_t> archived_batch;  // Where the messages of another process went.
};

// The same for a live session's writer, with `history` in place of the snapshot's own messages.
// `seen` is the mark that the writer last read or left; nothing when the session had no row. Should
// the store hold another mark, and messages that `history` does not begin with, then another
// process has saved a turn since: those messages are archived under a batch of their own before
// `history` takes their place, so that neither process loses what the other one said.
Result<SaveOutcome> write_session_snapshot(Database& database, const SessionSnapshot& snapshot,
                                           const FingerprintedHistory& history,
                                           const std::optional<HistoryMark>& seen);
// False when the session has no row.
Result<bool> write_session_settings(Database& database, std::string_view session_id,
                                    const SessionSettings& settings);

// These three leave cleared sessions out. The list has the most recently updated first.
Result<std::optional<SessionSnapshot>> read_session_snapshot(Database& database,
                                                             std::string_view session_id);

// A session as a live writer takes it up: its snapshot, and the mark of what is stored, which a
// cleared session has too. Nothing of either when the session has no row.
struct StoredSession {
  std::optional<SessionSnapshot> snapshot;
  std::optional<HistoryMark> mark;
};
Result<StoredSession> read_stored_session(Database& database, std::string_view session_id);
Result<std::optional<SessionMeta>> read_session_meta(Database& database,
                                                     std::string_view session_id);
Result<std::vector<SessionMeta>> list_session_metas(Database& database);

Result<void> clear_session(Database& database, std::string_view session_id);
Result<void> delete_session(Database& database, std::string_view session_id);

// Archives the current revision of a saved session under the next batch id, which is returned and
// also names the revision that now holds `compacted`. `settings` may be null, to leave them be.
Result<std::int64_t> archive_compaction(Database& database, std::string_view session_id,
                                        const FingerprintedHistory& compacted,
                                        CompactionTokens tokens, const SessionSettings* settings);
// The batches that have archived messages, newest first.
Result<std::vector<CompactHistoryEntry>> list_compact_history(Database& database,
                                                              std::string_view session_id);
// Makes a copy of the messages that the batch archived current; or "compact batch not found". The
// messages it replaces are archived first as a batch of their own, unless no message is left that
// a batch does not hold already. The batch keeps what it held, whatever is saved later.
Result<void> restore_compaction(Database& database, std::string_view session_id,
                                std::int64_t batch_id);

}  // namespace zelvane::store
