/*
 * Reports and clears token usage for a front end. Stored totals are read for this device and
 * turned into text records, one for the device and one for each model. Live figures come from the
 * agent of a session, found by its id when the job is made and read only after the job has waited
 * on its lease. Sums saturate at the top of their type instead of wrapping to a small number.
 */
#include "api/token_stats.h"

#include "base/saturating.h"
#include "config/device_id.h"
#include "session/registry.h"
#include "store/token_store.h"

namespace zelvane::api {
namespace {

TokenTotalsText as_text(const store::TokenTotals& totals) {
  using std::to_string;
  // The values are matched to the members of `TokenTotalsText` by position, and since all are
  // strings, two swapped lines would still compile. The sixth is derived here: 300 read and 50
  // written give "350".
  return {totals.name,
          to_string(totals.input_total),
          to_string(totals.output_total),
          to_string(totals.input_cache_read_total),
          to_string(totals.input_cache_write_total),
          to_string(saturating_add(totals.input_cache_read_total, totals.input_cache_write_total)),
          to_string(totals.output_cache_total),
          to_string(totals.updated_at_ms)};
}

CoreTokenDisplayStats display_stats(const agent::Agent& agent,
                                    const config::SessionCompactionConfig& settings) {
  CoreTokenDisplayStats stats{
      agent::compute_context_usage(agent.history(), settings, agent.context_window())};
  // An output limit of 4096 and a history estimated at 10000 tokens give 14096. The limit is
  // clamped to 32 bits before the addition.
  stats.context_budget_tokens =
      saturating_add(saturating_cast<std::uint32_t>(agent.output_limit().tokens),
                     agent.estimate_request_tokens(agent.history()));
  // Before the first model call there is no record, and these five figures keep their default of
  // 0.
  if (const auto& last = agent.last_token_record()) {
    stats.input_tokens = last->input_tokens;
    stats.input_cached_tokens = last->input_cached_tokens;
    stats.effective_input_tokens = last->effective_input_tokens;
    stats.effective_output_tokens = last->effective_output_tokens;
    stats.request_total =
        saturating_add(last->effective_input_tokens, last->effective_output_tokens);
  }
  return stats;
}

}  // namespace

Result<void> clear_token_records(const Context& context) {
  return store::clear_token_usage(context);
}

Result<CoreTokenTotals> get_user_token_totals(const Context& context) {
  TRY(const auto report,
      store::read_token_report(config::load_device_id(context.environment()), context));
  CoreTokenTotals totals{as_text(report.device)};
  for (const store::TokenTotals& model : report.models) {
    totals.model_stats.push_back({as_text(model)});
  }
  return totals;
}

Job<std::optional<CoreTokenDisplayStats>> get_token_display_stats(const std::string& session_id) {
  std::optional<session::AgentLease> lease;
  // The lookup runs when the job is made, not when it runs, so a session that becomes live in
  // between is not seen. The lease moves into the job and lives as long as it does.
  if (auto live = session::find_session_state(session_id)) lease.emplace(std::move(live));
  return [lease = std::move(lease)](
             const Context& context) mutable -> Result<std::optional<CoreTokenDisplayStats>> {
    if (!lease) return std::nullopt;
    TRY(lease->wait(context));
    return display_stats(lease->agent(), lease->session().builtin().session_compaction);
  };
}

}  // namespace zelvane::api
