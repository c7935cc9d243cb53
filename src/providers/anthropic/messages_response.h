#pragma once

#include "chat/chunk.h"
#include "providers/anthropic/content_block.h"

// What the Messages API answers to a request that is not streamed.
namespace zelvane::providers::anthropic {

// "end_turn", "max_tokens", "stop_sequence", "tool_use", "pause_turn", or one that is newer.
using StopReason = std::string;

// The reply's end as the engine understands it: "stop" when the provider gave no reason.
chat::FinishReason finish_reason_of(std::optional<StopReason> reason);

struct Usage {
  std::uint64_t input_tokens = 0;  // Without those read from or written to the cache.
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;

  static constexpr auto fields() {
    return std::tuple{field("input_tokens", &Usage::input_tokens),
                      field("output_tokens", &Usage::output_tokens),
                      field("cache_creation_input_tokens", &Usage::cache_creation_input_tokens),
                      field("cache_read_input_tokens", &Usage::cache_read_input_tokens)};
  }
};

struct MessagesResponse {
  std::string id;
  std::string type;
  Role role = Role::Assistant;
  std::vector<std::optional<ContentBlock>> content;  // A block of an unknown kind is absent.
  std::string model;
  std::optional<StopReason> stop_reason;
  std::optional<std::string> stop_sequence;
  std::optional<Usage> usage;

  static constexpr auto fields() {
    using Self = MessagesResponse;
    return std::tuple{field("id", &Self::id),
                      field("type", &Self::type),
                      field("role", &Self::role),
                      field("content", &Self::content),
                      field("model", &Self::model),
                      field("stop_reason", &Self::stop_reason),
                      field("stop_sequence", &Self::stop_sequence),
                      field("usage", &Self::usage)};
  }
};

struct ApiErrorDetail {
  std::string type;
  std::string message;

  static constexpr bool OBJECT_ONLY = true;
  static constexpr auto fields() {
    return std::tuple{field("type", &ApiErrorDetail::type).required(),
                      field("message", &ApiErrorDetail::message).required()};
  }
};

// The body of a refusal.
struct ApiErrorResponse {
  std::string type;
  ApiErrorDetail error;

  static constexpr bool OBJECT_ONLY = true;
  static constexpr auto fields() {
    return std::tuple{field("type", &ApiErrorResponse::type).required(),
                      field("error", &ApiErrorResponse::error).required()};
  }
};

// Nothing unless `body` is an object with a list of content or a stop reason. Gateways send their
// own errors with status 200, and those must not pass for an empty answer.
std::optional<MessagesResponse> parse_messages_response(std::string_view body);
std::string write_messages_response(const MessagesResponse& reply);
Result<ApiErrorResponse> parse_api_error_response(std::string_view body);

chat::TokenUsage to_token_usage(const Usage& usage);
// Thinking is dropped. The index of a tool call is the position of its block. The model is the
// one that answered, where the reply names it.
chat::ChatResponse anthropic_reply_to_chat_response(const MessagesResponse& reply);

}  // namespace zelvane::providers::anthropic
