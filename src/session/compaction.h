#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/session.h"

// The four occasions on which a session's history is compacted. On each, nothing leaves the live
// history before it is in the store's archive; a failure or a cancel leaves the history whole.
namespace zelvane::session {

struct CompactionReport {
  bool changed = false;
  std::uint32_t before_tokens = 0;
  std::uint32_t after_tokens = 0;
  std::optional<std::string> backup_path;
  bool summary_fell_short = false;  // A summary was made, and saved too little.
  std::optional<Error> summarizer_error;

  std::uint32_t saved_tokens() const;
};

// When the history and `prompt` together would be too large. The turn goes on whatever happens.
void compact_before_turn(const AgentLease& lease, const chat::MessagePtr& prompt,
                         const Context& context);

// When the turn left the context too full. Fails only when the store does.
Result<void> compact_after_turn(const AgentLease& lease, const Context& context);

// When the provider refused the history as too long; `prompt`, the running turn's, is kept. Tells
// the user what it does, and gives whether another attempt is worth making. Fails when the store
// could not keep the compaction, with what it met, for that is then why the turn ends.
Result<bool> compact_after_context_limit(const AgentLease& lease, const chat::MessagePtr& prompt,
                                         const Context& context);

// When the user asks for it.
Result<CompactionReport> compact_on_request(const AgentLease& lease, std::string_view instructions,
                                            const Context& context);

}  // namespace zelvane::session
