/*
 * Gives the results of the engine's own tools their common form, whether a call succeeded, failed
 * or had unreadable arguments. Refused arguments pass through `finish` like other errors and then
 * get the raw argument text added to their data.
 */
#include "tools/builtin_tool.h"

#include "catalog/models.h"
#include "config/app_config.h"

namespace zelvane::tools {

// A schema text that does not parse becomes a null value instead of an error.
BuiltinToolBase::BuiltinToolBase(std::string name, std::string description, ToolKind kind,
                                 ToolOperation operation, std::string_view parameters)
    : CoreTool(std::move(name), std::move(description), kind, operation,
               parse_json(parameters).value_or(Json())) {}

ToolResult BuiltinToolBase::finish(Result<ToolResult> outcome, std::string key_path,
                                   Duration elapsed) const {
  ToolResult result = outcome ? std::move(*outcome) : failure(outcome.error().message());
  // Testing `outcome` after the move is sound, since moving its value out does not change whether
  // it holds one.
  if (!outcome) result.response_summary = elapsed_text(elapsed);
  result.tool_name = name();
  result.kind = kind();
  result.operation = operation();
  result.key_path = std::move(key_path);
  complete_summaries(result);
  return result;
}

ToolResult BuiltinToolBase::refuse_arguments(const Error& problem, std::string_view arguments,
                                             Access access, Duration elapsed) const {
  ToolResult result =
      finish(fail(problem), summarize_tool_args(name(), arguments, &definition(), access), elapsed);
  // Stored as a string, because the text may not be valid JSON.
  result.data["arguments"] = arguments;
  return result;
}

std::uint64_t content_limit(const Context& context) {
  constexpr std::uint64_t WITHOUT_CONFIGURATION = 1000;
  const auto loaded = config::load_config(context.environment());
  return loaded ? catalog::tool_chunk_size_for_model(loaded->runtime.default_model_id)
                : WITHOUT_CONFIGURATION;
}

}  // namespace zelvane::tools
