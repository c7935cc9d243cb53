#include "providers/history_reading.h"

#include <algorithm>

#include "base/record.h"
#include "base/text.h"
#include "chat/text_tool_calls.h"

namespace zelvane::providers {
namespace {

std::string arguments_object(const chat::ToolArguments& arguments) {
  if (arguments.is_object()) return arguments.text();
  if (arguments.is_string()) {
    if (is_blank(arguments.text())) return "{}";
    JsonDocument document;
    const auto value = document.parse(arguments.text());
    if (value && value->is_object()) return value->dump();
  }
  return JsonWriter().begin_object().member("_raw", arguments).end_object().take();
}

ReplayedCall replay_text_call(chat::TextToolCall call) {
  JsonDocument document;
  const auto arguments = document.parse(call.arguments);
  return {call.id.value_or("unknown"), std::move(call.name), arguments ? arguments->dump() : "{}"};
}

std::optional<MarkedToolResult> read_wrapped_result(std::string_view json, JsonDocument& document) {
  const JsonView wrapper = document.parse_or_missing(json);
  const auto id = wrapper["tool_use_id"].string();
  if (!id) return std::nullopt;
  MarkedToolResult marked{std::string(*id), wrapper["result"]};
  if (!marked.result.exists()) marked.result = *document.parse("{}");
  return marked;
}

std::optional<MarkedToolResult> read_bare_result(std::string_view json, JsonDocument& document) {
  const JsonView result = document.parse_or_missing(json);
  if (!result.exists()) return std::nullopt;
  const JsonView id = result["tool_call_id"].exists() ? result["tool_call_id"] : result["id"];
  return MarkedToolResult{std::string(id.string().value_or("unknown")), result};
}

}  // namespace

chat::MessagePtr system_message(std::optional<std::string> system_prompt) {
  if (!system_prompt) return nullptr;
  return chat::make_message(chat::MessageRole::System, std::move(*system_prompt));
}

chat::History with_system_prompt(chat::HistoryView messages, const chat::MessagePtr& prompt) {
  chat::History placed(messages.begin(), messages.end());
  if (!prompt) return placed;
  const auto first =
      std::ranges::find(placed, chat::MessageRole::System, &chat::SharedMessage::role);
  if (first == placed.end()) {
    placed.insert(placed.begin(), prompt);
  } else {
    chat::OpenAiMessage opened = **first;
    opened.content.insert(0, prompt->content + "\n\n");
    *first = chat::share(std::move(opened));
  }
  return placed;
}

std::optional<std::string> system_text(const std::optional<std::string>& system_prompt,
                                       chat::HistoryView messages) {
  std::optional<std::string> text = system_prompt;
  for (const chat::MessagePtr& message : messages) {
    if (message->role != chat::MessageRole::System) continue;
    if (text) {
      text->append("\n").append(message->content);
    } else {
      text = message->content;
    }
  }
  return text;
}

AssistantTurn read_assistant_turn(const chat::OpenAiMessage& message, std::string text) {
  AssistantTurn turn{.text = std::move(text)};
  if (message.tool_calls) {
    for (const chat::OpenAiToolCall& call : *message.tool_calls) {
      turn.calls.push_back({call.id, call.name, arguments_object(call.arguments)});
    }
  } else if (auto written = chat::extract_text_tool_calls(turn.text)) {
    turn.text = std::move(written->outside_text);
    for (auto& call : written->calls) turn.calls.push_back(replay_text_call(std::move(call)));
  } else {
    turn.is_plain_text = true;
  }
  return turn;
}

std::optional<MarkedText> split_tool_result_marker(std::string_view text) {
  const bool is_wrapped = text.starts_with(WRAPPED_RESULT_MARKER);
  const std::string_view marker = is_wrapped ? WRAPPED_RESULT_MARKER : BARE_RESULT_MARKER;
  if (!text.starts_with(marker)) return std::nullopt;
  return MarkedText{is_wrapped, text.substr(marker.size())};
}

std::optional<MarkedToolResult> extract_tool_call_id(std::string_view text,
                                                     JsonDocument& document) {
  const auto marked = split_tool_result_marker(text);
  if (!marked) return std::nullopt;
  return marked->is_wrapped ? read_wrapped_result(marked->json, document)
                            : read_bare_result(marked->json, document);
}

}  // namespace zelvane::providers
