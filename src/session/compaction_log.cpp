/*
 * Turns a compaction's budget and report into log lines and session events. Callers record the
 * budget first and may then report a compaction that was skipped or one that took effect, so a
 * reader can follow a decision from its figures to its result. One table, indexed by the occasion,
 * supplies the names, and the occasion also selects which figures an event carries. Nothing here
 * changes the history or the compaction state.
 */
#include "session/compaction_log.h"

#include "agent/transcript.h"
#include "base/log.h"
#include "base/optional_text.h"

namespace zelvane::session {
namespace {

// `phase` names the occasion in the budget record, `mode` in the session_compacted event. They
// differ after a turn: "post_request_auto" against "auto".
struct Wording {
  std::string_view phase;
  std::string_view mode;
  std::string_view basis_label;
  std::string_view line_tag;  // Empty for no line beside the diagnostic record.
};

// The rows stand in the order of Occasion's enumerators, whose value is the index: ContextLimit is
// 2 and picks "context_limit_retry". A new enumerator needs its row at the same place, or the
// lookup takes a wrong row or reads past the end.
const Wording& wording(Occasion occasion) {
  static constexpr Wording BY_OCCASION[] = {
      {"preflight", "preflight", "projected_session_estimate", ""},
      {"post_request_auto", "auto", "estimated_prompt_input_tokens", "auto_compact"},
      {"context_limit_retry", "context_limit_retry", "session_estimate", "context_limit_compact"},
      {"manual", "manual", "manual_input_tokens", "manual_compact"}};
  return BY_OCCASION[static_cast<std::size_t>(occasion)];
}

std::string_view basis_label(const ContextBudget& budget) {
  // Only after a turn does a set count show that the basis came from the provider. On a manual
  // request the caller copies the basis into `actual_input_tokens` even when it is an estimate, so
  // the label stays neutral there.
  const bool counted = budget.occasion == Occasion::PostRequest && budget.actual_input_tokens;
  return counted ? "actual_input_tokens" : wording(budget.occasion).basis_label;
}

void add(Details& details, std::initializer_list<Detail> more) {
  details.insert(details.end(), more);
}

// The figures that decided on a compaction before or after a turn, whichever way.
void add_decision(Details& details, const ContextBudget& budget) {
  // Before a turn the basis is the history estimate itself, by the default in ContextBudget, so
  // one figure is enough.
  if (budget.occasion == Occasion::Preflight) {
    add(details, {{"projected_estimated_tokens", budget.usage.estimated_tokens}});
  } else {
    add(details, {{"auto_compaction_basis_tokens", budget.basis_tokens},
                  {"auto_compaction_token_source", basis_label(budget)},
                  {"actual_input_tokens", or_null(budget.actual_input_tokens)}});
  }
}

Details compacted_details(const ContextBudget& budget, const CompactionReport& report) {
  using enum Occasion;
  const Occasion occasion = budget.occasion;
  const agent::ContextUsage& usage = budget.usage;
  Details details{{"mode", wording(occasion).mode},
                  {"before_tokens", report.before_tokens},
                  {"after_tokens", report.after_tokens},
                  {"saved_tokens", report.saved_tokens()},
                  {"trigger_tokens", usage.trigger_tokens}};
  if (occasion == Preflight || occasion == PostRequest) {
    add_decision(details, budget);
  } else {
    add(details,
        {{"target_tokens", usage.target_tokens}, {"context_window", usage.context_window}});
  }
  // Preflight already has this figure as projected_estimated_tokens. After a turn or on request it
  // can differ from before_tokens, which then counts the whole request and not just the history.
  if (occasion != Preflight) add(details, {{"estimated_tokens_before", usage.estimated_tokens}});
  if (occasion != PostRequest) {
    add(details, {{"hysteresis_trigger_tokens", usage.hysteresis_trigger_tokens}});
  }
  // A context-limit event lacks this key altogether; the others carry it even when there is no
  // path.
  if (occasion != ContextLimit) add(details, {{"backup_path", or_null(report.backup_path)}});
  return details;
}

std::string basis_text(const ContextBudget& budget) {
  // The text below starts with a space because the caller's format string puts it straight after a
  // number.
  if (budget.occasion != Occasion::PostRequest) return "";
  return fmt::format(" auto_compaction_basis={} token_source={} actual_input_tokens={}",
                     budget.basis_tokens, basis_label(budget),
                     optional_text(budget.actual_input_tokens));
}

}  // namespace

// After a turn this runs even when compaction is disabled; before a turn, only once the projected
// history is over its trigger.
void log_compaction_record(const Session& session, const ContextBudget& budget) {
  if (!log::enabled(log::Level::Info)) return;
  const agent::ContextUsage& usage = budget.usage;
  log::info(
      "compaction_budget phase={} session_id={} basis_tokens={} basis_label={} "
      "actual_input_tokens={} estimated_prompt_input_tokens={} estimated_session_tokens={} "
      "context_window={} trigger_tokens={} hysteresis_trigger_tokens={} target_tokens={} "
      "over_trigger={} over_hysteresis_trigger={}",
      wording(budget.occasion).phase, session.id(), budget.basis_tokens, basis_label(budget),
      optional_text(budget.actual_input_tokens), optional_text(budget.estimated_input_tokens),
      usage.estimated_tokens, usage.context_window, usage.trigger_tokens,
      usage.hysteresis_trigger_tokens, usage.target_tokens, usage.over_trigger,
      usage.over_hysteresis_trigger);
}

// After a turn the event means that no compaction was tried; before a turn, that one was tried and
// left the history unchanged.
void log_compaction_skipped(Session& session, const ContextBudget& budget, Details reasons) {
  add_decision(reasons, budget);
  add(reasons, {{"trigger_tokens", budget.usage.trigger_tokens},
                {"hysteresis_trigger_tokens", budget.usage.hysteresis_trigger_tokens}});
  log_session_event(session, "session_compaction_skipped", std::move(reasons));
}

void log_compacted(Session& session, const ContextBudget& budget, const CompactionReport& report,
                   chat::HistoryView before, chat::HistoryView after) {
  // Returns before both histories are rendered, and so leaves out the session_compacted event too.
  if (!log::enabled(log::Level::Info)) return;
  // The caller has yet to import the compacted messages, so `before` still shows the old history.
  const std::string before_text = agent::render_messages_for_compaction(before);
  const std::string after_text = agent::render_messages_for_compaction(after);
  // Preflight has no tag and gets the event alone.
  if (const std::string_view tag = wording(budget.occasion).line_tag; !tag.empty()) {
    log::info(
        "{} session_id={} before_tokens={} after_tokens={} saved_tokens={} "
        "estimated_tokens_before={}{} trigger_tokens={}\n\n"
        "<context_before>\n{}\n</context_before>\n\n<context_after>\n{}\n</context_after>",
        tag, session.id(), report.before_tokens, report.after_tokens, report.saved_tokens(),
        budget.usage.estimated_tokens, basis_text(budget), budget.usage.trigger_tokens, before_text,
        after_text);
  }
  Details details = compacted_details(budget, report);
  add(details, {{"before_context", before_text}, {"after_context", after_text}});
  log_session_event(session, "session_compacted", std::move(details));
}

}  // namespace zelvane::session
