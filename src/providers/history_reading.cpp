#include "providers/history_reading.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "base/record.h"
#include "base/text.h"
#include "base/unique_names.h"
#include "chat/text_tool_calls.h"
#include "providers/tool_result_text.h"

namespace zelvane::providers {
namespace {

constexpr std::string_view UNKNOWN_CALL_ID = "unknown";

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
  return MarkedToolResult{
      std::string(bare_result_call_id(result).string().value_or(UNKNOWN_CALL_ID)), result};
}

// The calls that an assistant message makes, and the one that a tool result answers. A call
// written as text without an id pairs as "unknown", as a result without one would. Kept with the
// message.
struct CallPairing {
  explicit CallPairing(const chat::OpenAiMessage& message) {
    if (message.role == chat::MessageRole::Assistant) {
      read_calls(message);
    } else if (message.role == chat::MessageRole::Tool) {
      answered = message.tool_call_id.value_or(std::string(UNKNOWN_CALL_ID));
    } else if (message.role == chat::MessageRole::User) {
      JsonDocument document;
      if (auto marked = extract_tool_call_id(message.content, document)) {
        answered = std::move(marked->call_id);
      }
    }
  }

  void read_calls(const chat::OpenAiMessage& message) {
    for (const chat::OpenAiToolCall& call : message.calls()) add_call(call.id);
    if (message.tool_calls) return;
    if (auto written = chat::extract_text_tool_calls(message.content)) {
      for (auto& call : written->calls) add_call(call.id.value_or(std::string(UNKNOWN_CALL_ID)));
    }
  }

  // A blank id pairs with nothing.
  void add_call(std::string id) {
    if (!is_blank(id)) call_ids.push_back(std::move(id));
  }

