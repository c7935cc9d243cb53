/*
 * Declares the records that carry a conversation and the outcome of a compaction, with the jobs
 * that produce them. A history record borrows its texts from the message it came from, which
 * spares copying a long conversation.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/job.h"
#include "api/session_handle.h"
#include "chat/message.h"

// Reading, clearing and compacting a live session's conversation. Each waits for a running turn.
namespace zelvane::api {

struct CoreHistoryToolCall {
  std::string id;
  std::string name;
  // The arguments as JSON text, so a reader has to parse them to reach a single value.
  std::string arguments_json;

  static constexpr auto fields() {
    using Self = CoreHistoryToolCall;
    return std::tuple{field("id", &Self::id), field("name", &Self::name),
                      field("argumentsJson", &Self::arguments_json)};
  }
};

struct CoreHistoryMessage {
  // Left out of fields(), as it serves only to keep the views valid. Moving or copying a record
  // leaves them valid too, since they point into the shared message and not into the record.
  chat::MessagePtr source;  // Owns the texts below.
  chat::MessageRole role = chat::MessageRole::User;
  std::string_view content;
  // Stays empty for a tool's message, even if the message has reasoning.
  std::optional<std::string_view> reasoning_content;
  // Filled only for an assistant's message that has tool_calls.
  std::optional<std::vector<CoreHistoryToolCall>> tool_calls;
  std::optional<std::string_view> tool_call_id;

  static constexpr auto fields() {
    using Self = CoreHistoryMessage;
    return std::tuple{field("role", &Self::role), field("content", &Self::content),
                      field("reasoningContent", &Self::reasoning_content),
                      field("toolCalls", &Self::tool_calls),
                      field("toolCallId", &Self::tool_call_id)};
  }
};

// The outcome of one compaction, copied from the session's report, with the token counts before
// and after it.
struct CoreCompactResult {
  bool changed = false;
  std::uint32_t before_tokens = 0;
  std::uint32_t after_tokens = 0;
  std::optional<std::string> backup_path;

  static constexpr auto fields() {
    using Self = CoreCompactResult;
    return std::tuple{field("changed", &Self::changed), field("beforeTokens", &Self::before_tokens),
                      field("afterTokens", &Self::after_tokens),
                      field("backupPath", &Self::backup_path)};
  }
};

Job<std::vector<CoreHistoryMessage>> get_history(const SessionHandle& handle);
Job<void> clear_history(const SessionHandle& handle);
Job<CoreCompactResult> compact(const SessionHandle& handle,
                               std::optional<std::string> instructions);

}  // namespace zelvane::api
