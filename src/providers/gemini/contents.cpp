#include "providers/gemini/contents.h"

#include <algorithm>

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

// What Gemini's documentation gives in place of the signature of a call that it did not make.
constexpr std::string_view SKIP_SIGNATURE = "skip_thought_signature_validator";

std::string call_part(const ReplayedCall& call, const std::optional<std::string>& signature) {
  JsonWriter out;
  out.begin_object().key("functionCall").begin_object().member("name", call.name);
  out.key("args").raw(call.arguments).end_object();
  if (signature) out.member("thoughtSignature", *signature);
  return out.end_object().take();
}

// The response of a result, and the name of its tool where the call it answers is not known.
struct ToolResponse {
  std::string name;
  std::string response;  // A JSON object.
};

std::optional<ToolResponse> marked_response(std::string_view content) {
  JsonDocument document;
  const auto marked = extract_tool_call_id(content, document);
  if (!marked) return std::nullopt;
  if (marked->result.is_object()) return ToolResponse{"unknown", marked->result.dump()};
  // Gemini takes an object alone as a response.
  return ToolResponse{
      "unknown",
      JsonWriter().begin_object().key("output").raw(marked->result.dump()).end_object().take()};
}

ToolResponse tool_response(std::string_view content) {
  if (auto marked = marked_response(content)) return std::move(*marked);
  JsonDocument document;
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
  return {std::string(result["tool_name"].string().value_or("unknown")),
          response.end_object().take()};
}

// Gemini 3 models refuse a call without the signature that came with it. A reply signs only the
// first of its calls, so where no call of a message has one, Gemini did not make them.
std::vector<std::string> assistant_parts(const chat::OpenAiMessage& message) {
  std::vector<std::string> parts;
  if (message.reasoning_content && !message.reasoning_content->empty()) {
    parts.push_back(text_part(*message.reasoning_content, true));
  }
  const AssistantTurn turn = read_assistant_turn(message, message.content);
  if (!turn.text.empty()) parts.push_back(text_part(turn.text));
  const bool is_signed = std::ranges::any_of(
      turn.calls, [](const ReplayedCall& call) { return call.thought_signature.has_value(); });
  for (const ReplayedCall& call : turn.calls) {
    parts.push_back(call_part(
        call, is_signed ? call.thought_signature : std::optional<std::string>(SKIP_SIGNATURE)));
  }
  return parts;
}

// What a message is sent as, kept with the message for every later request: a result's response,
// or else parts as JSON text. Gemini refuses an empty text part, so empty text makes none.
struct WrittenParts {
  explicit WrittenParts(const chat::OpenAiMessage& message) {
    if (message.role == MessageRole::Assistant) {
      texts = assistant_parts(message);
    } else if (message.role == MessageRole::Tool) {
      response = tool_response(message.content);
    } else {
      if (message.role == MessageRole::User) response = marked_response(message.content);
      if (!response && !message.content.empty()) texts.push_back(text_part(message.content));
    }
  }

  std::optional<ToolResponse> response;
  std::vector<std::string> texts;
};

// Gemini wants a user turn first, and a turn of calls right after the user's or the answers to
// calls, so neighbouring messages of the assistant go out as one turn.
enum class Turn { None, User, Answers, Model };

class ContentsWriter {
 public:
  explicit ContentsWriter(JsonWriter& out) : out_(out) { out_.begin_array(); }

  void add(const chat::MessagePtr& message, const CallNamesById& names) {
    const WrittenParts& written = message->memo<WrittenParts>();
    if (written.response) {
      open(Turn::Answers);
      const std::string_view name = names.answered_by(*message).value_or(written.response->name);
      out_.begin_object().key("functionResponse").begin_object().member("name", name);
      out_.key("response").raw(written.response->response).end_object().end_object();
      return;
    }
    // A message with nothing to say is left out: Gemini refuses a content without parts.
    if (written.texts.empty()) return;
    if (message->role == MessageRole::Assistant && turn_ == Turn::None) {
      open(Turn::User);
      out_.raw(text_part(OPENING_USER_TEXT));
    }
    open(message->role == MessageRole::Assistant ? Turn::Model : Turn::User);
    for (const std::string& part : written.texts) out_.raw(part);
  }

  void finish() {
    if (turn_ != Turn::None) out_.end_array().end_object();
    out_.end_array();
  }

 private:
  void open(Turn turn) {
    if (turn == turn_ && turn != Turn::User) return;
    if (turn_ != Turn::None) out_.end_array().end_object();
    out_.begin_object().member("role", turn == Turn::Model ? "model" : "user");
    out_.key("parts").begin_array();
    turn_ = turn;
  }

  JsonWriter& out_;
  Turn turn_ = Turn::None;
};

}  // namespace

void write_gemini_contents(chat::HistoryView history, std::span<const std::string> tool_names,
                           JsonWriter& out) {
  const chat::History sent = paired_for_wire(history, CallNameRule::Gemini, tool_names);
  const CallNamesById names(sent);
  ContentsWriter contents(out);
  for (const chat::MessagePtr& message : sent) {
    if (message->role != MessageRole::System) contents.add(message, names);
  }
  contents.finish();
}

}  // namespace zelvane::providers::gemini
