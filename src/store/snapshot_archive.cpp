/*
 * Archives a session's current messages as numbered batches, lists the batches and makes one
 * current again. Archived messages stay in `sess_snapshot_detail`, stamped with a time and a batch
 * id, while the session's row moves on to another revision. `archive_current_revision` does the
 * stamping for compactions, for restores and for saves that must not overwrite; its caller then
 * fills the new revision and calls `set_current_revision`. All of this has to happen in one write
 * transaction, because the new id is derived from a counter that the caller read before.
 */
#include "store/snapshot_db.h"
#include "store/snapshot_rows.h"

namespace zelvane::store {
namespace {

Result<void> mark_archived(Database& database, std::string_view session_id,
                           const CompactHistoryEntry& batch) {
  // Rows that are archived already keep their batch and time. A copy made by `copy_batch` has a
  // batch id but no archive time, so it is stamped here as well and its id gives way to the new
  // batch's.
  constexpr auto SQL = R"sql(
    UPDATE sess_snapshot_detail SET archived_at_ms = ?1, compact_batch_id = ?2
    WHERE session_id = ?3 AND revision_id = ?4 AND archived_at_ms IS NULL)sql";
  TRY(database.execute(
      SQL, {batch.compact_at_ms, batch.compact_batch_id, session_id, batch.source_revision_id}));
  return {};
}

Result<void> record_batch(Database& database, std::string_view session_id,
                          const CompactHistoryEntry& batch,
                          const std::optional<CompactionTokens>& tokens) {
  constexpr auto ADD_TO_HISTORY = R"sql(
    INSERT OR REPLACE INTO sess_snapshot_compact_history (
      compact_batch_id, session_id, compact_at_ms, source_revision_id, target_revision_id,
      archived_message_count, before_tokens, after_tokens)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql";
  // Only a compaction brings token counts. For messages set aside by a restore or a save both
  // columns become null.
  const auto before = tokens ? std::optional(tokens->before) : std::nullopt;
  const auto after = tokens ? std::optional(tokens->after) : std::nullopt;
  TRY(database.execute(ADD_TO_HISTORY, {batch.compact_batch_id, session_id, batch.compact_at_ms,
                                        batch.source_revision_id, batch.target_revision_id,
                                        batch.message_count, before, after}));

  // Without tokens the `last_compact_*` columns go on describing the last real compaction.
  // `compact_count` advances all the same, since the next batch id is taken from it and would
  // otherwise be handed out twice.
  if (!tokens) {
    TRY(database.execute("UPDATE sess_snapshot_meta SET compact_count = ?2 WHERE session_id = ?1",
                         {session_id, batch.compact_batch_id}));
    return {};
  }
  constexpr auto UPDATE_COUNTERS = R"sql(
    UPDATE sess_snapshot_meta
    SET compact_count = ?2, last_compact_at_ms = ?3, last_compact_before_tokens = ?4,
        last_compact_after_tokens = ?5
    WHERE session_id = ?1)sql";
  TRY(database.execute(UPDATE_COUNTERS,
                       {session_id, batch.compact_batch_id, batch.compact_at_ms, before, after}));
  return {};
}

// Reads by position: the fields must stand in the order of the columns that `list_compact_history`
// selects.
Result<CompactHistoryEntry> read_compact_history_row(Row row) {
  CompactHistoryEntry entry;
  TRY(row.read(entry.compact_batch_id, entry.compact_at_ms, entry.message_count,
               entry.source_revision_id, entry.target_revision_id));
  return entry;
}

// A batch without a history row is still known by the marks on its messages.
Result<Revision> find_source_revision(Database& database, std::string_view session_id,
                                      std::int64_t batch_id) {
  // Both halves name the revision whose messages the batch archived, so one row is enough. The
  // second asks for an archive time, because a restored copy carries the batch id too but lies in
  // another revision.
  constexpr auto SQL = R"sql(
    SELECT source_revision_id FROM sess_snapshot_compact_history
    WHERE session_id = ?1 AND compact_batch_id = ?2
    UNION ALL
    SELECT revision_id FROM sess_snapshot_detail
    WHERE session_id = ?1 AND compact_batch_id = ?2 AND archived_at_ms IS NOT NULL
    LIMIT 1)sql";
  TRY(const auto id, database.find(first_column<std::int64_t>, SQL, {session_id, batch_id}));
  // Nothing was found in either table. A batch that archived no messages still has its history row
  // and does not end here.
  if (!id) return fail(ErrorKind::NotFound, "compact batch not found");
  return Revision{session_id, *id};
}

// Copies the messages that a batch archived into `target`, marked as held by that batch.
Result<void> copy_batch(Database& database, Revision source, std::int64_t batch_id,
                        Revision target) {
  // `archived_at_ms` is left out of the columns, which is what tells the copy from the batch's own
  // rows: `list_compact_history` skips the copy, and a later restore may delete it without loss.
  // Sequence numbers and creation times are carried over.
  constexpr auto SQL = R"sql(
    INSERT INTO sess_snapshot_detail (session_id, message_seq, role, content, tool_calls,
                                      tool_call_id, revision_id, created_at_ms, compact_batch_id)
    SELECT session_id, message_seq, role, content, tool_calls, tool_call_id, ?3, created_at_ms, ?4
    FROM sess_snapshot_detail WHERE session_id = ?1 AND revision_id = ?2
    ORDER BY message_seq ASC)sql";
  TRY(database.execute(SQL, {source.session_id, source.id, target.id, batch_id}));
  return {};
}

}  // namespace

