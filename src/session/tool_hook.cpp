/*
 * Carries out one tool call of the model and reports it to the subscriber and the log.
 * `tool_call_hook` first lets plan mode refuse the call, then sends `core_use_skill` down its own
 * path without approval; other calls are reviewed by the tool, confirmed if need be, and run by
 * `run_if_approved` inside `run_and_report`. On both paths a `CallReport` emits start, output and
 * end in that order, and keeps the session's `tool_operation` set meanwhile.
 */
#include "session/tool_hook.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "session/approval.h"
#include "session/confirmation_keys.h"
#include "session/diagnostics.h"
#include "session/outcome_summary.h"
#include "session/system_prompt.h"
#include "tools/summaries.h"

namespace zelvane::session {
namespace {

using agent::ToolOutcome;
using tools::ToolOperation;

// Indexed by the enum's value, so both orders must match. `Other` has no label: `run_and_report`
// turns it into `Explored` before a report is made.
std::string operation_label(ToolOperation operation) {
  constexpr std::array LABELS = {"__BASH__", "__EXPLORED__", "__EDITED__",
                                 "__TODO__", "__SKILL__",    "__MCP__"};
  return LABELS[static_cast<std::size_t>(operation)];
}

// The events of one call. The session's `tool_operation` is set for as long as it lives.
class CallReport {
 public:
  CallReport(Session& session, const ToolCall& call, ToolOperation operation)
      : session_(session),
        details_{.tool_operation = operation_label(operation),
                 .tool_name = std::string(call.name),
                 .key_path = std::string(call.key_path),
                 .kind = std::string(name_of(call.kind)),
                 .args_summary = args_summary(call),
                 .input_summary = tools::summarize_tool_input(call.key_path)} {
    // Set before the event goes out, so whoever reacts to ToolStart already finds the operation in
    // the state.
    session_.state()->tool_operation = operation;
    session_.emit(CoreEventType::ToolStart, details_);
  }
  CallReport(const CallReport&) = delete;
  CallReport& operator=(const CallReport&) = delete;
  // Runs on early returns as well, so a cancelled call that never sends its end event still clears
  // the operation.
  ~CallReport() { session_.state()->tool_operation.reset(); }

  // The summaries stay in `details_`, since `end_with_summaries` sends them again.
  void output(OutcomeSummary summary) {
    details_.input_summary = std::move(summary.input);
    details_.response_summary = std::move(summary.response);
    details_.output_summary = std::move(summary.output);
    details_.success = summary.success;
    session_.emit(CoreEventType::ToolOutput, details_);
  }

  // Moves `details_` away, so one of the two end methods may be called, once and last.
  void end_with_summaries() {
    details_.kind = details_.args_summary = std::nullopt;
    session_.emit(CoreEventType::ToolEnd, std::move(details_));
  }

  void end_with_kind() {
    details_.args_summary = details_.input_summary = std::nullopt;
    details_.response_summary = details_.output_summary = std::nullopt;
    session_.emit(CoreEventType::ToolEnd, std::move(details_));
  }

