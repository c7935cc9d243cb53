#include "providers/openai/request.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/record.h"
#include "base/saturating.h"
#include "base/text.h"
#include "providers/exchange.h"
#include "providers/history_reading.h"
#include "providers/openai/wire_message.h"
#include "providers/tool_schema.h"

namespace zelvane::providers::openai {
namespace {

using chat::History;
using chat::MessagePtr;
using chat::MessageRole;

enum class ToolType { Function };

constexpr auto enum_names(ToolType) { return std::to_array<std::string_view>({"function"}); }

struct FunctionDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> parameters;
  std::optional<bool> strict;

  static constexpr auto fields() {
    return std::tuple{field("name", &FunctionDefinition::name).required(),
                      field("description", &FunctionDefinition::description),
                      field("parameters", &FunctionDefinition::parameters),
                      field("strict", &FunctionDefinition::strict)};
  }
};

struct FunctionTool {
  ToolType type;
  FunctionDefinition function;

  static constexpr auto fields() {
    return std::tuple{field("type", &FunctionTool::type).required(),
                      field("function", &FunctionTool::function).required()};
  }
};

}  // namespace

Result<std::string> encode_function_tools(JsonView definitions) {
  TRY(auto tools, read_value<std::vector<FunctionTool>>(definitions)
                      .wrapped("Failed to convert a tool to an OpenAI function tool"));
  for (FunctionTool& tool : tools) {
    std::optional<Json>& parameters = tool.function.parameters;
    if (parameters) {
      parameters = schema_for_protocol(tool.function.name, *parameters, SchemaRules::OpenAi);
    }
  }
  return write_json_text(tools);
}

