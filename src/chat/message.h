#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/json_fwd.h"

namespace zelvane::chat {

// The most bytes of a tool result's text that a model is shown; the rest is cut off.
inline constexpr std::size_t MAX_TOOL_TEXT_BYTES = 32'000;

enum class MessageRole { System, User, Assistant, Tool };

constexpr auto enum_names(MessageRole) {
  return std::to_array<std::string_view>({"system", "user", "assistant", "tool"});
}

// The arguments of a tool call: any JSON value, normally a string that holds the JSON text the
// model wrote. Kept as text, which is what nearly every reader wants.
class ToolArguments {
 public:
  // Null.
  ToolArguments() = default;
  // The JSON string with this content.
  static ToolArguments from_string(std::string content);
  static ToolArguments from_value(const Json& value);

  bool is_string() const { return is_string_; }
  bool is_null() const { return !is_string_ && text_ == "null"; }
  bool is_object() const { return !is_string_ && text_.starts_with('{'); }
  // A string's content; the compact JSON of any other value, keys in byte order.
  const std::string& text() const { return text_; }

  static Result<ToolArguments> read_json(JsonView source);
  void write_json(JsonWriter& out) const;
  bool operator==(const ToolArguments&) const = default;

 private:
  ToolArguments(std::string text, bool is_string) : text_(std::move(text)), is_string_(is_string) {}

  std::string text_ = "null";
  bool is_string_ = false;
};

struct OpenAiToolCall {
  std::string id;
  std::string name;
  ToolArguments arguments;
  // What a provider that signs its calls gave with this one, to be sent back with it. Older
  // histories have none, and older readers skip it.
  std::optional<std::string> thought_signature;

  static constexpr std::string_view NAME = "OpenAiToolCall";
  static constexpr auto fields() {
    return std::tuple{field("id", &OpenAiToolCall::id).required(),
                      field("name", &OpenAiToolCall::name).required(),
                      field("arguments", &OpenAiToolCall::arguments),
                      field("thought_signature", &OpenAiToolCall::thought_signature)};
  }
  bool operator==(const OpenAiToolCall&) const = default;
};

// The member under which a reply of the OpenAI protocol streamed its reasoning, which services
// that want it back read under the same name.
enum class ReasoningField { ReasoningContent, Reasoning };

constexpr auto enum_names(ReasoningField) {
  return std::to_array<std::string_view>({"reasoning_content", "reasoning"});
}

// One message of a conversation, whatever the provider.
struct OpenAiMessage {
  MessageRole role = MessageRole::User;
  std::string content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  // Where the reasoning came beside calls that the protocol made, the member it came under: it goes
  // back on this message in the requests of its own turn. Like the reasoning, it is not stored, and
  // no JSON form of the message holds it.
  std::optional<ReasoningField> reasoning_field;

  // The tool calls; none when the list is absent.
  std::span<const OpenAiToolCall> calls() const {
    return tool_calls ? std::span(*tool_calls) : std::span<const OpenAiToolCall>();
  }

  static constexpr std::string_view NAME = "OpenAiMessage";
  static constexpr auto fields() {
    return std::tuple{
        field("role", &OpenAiMessage::role).required(),
        field("content", &OpenAiMessage::content).required_in_array(),
        field("reasoning_content", &OpenAiMessage::reasoning_content).required_in_array(),
        field("tool_calls", &OpenAiMessage::tool_calls).required_in_array(),
        field("tool_call_id", &OpenAiMessage::tool_call_id).required_in_array()};
  }
  bool operator==(const OpenAiMessage&) const = default;
};

// A message that has entered a history. It never changes again, so it can be shared, and whatever
// is derived from it (a token count, its wire text) need only be worked out once. Thread-safe.
class SharedMessage : public OpenAiMessage {
 public:
  explicit SharedMessage(OpenAiMessage message) : OpenAiMessage(std::move(message)) {}
  ~SharedMessage();

  // The message's one `Derived`, built as `Derived(message)` on first use, from this shared
  // message, so that it may use the message's other memos. The type is the key, so it must depend
  // on nothing but the message.
  template <class Derived>
  const Derived& memo() const {
    static const std::size_t slot = take_memo_slot();
    const Memo* found =
        slot < MEMO_SLOTS ? slots_[slot].load(std::memory_order_acquire) : find_memo(&slot);
    if (!found) found = add_memo(slot, std::make_unique<MemoOf<Derived>>(*this));
    return static_cast<const MemoOf<Derived>*>(found)->value;
  }

 private:
  struct Memo {
    virtual ~Memo() = default;
    const void* key = nullptr;
    Memo* next = nullptr;
  };

  template <class Derived>
  struct MemoOf final : Memo {
    explicit MemoOf(const SharedMessage& message) : value(message) {}
    Derived value;
  };

  // Every request reads several memos of every message of its history: the first kinds of memo
  // each get a slot of their own, found with one read, and any further kinds share a list.
  static constexpr std::size_t MEMO_SLOTS = 24;
  static std::size_t take_memo_slot();

  // `slot` is the kind's; beyond the slots, its address is the key in the list.
  const Memo* find_memo(const std::size_t* slot) const;
  const Memo* add_memo(const std::size_t& slot, std::unique_ptr<Memo> memo) const;

  mutable std::array<std::atomic<Memo*>, MEMO_SLOTS> slots_{};
  mutable std::atomic<Memo*> memos_ = nullptr;  // An owning list that only grows at its head.
};

using MessagePtr = std::shared_ptr<const SharedMessage>;
// Copying a history copies pointers.
using History = std::vector<MessagePtr>;
using HistoryView = std::span<const MessagePtr>;

MessagePtr share(OpenAiMessage message);
MessagePtr make_message(MessageRole role, std::string content);

Result<History> parse_messages_json(std::string_view text);
std::string write_messages_json(HistoryView messages);

Result<std::vector<OpenAiToolCall>> parse_tool_calls_json(std::string_view text);
std::string write_tool_calls_json(std::span<const OpenAiToolCall> calls);

}  // namespace zelvane::chat
