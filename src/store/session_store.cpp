/*
 * Loads and lists stored sessions, and lets a live session save its history, its settings or a
 * compaction. A load hands out a `WriterStart`, which a `SessionWriter` takes up: the origin
 * decides whether a write must first look for messages nobody has read, and the mark lets a save
 * notice another process's work. The writer's three kinds of write all reach the database through
 * `write_if_allowed`, which opens it, checks for retirement and then runs a callback. `history_`
 * and `seen_` change under `mutex_`, which is taken before the database is opened.
 */
#include "store/session_store.h"

#include "base/log.h"
#include "store/session_folder.h"
#include "store/snapshot_db.h"

namespace zelvane::store {
namespace {

constexpr std::string_view OPEN_FAILED = "failed to get session snapshot db";
constexpr std::string_view LOAD_FAILED = "failed to load session from database";

// The failure of a write, its message after `action` and its causes kept beneath it, so that it
// says why: a read-only home, a full disk, a damaged file.
template <class T>
Result<T> introduced(Result<T> written, std::string_view action) {
  if (written) return written;
  // The chain runs from the outermost message down to the first cause, and only the outermost gets
  // the prefix: "failed to save session to database" over "disk full" becomes "Failed to persist
  // session snapshot: failed to save session to database" over "disk full".
  std::vector<std::string> messages = written.error().chain();
  messages.front() = fmt::format("{}: {}", action, messages.front());
  // Rebuilt from the innermost cause outwards, starting with the old kind so that `Busy` or
  // `Cancelled` is not lost. In a chain of one message front and back are the same, so the loop
  // has nothing to add.
  Error error(messages.back(), written.error().kind());
  for (auto message = messages.rbegin() + 1; message != messages.rend(); ++message) {
    error = error.wrapped(*message);
  }
  return fail(std::move(error));
}

// What a write of a retired session gives: its work was cancelled, as the session was taken over.
Failure retired_session() {
  return fail(
      Error("the session was cleared, deleted or restored meanwhile", ErrorKind::Cancelled));
}

}  // namespace

Result<LoadedSession> load_session_from_db(std::string_view session_id, const Context& context) {
  const auto database = open_snapshot_db(Intent::Read, context);
  if (database) {
    TRY(auto stored, read_stored_session(**database, session_id).wrapped(LOAD_FAILED));
    // The mark is passed on even when a cleared session gives no snapshot. Without it, the next
    // save would take the cleared messages for another process's and archive them.
    return LoadedSession{std::move(stored.snapshot), {Origin::Store, std::move(stored.mark)}};
  }

  const Error& error = database.error();
  // Being busy passes, so the load fails and can be repeated. Other failures to open go on to an
  // empty session whose origin makes the writer look before it writes.
  if (error.is(ErrorKind::Busy)) return fail(error.wrapped(std::string(LOAD_FAILED)));
  log::warn(
      "Failed to open the session snapshot db; the session starts empty. session_id={}, error={}",
      session_id, error.describe());
  return LoadedSession{.start = {Origin::UnreadableStore}};
}

Result<std::vector<SessionMeta>> list_sessions_from_db(const Context& context) {
  TRY(const auto database, open_snapshot_db(Intent::Read, context).wrapped(OPEN_FAILED));
  return list_session_metas(*database).wrapped("failed to list sessions from database");
}

// Whoever removes a session retires its writer before giving up the turn to write. Looking at
// `retired_` only within our own turn therefore keeps a late save from bringing the session back,
// and tells its caller that what it saves is stored nowhere.
template <class Write>
std::invoke_result_t<Write, Database&> SessionWriter::write_if_allowed(std::string_view failure,
                                                                       Write write,
                                                                       const Context& context) {
  TRY(const auto database, open_snapshot_db(Intent::Write, context).wrapped(OPEN_FAILED));
  if (retired_) return retired_session();
  // A visible row fails this write and, as `origin_` stays unchanged, later ones too while the row
  // is there. Finding none settles the question for good. `read_session_meta` leaves cleared
  // sessions out, so a cleared one does not stop the write.
  if (origin_ == Origin::UnreadableStore) {
    TRY(const auto stored, read_session_meta(*database, session_id_).wrapped(failure));
    if (stored) return fail("the saved session could not be read when it was opened");
    origin_ = Origin::Store;
  }
  return write(*database).wrapped(failure);
}

Result<void> SessionWriter::persist_session_snapshot(const SessionSettings& settings,
                                                     chat::HistoryView messages,
                                                     const Context& context) {
  // Held until the write has ended, so that a second save cannot change `history_` or `seen_`
  // while the callback uses them.
  const std::lock_guard lock(mutex_);
  history_.assign(messages);
  const SessionSnapshot snapshot{settings, session_id_};
  const auto save = [&](Database& database) -> Result<void> {
    TRY(auto outcome, write_session_snapshot(database, snapshot, history_, seen_));
    if (outcome.archived_batch) {
      log::warn(
          "Another process saved this session meanwhile; its messages are kept as compaction "
          "batch {}. session_id={}",
          *outcome.archived_batch, session_id_);
    }
    // Taken over only after the save went through. After a failed one the older mark stays, and
    // the next save is compared with that.
    seen_ = std::move(outcome.mark);
    return {};
  };
  return introduced(write_if_allowed("failed to save session to database", save, context),
                    "Failed to persist session snapshot");
}

// Takes no lock, as it touches neither `history_` nor `seen_`. Settings are no part of a
// `HistoryMark`, so the next save does not mistake this write for another process's.
Result<bool> SessionWriter::persist_session_metadata(const SessionSettings& settings,
                                                     const Context& context) {
  const auto update = [&](Database& database) {
    return write_session_settings(database, session_id_, settings);
  };
  return introduced(write_if_allowed("failed to update session metadata", update, context),
                    "Failed to persist session metadata");
}

Result<std::optional<std::string>> SessionWriter::backup_and_compact_snapshot(
    const SessionSettings& settings, chat::HistoryView compacted, CompactionTokens tokens,
    const Context& context) {
  // Asked before the backup, so that a session already retired does not get its file moved.
  // `write_if_allowed` asks again, because `retire()` may come while this call waits for the lock
  // or the database.
  if (retired_) {
    return introduced<std::optional<std::string>>(retired_session(),
                                                  "Failed to persist compacted session snapshot");
  }
  TRY(auto backup,
      backup_snapshot_file(session_id_, context).prefixed("Failed to backup snapshot"));

  const std::lock_guard lock(mutex_);
  history_.assign(compacted);
  const auto archive = [&](Database& database) -> Result<void> {
    TRY(const auto batch, archive_compaction(database, session_id_, history_, tokens, &settings));
    // The batch id is also the id of the new current revision. If batch 3 was made and the
    // compacted history has 5 messages, the mark is revision 3 with 5 messages; any other value
    // would make the next save see a foreign write.
    seen_ = HistoryMark{batch, static_cast<std::int64_t>(history_.size()), history_.fingerprint()};
    return {};
  };
  TRY(introduced(
      write_if_allowed("failed to compact session snapshot in database", archive, context),
      "Failed to persist compacted session snapshot"));
  return backup;
}

}  // namespace zelvane::store
