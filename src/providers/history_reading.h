#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_view.h"
#include "chat/message.h"

// Readings of a history that several protocols need for their requests.
namespace zelvane::providers {

// The system message for `system_prompt`; null when there is none. A client keeps it, so that its
// wire text is written only once.
chat::MessagePtr system_message(std::optional<std::string> system_prompt);

// The history with `prompt`, unless that is null, opening its first system message, or in front
// when it has none.
chat::History with_system_prompt(chat::HistoryView messages, const chat::MessagePtr& prompt);

// For a protocol that keeps the system text apart from the conversation: the system prompt and the
// history's system messages, a line feed between each two.
std::optional<std::string> system_text(const std::optional<std::string>& system_prompt,
                                       chat::HistoryView messages);

struct ReplayedCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text.
  std::optional<std::string> thought_signature;
};

struct AssistantTurn {
  std::string text;
  std::vector<ReplayedCall> calls;
  bool is_plain_text = false;  // The message has no list of calls.
};

// The id of a call, or "call_" and its name for a call without one: the id it is paired by.
std::string call_id_or_default(const chat::OpenAiToolCall& call);

// What the assistant said, `text`, and the calls of its message, as `with_text_calls_listed` has
// them. Arguments that are no JSON object are wrapped as {"_raw": ...}, for the protocols that take
// them as a value and refuse anything else.
AssistantTurn read_assistant_turn(const chat::OpenAiMessage& message, std::string text);

// The history with each assistant message whose calls are written into its text made into one
// that lists them, with the text around them as its content, so that they are sent, named and
// paired as the calls of every other message. A call without an id is given "call_" and its name.
chat::History with_text_calls_listed(chat::HistoryView messages);

// The calls that a message makes: those it lists, else those written into its text.
std::span<const chat::OpenAiToolCall> calls_made(const chat::SharedMessage& message);

// Histories imported from a host may hold a tool result as text: a marker, then JSON.
inline constexpr std::string_view WRAPPED_RESULT_MARKER = "ToolResultJSON:";
inline constexpr std::string_view BARE_RESULT_MARKER = "ToolResult:\n";

struct MarkedText {
  bool is_wrapped;  // The JSON holds the result under "result", instead of being it.
  std::string_view json;
};

// Nothing unless `text` begins with a marker. What follows is not looked at.
std::optional<MarkedText> split_tool_result_marker(std::string_view text);

struct MarkedToolResult {
  std::string call_id;
  JsonView result;  // Inside the document that was passed.
};

// Nothing unless `text` is a marker followed by the JSON that belongs to it.
std::optional<MarkedToolResult> extract_tool_call_id(std::string_view text, JsonDocument& document);

// The call id of a result that follows the bare marker: "tool_call_id", else "id".
JsonView bare_result_call_id(JsonView result);

// What a tool result printed: its stdout, else its stderr, if it has either as text.
std::optional<std::string_view> result_output(JsonView result);

// What the model is shown of a marked result whose JSON is `root`: what it printed, else the
// result as JSON; capped.
std::string marked_result_text(const MarkedText& marked, JsonView root);

// A tool result told as the user's words, where it cannot go as the answer to a call.
std::string as_tool_output(std::string_view text);

// The longest id of a call that every protocol accepts.
inline constexpr std::size_t MAX_WIRE_CALL_ID = 40;
// The longest name of a call that the protocols with a rule for names accept.
inline constexpr std::size_t MAX_WIRE_CALL_NAME = 64;

// What a protocol accepts as the name of a call, and of the tool that answers it.
enum class CallNameRule {
  Any,
  // Letters, digits, "_" and "-".
  Plain,
  // A letter or "_" first, then letters, digits, "_", ".", ":" and "-".
  Gemini,
};

// The names with which the tools called `tool_names` are offered under `rule`, in their order: each
// that fits as it is, and each other in a form that does, unlike any other. It depends on the
// tools alone, so that their definitions are written once, and calls of them in the history are
// sent by the same names.
std::vector<std::string> wire_tool_names(std::span<const std::string> tool_names,
                                         CallNameRule rule);

// The history with the ids of its calls, and of the results that answer them, in a form that every
// protocol accepts: unique within the request, at most MAX_WIRE_CALL_ID bytes of letters, digits,
// "_" and "-". An id that fits and is not yet taken is kept, and so is a message whose ids all are.
// A call without an id gets "call_" and its name. A result takes the id of the latest call it
// answers, so a history in which ids repeat from round to round still pairs each with its own; a
// result that a user message carries behind a marker is given that id in its JSON.
// The names of the calls are made to follow `names` the same way: one that does not is sent in a
// form that does, at most MAX_WIRE_CALL_NAME bytes, and unlike any name of the history that does
// and any of `tool_names`, those of the tools on offer; a call of one of those takes the name that
// `wire_tool_names` offers it by.
chat::History with_wire_call_ids(chat::HistoryView messages, CallNameRule names,
                                 std::span<const std::string> tool_names);

// Providers refuse a tool result that answers no call of the assistant message before it, so a
// history with one would fail at every later turn. Each such result, a second answer to a call
// included, goes as the user's "Tool output: {text}" instead, behind the answers of its turn so
// that those still follow their calls. They refuse a call without an answer as well: each one,
// wherever it stands, is answered by NOT_RUN_RESULT. The answers of a turn follow the order of its
// calls. Every other message stays where it is, as it is.
chat::History retell_unanswered_tool_results(chat::HistoryView messages);

// What answers a call that has no result in the history, such as one of a turn that was stopped.
inline constexpr std::string_view NOT_RUN_RESULT = "This tool call was not run, and has no result.";

// The history as every protocol is sent it: calls written as text are listed, each result answers
// a call of the turn before it, each call is answered, and ids and names are in the form that the
// protocol's `names` rule accepts.
chat::History paired_for_wire(chat::HistoryView messages, CallNameRule names,
                              std::span<const std::string> tool_names);

// The names of the calls of a history that `with_wire_call_ids` gave out, by their ids. It borrows
// from the messages of `sent`, which must outlive it.
class CallNamesById {
 public:
  explicit CallNamesById(chat::HistoryView sent);

  // The name of the call that `result`, a tool message or a marked user message, answers.
  std::optional<std::string_view> answered_by(const chat::SharedMessage& result) const;

 private:
  std::map<std::string_view, std::string_view> names_;
};

// What a protocol that wants the conversation to open with the user's turn puts in front of one
// that opens with the assistant's, as a compacted or imported history may.
inline constexpr std::string_view OPENING_USER_TEXT = "Continue";

}  // namespace zelvane::providers
