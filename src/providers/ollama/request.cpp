#include "providers/ollama/request.h"

#include "base/record.h"
#include "base/text.h"
#include "net/url.h"
#include "providers/history_reading.h"
#include "providers/openai/request.h"
#include "providers/tool_result_text.h"

namespace zelvane::providers::ollama {
namespace {

using chat::MessageRole;
using chat::OpenAiMessage;

constexpr std::string_view DEFAULT_BASE_URL = "http://localhost:11434";
// The sampling options and the output limit are fixed.
void write_options(std::uint32_t context_window, JsonWriter& out) {
  out.begin_object().member("temperature", 0.8).member("top_p", 0.9).member("top_k", 40);
  out.member("num_predict", NUM_PREDICT).member("repeat_penalty", 1.1);
  // The server cuts a longer prompt from the front without a word, the instructions first, and
  // loads the model anew for another size, so every request of a session names the same one.
  if (context_window != 0) out.member("num_ctx", context_window);
  out.end_object();
}

// Ollama reads the arguments of a call into an object alone, and refuses a history with others.
void write_tool_calls(const chat::OpenAiMessage& message, JsonWriter& out) {
  out.begin_array();
  for (const ReplayedCall& call : read_assistant_turn(message, "").calls) {
    out.begin_object().key("function").begin_object();
    out.member("name", call.name).key("arguments").raw(call.arguments);
    out.end_object().end_object();
  }
  out.end_array();
}

// What the model is shown of a result: the text that the other protocols are sent too, capped,
// never the whole stored record.
std::string result_text(const chat::SharedMessage& message) {
  if (message.role == MessageRole::Tool) return tool_message_text_of(message);
  const auto marked = split_tool_result_marker(message.content);
  JsonDocument document;
  const auto root = document.parse(marked->json);
  return root ? marked_result_text(*marked, *root) : message.content;
}

// A message as JSON text, kept with the message for every later request. A result is kept as its
// text alone, as the name of its tool follows from the call that it answers.
struct OllamaMessage {
  explicit OllamaMessage(const chat::SharedMessage& message) {
    is_result = message.role == MessageRole::Tool ||
                (message.role == MessageRole::User && split_tool_result_marker(message.content));
    if (is_result) {
      text = JsonWriter().string(result_text(message)).take();
      return;
    }
    JsonWriter out;
    out.begin_object().member("role", message.role).member("content", message.content);
    if (message.tool_calls) write_tool_calls(message, out.key("tool_calls"));
    text = out.end_object().take();
  }

  bool is_result = false;
  std::string text;
};

void write_message(const chat::MessagePtr& message, const CallNamesById& names, JsonWriter& out) {
  const OllamaMessage& written = message->memo<OllamaMessage>();
  if (!written.is_result) {
    out.raw(written.text);
    return;
  }
  out.begin_object().member("role", MessageRole::Tool).key("content").raw(written.text);
  if (const auto name = names.answered_by(*message)) out.member("tool_name", *name);
  out.end_object();
}

// Ollama is offered the tools as the chat-completions protocol is, but under its own names: an
// encoder of its own keeps the two apart in the definitions' cache.
Result<std::string> encode_ollama_tools(JsonView definitions) {
  return openai::encode_function_tools(definitions);
}

}  // namespace

std::string ollama_url(std::string_view base_url, std::string_view path) {
  const std::string_view base = trim(base_url);
  return net::append_path(net::PathEnd(base).head.empty() ? DEFAULT_BASE_URL : base, path);
}

std::string write_ollama_request(std::string_view model, const chat::MessagePtr& system_prompt,
                                 std::uint32_t context_window, const ChatRequest& request,
                                 Delivery delivery) {
  JsonWriter out;
  out.begin_object().member("model", model).key("messages").begin_array();
  const chat::History messages =
      paired_for_wire(with_system_prompt(request.messages, system_prompt), CallNameRule::Any, {});
  const CallNamesById names(messages);
  for (const chat::MessagePtr& message : messages) write_message(message, names, out);
  out.end_array();
  if (request.tools) {
    // Only a definition of the engine's own without a name could fail to encode: it goes as it is.
    const auto tools = request.tools->encoded(encode_ollama_tools, CallNameRule::Any);
    out.key("tools").raw(tools ? *tools : std::string_view(request.tools->text()));
  }
  out.member("stream", delivery == Delivery::Streamed);
  write_options(context_window, out.key("options"));
  return out.end_object().take();
}

}  // namespace zelvane::providers::ollama
