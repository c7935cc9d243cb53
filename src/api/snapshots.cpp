/*
 * Saves, loads, lists, compacts, clears, deletes and restores sessions in the snapshot database.
 * Each call opens the database for itself, with an intent to write or to read, and holds it until
 * it returns. Messages travel as JSON text: they are parsed before a write and turned back into
 * text after a full load. Calls that replace or remove what a live session was built on go through
 * `change_and_forget`, which drops that session as well.
 */
#include "api/snapshots.h"

#include <limits>

#include "session/registry.h"
#include "session/session.h"
#include "store/snapshot_db.h"

namespace zelvane::api {
namespace {

using store::Intent;
using store::open_snapshot_db_strict;

// The prefix tells bad input from the caller apart from an error of the database.
Result<chat::History> parse_messages(std::string_view text) {
  return chat::parse_messages_json(text).prefixed("Failed to parse messages");
}

// Wraps stored rows in the type that a front end sees. This works because `Shown` derives from
// `Stored` and adds no data member, so one value in braces fills it. The rows are moved out one by
// one, which is why the list is taken by value.
template <class Shown, class Stored>
std::vector<Shown> show_all(std::vector<Stored> rows) {
  std::vector<Shown> shown;
  shown.reserve(rows.size());
  for (Stored& row : rows) shown.push_back({std::move(row)});
  return shown;
}

// The live session is forgotten within our turn to write, so no save of its own can come between.
template <class Change>
Result<void> change_and_forget(std::string_view session_id, Change change, const Context& context) {
  // `database` holds the turn to write until the function returns, so it must outlive the removal
  // below. Closed earlier, it would let a waiting save of the live session put back what was just
  // deleted.
  TRY(const auto database, open_snapshot_db_strict(Intent::Write, context));
  TRY(change(*database, session_id));
  session::remove_session_state(session_id);
  return {};
}

}  // namespace

Result<void> init_session_snapshot_db(const Context& context) {
  // Opening is the whole task: the database is let go again at once, and only success or the error
  // is passed on.
  TRY(open_snapshot_db_strict(Intent::Read, context));
  return {};
}

Result<void> save_session_snapshot(std::string session_id, std::int64_t version,
                                   std::int64_t created_at_ms, std::int64_t updated_at_ms,
                                   std::string agent_mode, std::string approval_mode,
                                   std::optional<std::string> selected_rule_id,
                                   std::optional<std::string> title,
                                   std::optional<std::string> provider_id,
                                   std::optional<std::string> model_id,
                                   std::optional<std::string> model_name,
                                   const std::string& messages_json, const Context& context) {
  // What is saved here has to open as a session too.
  TRY(session::check_session_id(session_id));
  // Checked in 64 bits, before the cast below narrows to 16. There 65536 would silently become 0;
  // 0 and 65535 themselves are accepted.
  if (version < 0 || version > std::numeric_limits<std::uint16_t>::max()) {
    return fail("Invalid snapshot version {}: it must lie between 0 and {}", version,
                std::numeric_limits<std::uint16_t>::max());
  }
  // Filled by position, and many of the values are texts, so the order has to follow the members
  // of the store's type. The messages stay empty until their JSON has been parsed.
  store::SessionSnapshot snapshot{
      {std::move(agent_mode), std::move(approval_mode), std::move(selected_rule_id),
       std::move(title), std::move(provider_id), std::move(model_id), std::move(model_name)},
      std::move(session_id),
      static_cast<std::uint16_t>(version),
      created_at_ms,
      updated_at_ms};
  TRY(const auto database, open_snapshot_db_strict(Intent::Write, context));
  // Comes before the write, so text that does not parse leaves the stored session as it was.
  TRY(snapshot.messages, parse_messages(messages_json));
  return store::write_session_snapshot(*database, snapshot);
}

Result<std::optional<CoreSessionSnapshot>> load_session_snapshot(const std::string& session_id,
                                                                 const Context& context) {
  TRY(const auto database, open_snapshot_db_strict(Intent::Read, context));
  TRY(auto snapshot, store::read_session_snapshot(*database, session_id));
  // An unknown id is a success with nothing in it; errors are kept for a database that cannot be
  // opened or read.
  if (!snapshot) return std::nullopt;
  // Has to be made before the return. Values in braces are evaluated from left to right, so a call
  // placed there would read the messages after the snapshot had been moved away.
  std::string messages_json = chat::write_messages_json(snapshot->messages);
  return CoreSessionSnapshot{std::move(*snapshot), std::move(messages_json)};
}

Result<std::optional<CoreSessionMeta>> load_session_meta(const std::string& session_id,
                                                         const Context& context) {
  TRY(const auto database, open_snapshot_db_strict(Intent::Read, context));
  TRY(auto meta, store::read_session_meta(*database, session_id));
  // As with the full snapshot, an unknown id gives an empty result and no error.
  if (!meta) return std::nullopt;
  return CoreSessionMeta{std::move(*meta)};
}

Result<std::vector<CoreSessionMeta>> list_session_snapshots(const Context& context) {
  TRY(const auto database, open_snapshot_db_strict(Intent::Read, context));
  TRY(auto metas, store::list_session_metas(*database));
  // Only the shown type is named; the stored one is deduced from the list.
  return show_all<CoreSessionMeta>(std::move(metas));
}

// Archives the given messages under the session's id. Unlike a restore, it does not go through
// `change_and_forget`, so a live session of that id is not removed here.
Result<std::int64_t> compact_session_snapshot(const std::string& session_id,
                                              const std::string& messages_json,
                                              std::int64_t before_tokens, std::int64_t after_tokens,
                                              const Context& context) {
  TRY(const auto database, open_snapshot_db_strict(Intent::Write, context));
  TRY(const auto messages, parse_messages(messages_json));
  // Both token counts are 64-bit integers, so swapping them would compile: the count before
  // compaction goes first.
  return store::archive_compaction(*database, session_id, store::FingerprintedHistory(messages),
                                   {before_tokens, after_tokens}, nullptr);
}

Result<std::vector<CoreCompactHistoryEntry>> get_session_compact_history(
    const std::string& session_id, const Context& context) {
  TRY(const auto database, open_snapshot_db_strict(Intent::Read, context));
  TRY(auto batches, store::list_compact_history(*database, session_id));
  return show_all<CoreCompactHistoryEntry>(std::move(batches));
}

Result<void> clear_session_snapshot(const std::string& session_id, const Context& context) {
  return change_and_forget(session_id, store::clear_session, context);
}

Result<void> delete_session_snapshot(const std::string& session_id, const Context& context) {
  return change_and_forget(session_id, store::delete_session, context);
}

Result<void> restore_session_to_compact_version(const std::string& session_id,
                                                std::int64_t batch_id, const Context& context) {
  // `change_and_forget` calls its change with a database and an id only, so the batch id travels
  // in the capture.
  const auto restore = [batch_id](store::Database& database, std::string_view id) {
    return store::restore_compaction(database, id, batch_id);
  };
  return change_and_forget(session_id, restore, context);
}

}  // namespace zelvane::api