  std::vector<std::string> call_ids;
  std::optional<std::string> answered;
};

bool is_wire_id_byte(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// `id` with every byte that a protocol refuses as "_", cut to the longest id.
std::string wire_form(std::string_view id) {
  std::string form(id.substr(0, MAX_WIRE_CALL_ID));
  std::ranges::replace_if(
      form, [](char c) { return !is_wire_id_byte(c); }, '_');
  return form;
}

// Hands out the ids of one request, and remembers which a result of each stored id takes.
class WireCallIds {
 public:
  std::string for_call(const chat::OpenAiToolCall& call) {
    const std::string wanted = is_blank(call.id) ? "call_" + call.name : call.id;
    std::string id = taken_.claim(wire_form(wanted));
    answering_[call.id].push_back(id);
    return id;
  }

  // Calls are answered in the order in which they were made; the last one answers any further.
  std::string for_result(const std::string& call_id) {
    const auto found = answering_.find(call_id);
    if (found == answering_.end()) return wire_form(call_id);
    std::deque<std::string>& ids = found->second;
    std::string id = ids.front();
    if (ids.size() > 1) ids.pop_front();
    return id;
  }

  // A new round of calls with an id that an earlier one had takes the place of the old.
  void begin_round(const chat::OpenAiMessage& message) {
    for (const chat::OpenAiToolCall& call : message.calls()) answering_.erase(call.id);
  }

 private:
  UniqueNames taken_{MAX_WIRE_CALL_ID};
  std::map<std::string, std::deque<std::string>, std::less<>> answering_;
};

// The copies of a message with other ids for its calls, or for the call that it answers. They are
// kept with the message, as a request may borrow their wire text, which is then written only once.
// A message has hardly ever more than one, as its ids follow from those before it.
class CopiesWithIds {
 public:
  explicit CopiesWithIds(const chat::OpenAiMessage&) {}

  chat::MessagePtr get(const chat::OpenAiMessage& message, std::vector<std::string> ids) const {
    const std::scoped_lock lock(mutex_);
    for (const auto& [made_for, copy] : copies_) {
      if (made_for == ids) return copy;
    }
    chat::OpenAiMessage copy = message;
    if (copy.tool_calls) {
      for (std::size_t index = 0; index < ids.size(); ++index) {
        (*copy.tool_calls)[index].id = ids[index];
      }
    } else {
      copy.tool_call_id = ids.front();
    }
    return copies_.emplace_back(std::move(ids), chat::share(std::move(copy))).second;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::vector<std::string>, chat::MessagePtr>> copies_;
};

chat::MessagePtr with_ids_of(const chat::MessagePtr& message, WireCallIds& ids) {
  if (message->role == chat::MessageRole::Tool && message->tool_call_id) {
    std::string id = ids.for_result(*message->tool_call_id);
    if (id == *message->tool_call_id) return message;
    return message->memo<CopiesWithIds>().get(*message, {std::move(id)});
  }
  if (message->calls().empty()) return message;
  ids.begin_round(*message);
  std::vector<std::string> given;
  for (const chat::OpenAiToolCall& call : message->calls()) given.push_back(ids.for_call(call));
  if (std::ranges::equal(given, message->calls(), {}, {}, &chat::OpenAiToolCall::id)) {
    return message;
  }
  return message->memo<CopiesWithIds>().get(*message, std::move(given));
}

std::string retold_result_text(const chat::OpenAiMessage& message) {
  if (message.role == chat::MessageRole::Tool) return cap_tool_text(message.content);
  const auto marked = split_tool_result_marker(message.content);
  JsonDocument document;
  return marked_result_text(*marked, document.parse_or_missing(marked->json));
}

// The user's message that tells what a tool result held. Kept with the result.
struct RetoldToolResult {
  explicit RetoldToolResult(const chat::OpenAiMessage& message)
      : message(chat::make_message(chat::MessageRole::User,
                                   as_tool_output(retold_result_text(message)))) {}

  chat::MessagePtr message;
};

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

JsonView bare_result_call_id(JsonView result) {
  return result["tool_call_id"].exists() ? result["tool_call_id"] : result["id"];
}

std::optional<std::string_view> result_output(JsonView result) {
  const auto stdout_text = result["stdout"].string();
  return stdout_text ? stdout_text : result["stderr"].string();
}

std::string marked_result_text(const MarkedText& marked, JsonView root) {
  const JsonView result = marked.is_wrapped ? root["result"] : root;
  if (const auto output = result_output(result)) return cap_tool_text(std::string(*output));
  return cap_tool_text(marked.is_wrapped ? result.dump() : std::string(marked.json));
}

chat::History with_wire_call_ids(chat::HistoryView messages) {
  WireCallIds ids;
  chat::History sent;
  sent.reserve(messages.size());
  for (const chat::MessagePtr& message : messages) sent.push_back(with_ids_of(message, ids));
  return sent;
}

std::string as_tool_output(std::string_view text) { return fmt::format("Tool output: {}", text); }

chat::History retell_unanswered_tool_results(chat::HistoryView messages) {
  chat::History sent;
  sent.reserve(messages.size());
  // The calls of the last assistant messages not yet answered. Neighbouring assistant messages
  // go out as one, where a protocol does not take them as they are.
  std::vector<std::string_view> open_calls;
  bool after_assistant = false;
  chat::History held;  // Retold results, until the answers run out.
  for (const chat::MessagePtr& message : messages) {
    const CallPairing& pairing = message->memo<CallPairing>();
    if (pairing.answered) {
      after_assistant = false;
      if (const auto call = std::ranges::find(open_calls, *pairing.answered);
          call != open_calls.end()) {
        open_calls.erase(call);
        sent.push_back(message);
      } else {
        held.push_back(message->memo<RetoldToolResult>().message);
      }
      continue;
    }
    std::ranges::move(held, std::back_inserter(sent));
    held.clear();
    sent.push_back(message);
    if (message->role == chat::MessageRole::Assistant) {
      if (!after_assistant) open_calls.clear();
      std::ranges::copy(pairing.call_ids, std::back_inserter(open_calls));
      after_assistant = true;
    } else if (message->role == chat::MessageRole::User) {
      open_calls.clear();
      after_assistant = false;
    }
  }
  std::ranges::move(held, std::back_inserter(sent));
  return sent;
}

}  // namespace zelvane::providers
