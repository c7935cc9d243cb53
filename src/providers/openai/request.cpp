#include "providers/openai/request.h"

#include <algorithm>
#include <deque>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/record.h"
#include "base/text.h"
#include "chat/paragraphs.h"
#include "providers/openai/wire_message.h"

namespace zelvane::providers::openai {
namespace {

using chat::MessageRole;
using chat::SharedMessage;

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

Result<std::string> encode_tools(JsonView definitions) {
  TRY(const auto tools, read_value<std::vector<FunctionTool>>(definitions)
                            .wrapped("Failed to convert a tool to an OpenAI function tool"));
  return write_json_text(tools);
}

void fold_into(chat::OpenAiMessage& folded, const chat::OpenAiMessage& next) {
  chat::append_paragraph(folded.content, next.content);
  if (next.calls().empty()) return;
  if (!folded.tool_calls) folded.tool_calls.emplace();
  folded.tool_calls->insert(folded.tool_calls->end(), next.calls().begin(), next.calls().end());
}

// The messages of one request. It points into the history, and makes a message of its own only
// where one has to change, so nearly all wire text comes ready-made.
class Conversation {
 public:
  Conversation(const OpenAiClientSettings& settings, chat::HistoryView history)
      : dialect_(settings.dialect) {
    messages_.reserve(history.size() + 1);
    for (const chat::MessagePtr& message : history) {
      const bool knows_tools = dialect_ != Dialect::DeepSeekReasoner;
      messages_.push_back(knows_tools ? message.get() : &without_tool_role(*message));
    }
    if (settings.system_prompt) place_system_prompt(*settings.system_prompt);
    if (settings.merges_roles) merge_consecutive_messages();
    if (dialect_ == Dialect::CodingPlan) drop_orphan_tool_messages();
  }

  std::size_t wire_size() const {
    std::size_t size = 0;
    for (const SharedMessage* message : messages_) size += wire(message).json.size() + 1;
    return size;
  }

  void write(JsonWriter& out) const {
    out.begin_array();
    for (const SharedMessage* message : messages_) out.raw(wire(message).json);
    out.end_array();
  }

 private:
  const WireMessage& wire(const SharedMessage* message) const {
    return wire_message(*message, dialect_);
  }

  const SharedMessage* own(chat::OpenAiMessage message) {
    return &owned_.emplace_back(std::move(message));
  }

  void place_system_prompt(const SharedMessage& prompt) {
    const auto first = std::ranges::find(messages_, MessageRole::System, &SharedMessage::role);
    if (first == messages_.end()) {
      messages_.insert(messages_.begin(), &prompt);
    } else {
      *first = own({MessageRole::System, prompt.content + "\n\n" + (*first)->content});
    }
  }

  // Tool messages stay apart: each answers a call of its own.
  void merge_consecutive_messages() {
    auto kept = messages_.begin();
    for (auto run = messages_.begin(); run != messages_.end();) {
      const auto run_end = std::find_if(run + 1, messages_.end(), [&](const SharedMessage* next) {
        return next->role != (*run)->role || next->role == MessageRole::Tool;
      });
      *kept++ = run_end == run + 1 ? *run : merged({run, run_end});
      run = run_end;
    }
    messages_.erase(kept, messages_.end());
  }

  const SharedMessage* merged(std::span<const SharedMessage* const> run) {
    chat::OpenAiMessage folded = *run.front();
    for (const SharedMessage* next : run.subspan(1)) fold_into(folded, *next);
    return own(std::move(folded));
  }

  // A tool message stays only among those that directly follow its call, and only once.
  void drop_orphan_tool_messages() {
    std::vector<const SharedMessage*> kept;
    std::set<std::string_view> unanswered;
    for (const SharedMessage* message : messages_) {
      const WireMessage& sent = wire(message);
      if (sent.role != MessageRole::Tool) {
        unanswered = {sent.call_ids.begin(), sent.call_ids.end()};
      } else if (const auto& id = sent.call_ids.front(); is_blank(id) || !unanswered.erase(id)) {
        log::warn(
            "[AlibabaCloudCodingPlan] Dropped orphan tool message (tool_call_id='{}') before "
            "request",
            id);
        continue;
      }
      kept.push_back(message);
    }
    messages_ = std::move(kept);
  }

  Dialect dialect_;
  std::vector<const SharedMessage*> messages_;
  std::deque<SharedMessage> owned_;
};

std::string write_body(const OpenAiClientSettings& settings, const Conversation& conversation,
                       std::string_view tools, Delivery delivery) {
  constexpr std::size_t ROOM_FOR_SETTINGS = 512;
  JsonWriter out;
  out.reserve(conversation.wire_size() + tools.size() + ROOM_FOR_SETTINGS);
  conversation.write(out.begin_object().key("messages"));
  out.member("model", settings.model).member("frequency_penalty", settings.frequency_penalty);
  out.member(settings.max_tokens_key, settings.max_tokens);
  out.member("presence_penalty", settings.presence_penalty);
  out.member("stream", delivery == Delivery::Streamed);
  if (delivery == Delivery::Streamed) out.key("stream_options").raw(R"({"include_usage":true})");
  out.member("temperature", settings.temperature).member("top_p", settings.top_p);
  if (!tools.empty()) out.key("tools").raw(tools).member("tool_choice", "auto");
  return out.end_object().take();
}

}  // namespace

Result<net::HttpRequest> build_openai_request(const OpenAiClientSettings& settings,
                                              const ChatRequest& request, Delivery delivery) {
  const Conversation conversation(settings, request.messages);
  std::string_view tools;
  if (request.has_tools() && settings.dialect != Dialect::DeepSeekReasoner) {
    TRY(tools, request.tools->encoded(encode_tools));
  }
  net::Headers headers = {{"Authorization", "Bearer " + settings.api_key},
                          {"OpenAI-Beta", "assistants=v2"}};
  if (delivery == Delivery::Streamed) headers.push_back({"Accept", "text/event-stream"});
  return json_post(settings.url, std::move(headers),
                   write_body(settings, conversation, tools, delivery));
}

}  // namespace zelvane::providers::openai
