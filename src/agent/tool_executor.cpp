#include "agent/tool_executor.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"

namespace zelvane::agent {
namespace {

using std::chrono::seconds;
using tools::ToolKind;

// The shell's own limit can be as long as ours. Its time-out should win, as that has the output.
constexpr seconds SHELL_GRACE(5);

seconds time_limit(const tools::CoreTool& tool) {
  if (tool.name() == "core_glob" || tool.name() == "core_grep") return seconds(30);
  switch (tool.kind()) {
    case ToolKind::Read:
      return seconds(30);
    case ToolKind::Edit:
      return seconds(120);
    case ToolKind::Execute:
      return seconds(600);
    default:
      return seconds(300);
  }
}

Error crash(const tools::CoreTool& tool, std::string reason) {
  reason = repair_utf8(std::move(reason));
  log::error("[AGENT] Tool '{}' panicked: {}", tool.name(), reason);
  return Error("Tool panicked: " + reason);
}

}  // namespace

ToolOutcome run_tool(const tools::CoreTool& tool, std::string_view arguments,
                     const tools::Caller& caller, const Context& context) {
  const seconds limit = time_limit(tool);
  const Context limited =
      context.with_timeout(tool.name() == "core_bash" ? limit + SHELL_GRACE : limit);
  try {
    tools::ToolResult result = tool.execute(arguments, caller, limited);
    // Work that got done late is still done, and the model must not be told to do it again.
    if (result.success || !limited.expired()) return result;
  } catch (const std::exception& exception) {
    return crash(tool, exception.what());
  } catch (...) {
    return crash(tool, "unknown panic payload");
  }
  log::error("[AGENT] tool_executor_callback timed out ({}s) for '{}'", limit.count(), tool.name());
  return Error(fmt::format("Tool '{}' callback timed out after {}s", tool.name(), limit.count()),
               ErrorKind::TimedOut);
}

}  // namespace zelvane::agent
