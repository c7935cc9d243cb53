/*
 * Works out the text by which a tool message is put before the model. The content is parsed as
 * JSON; a value with at least one of the known result members is laid out as a headline, a summary
 * and one output stream, and other content goes through unchanged, both then capped. Callers that
 * hold a shared message get the text from its memo, and those with bare content build it anew.
 */
#include "providers/tool_result_text.h"

#include <algorithm>

#include "base/json_view.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/message.h"

namespace zelvane::providers {
namespace {

using chat::MAX_TOOL_TEXT_BYTES;
constexpr std::string_view RESULT_KEYS[] = {"tool_name",        "key_path", "success",
                                            "response_summary", "stdout",   "stderr"};

// A skill's stdout only describes it; what the model asked for is the instruction.
std::string_view shown_stdout(JsonView result) {
  // A skill whose instruction is missing or empty still shows its stdout.
  const std::string_view instruction =
      result["kind"].text() == "Skill" ? result["data"]["instruction"].text() : "";
  return instruction.empty() ? result["stdout"].text() : instruction;
}

}  // namespace

std::string cap_tool_text(std::string text) {
  if (text.size() > MAX_TOOL_TEXT_BYTES) {
    // The cut goes back to the start of a character, so no UTF-8 sequence is split; the marker
    // comes on top of the limit.
    text.resize(floor_char_boundary(text, MAX_TOOL_TEXT_BYTES));
    text += "…(truncated)";
  }
  return text;
}

std::string tool_message_text(const std::string& content) {
  JsonDocument document;
  const auto result = document.parse(content);
  return cap_tool_text(result && is_tool_result(*result) ? tool_result_text(*result) : content);
}

namespace {

struct ToolMessageText {
  explicit ToolMessageText(const chat::OpenAiMessage& message)
      : text(tool_message_text(message.content)) {}
  std::string text;
};

}  // namespace

const std::string& tool_message_text_of(const chat::SharedMessage& message) {
  return message.memo<ToolMessageText>().text;
}

bool is_tool_result(JsonView value) {
  return std::ranges::any_of(RESULT_KEYS, [&](auto key) { return value[key].exists(); });
}

std::string tool_result_headline(JsonView result) {
  std::string text(result["tool_name"].string().value_or("unknown"));
  if (const auto key = result["key_path"].text(); !key.empty()) text.append(" ").append(key);
  // A missing `success` counts as a failure.
  return text + (result["success"].boolean().value_or(false) ? " ok" : " fail");
}

std::string tool_result_text(JsonView result, WithoutOutput ending) {
  const std::string_view summary = trim(result["response_summary"].text());
  const std::string_view stdout_text = shown_stdout(result);
  const std::string_view stderr_text = result["stderr"].text();

  std::string text = tool_result_headline(result);
  if (!stdout_text.empty() || !stderr_text.empty()) {
    // Both sizes are given, since stderr itself is left out below when there is stdout.
    text += fmt::format(" (stdout={}B stderr={}B)", stdout_text.size(), stderr_text.size());
  }
  if (!summary.empty()) text.append("\n").append(summary);

  if (!stdout_text.empty()) {
    text.append("\n\nstdout:\n").append(stdout_text);
  } else if (!stderr_text.empty()) {
    text.append("\n\nstderr:\n").append(stderr_text);
  } else if (ending == WithoutOutput::ResultAsJson) {
    text.append("\n\n").append(result.dump());
  }
  return text;
}

}  // namespace zelvane::providers