Result<Revision> archive_current_revision(Database& database, std::string_view session_id,
                                          const StoredHistory& stored, std::int64_t now_ms,
                                          std::optional<CompactionTokens> tokens) {
  // One number serves as batch id and as the next revision's id. With a `compact_count` of 2 and
  // revision 2 current, batch 3 archives revision 2 and revision 3 is returned, still empty and
  // not yet current.
  const Revision target{session_id, stored.compact_count + 1};
  const CompactHistoryEntry batch{.compact_batch_id = target.id,
                                  .compact_at_ms = now_ms,
                                  .message_count = stored.message_count,
                                  .source_revision_id = stored.current_revision,
                                  .target_revision_id = target.id};
  TRY(mark_archived(database, session_id, batch));
  TRY(record_batch(database, session_id, batch, tokens));
  return target;
}

Result<std::int64_t> archive_compaction(Database& database, std::string_view session_id,
                                        const FingerprintedHistory& compacted,
                                        CompactionTokens tokens, const SessionSettings* settings) {
  return database.write_transaction([&]() -> Result<std::int64_t> {
    const std::int64_t now_ms = unix_time_ms();
    TRY(const auto found, find_stored_history(database, session_id));
    // The foreign keys refuse the rows of a session that was never saved.
    TRY(const Revision target,
        archive_current_revision(database, session_id, found.value_or(StoredHistory()), now_ms,
                                 tokens));
    // Starts at message 0 because the target revision is new. Even messages that `compacted`
    // shares with the archived revision are written again, as those rows now belong to the batch.
    TRY(insert_message_rows(database, target, compacted.messages(), 0, now_ms));
    TRY(set_current_revision(database, target, compacted, now_ms));
    if (settings) TRY(update_settings(database, session_id, *settings, now_ms));
    return target.id;
  });
}

Result<std::vector<CompactHistoryEntry>> list_compact_history(Database& database,
                                                              std::string_view session_id) {
  // Starts from the messages, so a batch that archived none is not listed. Where the history row
  // is missing, its values are worked out from the rows: five messages of revision 1 archived
  // under batch 2 give a count of 5, source 1 and target 2.
  constexpr auto SQL = R"sql(
    SELECT d.compact_batch_id,
           COALESCE(h.compact_at_ms, MIN(d.archived_at_ms)) AS compact_at_ms,
           COALESCE(h.archived_message_count, COUNT(*)) AS message_count,
           COALESCE(h.source_revision_id, MIN(d.revision_id)) AS source_revision_id,
           COALESCE(h.target_revision_id, d.compact_batch_id) AS target_revision_id
    FROM sess_snapshot_detail d
    LEFT JOIN sess_snapshot_compact_history h USING (session_id, compact_batch_id)
    WHERE d.session_id = ?1 AND d.archived_at_ms IS NOT NULL AND d.compact_batch_id IS NOT NULL
    GROUP BY d.compact_batch_id
    ORDER BY d.compact_batch_id DESC)sql";
  return database.query(read_compact_history_row, SQL, {session_id});
}

// Finds the batch's source revision first, so that an unknown id fails before anything is written.
// What happens next depends on the current revision: messages that no batch holds are archived and
// the copy goes into a new revision, while an empty revision or a mere copy is emptied and filled
// again under the same id.
Result<void> restore_compaction(Database& database, std::string_view session_id,
                                std::int64_t batch_id) {
  return database.write_transaction([&]() -> Result<void> {
    const std::int64_t now_ms = unix_time_ms();
    TRY(const Revision source, find_source_revision(database, session_id, batch_id));
    TRY(const auto found, find_stored_history(database, session_id));
    const StoredHistory stored = found.value_or(StoredHistory());
    Revision target{session_id, stored.current_revision};
    TRY(const RevisionHolding holding, find_holding(database, target));
    // Say batch 1 archived revision 0, revision 2 is current with new messages and `compact_count`
    // is 2. Then batch 3 archives revision 2, `target` becomes revision 3, and the messages of
    // revision 0 are copied there, marked with batch 1.
    if (holding.unheld) {
      // The messages that the restore replaces become a batch of their own, so that a second
      // restore brings them back.
      TRY(target, archive_current_revision(database, session_id, stored, now_ms, std::nullopt));
    } else if (holding.archived) {
      // Made current by a restore that did not copy: it stays a batch's own, as it was.
      TRY(const auto messages, load_revision_messages(database, source));
      return set_current_revision(database, source, FingerprintedHistory(messages), now_ms);
    } else {
      // Empty, or a copy of what a batch holds.
      TRY(database.execute(
          "DELETE FROM sess_snapshot_detail WHERE session_id = ?1 AND revision_id = ?2",
          {session_id, target.id}));
    }
    // A copy, as later saves add to the current revision and the batch has to keep what it held.
    TRY(copy_batch(database, source, batch_id, target));
    // Read back from the target, so that the count and fingerprint in the session's row describe
    // the rows that are there now. A later save relies on them to tell which messages it can skip.
    TRY(const auto messages, load_revision_messages(database, target));
    return set_current_revision(database, target, FingerprintedHistory(messages), now_ms);
  });
}

}  // namespace zelvane::store
