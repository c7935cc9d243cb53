#include "providers/history_reading.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "base/json.h"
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

chat::ToolArguments arguments_of(const std::string& text) {
  JsonDocument document;
  const auto value = document.parse(text);
  if (value) {
    if (auto read = chat::ToolArguments::read_json(*value)) return std::move(*read);
  }
  return chat::ToolArguments::from_string(text);
}

// An assistant message whose calls are written into its text, as a copy that lists them as its
// calls, with the text around them as its content. Kept with the message, so that its wire text is
// made once.
struct ListedTextCalls {
  explicit ListedTextCalls(const chat::OpenAiMessage& message) {
    auto written = chat::extract_text_tool_calls(message.content);
    if (!written) return;
    chat::OpenAiMessage copy = message;
    copy.content = std::move(written->outside_text);
    copy.tool_calls.emplace();
    for (chat::TextToolCall& call : written->calls) {
      copy.tool_calls->push_back({.id = std::move(call.id).value_or(""),
                                  .name = std::move(call.name),
                                  .arguments = arguments_of(call.arguments)});
    }
    listed = chat::share(std::move(copy));
  }

  chat::MessagePtr listed;  // Null where the message has no calls written as text.
};

// The copy of `message` that lists the calls written into its text; null where it has none.
const chat::MessagePtr& text_calls_listed(const chat::SharedMessage& message) {
  static const chat::MessagePtr NONE;
  if (message.role != chat::MessageRole::Assistant || message.tool_calls) return NONE;
  return message.memo<ListedTextCalls>().listed;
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

// The calls that an assistant message makes, and the one that a tool result answers. Kept with the
// message.
struct CallPairing {
  explicit CallPairing(const chat::OpenAiMessage& message) {
    if (message.role == chat::MessageRole::Assistant) {
      for (const chat::OpenAiToolCall& call : message.calls()) add_call(call);
    } else if (message.role == chat::MessageRole::Tool) {
      answered = message.tool_call_id.value_or(std::string(UNKNOWN_CALL_ID));
    } else if (message.role == chat::MessageRole::User) {
      JsonDocument document;
      if (auto marked = extract_tool_call_id(message.content, document)) {
        answered = std::move(marked->call_id);
      }
    }
  }

  void add_call(const chat::OpenAiToolCall& call) {
    std::string id = call_id_or_default(call);
    call_names.push_back(call.name);
    not_run_answers.push_back(chat::share({.role = chat::MessageRole::Tool,
                                           .content = std::string(NOT_RUN_RESULT),
                                           .tool_call_id = id}));
    call_ids.push_back(std::move(id));
  }

  std::vector<std::string> call_ids;
  std::vector<std::string> call_names;
  // For each call, what answers it where the history has no result. Made once, so that its wire
  // text is too.
  std::vector<chat::MessagePtr> not_run_answers;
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

bool is_wire_id(std::string_view id) {
  return !id.empty() && id.size() <= MAX_WIRE_CALL_ID && std::ranges::all_of(id, is_wire_id_byte);
}

bool is_name_byte(char c, CallNameRule rule) {
  return is_wire_id_byte(c) || (rule == CallNameRule::Gemini && (c == '.' || c == ':'));
}

bool fits(std::string_view name, CallNameRule rule) {
  if (rule == CallNameRule::Any) return true;
  if (name.empty() || name.size() > MAX_WIRE_CALL_NAME) return false;
  if (rule == CallNameRule::Gemini && !is_ascii_alpha(name.front()) && name.front() != '_') {
    return false;
  }
  return std::ranges::all_of(name, [&](char c) { return is_name_byte(c, rule); });
}

// `name` with every byte that `rule` refuses as "_", and "_" in front where it may not begin so.
std::string name_form(std::string_view name, CallNameRule rule) {
  std::string form = name.empty() ? "unknown" : std::string(name);
  std::ranges::replace_if(
      form, [&](char c) { return !is_name_byte(c, rule); }, '_');
  if (rule == CallNameRule::Gemini && !is_ascii_alpha(form.front())) form.insert(0, "_");
  return form.substr(0, MAX_WIRE_CALL_NAME);
}

// The names of one request: each that fits stays, and each other gets a form of its own that
// fits, the same wherever it stands. A tool on offer is called by the name it is offered with.
class WireCallNames {
 public:
  WireCallNames(chat::HistoryView messages, CallNameRule rule,
                std::span<const std::string> tool_names)
      : rule_(rule) {
    std::vector<std::string> offered = wire_tool_names(tool_names, rule);
    for (std::size_t index = 0; index < offered.size(); ++index) {
      taken_.claim(offered[index]);
      if (offered[index] != tool_names[index]) given_.emplace(tool_names[index], offered[index]);
    }
    for (const chat::MessagePtr& message : messages) {
      for (const chat::OpenAiToolCall& call : message->calls()) {
        if (fits(call.name, rule)) taken_.claim(call.name);
      }
    }
  }

  std::string for_call(const std::string& name) {
    if (fits(name, rule_)) return name;
    auto [given, is_new] = given_.try_emplace(name);
    if (is_new) given->second = taken_.claim(name_form(name, rule_));
    return given->second;
  }

 private:
  CallNameRule rule_;
  UniqueNames taken_{MAX_WIRE_CALL_NAME};
  std::map<std::string, std::string, std::less<>> given_;
};

// Hands out the ids of one request, and remembers which a result of each stored id takes.
class WireCallIds {
 public:
  std::string for_call(const chat::OpenAiToolCall& call) {
    const std::string stored = call_id_or_default(call);
    std::string id = taken_.claim(wire_form(stored));
    answering_[stored].push_back(id);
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
    for (const chat::OpenAiToolCall& call : message.calls()) {
      answering_.erase(call_id_or_default(call));
    }
  }

 private:
  UniqueNames taken_{MAX_WIRE_CALL_ID};
  std::map<std::string, std::deque<std::string>, std::less<>> answering_;
};

// Whether a message goes out as it is, as far as its own ids and names go: each id fits, and so
// does each name of a call under each rule. Kept with the message.
struct FitsTheWire {
  explicit FitsTheWire(const chat::OpenAiMessage& message) {
    if (message.role == chat::MessageRole::Assistant) {
      for (const chat::OpenAiToolCall& call : message.calls()) {
        ids = ids && is_wire_id(call.id);
        plain_names = plain_names && fits(call.name, CallNameRule::Plain);
        gemini_names = gemini_names && fits(call.name, CallNameRule::Gemini);
      }
    } else if (message.role == chat::MessageRole::Tool) {
      ids = !message.tool_call_id || is_wire_id(*message.tool_call_id);
    } else if (message.role == chat::MessageRole::User &&
               split_tool_result_marker(message.content)) {
      const std::optional<std::string> answered = CallPairing(message).answered;
      ids = !answered || is_wire_id(*answered);
    }
  }

  bool names_fit(CallNameRule rule) const {
    switch (rule) {
      case CallNameRule::Plain:
        return plain_names;
      case CallNameRule::Gemini:
        return gemini_names;
      case CallNameRule::Any:
        break;
    }
    return true;
  }

  bool ids = true;
  bool plain_names = true;
  bool gemini_names = true;
};

// Whether `with_wire_call_ids` would leave every message as it is: all ids and names fit, and no
// two calls share an id. This is the common case, and it saves the maps of every request.
bool fits_as_it_is(chat::HistoryView messages, CallNameRule rule) {
  std::vector<std::string_view> call_ids;
  for (const chat::MessagePtr& message : messages) {
    const FitsTheWire& fit = message->memo<FitsTheWire>();
    if (!fit.ids || !fit.names_fit(rule)) return false;
    for (const chat::OpenAiToolCall& call : message->calls()) call_ids.emplace_back(call.id);
  }
  std::ranges::sort(call_ids);
  return std::ranges::adjacent_find(call_ids) == call_ids.end();
}

// The result behind a marker, with `id` as the id of the call it answers.
std::string with_marked_call_id(std::string_view content, const std::string& id) {
  const auto marked = split_tool_result_marker(content);
  auto root = parse_json(marked->json);
  if (!root || !root->is_object()) return std::string(content);
  const char* key = marked->is_wrapped ? "tool_use_id"
                    : find_member(*root, "tool_call_id") || !find_member(*root, "id")
                        ? "tool_call_id"
                        : "id";
  (*root)[key] = id;
  return fmt::format("{}{}", marked->is_wrapped ? WRAPPED_RESULT_MARKER : BARE_RESULT_MARKER,
                     dump_json(*root));
}

// The copies of a message with other ids and names for its calls, or another id for the call that
// it answers: `wire` holds each id, and for a call its name after it. They are kept with the
// message, as a request may borrow their wire text, which is then written only once. A message
// has hardly ever more than one, as its ids follow from those before it.
class CopiesWithIds {
 public:
  explicit CopiesWithIds(const chat::OpenAiMessage&) {}

  chat::MessagePtr get(const chat::OpenAiMessage& message, std::vector<std::string> wire) const {
    const std::scoped_lock lock(mutex_);
    for (const auto& [made_for, copy] : copies_) {
      if (made_for == wire) return copy;
    }
    chat::OpenAiMessage copy = message;
    if (copy.tool_calls) {
      for (std::size_t index = 0; index < copy.tool_calls->size(); ++index) {
        (*copy.tool_calls)[index].id = wire[2 * index];
        (*copy.tool_calls)[index].name = wire[2 * index + 1];
      }
    } else if (copy.role == chat::MessageRole::Tool) {
      copy.tool_call_id = wire.front();
    } else {
      copy.content = with_marked_call_id(copy.content, wire.front());
    }
    return copies_.emplace_back(std::move(wire), chat::share(std::move(copy))).second;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::vector<std::string>, chat::MessagePtr>> copies_;
};

chat::MessagePtr with_ids_of(const chat::MessagePtr& message, WireCallIds& ids,
                             WireCallNames& names) {
  if (message->role != chat::MessageRole::Assistant) {
    const std::optional<std::string>& answered = message->memo<CallPairing>().answered;
    if (!answered) return message;
    const bool is_marked = message->role == chat::MessageRole::User;
    if (!is_marked && !message->tool_call_id) return message;
    std::string id = ids.for_result(is_marked ? *answered : *message->tool_call_id);
    if (id == (is_marked ? *answered : *message->tool_call_id)) return message;
    return message->memo<CopiesWithIds>().get(*message, {std::move(id)});
  }
  if (message->calls().empty()) return message;
  ids.begin_round(*message);
  std::vector<std::string> wire;
  bool changed = false;
  for (const chat::OpenAiToolCall& call : message->calls()) {
    wire.push_back(ids.for_call(call));
    wire.push_back(names.for_call(call.name));
    changed = changed || wire[wire.size() - 2] != call.id || wire.back() != call.name;
  }
  if (!changed) return message;
  return message->memo<CopiesWithIds>().get(*message, std::move(wire));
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

std::string call_id_or_default(const chat::OpenAiToolCall& call) {
  return is_blank(call.id) ? "call_" + call.name : call.id;
}

AssistantTurn read_assistant_turn(const chat::OpenAiMessage& message, std::string text) {
  AssistantTurn turn{.text = std::move(text), .is_plain_text = !message.tool_calls};
  for (const chat::OpenAiToolCall& call : message.calls()) {
    turn.calls.push_back(
        {call.id, call.name, arguments_object(call.arguments), call.thought_signature});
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

std::vector<std::string> wire_tool_names(std::span<const std::string> tool_names,
                                         CallNameRule rule) {
  UniqueNames taken(MAX_WIRE_CALL_NAME);
  for (const std::string& name : tool_names) {
    if (fits(name, rule)) taken.claim(name);
  }
  std::vector<std::string> offered;
  offered.reserve(tool_names.size());
  for (const std::string& name : tool_names) {
    offered.push_back(fits(name, rule) ? name : taken.claim(name_form(name, rule)));
  }
  return offered;
}

chat::History with_wire_call_ids(chat::HistoryView messages, CallNameRule rule,
                                 std::span<const std::string> tool_names) {
  if (fits_as_it_is(messages, rule)) return {messages.begin(), messages.end()};
  WireCallIds ids;
  WireCallNames names(messages, rule, tool_names);
  chat::History sent;
  sent.reserve(messages.size());
  for (const chat::MessagePtr& message : messages) {
    sent.push_back(with_ids_of(message, ids, names));
  }
  return sent;
}

std::span<const chat::OpenAiToolCall> calls_made(const chat::SharedMessage& message) {
  const chat::MessagePtr& listed = text_calls_listed(message);
  return listed ? listed->calls() : message.calls();
}

chat::History with_text_calls_listed(chat::HistoryView messages) {
  chat::History listed;
  listed.reserve(messages.size());
  for (const chat::MessagePtr& message : messages) {
    const chat::MessagePtr& copy = text_calls_listed(*message);
    listed.push_back(copy ? copy : message);
  }
  return listed;
}

chat::History paired_for_wire(chat::HistoryView messages, CallNameRule names,
                              std::span<const std::string> tool_names) {
  return with_wire_call_ids(retell_unanswered_tool_results(with_text_calls_listed(messages)), names,
                            tool_names);
}

CallNamesById::CallNamesById(chat::HistoryView sent) {
  for (const chat::MessagePtr& message : sent) {
    if (message->role != chat::MessageRole::Assistant) continue;
    const CallPairing& pairing = message->memo<CallPairing>();
    for (std::size_t index = 0; index < pairing.call_ids.size(); ++index) {
      names_[pairing.call_ids[index]] = pairing.call_names[index];
    }
  }
}

std::optional<std::string_view> CallNamesById::answered_by(
    const chat::SharedMessage& result) const {
  const std::optional<std::string>& answered = result.role == chat::MessageRole::Tool
                                                   ? result.tool_call_id
                                                   : result.memo<CallPairing>().answered;
  if (!answered) return std::nullopt;
  const auto found = names_.find(*answered);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

std::string as_tool_output(std::string_view text) { return fmt::format("Tool output: {}", text); }

chat::History retell_unanswered_tool_results(chat::HistoryView messages) {
  chat::History sent;
  sent.reserve(messages.size());
  struct OpenCall {
    std::string_view id;
    const chat::MessagePtr* not_run_answer;
    const chat::MessagePtr* answer = nullptr;
  };
  // The calls of the last assistant messages, with their answers so far. Neighbouring assistant
  // messages go out as one, where a protocol does not take them as they are.
  std::vector<OpenCall> open_calls;
  bool after_assistant = false;
  chat::History held;  // Retold results, until the answers run out.
  // The answers go in the order of their calls, which a protocol that pairs them by their place
  // wants.
  const auto end_turn = [&] {
    for (const OpenCall& call : open_calls) {
      sent.push_back(call.answer ? *call.answer : *call.not_run_answer);
    }
    open_calls.clear();
    std::ranges::move(held, std::back_inserter(sent));
    held.clear();
  };
  const auto unanswered_call = [&](std::string_view id) {
    return std::ranges::find_if(
        open_calls, [&](const OpenCall& call) { return !call.answer && call.id == id; });
  };
  for (const chat::MessagePtr& message : messages) {
    const CallPairing& pairing = message->memo<CallPairing>();
    if (pairing.answered) {
      after_assistant = false;
      if (const auto call = unanswered_call(*pairing.answered); call != open_calls.end()) {
        call->answer = &message;
      } else {
        held.push_back(message->memo<RetoldToolResult>().message);
      }
      continue;
    }
    // The protocols that keep the system text apart would not see one in between.
    if (message->role == chat::MessageRole::System) {
      sent.push_back(message);
      continue;
    }
    const bool is_assistant = message->role == chat::MessageRole::Assistant;
    if (!(is_assistant && after_assistant)) end_turn();
    sent.push_back(message);
    after_assistant = is_assistant;
    for (std::size_t index = 0; index < pairing.call_ids.size(); ++index) {
      open_calls.push_back({pairing.call_ids[index], &pairing.not_run_answers[index]});
    }
  }
  end_turn();
  return sent;
}

}  // namespace zelvane::providers
