#include "providers/gemini/contents.h"

#include "base/record.h"
#include "providers/history_reading.h"
#include "providers/tool_result_text.h"

namespace zelvane::providers::gemini {
namespace {

using chat::MessageRole;

std::string text_part(std::string_view text, bool thought = false) {
  JsonWriter out;
  out.begin_object().member("text", text);
  if (thought) out.member("thought", true);
  return out.end_object().take();
}

// {`kind`: {"name": `name`, `key`: `json`}}
std::string function_part(std::string_view kind, std::string_view name, std::string_view key,
                          std::string_view json) {
  JsonWriter out;
  out.begin_object().key(kind).begin_object().member("name", name).key(key).raw(json);
  return out.end_object().end_object().take();
}

std::string response_part(std::string_view name, std::string_view response) {
  return function_part("functionResponse", name, "response", response);
}

std::string tool_part(std::string_view content) {
  JsonDocument document;
  if (const auto marked = extract_tool_call_id(content, document)) {
    return response_part(marked->call_id, marked->result.dump());
  }
  JsonWriter response;
  response.begin_object();
  const JsonView result = document.parse_or_missing(content);
  if (is_tool_result(result)) {
    response.member("key_path", result["key_path"].text())
        .member("output", cap_tool_text(tool_result_text(result)))
        .member("success", result["success"].boolean().value_or(false));
  } else {
    response.member("output", content);
  }
  return response_part(result["tool_name"].string().value_or("unknown"),
                       response.end_object().take());
}

std::vector<std::string> assistant_parts(const chat::OpenAiMessage& message) {
  std::vector<std::string> parts;
  if (message.reasoning_content) parts.push_back(text_part(*message.reasoning_content, true));
  const AssistantTurn turn = read_assistant_turn(message, message.content);
  if (turn.is_plain_text || !turn.text.empty()) parts.push_back(text_part(turn.text));
  for (const ReplayedCall& call : turn.calls) {
    parts.push_back(function_part("functionCall", call.name, "args", call.arguments));
  }
  return parts;
}

// The parts of a message as JSON text, kept with the message for every later request.
struct WrittenParts {
  explicit WrittenParts(const chat::OpenAiMessage& message) {
    if (message.role == MessageRole::Assistant) {
      texts = assistant_parts(message);
    } else {
      texts.push_back(message.role == MessageRole::Tool ? tool_part(message.content)
                                                        : text_part(message.content));
    }
  }

  std::vector<std::string> texts;
};

}  // namespace

void write_gemini_contents(chat::HistoryView history, JsonWriter& out) {
  out.begin_array();
  std::optional<MessageRole> open_role;  // Of the content whose parts are being written.
  for (const chat::MessagePtr& message :
       with_wire_call_ids(retell_unanswered_tool_results(history))) {
    const MessageRole role = message->role;
    if (role == MessageRole::System) continue;
    if (role != MessageRole::Tool || open_role != MessageRole::Tool) {
      if (open_role) out.end_array().end_object();
      out.begin_object().member("role", role == MessageRole::Assistant ? "model" : "user");
      out.key("parts").begin_array();
      open_role = role;
    }
    for (const std::string& part : message->memo<WrittenParts>().texts) out.raw(part);
  }
  if (open_role) out.end_array().end_object();
  out.end_array();
}

}  // namespace zelvane::providers::gemini
