#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/fingerprint.h"
#include "store/snapshot.h"

// The snapshot store as live sessions use it. No function here heeds the Context's cancellation,
// because a cancelled turn must still be saved; every wait for the database has a short limit.
namespace zelvane::store {

// The stored session; nothing when it has no row or was cleared. A store that is busy or cannot be
// read fails with "failed to load session from database", since a session opened empty would
// overwrite its stored messages. One that cannot be opened for another reason only logs a warning.
Result<std::optional<SessionSnapshot>> load_session_from_db(std::string_view session_id,
                                                            const Context& context);

// The sessions that are not cleared, most recently updated first. Fails with "failed to get
// session snapshot db" or "failed to list sessions from database".
Result<std::vector<SessionMeta>> list_sessions_from_db(const Context& context);

// Writes one live session. It remembers the last history it saw, so a save costs only what is new.
// Thread-safe.
class SessionWriter {
 public:
  explicit SessionWriter(std::string session_id) : session_id_(std::move(session_id)) {}

  // Fails with "Failed to persist session snapshot: ...".
  Result<void> persist_session_snapshot(const SessionSettings& settings, chat::HistoryView messages,
                                        const Context& context);

  // Writes the settings alone; false when the session was never saved. Fails with "Failed to
  // persist session metadata: ...".
  Result<bool> persist_session_metadata(const SessionSettings& settings, const Context& context);

  // Archives the revision that is *stored* (so save the uncompacted history first) and makes
  // `compacted` the current one. Returns where a "snapshot.json" of the session was moved to, if
  // there was one. Fails with "Failed to backup snapshot: ..." or "Failed to persist compacted
  // session snapshot: ...", leaving the database as it was.
  Result<std::optional<std::string>> backup_and_compact_snapshot(const SessionSettings& settings,
                                                                 chat::HistoryView compacted,
                                                                 CompactionTokens tokens,
                                                                 const Context& context);

  // For a session that was cleared, deleted or restored: from now on every write succeeds without
  // doing anything, also one that is already waiting for the database. Never blocks.
  void retire() { retired_ = true; }

 private:
  const std::string session_id_;
  std::atomic<bool> retired_ = false;

  std::mutex mutex_;
  FingerprintedHistory history_;  // Guarded by mutex_.
};

}  // namespace zelvane::store