 private:
  Session& session_;
  ToolDetails details_;
};

// Whether the skill became one of the session's active ones.
bool activate_if_persistent(Session& session, const ToolOutcome& outcome) {
  // Null when the outcome holds something other than a tool result, such as an error.
  const auto* result = std::get_if<tools::ToolResult>(&outcome);
  if (!result || !result->success) return false;
  const std::string* lifetime = find_string(result->data, "context");
  const std::string* name = find_string(result->data, "skill_name");
  // A result with context "persistent" and skill_name "review" passes; another context, or an
  // empty or missing name, leaves the session unchanged.
  if (!lifetime || *lifetime != "persistent" || !name || name->empty()) return false;

  const auto state = session.state();
  // The tool still offers a skill that was disabled during this turn.
  if (is_one_of(*name, state->skills.active) || is_one_of(*name, state->skills.disabled)) {
    return false;
  }
  // Reached only for a name not yet listed, so an instruction is not put into the prompt twice.
  state->skills.active.push_back(*name);
  log::info("core_use_skill: '{}' added to active_skills (persistent context)", *name);
  return true;
}

// Loading a skill needs no approval, and no skill can forbid it. A persistent one is in the system
// prompt from the next request on, which a compaction leaves as it is.
ToolOutcome use_skill(const AgentLease& lease, const tools::CoreTool& tool,
                      std::string_view arguments, const Context& context) {
  Session& session = lease.session();
  // Must live as long as `call`, whose key path may point into the parsed text.
  JsonDocument document;
  const JsonView name = document.parse_or_missing(arguments)["skill_name"];
  const ToolCall call{tool.name(), tool.kind(), arguments, name.string().value_or("unknown")};

  CallReport report(session, call, ToolOperation::Skill);
  // Access and approval are fixed here, whatever the session's approval mode.
  ToolOutcome outcome = agent::run_tool(
      tool, arguments, {tools::Access::Workspace, session.tool_scope(), tools::Approval::Allowed},
      context);
  report.output(summarize_outcome(call, outcome));
  if (activate_if_persistent(session, outcome)) {
    // A failed refresh does not fail the call: the skill stays active, so the next successful
    // refresh brings it into the prompt.
    if (const auto refreshed = refresh_system_prompt(lease); !refreshed) {
      log::warn("Failed to refresh the system prompt for skill {}: {}", call.key_path,
                refreshed.error());
    }
  }
  report.end_with_kind();
  return outcome;
}

// Takes the judgement by reference because a refusal is moved out of it.
ToolOutcome run_if_approved(Session& session, ConfirmationSlot& slot, const tools::CoreTool& tool,
                            const ToolCall& call, ApprovalMode mode,
                            std::optional<tools::CoreTool::Judgement>& judgement,
                            const Context& context) {
  const auto verdict = request_tool_confirmation(session, slot, call, mode,
                                                 judgement ? &*judgement : nullptr, context);
  if (!verdict) return verdict.error();
  // Relies on this verdict being given only when there is a judgement that holds a refusal;
  // neither is checked here.
  if (*verdict == Verdict::Refused) return std::move(*judgement->refusal);
  if (auto refusal = refusal_for(call, *verdict)) return std::move(*refusal);
  // The tool is told whether the call was confirmed or merely allowed by the rules.
  const auto approval =
      *verdict == Verdict::Confirmed ? tools::Approval::Confirmed : tools::Approval::Allowed;
  return agent::run_tool(tool, call.arguments, {access_in(mode), session.tool_scope(), approval},
                         context);
}

ToolOutcome run_and_report(Session& session, ConfirmationSlot& slot, const tools::CoreTool& tool,
                           const ToolCall& call, ApprovalMode mode,
                           std::optional<tools::CoreTool::Judgement> judgement,
                           const Context& context) {
  const ToolOperation operation =
      tool.operation() == ToolOperation::Other ? ToolOperation::Explored : tool.operation();
  // Declared before the report and so destroyed after it: the record is written once
  // `tool_operation` has really been reset.
  const ScopeExit log_cleared([&] { log_call_event(session, call, "tool_executor_op_cleared"); });
  CallReport report(session, call, operation);
  log_call_event(session, call, "tool_executor_op_set",
                 {{"tool_operation", name_of(operation)},
                  {"args_summary", Scrubbed{logged_summary(call.arguments)}}});

  ToolOutcome outcome = run_if_approved(session, slot, tool, call, mode, judgement, context);
  OutcomeSummary summary = summarize_outcome(call, outcome);
  // A call that the turn's cancel cut short did not fail; the End event says all there is to say.
  if (context.cancelled() && !summary.success) return outcome;

  // Read before the summary is moved into the report.
  const std::string_view status = summary.success ? "ok" : "error";
  report.output(std::move(summary));
  report.end_with_summaries();
  // Checked first to spare the work of summarising the response when the record would not be
  // logged.
  if (log::enabled(log::Level::Info)) {
    log_call_event(session, call, "tool_finished",
                   {{"tool_operation", name_of(operation)},
                    {"status", status},
                    {"response_summary", Scrubbed{logged_response(outcome)}}});
  }
  return outcome;
}

}  // namespace

ToolOutcome tool_call_hook(const AgentLease& lease, ConfirmationSlot& slot,
                           const tools::CoreTool& tool, std::string_view arguments,
                           const Context& context) {
  Session& session = lease.session();
  ToolCall call{tool.name(), tool.kind(), arguments};
  // Comes before any report, so a call refused here sends no tool events and leaves
  // `tool_operation` alone.
  if (session.state()->agent_mode == AgentMode::Plan) {
    if (auto refusal = plan_mode_refusal(call)) return std::move(*refusal);
  }
  if (call.name == "core_use_skill") return use_skill(lease, tool, arguments, context);

  // Read once, so review, confirmation and run agree on the mode even if the user switches it
  // while the call waits.
  const ApprovalMode mode = session.state()->approval_mode;
  // The tool reads its arguments once for its keys and its own judgement of the call.
  tools::CoreTool::Review review =
      tool.review(arguments, access_in(mode), asks_before_every_call(tool.kind(), mode));
  // These may be views into `review`, which therefore has to stay alive until the call has
  // returned; only its judgement is moved out.
  call.key_path = review.keys.key_path;
  call.approval_key = review.keys.approval_key;
  return run_and_report(session, slot, tool, call, mode, std::move(review.judgement), context);
}

}  // namespace zelvane::session
