#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/learnt_limits.h"
#include "agent/run_records.h"
#include "base/context.h"
#include "chat/chunk.h"
#include "chat/message.h"
#include "config/compaction_settings.h"
#include "config/provider_entry.h"

// Shortens a history: the model summarises its older part, and the recent part stays word for
// word, as much of it as the target leaves room for; whatever leaves is summarised. The summary
// travels in the history as one system message, the session memory, which the next compaction
// refines. Thread-safe.
namespace zelvane::agent {

// What a request of the compaction cost.
struct SpentTokens {
  TokenUsageSnapshot usage;
  chat::ReplyMetadata metadata;
};

struct CompactionRequest {
  chat::HistoryView history;
  std::span<const config::RuntimeProviderConfig> providers;
  std::string_view provider_id;
  std::string_view model;
  std::uint32_t context_window = 0;  // The model's, as the session knows it.
  std::string_view instructions;     // What the user wants of the summary; may be empty.
  bool force = false;                // Compact even a history that is not over the trigger.
  // The running turn's prompt. It stays whatever else goes, and so do the rounds after it, each
  // call and result, their large texts shortened where they do not fit or nothing else can leave.
  chat::MessagePtr kept_prompt;
  // Told what the summary request cost once its reply came, whether or not the reply is usable.
  std::function<void(const SpentTokens&)> on_summary_reply;
  // What refusals taught of the model, which the summariser's request keeps to and adds to; may
  // be null.
  LearntLimits* learnt = nullptr;
};

struct CompactionOutcome {
  chat::History messages;  // The same as before when the run was skipped.
  std::uint32_t before_tokens = 0;
  std::uint32_t after_tokens = 0;
  bool sufficient_reduction = false;
  bool summarized = false;  // False when skipped, or when nothing was old enough to summarise.
};

// Changes nothing: the caller archives the old history and then installs the new one. Fails when
// the Context ends, and when the summariser fails or says nothing, which is logged; a history of
// which nothing would leave comes back as it is.
Result<CompactionOutcome> compact_session(const CompactionRequest& request,
                                          const config::SessionCompactionConfig& settings,
                                          const Context& context);

}  // namespace zelvane::agent
