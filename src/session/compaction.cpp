#include "session/compaction.h"

#include "agent/compaction.h"
#include "base/log.h"
#include "base/saturating.h"
#include "config/app_config.h"
#include "session/compaction_log.h"
#include "session/stream_relay.h"

namespace zelvane::session {
namespace {

const config::SessionCompactionConfig& settings_of(const AgentLease& lease) {
  return lease.session().builtin().session_compaction;
}

agent::ContextUsage usage_of(const AgentLease& lease, chat::HistoryView history) {
  return agent::compute_context_usage(history, settings_of(lease), lease.agent().context_window());
}

// The provider's count of the last request, else the estimate of the next one. After a turn the
// count stands while the history still begins with what that request sent; on request, where it
// is weighed against the estimate of a compacted history, only while it describes the history
// whole, for a reply or a result it left out may be just what the summary shrinks.
ContextBudget budget_by_request(const AgentLease& lease, Occasion occasion) {
  const agent::Agent& agent = lease.agent();
  const auto counted = occasion == Occasion::Manual ? agent.reported_tokens_of_history()
                                                    : agent.reported_input_tokens();
  const std::uint32_t estimated = agent.estimate_request_tokens(agent.history());
  return {occasion, usage_of(lease, agent.history()), counted.value_or(estimated), counted,
          estimated};
}

agent::CompactionRequest request_for(agent::Agent& agent) {
  return {.history = agent.history(),
          .providers = agent.provider_configs(),
          .provider_id = agent.provider_id(),
          .model = agent.model(),
          .context_window = agent.context_window(),
          .force = true,
          .learnt = &agent.learnt_limits()};
}

CompactionReport judge(const AgentLease& lease, const ContextBudget& budget,
                       const agent::CompactionOutcome& outcome) {
  CompactionReport report{outcome.sufficient_reduction, outcome.before_tokens,
                          outcome.after_tokens};
  if (budget.occasion == Occasion::PostRequest || budget.occasion == Occasion::Manual) {
    // Weighed by whole requests, the prompt and tools included, so the figure after must be too.
    report.before_tokens = budget.basis_tokens;
    report.after_tokens = lease.agent().estimate_request_tokens(outcome.messages);
  }
  if (budget.occasion == Occasion::Manual) {
    // The user is shown whole requests, so those are what has to shrink.
    report.changed = report.saved_tokens() >= budget.usage.min_saving_tokens;
  }
  report.summary_fell_short = outcome.summarized && !report.changed;
  return report;
}

// The summary request is paid for like any other of the session.
void count_summary_request(const AgentLease& lease, const agent::SpentTokens& spent,
                           const Context& context) {
  agent::Agent& agent = lease.agent();
  agent.record_side_request(spent.usage, spent.metadata, context);
  emit_token_stats(lease.session(), {.request = spent.usage, .session = agent.session_usage()});
}

// Fails when the store does; a summariser's failure is part of the report.
Result<CompactionReport> compact_and_archive(const AgentLease& lease, const ContextBudget& budget,
                                             const agent::CompactionRequest& request,
                                             const Context& context) {
  // A history with nothing to summarise is shortened without a wait that would notice the cancel.
  if (const auto alive = context.check(); !alive) {
    return CompactionReport{.summarizer_error = alive.error()};
  }
  agent::CompactionRequest counted = request;
  counted.on_summary_reply = [&](const agent::SpentTokens& spent) {
    count_summary_request(lease, spent, context);
  };
  const auto outcome = agent::compact_session(counted, settings_of(lease), context);
  if (!outcome) return CompactionReport{.summarizer_error = outcome.error()};
  CompactionReport report = judge(lease, budget, *outcome);
  if (!report.changed) return report;

  // Archive first: once the history is replaced, the next save deletes the old rows.
  const store::CompactionTokens tokens{report.before_tokens, report.after_tokens};
  TRY(report.backup_path,
      lease.session().archive(request.history, outcome->messages, tokens, context));
  log_compacted(lease.session(), budget, report, request.history, outcome->messages);
  lease.agent().import_messages(outcome->messages);
  lease.compaction().compaction_retry_count = 0;
  lease.compaction().recorded = outcome->messages;
  return report;
}

bool retries_exhausted(const AgentLease& lease) {
  return lease.compaction().compaction_retry_count >=
         settings_of(lease).sess_compress_max_auto_compaction_retries;
}

// Logs why, when the answer is no.
bool is_due_after_turn(const AgentLease& lease, const ContextBudget& budget) {
  const auto& settings = settings_of(lease);
  const CompactionState& state = lease.compaction();
  const std::uint32_t cooldown = settings.sess_compress_auto_compaction_cooldown_turns;
  const bool in_cooldown =
      state.last_compaction_turn && state.turn - *state.last_compaction_turn <= cooldown;
  const bool exhausted = retries_exhausted(lease);
  if (!in_cooldown && !exhausted && budget.basis_tokens > budget.usage.hysteresis_trigger_tokens) {
    return true;
  }
  log_compaction_skipped(lease.session(), budget,
                         {{"estimated_tokens", budget.usage.estimated_tokens},
                          {"in_cooldown", in_cooldown},
                          {"cooldown_turns", cooldown},
                          {"retry_exhausted", exhausted},
                          {"retry_count", state.compaction_retry_count},
                          {"max_retries", settings.sess_compress_max_auto_compaction_retries}});
  return false;
}

// Why a compaction after a refusal left the history as large as it was.
std::string why_not_reduced(const CompactionReport& report) {
  if (report.summarizer_error) return "the summariser gave no summary";
  if (report.summary_fell_short) {
    return fmt::format(
        "the summary of the messages that left saved {} of about {} tokens, too few to count",
        report.saved_tokens(), report.before_tokens);
  }
  return fmt::format(
      "of its about {} tokens, none could leave: they belong to the running turn, whose calls "
      "and results stay",
      report.before_tokens);
}

void announce_recovery(Session& session, const CompactionReport& report) {
  if (!report.changed) {
    const std::string why = why_not_reduced(report);
    log::warn("Compaction did not reduce token count: {}", why);
    session.emit_text(
        fmt::format("⚠️  Compaction did not reduce context size: {}. Cannot retry.\n", why));
    return;
  }
  session.emit_text(fmt::format("✅ Context compacted: {} tokens → {} tokens (saved {} tokens)\n\n",
                                report.before_tokens, report.after_tokens, report.saved_tokens()));
  log::info("Context compaction successful: {} -> {} tokens", report.before_tokens,
            report.after_tokens);
  log::info("Retrying with compacted context...");
}

void warn_not_archived(const Session& session, const Error& error) {
  log::warn("Compaction dropped, history kept. session_id={}, error={}", session.id(), error);
}

}  // namespace

std::uint32_t CompactionReport::saved_tokens() const {
  return saturating_sub(before_tokens, after_tokens);
}

void compact_before_turn(const AgentLease& lease, const chat::MessagePtr& prompt,
                         const Context& context) {
  if (!settings_of(lease).sess_compress_enabled) return;
  chat::History projected = lease.agent().history();
  projected.push_back(prompt);
  const ContextBudget budget{Occasion::Preflight, usage_of(lease, projected)};
  if (!budget.usage.over_hysteresis_trigger) return;
  log_compaction_record(lease.session(), budget);

  agent::CompactionRequest request = request_for(lease.agent());
  request.force = false;
  const auto report = compact_and_archive(lease, budget, request, context);
  if (!report) {
    warn_not_archived(lease.session(), report.error());
  } else if (!report->changed) {
    log_compaction_skipped(lease.session(), budget, {{"mode", "preflight"}});
  }
}

Result<void> compact_after_turn(const AgentLease& lease, const Context& context) {
  const ContextBudget budget = budget_by_request(lease, Occasion::PostRequest);
  log_compaction_record(lease.session(), budget);
  if (!settings_of(lease).sess_compress_enabled || !is_due_after_turn(lease, budget)) return {};

  TRY(const auto report, compact_and_archive(lease, budget, request_for(lease.agent()), context));
  CompactionState& state = lease.compaction();
  if (report.changed) state.last_compaction_turn = state.turn;
  if (report.summary_fell_short) ++state.compaction_retry_count;
  return {};
}

Result<bool> compact_after_context_limit(const AgentLease& lease, const chat::MessagePtr& prompt,
                                         const Context& context) {
  Session& session = lease.session();
  log::warn("Context limit exceeded, attempting automatic compaction...");
  session.emit_text("\n⚠️  Context limit exceeded. Performing automatic compaction...\n");
  if (retries_exhausted(lease)) {
    log::warn("Skip context-limit compaction: retry budget exhausted ({})",
              lease.compaction().compaction_retry_count);
    return false;
  }
  const ContextBudget budget{Occasion::ContextLimit, usage_of(lease, lease.agent().history())};
  log_compaction_record(session, budget);

  agent::CompactionRequest request = request_for(lease.agent());
  request.kept_prompt = prompt;
  const auto report = compact_and_archive(lease, budget, request, context);
  if (context.cancelled()) return false;
  if (!report) {
    warn_not_archived(session, report.error());
    // What the store met is the reason the turn ends, so it is told whole.
    return fail(report.error().retold(fmt::format(
        "The conversation did not fit the model's context window, and its compaction could not be "
        "stored: {}",
        report.error().describe())));
  }
  if (report->summary_fell_short) ++lease.compaction().compaction_retry_count;
  announce_recovery(session, *report);
  return report->changed;
}

Result<CompactionReport> compact_on_request(const AgentLease& lease, std::string_view instructions,
                                            const Context& context) {
  // No turn may have run since the user corrected a key or an address.
  TRY(const auto config, config::load_config(context.environment()).prefixed(config::LOAD_FAILURE));
  ContextBudget budget = budget_by_request(lease, Occasion::Manual);
  budget.actual_input_tokens = budget.basis_tokens;
  budget.estimated_input_tokens.reset();
  log_compaction_record(lease.session(), budget);

  agent::CompactionRequest request = request_for(lease.agent());
  request.providers = config.providers;
  request.instructions = instructions;
  auto compacted =
      compact_and_archive(lease, budget, request, lease.session().until_forgotten(context));
  // A session removed meanwhile refuses the archive as well; what the caller must hear is why.
  TRY(lease.session().check_live());
  TRY(auto report, std::move(compacted));
  if (const auto& error = report.summarizer_error) {
    return fail(error->prefixed("Failed to compact session"));
  }
  return report;
}

}  // namespace zelvane::session
