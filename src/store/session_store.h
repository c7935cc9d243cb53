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

class Database;

// What a live session began with.
enum class Origin {
  Store,           // What the store held of it, be that nothing.
  UnreadableStore  // Nothing, although the store may hold its messages.
};

// What a live session's writer takes up.
struct WriterStart {
  Origin origin = Origin::Store;
  // What the store held of the session's messages, also when it was cleared; nothing without a
  // row. A save that finds another mark archives what another process stored meanwhile.
  std::optional<HistoryMark> seen;
};

struct LoadedSession {
  std::optional<SessionSnapshot> snapshot;  // Nothing when it has no row or was cleared.
  WriterStart start;
};

// A store that is busy or cannot be read fails with "failed to load session from database". One
// that cannot be opened for another reason only logs a warning, so that the user can still work.
Result<LoadedSession> load_session_from_db(std::string_view session_id, const Context& context);

// The sessions that are not cleared, most recently updated first. Fails with "failed to get
// session snapshot db" or "failed to list sessions from database".
Result<std::vector<SessionMeta>> list_sessions_from_db(const Context& context);

// Writes one live session. It remembers the last history it saw, so a save costs only what is new.
// Thread-safe.
class SessionWriter {
 public:
  // After an unreadable store, every write fails should the session turn out to be stored: a full
  // disk is soon freed, and the first save would then replace messages that nobody has seen.
  explicit SessionWriter(std::string session_id, WriterStart start = {})
      : session_id_(std::move(session_id)), origin_(start.origin), seen_(std::move(start.seen)) {}

  // Should another process have saved other messages since this writer last read or wrote the
  // session, they are first archived as a compaction batch of their own, with a warning in the log.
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

  // For a session that was cleared, deleted or restored: from now on every write fails without
  // doing anything, with an error of the kind `Cancelled`, also one that is already waiting for
  // the database. Never blocks.
  void retire() { retired_ = true; }

 private:
  template <class Write>
  std::invoke_result_t<Write, Database&> write_if_allowed(std::string_view failure, Write write,
                                                          const Context& context);

  const std::string session_id_;
  std::atomic<Origin> origin_;
  std::atomic<bool> retired_ = false;

  std::mutex mutex_;
  FingerprintedHistory history_;     // Guarded by mutex_.
  std::optional<HistoryMark> seen_;  // Guarded by mutex_.
};

}  // namespace zelvane::store
