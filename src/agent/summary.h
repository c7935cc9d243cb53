#pragma once

#include <optional>
#include <string_view>

#include "agent/compaction.h"
#include "agent/run_records.h"
#include "base/json.h"

// A compaction's summary: how the model is asked for it, and how a history carries it.
namespace zelvane::agent {

struct Summary {
  Result<Json> content;      // Fails when the reply holds no summary.
  TokenUsageSnapshot usage;  // What its request cost: the provider's counts, else estimates.
  chat::ReplyMetadata metadata;
};

// Has the request's model fold `events` into the summary so far. The summary is the JSON that the
// model wrote, or {"raw": text} when it wrote something else; a blank or empty one is a failure of
// the content. Fails as a whole only when no reply came.
Result<Summary> summarize(std::string_view events, const std::optional<Json>& previous_summary,
                          const CompactionRequest& request,
                          const config::SessionCompactionConfig& settings, const Context& context);

chat::MessagePtr session_memory_message(const Json& summary);
bool is_session_memory(const chat::OpenAiMessage& message);
// Nothing when the memory holds no readable summary.
std::optional<Json> read_session_memory(const chat::OpenAiMessage& memory);

}  // namespace zelvane::agent
