/*
 * Builds the jobs that read, clear and compact a session's conversation. Reading goes through
 * read_agent, while the other two go through change_agent and work on the lease it gives them.
 */
#include "api/session_history.h"

#include "api/session_jobs.h"
#include "base/record.h"
#include "session/compaction.h"
#include "session/diagnostics.h"

namespace zelvane::api {
namespace {

using session::AgentLease;

// The texts are views into the message, not copies, so source has to keep that message alive as
// long as the record exists.
CoreHistoryMessage to_record(const chat::MessagePtr& message) {
  CoreHistoryMessage record{.source = message,
                            .role = message->role,
                            .content = message->content,
                            .tool_call_id = message->tool_call_id};
  if (record.role != chat::MessageRole::Tool) record.reasoning_content = message->reasoning_content;
  if (record.role == chat::MessageRole::Assistant && message->tool_calls) {
    // Creates the list before filling it: an assistant message with an empty tool_calls gives an
    // empty list, one without it gives none.
    auto& calls = record.tool_calls.emplace();
    for (const chat::OpenAiToolCall& call : message->calls()) {
      calls.push_back({call.id, call.name, write_json_text(call.arguments)});
    }
  }
  return record;
}

std::vector<CoreHistoryMessage> history_records(const agent::Agent& agent) {
  std::vector<CoreHistoryMessage> records;
  records.reserve(agent.history().size());
  for (const chat::MessagePtr& message : agent.history()) records.push_back(to_record(message));
  return records;
}

}  // namespace

Job<std::vector<CoreHistoryMessage>> get_history(const SessionHandle& handle) {
  return read_agent(handle.session, history_records);
}

Job<void> clear_history(const SessionHandle& handle) {
  // Logged at the call, so the event may precede the clearing itself, which happens in the job.
  session::log_session_event(*handle.session, "history_cleared");
  return change_agent(handle.session, [](const AgentLease& lease, const Context& context) {
    // The history is emptied before the snapshot is persisted, and a failure to persist becomes
    // the job's result.
    lease.agent().clear_history();
    return lease.session().persist_snapshot({}, context);
  });
}

Job<CoreCompactResult> compact(const SessionHandle& handle,
                               std::optional<std::string> instructions) {
  // The job owns the instructions, with an empty text standing for none. The cancel signal is
  // fetched at the call and joined to the job's context when the work runs.
  auto work = [wishes = std::move(instructions).value_or(""),
               cancel = handle.session->cancel_signal()](
                  const AgentLease& lease, const Context& context) -> Result<CoreCompactResult> {
    TRY(auto report, session::compact_on_request(lease, wishes, context.with_stop(cancel)));
    return CoreCompactResult{report.changed, report.before_tokens, report.after_tokens,
                             std::move(report.backup_path)};
  };
  return change_agent(handle.session, std::move(work));
}

}  // namespace zelvane::api
