/*
 * Declares the saved sessions and compactions that a front end can see, and the calls that work on
 * them by session id, without a session handle. The structs derive from the store's own types, so
 * a stored row is moved in whole, and `fields()` gives the keys under which its members are shown.
 * A compaction returns a batch id, the compact history lists such ids, and a restore takes one of
 * them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/snapshot.h"

// Saved sessions and their compactions, straight from the store and beside any live session.
namespace zelvane::api {

// The keys that a saved session begins with, whether or not its messages come along.
template <class Self>
constexpr auto saved_session_fields() {
  // `Self` is the outer struct, and its members are found through its base, so a type that uses
  // this needs all ten of them. A key added here appears in both the full snapshot and the
  // metadata.
  return std::tuple{field("createdAtMs", &Self::created_at_ms),
                    field("updatedAtMs", &Self::updated_at_ms),
                    field("currentRevision", &Self::current_revision),
                    field("agentMode", &Self::agent_mode),
                    field("approvalMode", &Self::approval_mode),
                    field("selectedRuleId", &Self::selected_rule_id),
                    field("title", &Self::title),
                    field("providerId", &Self::provider_id),
                    field("modelId", &Self::model_id),
                    field("modelName", &Self::model_name)};
}

// A saved session with its messages. The parsed messages stay in the base without a key of their
// own; what a front end gets is the text in `messages_json`, made when the snapshot is loaded.
struct CoreSessionSnapshot : store::SessionSnapshot {
  std::string messages_json;

  static constexpr auto fields() {
    using Self = CoreSessionSnapshot;
    // The tuples are joined in the order written: version and id, the shared keys, then the
    // messages.
    return std::tuple_cat(
        std::tuple{field("version", &Self::version), field("sessionId", &Self::session_id)},
        saved_session_fields<Self>(), std::tuple{field("messagesJson", &Self::messages_json)});
  }
};

// A saved session without its messages, for lists and quick looks. It must not gain a data member
// of its own: it is built from a stored row alone, and a new member would be left at its default.
struct CoreSessionMeta : store::SessionMeta {
  static constexpr auto fields() {
    using Self = CoreSessionMeta;
    // The id comes before the version here and after it in the full snapshot, which is why these
    // two keys stand outside the shared part.
    return std::tuple_cat(
        std::tuple{field("sessionId", &Self::session_id), field("version", &Self::version)},
        saved_session_fields<Self>(),
        std::tuple{field("messageCount", &Self::message_count),
                   field("compactCount", &Self::compact_count),
                   field("lastCompactAtMs", &Self::last_compact_at_ms),
                   field("lastCompactBeforeTokens", &Self::last_compact_before_tokens),
                   field("lastCompactAfterTokens", &Self::last_compact_after_tokens)});
  }
};

// One compaction of a session. Like the metadata, it adds only keys to the store's type and is
// built from a stored row alone.
struct CoreCompactHistoryEntry : store::CompactHistoryEntry {
  static constexpr auto fields() {
    using Self = CoreCompactHistoryEntry;
    // `compactBatchId` is the value to hand to `restore_session_to_compact_version`.
    return std::tuple{field("compactBatchId", &Self::compact_batch_id),
                      field("compactAtMs", &Self::compact_at_ms),
                      field("messageCount", &Self::message_count),
                      field("sourceRevisionId", &Self::source_revision_id),
                      field("targetRevisionId", &Self::target_revision_id)};
  }
};

// Shows whether the database can be opened for reading. It keeps nothing open: later calls open
// the database for themselves.
Result<void> init_session_snapshot_db(const Context& context);

// Fails on an id that could not be opened as a session, a version outside 0 to 65535, or messages
// that do not parse. Five optional texts stand in a row, so the compiler will not notice two that
// are swapped.
Result<void> save_session_snapshot(std::string session_id, std::int64_t version,
                                   std::int64_t created_at_ms, std::int64_t updated_at_ms,
                                   std::string agent_mode, std::string approval_mode,
                                   std::optional<std::string> selected_rule_id,
                                   std::optional<std::string> title,
                                   std::optional<std::string> provider_id,
                                   std::optional<std::string> model_id,
                                   std::optional<std::string> model_name,
                                   const std::string& messages_json, const Context& context);

// An id that is not in the store gives an empty optional, not an error.
Result<std::optional<CoreSessionSnapshot>> load_session_snapshot(const std::string& session_id,
                                                                 const Context& context);
Result<std::optional<CoreSessionMeta>> load_session_meta(const std::string& session_id,
                                                         const Context& context);
// Fails as a whole if the listing cannot be read; there is no partial list.
Result<std::vector<CoreSessionMeta>> list_session_snapshots(const Context& context);

// Returns the new batch id.
Result<std::int64_t> compact_session_snapshot(const std::string& session_id,
                                              const std::string& messages_json,
                                              std::int64_t before_tokens, std::int64_t after_tokens,
                                              const Context& context);
Result<std::vector<CoreCompactHistoryEntry>> get_session_compact_history(
    const std::string& session_id, const Context& context);

// When they succeed, these three also end the live session of that id.
Result<void> clear_session_snapshot(const std::string& session_id, const Context& context);
Result<void> delete_session_snapshot(const std::string& session_id, const Context& context);
// A failed restore returns its error before the live session is touched.
Result<void> restore_session_to_compact_version(const std::string& session_id,
                                                std::int64_t batch_id, const Context& context);

}  // namespace zelvane::api
