/*
 * Saves, reads, clears and deletes sessions, each with a row in `sess_snapshot_meta` and its
 * messages in `sess_snapshot_detail`. The row names the current revision, and a read follows it to
 * the messages. A save is one write transaction: it adds the row if there is none, updates the
 * settings and lets `write_messages` append, replace or archive first. That choice depends on
 * whether the new history begins with the stored one and whether the writer's mark still matches
 * the store.
 */
#include "store/snapshot_db.h"

#include <algorithm>

#include "store/snapshot_rows.h"

namespace zelvane::store {
namespace {

// Reads by position, so a column added to `select_visible_metas` needs its field at the same place
// here. The skills share a single nullable column, which `read_active_skills` turns into the list.
Result<SessionMeta> read_session_meta_row(Row row) {
  SessionMeta meta;
  std::optional<std::string> active_skills;
  TRY(row.read(meta.session_id, meta.version, meta.created_at_ms, meta.updated_at_ms,
               meta.agent_mode, meta.approval_mode, meta.selected_rule_id, meta.title,
               meta.provider_id, meta.model_id, meta.model_name, meta.current_revision,
               meta.message_count, meta.compact_count, meta.last_compact_at_ms,
               meta.last_compact_before_tokens, meta.last_compact_after_tokens, active_skills));
  meta.active_skills = read_active_skills(active_skills);
  return meta;
}

// `rest` is pasted in as SQL right after the WHERE condition, so it must go on from there with
// "AND ..." or "ORDER BY ...". Values belong in bound parameters, as `read_session_meta` does with
// the id.
std::string select_visible_metas(std::string_view rest) {
  constexpr auto SQL = R"sql(
    SELECT session_id, version, created_at_ms, updated_at_ms, agent_mode, approval_mode,
           selected_rule_id, title, provider_id, model_id, model_name, current_revision,
           message_count, compact_count, last_compact_at_ms, last_compact_before_tokens,
           last_compact_after_tokens, active_skills
    FROM sess_snapshot_meta WHERE clear_timestamp_ms IS NULL )sql";
  return std::string(SQL).append(rest);
}

// The row of a session without messages; the rest of the save fills it in.
Result<void> insert_meta_row(Database& database, const SessionSnapshot& snapshot,
                             std::int64_t now_ms) {
  constexpr auto SQL = R"sql(
    INSERT INTO sess_snapshot_meta (session_id, version, created_at_ms, updated_at_ms, agent_mode,
                                    approval_mode)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql";
  // A snapshot that was never stored usually carries 0 here and so gets the time of this save. A
  // positive time is kept, so a session can be stored with an earlier beginning.
  const std::int64_t created_at_ms = snapshot.created_at_ms > 0 ? snapshot.created_at_ms : now_ms;
  TRY(database.execute(SQL, {snapshot.session_id, snapshot.version, created_at_ms, now_ms,
                             snapshot.agent_mode, snapshot.approval_mode}));
  return {};
}

// Compares just the fields that the store keeps. Reasoning text is lost on the way through the
// database, so comparing it would make a loaded message differ from the live one it came from.
bool stored_alike(const chat::MessagePtr& left, const chat::MessagePtr& right) {
  return left->role == right->role && left->content == right->content &&
         left->tool_calls == right->tool_calls && left->tool_call_id == right->tool_call_id;
}

// The number of stored messages if `history` begins with all of them, and otherwise 0.
Result<std::size_t> count_reusable_rows(Database& database, Revision revision,
                                        const StoredHistory& stored,
                                        const FingerprintedHistory& history) {
  const auto count = static_cast<std::size_t>(stored.message_count);
  // A shorter history cannot begin with all that is stored: with 6 stored messages and 4 given,
  // nothing is reused.
  if (count > history.size()) return 0;
  // Comparing the fingerprint of the first `count` messages spares loading the rows. With 4 stored
  // and 6 given, a match returns 4 and just the last 2 are written; one changed message among the
  // first 4 returns 0.
  if (stored.fingerprint) return history.fingerprint(count) == *stored.fingerprint ? count : 0;

  // A row without a fingerprint needs the messages themselves. `mismatch` reaching the end of
  // `rows` means that each stored message has its equal in `history`.
  TRY(const auto rows, load_revision_messages(database, revision));
  const bool is_prefix =
      std::ranges::mismatch(rows, history.messages(), stored_alike).in1 == rows.end();
  return is_prefix ? rows.size() : 0;
}

// Writes `history` as the current messages, and gives the mark that they leave. Without `seen` the
// stored messages are replaced whoever wrote them.
Result<SaveOutcome> write_messages(Database& database, std::string_view session_id,
                                   const StoredHistory& stored, const FingerprintedHistory& history,
                                   std::int64_t now_ms, const std::optional<HistoryMark>* seen) {
  Revision revision{session_id, stored.current_revision};
  TRY(const std::size_t reusable, count_reusable_rows(database, revision, stored, history));
  // 0 from `count_reusable_rows` can also mean that nothing was stored, in which case nothing is
  // being replaced.
  const bool replaces_stored = reusable == 0 && stored.message_count > 0;
  // A null `seen` skips the check, whereas an empty mark differs from any stored one. For a
  // brand-new session this is therefore true, but harmless, as `replaces_stored` is false. The
  // cast limits the comparison to what a mark holds.
  const bool written_elsewhere = seen && *seen != static_cast<const HistoryMark&>(stored);
  // Rows that a batch owns are never deleted: the new messages go to a revision of their own.
  bool holds_batch = false;
  // Not asked when another process wrote the messages, since they are archived in any case.
  if (replaces_stored && !written_elsewhere) {
    TRY(const RevisionHolding holding, find_holding(database, revision));
    holds_batch = holding.archived;
  }

  SaveOutcome outcome;
  // A foreign write alone does not lead here: if `history` begins with what the other process
  // stored, the rest is simply appended. `archived_batch` is set for foreign messages only, so a
  // writer replacing its own raises no warning.
  if (replaces_stored && (written_elsewhere || holds_batch)) {
    TRY(revision, archive_current_revision(database, session_id, stored, now_ms, std::nullopt));
    if (written_elsewhere) outcome.archived_batch = revision.id;
  } else if (reusable == 0) {
    // The writer's own messages have changed, or the new history is shorter, even empty. No batch
    // holds these rows as archived, so they can go.
    TRY(database.execute(
        "DELETE FROM sess_snapshot_detail WHERE session_id = ?1 AND revision_id = ?2",
        {session_id, revision.id}));
  }
  // `reusable` is also the index of the first message to write. It is 0 after archiving or
  // deleting, so the whole history is then written.
  TRY(insert_message_rows(database, revision, history.messages(), reusable, now_ms));
  TRY(set_current_revision(database, revision, history, now_ms));
  // Has to equal the mark that the next save reads from the row, or that save would take this one
  // for another process's.
  outcome.mark = {revision.id, static_cast<std::int64_t>(history.size()), history.fingerprint()};
  return outcome;
}

Result<SaveOutcome> save_snapshot(Database& database, const SessionSnapshot& snapshot,
                                  const FingerprintedHistory& history,
                                  const std::optional<HistoryMark>* seen) {
  return database.write_transaction([&]() -> Result<SaveOutcome> {
    const std::int64_t now_ms = unix_time_ms();
    // Stays empty even if the row is added next, so `write_messages` then works from a default
    // `StoredHistory`, with no messages to reuse or replace.
    TRY(const auto stored, find_stored_history(database, snapshot.session_id));
    if (!stored) TRY(insert_meta_row(database, snapshot, now_ms));
    // Runs for new rows too, because `insert_meta_row` sets the two modes but not the title, rule,
    // model or skills.
    TRY(update_settings(database, snapshot.session_id, snapshot, now_ms));
    return write_messages(database, snapshot.session_id, stored.value_or(StoredHistory()), history,
                          now_ms, seen);
  });
}

// Makes two queries, so callers wrap it in a read transaction. Otherwise a save in between could
// move the session to another revision after its number was read.
Result<std::optional<SessionSnapshot>> read_visible_snapshot(Database& database,
                                                             std::string_view session_id) {
  TRY(const auto meta, read_session_meta(database, session_id));
  if (!meta) return std::nullopt;
  TRY(auto messages, load_revision_messages(database, {session_id, meta->current_revision}));
  // Filled in by position: `*meta` supplies the `SessionSettings` base, and the others follow the
  // order in which `SessionSnapshot` declares them.
  return SessionSnapshot{*meta,
                         meta->session_id,
                         static_cast<std::uint16_t>(meta->version),
                         meta->created_at_ms,
                         meta->updated_at_ms,
                         meta->current_revision,
                         std::move(messages)};
}

}  // namespace

