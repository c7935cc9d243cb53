#include "providers/ollama/request.h"

#include "base/record.h"
#include "base/text.h"
#include "providers/history_reading.h"

namespace zelvane::providers::ollama {
namespace {

using chat::MessageRole;
using chat::OpenAiMessage;

constexpr std::string_view DEFAULT_BASE_URL = "http://localhost:11434";
constexpr std::string_view OPTIONS =
    R"({"temperature":0.8,"top_p":0.9,"top_k":40,"num_predict":2048,"repeat_penalty":1.1})";

void write_tool_calls(std::span<const chat::OpenAiToolCall> calls, JsonWriter& out) {
  out.begin_array();
  for (const chat::OpenAiToolCall& call : calls) {
    out.begin_object().key("function").begin_object();
    out.member("name", call.name).member("arguments", call.arguments);
    out.end_object().end_object();
  }
  out.end_array();
}

// A message as JSON text, kept with the message for every later request.
struct OllamaMessage {
  explicit OllamaMessage(const OpenAiMessage& message) {
    const bool is_result =
        message.role == MessageRole::User && split_tool_result_marker(message.content);
    JsonWriter out;
    out.begin_object().member("role", is_result ? MessageRole::Tool : message.role);
    out.member("content", message.content);
    if (message.tool_calls) write_tool_calls(*message.tool_calls, out.key("tool_calls"));
    if (message.tool_call_id) out.member("tool_name", *message.tool_call_id);
    text = out.end_object().take();
  }

  std::string text;
};

}  // namespace

std::string ollama_chat_url(std::string_view base_url) {
  const std::string_view base = trim_suffixes(trim(base_url), "/");
  return fmt::format("{}/api/chat", base.empty() ? DEFAULT_BASE_URL : base);
}

std::string write_ollama_request(std::string_view model, const chat::MessagePtr& system_prompt,
                                 const ChatRequest& request, Delivery delivery) {
  JsonWriter out;
  out.begin_object().member("model", model).key("messages").begin_array();
  const chat::History messages = with_wire_call_ids(
      retell_unanswered_tool_results(with_system_prompt(request.messages, system_prompt)));
  for (const chat::MessagePtr& message : messages) {
    out.raw(message->memo<OllamaMessage>().text);
  }
  out.end_array();
  if (request.tools) out.key("tools").raw(request.tools->text());
  out.member("stream", delivery == Delivery::Streamed).key("options").raw(OPTIONS);
  return out.end_object().take();
}

}  // namespace zelvane::providers::ollama
