#include "agent/tool_call.h"

#include "agent/tool_content.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/secrets.h"
#include "base/utf8.h"

namespace zelvane::agent {
namespace {

std::string loggable_head(std::string_view text, std::size_t chars) {
  return scrub_secrets(first_chars(text, chars));
}

// Broken arguments are never repaired: closing an edit that was cut off would make it a deletion.
ToolAnswer refuse_arguments(const PendingToolCall& call, const Error& problem) {
  log::warn("[Agent] Tool '{}' args is not valid JSON, skipping execution. err={} args={}",
            call.name, problem, loggable_head(call.argument_text(), 200));
  JsonWriter out;
  out.begin_object();
  out.key("executed").boolean(false);
  out.member("response_summary", "PreValidation: invalid JSON args");
  out.member(
      "stderr",
      fmt::format("Invalid JSON arguments: {}. Please provide a valid JSON object.", problem));
  out.member("stdout", "");
  out.key("success").boolean(false);
  out.member("tool_name", call.name);
  out.key("version").number(std::uint64_t{1});
  return {.content = out.end_object().take()};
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
            (context.now() - start) / std::chrono::milliseconds(1),
            !std::holds_alternative<Error>(outcome));
  return outcome;
}

void log_result(const tools::ToolResult& result, std::string_view arguments) {
  log::info("[AGENT] tool_result created, success={}, executed={}", result.success,
            result.executed);
  if (!result.success && log::enabled(log::Level::Warn)) {
    log::warn("Tool '{}' execution failed. Error: {}. Arguments (first 500 chars): {}",
              result.tool_name, scrub_secrets(result.stderr_text), loggable_head(arguments, 500));
  }
}

}  // namespace

ToolAnswer answer_tool_call(const PendingToolCall& call, const tools::CoreTool* tool,
                            const ToolExecutor& executor, const Context& context) {
  const std::string_view arguments = call.argument_text();
  if (log::enabled(log::Level::Info)) {
    log::info("Executing tool: {} with args: {}", call.name, scrub_secrets(arguments));
  }
  if (const auto parsed = JsonDocument().parse(arguments); !parsed) {
    return refuse_arguments(call, parsed.error());
  }

  ToolOutcome outcome = execute(call, tool, executor, context);
  log::debug("[AGENT] Converting execution result to tool_result");
  tools::ToolResult result = tool_result_to_content(tool, call.name, arguments, std::move(outcome));
  log_result(result, arguments);
  ToolExecutionRecord record{.tool_name = call.name, .success = result.success};
  return {.content = tool_message_text(std::move(result)), .record = std::move(record)};
}

}  // namespace zelvane::agent