Result<void> write_session_snapshot(Database& database, const SessionSnapshot& snapshot) {
  // Null means that no mark is compared, unlike an empty one, which says that the session had no
  // row.
  TRY(save_snapshot(database, snapshot, FingerprintedHistory(snapshot.messages), nullptr));
  return {};
}

Result<SaveOutcome> write_session_snapshot(Database& database, const SessionSnapshot& snapshot,
                                           const FingerprintedHistory& history,
                                           const std::optional<HistoryMark>& seen) {
  return save_snapshot(database, snapshot, history, &seen);
}

Result<bool> write_session_settings(Database& database, std::string_view session_id,
                                    const SessionSettings& settings) {
  return database.write_transaction(
      [&] { return update_settings(database, session_id, settings, unix_time_ms()); });
}

Result<std::optional<SessionSnapshot>> read_session_snapshot(Database& database,
                                                             std::string_view session_id) {
  return database.read_transaction([&] { return read_visible_snapshot(database, session_id); });
}

// Both reads share one transaction, so the mark belongs to the very messages in the snapshot. A
// cleared session has a mark without a snapshot; its next save then replaces the hidden messages
// as the writer's own.
Result<StoredSession> read_stored_session(Database& database, std::string_view session_id) {
  return database.read_transaction([&]() -> Result<StoredSession> {
    TRY(auto snapshot, read_visible_snapshot(database, session_id));
    TRY(auto stored, find_stored_history(database, session_id));
    if (!stored) return StoredSession{std::move(snapshot)};
    return StoredSession{std::move(snapshot), HistoryMark(std::move(*stored))};
  });
}

