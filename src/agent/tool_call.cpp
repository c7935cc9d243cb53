#include "agent/tool_call.h"

#include "agent/tool_content.h"
#include "base/log.h"
#include "base/record.h"
#include "base/secrets.h"

namespace zelvane::agent {
namespace {

constexpr std::string_view CUT_CALL_COMPLAINT =
    "This call was cut off by the output limit before its arguments were complete, so it was not "
    "run. Write less at once: split what it holds over several smaller calls.";

// Broken arguments are never repaired: closing an edit that was cut off would make it a deletion.
ToolAnswer refuse_arguments(const PendingToolCall& call, const Error& problem, bool cut) {
  log::warn("[Agent] Tool '{}' args is not valid JSON{}, skipping execution. err={} args={}",
            call.name, cut ? " (cut off by the output limit)" : "", problem,
            scrubbed_head(call.argument_text(), 200));
  const std::string complaint =
      cut ? std::string(CUT_CALL_COMPLAINT)
          : fmt::format("Invalid JSON arguments: {}. Please provide a valid JSON object.", problem);
  JsonWriter out;
  out.begin_object()
      .member("executed", false)
      .member("response_summary", cut ? "PreValidation: arguments cut off by the output limit"
                                      : "PreValidation: invalid JSON args")
      .member("stderr", complaint)
      .member("stdout", "")
      .member("success", false)
      .member("tool_name", call.name)
      .member("version", 1);
  return {.content = out.end_object().take(), .cut = cut};
}

ToolOutcome execute(const PendingToolCall& call, const tools::CoreTool* tool,
                    const ToolExecutor& executor, const Context& context) {
  log::debug("Using tool executor callback");
  log::info("[AGENT] Calling tool_executor_callback for tool: {}", call.name);
  if (!tool) {
    log::error("[AGENT] Tool not found: {}", call.name);
    return Error("Tool not found: " + call.name);
  }
  const Instant start = context.now();
  ToolOutcome outcome = executor(*tool, call.argument_text(), context);
  log::info("[AGENT] tool_executor_callback returned after {}ms, success={}",
            whole_ms(context.now() - start), !std::holds_alternative<Error>(outcome));
  return outcome;
}

void log_result(const tools::ToolResult& result, std::string_view arguments) {
  log::info("[AGENT] tool_result created, success={}, executed={}", result.success,
            result.executed);
  if (!result.success && log::enabled(log::Level::Warn)) {
    log::warn("Tool '{}' execution failed. Error: {}. Arguments (first 500 chars): {}",
              result.tool_name, result.stderr_text, scrubbed_head(arguments, 500));
  }
}

}  // namespace

ToolAnswer answer_tool_call(const PendingToolCall& call, const tools::CoreTool* tool,
                            const ToolExecutor& executor, const Context& context,
                            bool reply_was_cut) {
  const std::string_view arguments = call.argument_text();
  if (log::enabled(log::Level::Info)) {
    log::info("Executing tool: {} with args: {}", call.name, arguments);
  }
  if (const auto parsed = JsonDocument().parse(arguments); !parsed) {
    return refuse_arguments(call, parsed.error(), reply_was_cut);
  }

  ToolOutcome outcome = execute(call, tool, executor, context);
  log::debug("[AGENT] Converting execution result to tool_result");
  tools::ToolResult result = tool_result_to_content(tool, call.name, arguments, std::move(outcome));
  log_result(result, arguments);
  ToolExecutionRecord record{.tool_name = call.name, .success = result.success};
  return {.content = tool_message_text(std::move(result)), .record = std::move(record)};
}

}  // namespace zelvane::agent
