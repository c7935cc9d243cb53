#include "agent/tool_content.h"

#include <algorithm>

#include "base/utf8.h"
#include "chat/message.h"
#include "tools/summaries.h"

namespace zelvane::agent {
namespace {

using tools::ToolResult;

using tools::fits_chars;
using tools::truncate_tool_output;

// An output is cut to what the model is sent of it, so that the note of what was kept holds for
// the text the model reads. The rest of the message is left for the headline and the summary.
constexpr std::size_t MAX_OUTPUT_BYTES = chat::MAX_TOOL_TEXT_BYTES - 1'000;

constexpr std::size_t MAX_MESSAGE_CHARS = tools::MAX_TOOL_MESSAGE_CHARS;

void cap_outputs(ToolResult& result) {
  result.stdout_text = truncate_tool_output(std::move(result.stdout_text), MAX_OUTPUT_BYTES);
  result.stderr_text = truncate_tool_output(std::move(result.stderr_text), MAX_OUTPUT_BYTES);
}

std::string size_summary(const ToolResult& result) {
  if (!result.stdout_text.empty()) return fmt::format("stdout {} chars", result.stdout_text.size());
  if (!result.stderr_text.empty()) return fmt::format("stderr {} chars", result.stderr_text.size());
  return "no output";
}

ToolResult as_result(ToolResult result) {
  cap_outputs(result);
  return result;
}

ToolResult as_result(tools::ToolOutput output) {
  ToolResult result{.success = output.stderr_text.empty(),
                    .requires_confirmation = output.requires_confirmation,
                    .executed = output.executed,
                    .response_summary = std::move(output.response_summary),
                    .stdout_text = std::move(output.stdout_text),
                    .stderr_text = std::move(output.stderr_text)};
  result.data["command"] = std::move(output.command);
  cap_outputs(result);
  if (!result.response_summary) result.response_summary = size_summary(result);
  return result;
}

ToolResult as_result(const Error& error) {
  ToolResult result{
      .success = false, .response_summary = error.message(), .stderr_text = error.message()};
  result.data["error"] = error.message();
  return result;
}

// What stays of a result's data when the message is too long: the members that a few bytes hold,
// such as an exit code and whether the call was interrupted. Texts and lists may repeat the
// output, and go.
Json small_facts(const Json& data) {
  constexpr std::size_t MAX_FACT_BYTES = 256;
  if (!data.is_object()) return nullptr;
  Json facts = Json::object();
  for (const auto& [name, value] : data.items()) {
    if (value.is_structured() ||
        (value.is_string() && value.get_ref<const std::string&>().size() > MAX_FACT_BYTES)) {
      continue;
    }
    facts[name] = value;
  }
  return facts;
}

// Cuts the texts, the least telling first, and ever shorter: escapes can make one six times as
// long in JSON.
std::string shortened_text(ToolResult result) {
  std::vector<std::pair<std::string*, std::string>> whole_texts;
  const auto offer = [&](std::string& text) { whole_texts.emplace_back(&text, text); };
  if (result.output_summary) offer(*result.output_summary);
  offer(result.stdout_text);
  offer(result.stderr_text);
  if (result.response_summary) offer(*result.response_summary);

  std::string text = tools::write_tool_result_json(result);
  for (std::size_t limit = MAX_OUTPUT_BYTES / 2; limit > 0; limit /= 2) {
    for (const auto& [target, whole] : whole_texts) {
      if (fits_chars(text, MAX_MESSAGE_CHARS)) return text;
      *target = truncate_tool_output(whole, limit);
      text = tools::write_tool_result_json(result);
    }
  }
  return text;
}

}  // namespace

ToolResult tool_result_to_content(const tools::CoreTool* tool, std::string_view name,
                                  std::string_view arguments, ToolOutcome outcome) {
  constexpr auto ACCESS = tools::Access::Workspace;
  ToolResult result = std::visit([](auto& each) { return as_result(std::move(each)); }, outcome);
  result.tool_name = name;
  result.kind = tool ? tool->kind() : tools::ToolKind::Other;
  result.operation = tool ? tool->operation() : tools::ToolOperation::Other;
  result.key_path = tool ? tool->key_path(arguments, ACCESS)
                         : tools::summarize_tool_args(name, arguments, nullptr, ACCESS);
  tools::complete_summaries(result);
  return result;
}

std::string tool_message_text(ToolResult result) {
  std::string text = tools::write_tool_result_json(result);
  if (fits_chars(text, MAX_MESSAGE_CHARS)) return text;
  result.data = small_facts(result.data);
  return shortened_text(std::move(result));
}

}  // namespace zelvane::agent
