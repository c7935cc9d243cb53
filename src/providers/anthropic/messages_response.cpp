/*
 * Reads replies that were not streamed and translates them into the engine's own terms. Parsing a
 * reply is lenient and parsing an error body is strict, so that a body of another shape is not
 * taken for the provider's explanation. The conversion then maps the stop reason, the token counts
 * and the blocks into one ChatResponse.
 */
#include "providers/anthropic/messages_response.h"

#include "base/lenient_record.h"
#include "base/saturating.h"
#include "base/text.h"

namespace zelvane::providers::anthropic {

// The provider's word is kept beside the kind, so a reason not listed here, such as "pause_turn",
// becomes Other without losing its name.
chat::FinishReason finish_reason_of(std::optional<StopReason> reason) {
  using enum chat::FinishReason::Kind;
  std::string words = std::move(reason).value_or("stop");
  const chat::FinishReason::Kind kind =
      words == "end_turn" || words == "stop_sequence" || words == "stop" ? Stop
      : words == "max_tokens"                                            ? Length
      : words == "tool_use"                                              ? ToolCalls
                                                                         : Other;
  // `words` may be moved only now, after `kind` was worked out from it.
  return {kind, std::move(words)};
}

std::optional<MessagesResponse> parse_messages_response(std::string_view body) {
  JsonDocument document;
  const JsonView root = document.parse_or_missing(body);
  std::optional<MessagesResponse> reply;
  // Either sign is enough: a body with a stop reason but no content list still counts as a reply.
  if (root["content"].is_array() || root["stop_reason"].is_string()) read_leniently(root, reply);
  return reply;
}

std::string write_messages_response(const MessagesResponse& reply) {
  return write_json_text(reply);
}

Result<ApiErrorResponse> parse_api_error_response(std::string_view body) {
  return read_json_text<ApiErrorResponse>(body);
}

// The provider counts cache reads apart from input, while the engine's input includes them: 100
// input and 900 read give 1000 input, 900 of it cached. Tokens written to the cache are reported
// but not added.
chat::TokenUsage to_token_usage(const Usage& usage) {
  const std::uint64_t cached = usage.cache_read_input_tokens.value_or(0);
  return {.input_tokens = saturating_add(usage.input_tokens, cached),
          .input_cached_tokens = cached,
          .output_tokens = usage.output_tokens,
          .cache_creation_input_tokens = usage.cache_creation_input_tokens.value_or(0)};
}

chat::ChatResponse anthropic_reply_to_chat_response(const MessagesResponse& reply) {
  // `content` is set from the start, because the loop below appends through it without a check. A
  // reply without usage counts as zero tokens.
  chat::ChatResponse response{.content = "",
                              .finish_reason = finish_reason_of(reply.stop_reason),
                              .usage = to_token_usage(reply.usage.value_or(Usage{})),
                              .metadata = {.model = non_blank(reply.model)}};
  for (std::size_t position = 0; position < reply.content.size(); ++position) {
    const std::optional<ContentBlock>& block = reply.content[position];
    // An unknown block is skipped but still uses up its position: with thinking, an unknown block
    // and a tool call in that order, the call gets index 2.
    if (!block) continue;
    if (const auto* text = std::get_if<block::Text>(&*block)) {
      *response.content += text->text;
    } else if (const auto* call = std::get_if<block::ToolUse>(&*block)) {
      response.tool_calls.push_back(
          {position, call->id, call->name.value_or(""), call->input.text});
    }
  }
  return response;
}

}  // namespace zelvane::providers::anthropic
