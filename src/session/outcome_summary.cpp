/*
 * Turns the outcome of a tool call into the short texts for its events and for the log. An outcome
 * is a result, a bare output or an error, and only a result can report success. Summaries that the
 * tool supplied itself are preferred, and the rest are derived from the outcome's JSON text, the
 * call's key path or the standard output.
 */
#include "session/outcome_summary.h"

#include <re2/re2.h>

#include "base/shorten.h"
#include "base/text.h"
#include "tools/summaries.h"

namespace zelvane::session {
namespace {

using tools::ToolOutput;
using tools::ToolResult;

std::string strip_terminal_escapes(std::string text) {
  // Most text has no escape, and this spares it the regular expression.
  if (!contains_any(text, {"\x1b", "\u009b"})) return text;
  // Compiled once and never deleted, so it stays usable while other statics are destroyed at exit.
  // It turns "\x1b[31mred\x1b[0m" into "red".
  static const auto& escape =
      *new RE2(R"([\x{1b}\x{9b}]\[[()#;?]*(?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-ORZcf-nqry=><])");
  RE2::GlobalReplace(&text, escape, "");
  return text;
}

std::string outcome_text(const agent::ToolOutcome& outcome) {
  if (const auto* result = std::get_if<ToolResult>(&outcome)) {
    return write_tool_result_json(*result);
  }
  if (const auto* output = std::get_if<ToolOutput>(&outcome)) {
    return write_tool_output_json(*output);
  }
  return std::get<Error>(outcome).message();
}

}  // namespace

OutcomeSummary summarize_outcome(const ToolCall& call, const agent::ToolOutcome& outcome) {
  // What a call without a result reports: no success, an input taken from the key path, and the
  // summary of an empty output.
  OutcomeSummary summary{.input = tools::summarize_tool_input(call.key_path),
                         .output = tools::summarize_tool_output("")};
  const auto* result = std::get_if<ToolResult>(&outcome);
  if (!result) {
    const auto* refusal = std::get_if<ToolOutput>(&outcome);
    // An output may bring its own response summary, which is then used uncut; an error never has
    // one.
    const bool has_own = refusal && refusal->response_summary;
    summary.response = has_own ? *refusal->response_summary : cut_response(outcome);
    return summary;
  }

  summary.success = result->success;
  // Returns before the summaries are cut, since a shortened JSON text could not be parsed.
  if (call.kind == tools::ToolKind::Todo) {
    // The front end draws the list from the whole result.
    summary.response = outcome_text(outcome);
    return summary;
  }
  if (result->input_summary) summary.input = strip_terminal_escapes(*result->input_summary);
  summary.response = result->response_summary ? strip_terminal_escapes(*result->response_summary)
                                              : cut_response(outcome);
  // The escapes are stripped before the output is summarized, so that no shortening can split one
  // and leave half of it behind.
  summary.output = result->output_summary
                       ? strip_terminal_escapes(*result->output_summary)
                       : tools::summarize_tool_output(strip_terminal_escapes(result->stdout_text));
  return summary;
}

// At most SUMMARY_BYTES of the text are kept, which is a limit in bytes and not in characters.
std::string cut_response(const agent::ToolOutcome& outcome) {
  return truncate_with_ellipsis(outcome_text(outcome), SUMMARY_BYTES);
}

std::string logged_response(const agent::ToolOutcome& outcome) {
  return logged_summary(outcome_text(outcome));
}

}  // namespace zelvane::session
