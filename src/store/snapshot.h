#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chat/message.h"

// Sessions as "session_snapshot.db" keeps them. Times are Unix milliseconds.
namespace zelvane::store {

inline constexpr std::uint16_t SNAPSHOT_VERSION = 2;

// What is stored of a session beside its messages.
struct SessionSettings {
  std::string agent_mode = "plan";
  std::string approval_mode = "agent";
  std::optional<std::string> selected_rule_id;
  std::optional<std::string> title;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  // The skills loaded for good, whose instructions join the system prompt, in the order loaded.
  std::vector<std::string> active_skills;

  bool operator==(const SessionSettings&) const = default;
};

// A session as it is listed: everything but its messages.
struct SessionMeta : SessionSettings {
  std::string session_id;
  std::int64_t version = SNAPSHOT_VERSION;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::int64_t current_revision = 0;
  std::int64_t message_count = 0;
  std::int64_t compact_count = 0;
  std::optional<std::int64_t> last_compact_at_ms;
  std::optional<std::int64_t> last_compact_before_tokens;
  std::optional<std::int64_t> last_compact_after_tokens;
};

// A session with the messages of its current revision. Reasoning text is not stored.
struct SessionSnapshot : SessionSettings {
  std::string session_id;
  // These two are written by a session's first save only; a time that is not positive means now.
  std::uint16_t version = SNAPSHOT_VERSION;
  std::int64_t created_at_ms = 0;
  // These two are the store's own: filled in by a read, ignored by a write.
  std::int64_t updated_at_ms = 0;
  std::int64_t current_revision = 0;
  chat::History messages;
};

// Which messages a session's row names as its current ones. A live session's writer remembers the
// mark that it last read or left, and takes any other mark in the store for another process's save.
struct HistoryMark {
  std::int64_t current_revision = 0;
  std::int64_t message_count = 0;
  std::optional<std::string> fingerprint;  // Absent in rows written by earlier versions.

  bool operator==(const HistoryMark&) const = default;
};

// The size of a history on either side of a compaction.
struct CompactionTokens {
  std::int64_t before = 0;
  std::int64_t after = 0;
};

// One compaction: it archived the source revision and made the target revision current.
struct CompactHistoryEntry {
  std::int64_t compact_batch_id = 0;
  std::int64_t compact_at_ms = 0;
  std::int64_t message_count = 0;  // Of the source revision.
  std::int64_t source_revision_id = 0;
  std::int64_t target_revision_id = 0;
};

}  // namespace zelvane::store