namespace {

MessagePtr fold(chat::HistoryView run) {
  if (run.size() == 1) return run.front();
  chat::OpenAiMessage folded = *run.front();
  for (const MessagePtr& next : run.subspan(1)) {
    append_paragraph(folded.content, next->content);
    if (next->calls().empty()) continue;
    if (!folded.tool_calls) folded.tool_calls.emplace();
    std::ranges::copy(next->calls(), std::back_inserter(*folded.tool_calls));
  }
  return chat::share(std::move(folded));
}

// Tool messages stay apart: each answers a call of its own. Where `all_roles`, each run of one
// role goes out as one message; elsewhere only a run of the assistant's that holds calls before
// its last message, as the protocol wants the answers to calls right after them, and they come
// after the run.
History merge_consecutive_messages(chat::HistoryView messages, bool all_roles) {
  History merged;
  merged.reserve(messages.size());
  for (auto run = messages.begin(); run != messages.end();) {
    bool has_calls = !(*run)->calls().empty();
    const auto run_end = std::find_if(run + 1, messages.end(), [&](const MessagePtr& next) {
      const bool joins = next->role == (*run)->role && next->role != MessageRole::Tool &&
                         (all_roles || (next->role == MessageRole::Assistant && has_calls));
      has_calls = has_calls || !next->calls().empty();
      return !joins;
    });
    merged.push_back(fold({run, run_end}));
    run = run_end;
  }
  return merged;
}

// A tool message stays only among those that directly follow its call, and only once.
History drop_orphan_tool_messages(chat::HistoryView messages) {
  History kept;
  std::set<std::string_view> unanswered;
  for (const MessagePtr& message : messages) {
    const WireMessage& sent = wire_message(*message, Dialect::CodingPlan);
    if (sent.role != MessageRole::Tool) {
      unanswered = std::set<std::string_view>(sent.call_ids.begin(), sent.call_ids.end());
    } else if (const auto& id = sent.call_ids.front(); is_blank(id) || !unanswered.erase(id)) {
      log::warn(
          "[AlibabaCloudCodingPlan] Dropped orphan tool message (tool_call_id='{}') before request",
          id);
      continue;
    }
    kept.push_back(message);
  }
  return kept;
}

// A message is made anew only where one has to change, so nearly all wire text comes ready-made.
History messages_to_send(const OpenAiClientSettings& settings, const ChatRequest& request) {
  History messages =
      with_text_calls_listed(with_system_prompt(request.messages, settings.system_prompt));
  if (settings.dialect == Dialect::CodingPlan) messages = drop_orphan_tool_messages(messages);
  messages = paired_for_wire(messages, CallNameRule::Plain, request.tool_names());
  // Results, and the answers to calls that were not run, are then told as the user's words.
  if (settings.dialect == Dialect::DeepSeekReasoner) {
    std::ranges::transform(messages, messages.begin(), without_tool_role);
  }
  return merge_consecutive_messages(messages, settings.merges_roles);
}

// What goes out for one message: in the running turn, an assistant message with the reasoning that
// came with its calls, under the member it came under.
struct SentForm {
  std::string_view json;
  std::optional<chat::ReasoningField> reasoning;
};

// Reasoning of an earlier turn stays behind: the services that want it back want it only within the
// turn, and it would fill the window.
std::vector<SentForm> sent_forms(const OpenAiClientSettings& settings, chat::HistoryView messages,
                                 const chat::SharedMessage* reasoning_since) {
  std::vector<SentForm> forms;
  forms.reserve(messages.size());
  bool in_turn = false;
  for (const MessagePtr& message : messages) {
    const WireMessage& wire = wire_message(*message, settings.dialect);
    if (in_turn && wire.reasoning_field) {
      forms.push_back({wire.json_with_reasoning, wire.reasoning_field});
    } else {
      forms.push_back({wire.json, std::nullopt});
    }
    in_turn = in_turn || (reasoning_since != nullptr && message.get() == reasoning_since);
  }
  return forms;
}

std::string write_body(const OpenAiClientSettings& settings, std::span<const SentForm> messages,
                       std::string_view tools, std::uint64_t output_tokens, Delivery delivery) {
  constexpr std::size_t ROOM_FOR_SETTINGS = 512;
  std::size_t size = tools.size() + ROOM_FOR_SETTINGS;
  for (const SentForm& message : messages) size += message.json.size() + 1;

  JsonWriter out;
  out.reserve(size);
  out.begin_object().key("messages").begin_array();
  for (const SentForm& message : messages) out.raw(message.json);
  out.end_array();
  out.member("model", settings.model);
  if (settings.frequency_penalty) out.member("frequency_penalty", *settings.frequency_penalty);
  out.member(settings.max_tokens_key, saturating_cast<std::uint32_t>(output_tokens));
  if (settings.presence_penalty) out.member("presence_penalty", *settings.presence_penalty);
  out.member("stream", delivery == Delivery::Streamed);
  if (delivery == Delivery::Streamed) out.key("stream_options").raw(R"({"include_usage":true})");
  if (settings.temperature) out.member("temperature", *settings.temperature);
  if (settings.top_p) out.member("top_p", *settings.top_p);
  if (!tools.empty()) out.key("tools").raw(tools).member("tool_choice", "auto");
  return out.end_object().take();
}

}  // namespace

Result<net::HttpRequest> build_openai_request(const OpenAiClientSettings& settings,
                                              const ChatRequest& request, Delivery delivery) {
  const History messages = messages_to_send(settings, request);
  std::string_view tools;
  if (request.has_tools() && settings.dialect != Dialect::DeepSeekReasoner) {
    TRY(tools, request.tools->encoded(encode_function_tools, CallNameRule::Plain));
  }
  net::Headers headers = {{"Authorization", "Bearer " + settings.api_key},
                          {"OpenAI-Beta", "assistants=v2"}};
  if (delivery == Delivery::Streamed) headers.push_back({"Accept", "text/event-stream"});
  const auto forms = sent_forms(settings, messages, request.reasoning_since);
  return json_post(settings.url, std::move(headers),
                   write_body(settings, forms, tools, request.output_tokens, delivery),
                   settings.time_limit);
}

std::vector<chat::ReasoningField> reasoning_sent(const OpenAiClientSettings& settings,
                                                 const ChatRequest& request) {
  std::vector<chat::ReasoningField> fields;
  if (!request.reasoning_since) return fields;
  const History messages = messages_to_send(settings, request);
  for (const SentForm& form : sent_forms(settings, messages, request.reasoning_since)) {
    if (form.reasoning && std::ranges::find(fields, *form.reasoning) == fields.end()) {
      fields.push_back(*form.reasoning);
    }
  }
  return fields;
}

}  // namespace zelvane::providers::openai
