#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "chat/message.h"

// What a model answers, in one shape for every protocol. The JSON forms follow the OpenAI protocol
// and serve only the logs.
namespace zelvane::chat {

// The token counts that a provider reports for one reply. A count it does not give is 0.
struct TokenUsage {
  std::uint64_t input_tokens = 0;  // Cache reads included, cache writes not.
  std::uint64_t input_cached_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t output_thinking_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;

  static constexpr auto fields() {
    return std::tuple{
        field("cache_creation_input_tokens", &TokenUsage::cache_creation_input_tokens),
        field("input_cached_tokens", &TokenUsage::input_cached_tokens),
        field("input_tokens", &TokenUsage::input_tokens),
        field("output_thinking_tokens", &TokenUsage::output_thinking_tokens),
        field("output_tokens", &TokenUsage::output_tokens)};
  }
  bool operator==(const TokenUsage&) const = default;
};

// A tool call, or in a stream the next piece of one: pieces with the same index belong together.
struct ToolCallPiece {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;                         // JSON text, or its continuation.
  std::optional<std::string> thought_signature;  // Where the provider signs its calls.

  void write_json(JsonWriter& out) const;
  bool operator==(const ToolCallPiece&) const = default;
};

// How the server identifies a reply. Only the OpenAI protocol gives any of it.
struct ReplyMetadata {
  std::optional<std::string> response_id;
  std::optional<std::string> model;
  std::optional<std::string> system_fingerprint;
  std::optional<std::int64_t> created;

  static constexpr auto fields() {
    return std::tuple{field("id", &ReplyMetadata::response_id),
                      field("model", &ReplyMetadata::model),
                      field("system_fingerprint", &ReplyMetadata::system_fingerprint),
                      field("created", &ReplyMetadata::created)};
  }
  bool operator==(const ReplyMetadata&) const = default;
};

// How a reply ended, as the reader of its protocol understood the provider's words.
struct FinishReason {
  enum class Kind { Stop, Length, ToolCalls, Other };

  Kind kind = Kind::Other;
  std::string words;  // The provider's own, for the log.

  bool is(Kind other) const { return kind == other; }
  bool operator==(const FinishReason&) const = default;
};

// A reason in the words of the OpenAI protocol, which the other readers also give theirs in:
// "stop", "length" (or "max_tokens"), "tool_calls" (or the older "function_call"), and any other.
FinishReason openai_finish_reason(std::string_view words);

// What one step of a streamed reply adds, to be taken in the order of the members. An event with
// several choices gives a chunk for each. An empty text is not an absent one: it opens its stage.
struct ChatChunk {
  std::optional<TokenUsage> usage;  // Only where the provider reported counts.
  std::optional<std::string> reasoning_content;
  std::optional<std::string> content;
  std::vector<ToolCallPiece> tool_calls;
  std::optional<FinishReason> finish_reason;
  // The member that `reasoning_content` came under, where the protocol names it in its replies
  // and wants it back under that name.
  std::optional<ReasoningField> reasoning_field;

  void write_json(JsonWriter& out) const;
  bool operator==(const ChatChunk&) const = default;
};

// A whole reply: the first choice of a request that was not streamed.
struct ChatResponse {
  std::optional<std::string> content;  // Absent when the provider sent no choice or a null.
  std::string reasoning_content;
  std::vector<ToolCallPiece> tool_calls;
  std::optional<FinishReason> finish_reason;
  TokenUsage usage;
  ReplyMetadata metadata;

  void write_json(JsonWriter& out) const;
  bool operator==(const ChatResponse&) const = default;
};

}  // namespace zelvane::chat
