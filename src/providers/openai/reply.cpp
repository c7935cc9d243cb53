/*
 * Turns the HTTP answer to a chat-completions request into a ChatResponse or an Error.
 * fetch_whole_reply sends once and branches on the status: an ok response goes to
 * read_whole_reply, which rules out the failures that an ok body can still carry before
 * to_chat_response converts it, and another status goes to read_refusal. Both paths word a
 * provider's error through describe_provider_error. That function and upstream_reason call each
 * other, so an error wrapped in a gateway's error is unwrapped layer by layer.
 */
#include "providers/openai/reply.h"

#include "base/json_view.h"
#include "base/text.h"
#include "chat/text_tool_calls.h"
#include "providers/exchange.h"
#include "providers/retry_policy.h"

namespace zelvane::providers::openai {
namespace {

std::vector<chat::ToolCallPiece> read_whole_calls(JsonView calls) {
  std::vector<chat::ToolCallPiece> pieces;
  for (const JsonView call : calls.elements()) {
    chat::TextToolCall function = chat::read_text_tool_call(call["function"]);
    // The index is the call's place in the array, taken from the size before the push: 0 for the
    // first call, 1 for the second. A call without an id is kept, with "unknown" as its id.
    pieces.push_back({.index = pieces.size(),
                      .id = std::string(call["id"].string().value_or("unknown")),
                      .name = std::move(function.name),
                      .arguments = std::move(function.arguments)});
  }
  return pieces;
}

// A reason that is null or missing stays nullopt and is not mapped to some default.
std::optional<chat::FinishReason> finish_reason_of(JsonView reason) {
  if (!reason.is_string()) return std::nullopt;
  return chat::openai_finish_reason(reason.text());
}

// Reads the first choice only, and relies on the caller having checked that "choices" is an array.
// Text(...) makes owned strings and keeps an absent member as nullopt, distinct from an empty
// string.
chat::ChatResponse to_chat_response(JsonView reply) {
  using Text = std::optional<std::string>;
  const JsonView choice = reply["choices"][0];
  return {.content = Text(choice["message"]["content"].string()),
          .tool_calls = read_whole_calls(choice["message"]["tool_calls"]),
          .finish_reason = finish_reason_of(choice["finish_reason"]),
          .usage = normalize_openai_usage(reply["usage"]),
          .metadata = {.response_id = Text(reply["id"].string()),
                       .model = Text(reply["model"].string()),
                       .system_fingerprint = Text(reply["system_fingerprint"].string()),
                       .created = reply["created"].int64()}};
}

Result<chat::ChatResponse> read_whole_reply(net::HttpResponse& response, const PacketLog& log,
                                            const Context& context) {
  TRY(const std::string body, read_body(response, context).prefixed("http error"));
  JsonDocument document;
  const auto reply = document.parse(body);
  if (!reply) {
    return fail(undecodable_reply(undecodable(reply.error().message()).message(), response, body));
  }
  // Looked at before "choices", so that {"error":{"message":"m"}} under an ok status fails with
  // the provider's words and not with "missing field `choices`".
  if (const JsonView error = (*reply)["error"]; error.has_value()) {
    return fail(Error(describe_provider_error(error)));
  }
  if (!(*reply)["choices"].is_array()) return fail(undecodable("missing field `choices`"));
  // A refusal counts only where there is no content; a reply that has both goes through as an
  // answer.
  if (const JsonView message = (*reply)["choices"][0]["message"];
      message["content"].text().empty() && !message["refusal"].text().empty()) {
    return fail(unanswered_reply_error(Unanswered::Refusal, message["refusal"].text()));
  }
  log.raw_response(body);
  return to_chat_response(*reply);
}

// A gateway that passes the refusal of the service behind it as text in `metadata.raw`, beside its
// own "Provider returned error": the reason, and any limit that it names, are the upstream words.
std::string upstream_reason(JsonView error, std::string_view raw) {
  JsonDocument document;
  const JsonView upstream = document.parse_or_missing(raw);
  // The raw text may hold its error under "error" or be the error itself; from here on both forms
  // are treated alike.
  const JsonView inner = upstream["error"].has_value() ? upstream["error"] : upstream;
  // {"error":{"type":"t","message":"m"}} gives "t: m", {"error":"busy"} gives "busy", and text
  // that is not JSON is used as it is, trimmed. With the provider name P, the first ends as "t: m
  // (from P)".
  const std::string reason = inner.is_object() && inner["message"].is_string()
                                 ? describe_provider_error(inner)
                             : inner.is_string() ? std::string(inner.text())
                                                 : std::string(trim(raw));
  const auto provider = error["metadata"]["provider_name"].string();
  return provider ? fmt::format("{} (from {})", reason, *provider) : reason;
}

}  // namespace

chat::TokenUsage normalize_openai_usage(JsonView usage) {
  const auto count = [](JsonView value) { return value.uint64().value_or(0); };
  // Counts are copied, not subtracted: the protocol includes cached tokens in prompt_tokens, so
  // 100 prompt tokens with 80 cached give 100 and 80, and a sum of the two would count the 80
  // twice.
  return {.input_tokens = count(usage["prompt_tokens"]),
          .input_cached_tokens = count(usage["prompt_tokens_details"]["cached_tokens"]),
          .output_tokens = count(usage["completion_tokens"]),
          .output_thinking_tokens = count(usage["completion_tokens_details"]["reasoning_tokens"])};
}

std::string describe_provider_error(JsonView error) {
  if (const auto raw = error["metadata"]["raw"].string()) return upstream_reason(error, *raw);
  // An error without a message text, such as a bare string, is given whole.
  if (!error["message"].is_string()) return text_or_json(error);
  std::string text(error["type"].text());
  text.append(text.empty() ? "" : ": ").append(error["message"].text());
  // Beside the usual members, the window and the input that a local server counted.
  for (const std::string_view key : {"param", "code", "n_prompt_tokens", "n_ctx"}) {
    // For type "t", message "too long" and n_ctx 8192 the text becomes "t: too long (n_ctx:
    // 8192)".
    if (error[key].has_value()) text += fmt::format(" ({}: {})", key, text_or_json(error[key]));
  }
  return text;
}

Error read_refusal(net::HttpResponse& response, const Context& context) {
  const std::string body = read_error_body(response, context);
  JsonDocument document;
  const JsonView error = document.parse_or_missing(body)["error"];
  const std::string reason =
      error.has_value() ? describe_provider_error(error) : std::string(trim(body));
  // With an empty body the text ends after the status, without a colon. as_refusal has to come
  // before the quota check below, which replaces the kind that it set.
  Error refusal = as_refusal(Error(fmt::format("status code {}{}{}", response.status_text(),
                                               reason.empty() ? "" : ": ", reason)),
                             response, reason, body);
  // A spent quota does not come back by waiting.
  if (error["type"].text() == "insufficient_quota") refusal = refusal.with_kind(ErrorKind::Refused);
  return refusal;
}

Error undecodable(std::string_view problem) {
  return Error(fmt::format("failed to deserialize api response: {}", problem),
               ErrorKind::Malformed);
}

Result<chat::ChatResponse> fetch_whole_reply(const net::HttpRequest& request, const PacketLog& log,
                                             const Context& context) {
  // A failure here has no status or body to read, so it returns before either reader is chosen.
  TRY(net::HttpResponse response, net::send(request, context).prefixed("http error"));
  if (response.ok()) return read_whole_reply(response, log, context);
  return fail(read_refusal(response, context));
}

}  // namespace zelvane::providers::openai