Result<std::optional<SessionMeta>> read_session_meta(Database& database,
                                                     std::string_view session_id) {
  return database.find(read_session_meta_row, select_visible_metas("AND session_id = ?1"),
                       {session_id});
}

Result<std::vector<SessionMeta>> list_session_metas(Database& database) {
  return database.query(read_session_meta_row, select_visible_metas("ORDER BY updated_at_ms DESC"),
                        {});
}

// Leaves the messages and batches where they are. Clearing again keeps the first time, and an
// unknown id changes nothing yet succeeds.
Result<void> clear_session(Database& database, std::string_view session_id) {
  constexpr auto SQL = R"sql(
    UPDATE sess_snapshot_meta SET clear_timestamp_ms = ?1
    WHERE session_id = ?2 AND clear_timestamp_ms IS NULL)sql";
  TRY(database.execute(SQL, {unix_time_ms(), session_id}));
  return {};
}

// One transaction for both statements, so that a failure cannot leave a session whose row names
// messages that are gone. An id without rows succeeds as well.
Result<void> delete_session(Database& database, std::string_view session_id) {
  return database.write_transaction([&]() -> Result<void> {
    TRY(database.execute("DELETE FROM sess_snapshot_detail WHERE session_id = ?1", {session_id}));
    // The compaction history follows by its foreign key.
    TRY(database.execute("DELETE FROM sess_snapshot_meta WHERE session_id = ?1", {session_id}));
    return {};
  });
}

}  // namespace zelvane::store
