/*
 * Reads and writes the rows behind a session's history in SQLite. The meta row names the current
 * revision with its message count and fingerprint, while the detail rows hold the messages by
 * session, revision and position. Small row readers turn one row into a value, and Database::find
 * and Database::query run them over a SELECT. Adding message rows and pointing the meta row at
 * them are separate statements, so a caller that needs both has to run both in one transaction.
 */
#include "store/snapshot_rows.h"

#include "base/json.h"

namespace zelvane::store {
namespace {

Result<StoredHistory> read_stored_history_row(Row row) {
  StoredHistory stored;
  // Row::read goes by position, so these targets must keep the order of the SELECT list in
  // find_stored_history.
  TRY(row.read(stored.current_revision, stored.message_count, stored.fingerprint,
               stored.compact_count));
  return stored;
}

// An unknown role or unreadable tool calls must not make the whole session unreadable.
Result<chat::MessagePtr> read_message_row(Row row) {
  chat::OpenAiMessage message;
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> tool_calls;
  // NULL is accepted for content and tool calls, but a column of the wrong type, such as a blob in
  // content, still fails the read and with it the load.
  TRY(row.read(role, content, tool_calls, message.tool_call_id));

  // A stored role of 'Assistant' matches no known name and so becomes User.
  message.role = enum_from_name<chat::MessageRole>(role).value_or(chat::MessageRole::User);
  message.content = std::move(content).value_or("");
  if (tool_calls) {
    if (auto calls = chat::parse_tool_calls_json(*tool_calls)) {
      message.tool_calls = std::move(*calls);
    }
  }
  return chat::share(std::move(message));
}

Result<RevisionHolding> read_holding_row(Row row) {
  RevisionHolding holding;
  TRY(row.read(holding.unheld, holding.archived));
  return holding;
}

}  // namespace

std::optional<std::string> active_skills_text(std::span<const std::string> names) {
  if (names.empty()) return std::nullopt;
  return dump_json(Json(names));
}

std::vector<std::string> read_active_skills(const std::optional<std::string>& text) {
  std::vector<std::string> names;
  // An absent text becomes a null Json, which is no array, so NULL and broken text both end in the
  // empty list.
  const auto list = text ? parse_json(*text) : Result<Json>(Json());
  if (!list || !list->is_array()) return names;
  for (const Json& name : *list) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

// The two EXISTS are independent, so both flags can be true at once, and a revision without rows
// gives false for both.
Result<RevisionHolding> find_holding(Database& database, Revision revision) {
  constexpr auto SQL = R"sql(
    SELECT EXISTS (SELECT 1 FROM sess_snapshot_detail
                   WHERE session_id = ?1 AND revision_id = ?2 AND compact_batch_id IS NULL),
           EXISTS (SELECT 1 FROM sess_snapshot_detail
                   WHERE session_id = ?1 AND revision_id = ?2 AND archived_at_ms IS NOT NULL))sql";
  TRY(const auto found, database.find(read_holding_row, SQL, {revision.session_id, revision.id}));
  return found.value_or(RevisionHolding());
}

Result<std::optional<StoredHistory>> find_stored_history(Database& database,
                                                         std::string_view session_id) {
  constexpr auto SQL = R"sql(
    SELECT current_revision, message_count, current_revision_fingerprint, compact_count
    FROM sess_snapshot_meta WHERE session_id = ?1)sql";
  return database.find(read_stored_history_row, SQL, {session_id});
}

Result<chat::History> load_revision_messages(Database& database, Revision revision) {
  constexpr auto SQL = R"sql(
    SELECT role, content, tool_calls, tool_call_id FROM sess_snapshot_detail
    WHERE session_id = ?1 AND revision_id = ?2 ORDER BY message_seq ASC)sql";
  // insert_message_rows stores positions in message_seq, and the sort by it is what restores the
  // order of the history.
  return database.query(read_message_row, SQL, {revision.session_id, revision.id});
}

Result<void> insert_message_rows(Database& database, Revision revision, chat::HistoryView messages,
                                 std::size_t first, std::int64_t now_ms) {
  constexpr auto SQL = R"sql(
    INSERT INTO sess_snapshot_detail (session_id, message_seq, role, content, tool_calls,
                                      tool_call_id, revision_id, created_at_ms)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql";
  // message_seq is the position in the whole history, not in the added part: with three messages
  // and `first` 2, a single row with message_seq 2 is written. A `first` at or past the end writes
  // nothing.
  for (std::size_t position = first; position < messages.size(); ++position) {
    const chat::OpenAiMessage& message = *messages[position];
    TRY(database.execute(
        SQL, {revision.session_id, position, name_of(message.role), message.content,
              tool_calls_json_text(message), message.tool_call_id, revision.id, now_ms}));
  }
  return {};
}

Result<void> set_current_revision(Database& database, Revision revision,
                                  const FingerprintedHistory& history, std::int64_t now_ms) {
  constexpr auto SQL = R"sql(
    UPDATE sess_snapshot_meta
    SET current_revision = ?2, message_count = ?3, current_revision_fingerprint = ?4,
        updated_at_ms = ?5
    WHERE session_id = ?1)sql";
  // The number of changed rows is dropped here, so the caller has to know that the session has a
  // meta row.
  TRY(database.execute(
      SQL, {revision.session_id, revision.id, history.size(), history.fingerprint(), now_ms}));
  return {};
}

Result<bool> update_settings(Database& database, std::string_view session_id,
                             const SessionSettings& settings, std::int64_t now_ms) {
  constexpr auto SQL = R"sql(
    UPDATE sess_snapshot_meta
    SET updated_at_ms = ?2, agent_mode = ?3, approval_mode = ?4, selected_rule_id = ?5, title = ?6,
        provider_id = ?7, model_id = ?8, model_name = ?9, active_skills = ?10,
        clear_timestamp_ms = NULL
    WHERE session_id = ?1)sql";
  TRY(const auto changed,
      database.execute(
          SQL, {session_id, now_ms, settings.agent_mode, settings.approval_mode,
                settings.selected_rule_id, settings.title, settings.provider_id, settings.model_id,
                settings.model_name, active_skills_text(settings.active_skills)}));
  // SQLite counts a matched row even when its values stay the same, so zero means that the session
  // has no row.
  return changed > 0;
}

}  // namespace zelvane::store
