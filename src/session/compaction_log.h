#pragma once

#include "agent/context_usage.h"
#include "session/compaction.h"
#include "session/diagnostics.h"

// What the log says about compactions.
namespace zelvane::session {

enum class Occasion { Preflight, PostRequest, ContextLimit, Manual };

// How full the context is, and the count that a decision to compact rests on.
struct ContextBudget {
  Occasion occasion;
  agent::ContextUsage usage;
  std::uint32_t basis_tokens = usage.estimated_tokens;
  std::optional<std::uint32_t> actual_input_tokens;
  std::optional<std::uint32_t> estimated_input_tokens;
};

void log_compaction_record(const Session& session, const ContextBudget& budget);

// `reasons` adds to the figures of the budget.
void log_compaction_skipped(Session& session, const ContextBudget& budget, Details reasons = {});

// With the text of both histories, so that a poor summary can be traced.
void log_compacted(Session& session, const ContextBudget& budget, const CompactionReport& report,
                   chat::HistoryView before, chat::HistoryView after);

}  // namespace zelvane::session
