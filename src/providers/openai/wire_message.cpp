/*
 * Writes messages of the history as entries of a request's "messages", in the form that a dialect
 * accepts. wire_message picks a memo type for the dialect, whose constructor runs convert, and
 * that branches on the role. The role sent can differ from the stored one: a user message that
 * holds a marked tool result can go out as a tool message, and a tool result without a usable call
 * id goes out as user text. without_tool_role is a second path with a memo of its own, and yields
 * a message rather than JSON.
 */
#include "providers/openai/wire_message.h"

#include "base/record.h"
#include "base/text.h"
#include "providers/history_reading.h"
#include "providers/tool_result_text.h"

namespace zelvane::providers::openai {
namespace {

using chat::MessageRole;
using chat::OpenAiMessage;

// The id given to a result that names no call. A tool message stored under it is treated as if it
// had no id.
constexpr std::string_view UNKNOWN_ID = "unknown";

struct ToolAnswer {
  std::string id;
  std::string text;
};

// Returns the object still open, so that callers can add members; each must close it with
// end_object.
JsonWriter begin_message(MessageRole role, std::string_view content) {
  JsonWriter out;
  // Room for the text, a sixteenth more for escapes, and 64 bytes for the other members: 1600
  // bytes of text reserve 1764.
  out.reserve(content.size() + content.size() / 16 + 64);
  out.begin_object().member("role", name_of(role)).member("content", content);
  return out;
}

WireMessage write_text(MessageRole role, std::string_view content) {
  return {role, {}, begin_message(role, content).end_object().take()};
}

WireMessage write_answer(const ToolAnswer& answer) {
  JsonWriter out = begin_message(MessageRole::Tool, answer.text);
  out.member("tool_call_id", answer.id).end_object();
  return {MessageRole::Tool, {answer.id}, out.take()};
}

// The reasoning that a reply gave beside its calls, and the member that it came under.
struct Reasoning {
  chat::ReasoningField field;
  std::string_view text;
};

// Without calls the "tool_calls" member is left out altogether rather than written as an empty
// array.
std::string write_turn_json(const AssistantTurn& turn, std::optional<Reasoning> reasoning) {
  JsonWriter out = begin_message(MessageRole::Assistant, turn.text);
  if (reasoning) out.member(name_of(reasoning->field), reasoning->text);
  if (!turn.calls.empty()) {
    out.key("tool_calls").begin_array();
    for (const ReplayedCall& call : turn.calls) {
      out.begin_object().member("id", call.id).member("type", "function").key("function");
      out.begin_object().member("name", call.name).member("arguments", call.arguments);
      out.end_object().end_object();
    }
    out.end_array();
  }
  return out.end_object().take();
}

WireMessage write_turn(const AssistantTurn& turn, std::optional<Reasoning> reasoning = {}) {
  WireMessage message{MessageRole::Assistant};
  for (const ReplayedCall& call : turn.calls) message.call_ids.push_back(call.id);
  // This form never carries reasoning, whether or not there is any; the second form is written
  // beside it and does not replace it.
  message.json = write_turn_json(turn, std::nullopt);
  // Only calls that go out as calls take their reasoning back.
  if (reasoning && !turn.calls.empty()) {
    message.json_with_reasoning = write_turn_json(turn, reasoning);
    message.reasoning_field = reasoning->field;
  }
  return message;
}

// Gives nothing for text that is not a marked result or whose JSON does not parse; the caller then
// sends it as ordinary user text.
std::optional<ToolAnswer> prefixed_tool_result(std::string_view content) {
  const auto marked = split_tool_result_marker(content);
  if (!marked) return std::nullopt;
  JsonDocument document;
  const auto root = document.parse(marked->json);
  if (!root) return std::nullopt;
  const JsonView id_member =
      marked->is_wrapped ? (*root)["tool_use_id"] : bare_result_call_id(*root);
  const std::string_view id = id_member.string().value_or(UNKNOWN_ID);
  // A wrapped result has to name its call. A bare one may lack the id and is returned under
  // UNKNOWN_ID, which convert_user then judges by dialect.
  if (marked->is_wrapped && id == UNKNOWN_ID) return std::nullopt;
  // The id may view text of the local document, so it is copied before the document goes away.
  return ToolAnswer{std::string(id), marked_result_text(*marked, *root)};
}

WireMessage convert_user(const OpenAiMessage& message, Dialect dialect) {
  // The reasoner knows no tool messages, so for it a marked result is not looked for and the
  // content is sent unchanged.
  const auto answer =
      dialect == Dialect::DeepSeekReasoner ? std::nullopt : prefixed_tool_result(message.content);
  if (!answer) return write_text(MessageRole::User, message.content);
  // This dialect refuses a tool message that answers no call, so the result is told as user text.
  // The other dialects send it under the unknown id.
  if (dialect == Dialect::CodingPlan && answer->id == UNKNOWN_ID) {
    return write_text(MessageRole::User, as_tool_output(answer->text));
  }
  return write_answer(*answer);
}

WireMessage convert_tool(const chat::SharedMessage& message) {
  // Holds for all dialects: without an id there is no call to answer, so the result changes to the
  // user's side.
  if (!message.tool_call_id || *message.tool_call_id == UNKNOWN_ID) {
    return write_text(MessageRole::User, as_tool_output(message.content));
  }
  return write_answer({*message.tool_call_id, tool_message_text_of(message)});
}

// Providers want the text of an object here, also where the history holds it inside a string.
std::string stored_arguments_text(const chat::ToolArguments& arguments) {
  // Null or blank arguments become "{}". A string that holds {"path":"a"} is sent as that very
  // text, since encoding it again would give a quoted string instead of an object. A string that
  // holds no object, such as hello, falls through and is written as JSON, quotes included.
  if (arguments.is_null() || is_blank(arguments.text())) return "{}";
  if (arguments.is_string()) {
    JsonDocument document;
    const auto value = document.parse(arguments.text());
    if (value && value->is_object()) return arguments.text();
  }
  return write_json_text(arguments);
}

AssistantTurn turn_with_calls(const OpenAiMessage& message) {
  AssistantTurn turn{message.content};
  for (const chat::OpenAiToolCall& call : message.calls()) {
    turn.calls.push_back(
        {call_id_or_default(call), call.name, stored_arguments_text(call.arguments)});
  }
  return turn;
}

// The calls go into the text and turn.calls stays empty, so write_turn emits neither calls nor
// reasoning. "Let me look" with a call to read is followed by a paragraph such as: Tool Call: read
// ({"path":"a"}).
AssistantTurn turn_without_calls(const OpenAiMessage& message) {
  AssistantTurn turn{message.content};
  for (const chat::OpenAiToolCall& call : message.calls()) {
    append_paragraph(turn.text,
                     fmt::format("Tool Call: {} ({})", call.name, write_json_text(call.arguments)));
  }
  return turn;
}

WireMessage convert_assistant(const OpenAiMessage& message, Dialect dialect) {
  const bool is_reasoner = dialect == Dialect::DeepSeekReasoner;
  AssistantTurn turn = is_reasoner ? turn_without_calls(message) : turn_with_calls(message);
  // These dialects refuse an assistant message without content, so a single space is sent. The
  // test comes after the turn is built, because for the reasoner the retold calls may already have
  // filled the text.
  if (turn.text.empty() && (is_reasoner || dialect == Dialect::DeepSeek)) turn.text = " ";
  std::optional<Reasoning> reasoning;
  // The text is of use only with the member it came under, so both must be known.
  if (message.reasoning_field && message.reasoning_content && !message.reasoning_content->empty()) {
    reasoning = Reasoning{*message.reasoning_field, *message.reasoning_content};
  }
  return write_turn(turn, is_reasoner ? std::nullopt : reasoning);
}

WireMessage convert(const chat::SharedMessage& message, Dialect dialect) {
  switch (message.role) {
    case MessageRole::User:
      return convert_user(message, dialect);
    case MessageRole::Assistant:
      return convert_assistant(message, dialect);
    case MessageRole::Tool:
      return convert_tool(message);
    default:
      return write_text(message.role, message.content);
  }
}

// The dialect is part of the type, so each dialect has its own memo on a message and one
// conversation can be sent under several.
template <Dialect DIALECT>
struct Converted : WireMessage {
  explicit Converted(const chat::SharedMessage& message) : WireMessage(convert(message, DIALECT)) {}
};

// Leaves `retold` null when the message holds no tool result, so that this finding is remembered
// as well and the content is not parsed again.
struct RetoldResult {
  explicit RetoldResult(const chat::SharedMessage& message) {
    if (message.role == MessageRole::Tool) {
      retell(tool_message_text_of(message));
    } else if (message.role == MessageRole::User) {
      if (const auto answer = prefixed_tool_result(message.content)) retell(answer->text);
    }
  }

  void retell(std::string_view text) {
    retold = chat::make_message(MessageRole::User, as_tool_output(text));
  }

  chat::MessagePtr retold;
};

}  // namespace

// The reference points into what the message keeps, so the message must outlive its use.
const WireMessage& wire_message(const chat::SharedMessage& message, Dialect dialect) {
  switch (dialect) {
    case Dialect::DeepSeek:
      return message.memo<Converted<Dialect::DeepSeek>>();
    case Dialect::DeepSeekReasoner:
      return message.memo<Converted<Dialect::DeepSeekReasoner>>();
    case Dialect::CodingPlan:
      return message.memo<Converted<Dialect::CodingPlan>>();
    default:
      return message.memo<Converted<Dialect::Standard>>();
  }
}

// The retold message is itself kept, so the forms that wire_message works out for it are reused in
// later requests too.
chat::MessagePtr without_tool_role(const chat::MessagePtr& message) {
  const chat::MessagePtr& retold = message->memo<RetoldResult>().retold;
  return retold ? retold : message;
}

}  // namespace zelvane::providers::openai
