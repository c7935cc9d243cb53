#include "providers/gemini/reply.h"

#include "base/text.h"
#include "providers/exchange.h"
#include "providers/retry_policy.h"

namespace zelvane::providers::gemini {
namespace {

std::optional<chat::TokenUsage> read_usage(JsonView metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto count = [&](std::string_view key) { return metadata[key].uint64().value_or(0); };
  return chat::TokenUsage{.input_tokens = count("promptTokenCount"),
                          .input_cached_tokens = count("cachedContentTokenCount"),
                          .output_tokens = count("candidatesTokenCount"),
                          .output_thinking_tokens = count("thoughtsTokenCount")};
}

// The reasons for which the provider stops a reply that it will not give.
constexpr std::string_view BLOCKED_REASONS[] = {
    "SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY"};

// The reasons for which a reply ends when the model's tool calls could not be made.
constexpr std::string_view FAILED_CALL_REASONS[] = {"MALFORMED_FUNCTION_CALL",
                                                    "UNEXPECTED_TOOL_CALL", "TOO_MANY_TOOL_CALLS"};

// The reasons for which a reply ends in good order, whether it said anything or not.
constexpr std::string_view ANSWERED_REASONS[] = {"STOP", "MAX_TOKENS"};

struct Unanswer {
  Unanswered why;
  std::string_view reason;
};

// Why this response ends the reply without an answer, if it does. A reason other than a block ends
// it so only when the reply has `answered` nothing before.
std::optional<Unanswer> unanswered_reason(JsonView response, bool answered) {
  if (const auto reason = response["promptFeedback"]["blockReason"].string()) {
    return Unanswer{Unanswered::Blocked, *reason};
  }
  const std::string_view reason = response["candidates"][0]["finishReason"].text();
  if (is_one_of(reason, BLOCKED_REASONS)) return Unanswer{Unanswered::Blocked, reason};
  if (answered || reason.empty()) return std::nullopt;
  if (is_one_of(reason, FAILED_CALL_REASONS)) return Unanswer{Unanswered::FailedCall, reason};
  // Any other end without content, known or not, leaves the turn with nothing to show for it.
  if (!is_one_of(reason, ANSWERED_REASONS)) return Unanswer{Unanswered::Ended, reason};
  return std::nullopt;
}

chat::FinishReason to_finish_reason(std::string_view reason) {
  if (reason == "MAX_TOKENS") return chat::openai_finish_reason("length");
  return chat::openai_finish_reason(reason == "SAFETY" ? "content_filter" : "stop");
}

void add_part(JsonView part, chat::ChatChunk& chunk) {
  if (const JsonView call = part["functionCall"]; call.is_object()) {
    chunk.tool_calls.push_back(
        {.index = chunk.tool_calls.size(),
         .name = std::string(call["name"].text()),
         .arguments = call["args"].has_value() ? call["args"].dump() : "{}"});
    // Gemini 3 models refuse a later request that does not give the signature back.
    if (const auto signature = part["thoughtSignature"].string()) {
      chunk.tool_calls.back().thought_signature.emplace(*signature);
    }
  } else if (const auto text = part["text"].string()) {
    const bool thought = part["thought"].boolean().value_or(false);
    std::optional<std::string>& joined = thought ? chunk.reasoning_content : chunk.content;
    if (!joined) joined.emplace();
    *joined += *text;
  }
}

// What a response without candidates has to say for itself.
Result<void> check_not_refused(JsonView response) {
  if (const JsonView error = response["error"]; error.has_value()) {
    // An error in place of a reply carries the status that a refusal would have had.
    const auto status = error["code"].uint64().value_or(0);
    const std::string words = error.dump();
    return fail(status >= 400 && status < 600 ? refusal_kind(static_cast<int>(status), words, words)
                                              : error_type_kind(error["status"].text()),
                "{}", words);
  }
  if (const auto reason = response["promptFeedback"]["blockReason"].string()) {
    return fail("prompt blocked: {}", *reason);
  }
  return {};
}

Result<chat::ChatChunk> read_response(JsonView response) {
  const JsonView candidate = response["candidates"][0];
  if (!candidate.exists()) TRY(check_not_refused(response));
  chat::ChatChunk chunk{.usage = read_usage(response["usageMetadata"])};
  for (const JsonView part : candidate["content"]["parts"].elements()) add_part(part, chunk);
  if (const auto reason = candidate["finishReason"].string()) {
    chunk.finish_reason = to_finish_reason(*reason);
  }
  return chunk;
}

class GeminiStreamMapper final : public StreamMapper {
 public:
  void on_event(std::string_view, std::string_view data, ChunkSink& sink) override {
    if (const auto mapped = map_event(data, sink); !mapped) on_failure(mapped.error(), sink);
  }

  void on_close(std::string_view stray_text, ChunkSink& sink, const Context&) override {
    if (!finished_) sink.push_error(incomplete_stream_error("Gemini", stray_text));
    sink.end();
  }

  void on_failure(const Error& error, ChunkSink& sink) override {
    Error reported = error.prefixed("Gemini stream error");
    sink.log().error(reported.message());
    sink.push_error(std::move(reported));
    sink.end();
  }

 private:
  Result<void> map_event(std::string_view data, ChunkSink& sink) {
    auto parsed = document_.parse(data);
    // Gateways close a finished reply with a marker of their own, such as "[DONE]".
    if (!parsed && finished_) {
      sink.end();
      return {};
    }
    TRY(const JsonView response, std::move(parsed));
    sink.log().raw_event(data);
    TRY(chat::ChatChunk chunk, read_response(response));
    for (chat::ToolCallPiece& call : chunk.tool_calls) call.index = sink.take_call_index();
    answered_ |= !is_blank(chunk.content.value_or("")) || !chunk.tool_calls.empty();
    const auto unanswered = unanswered_reason(response, answered_);
    if (unanswered) chunk.finish_reason.reset();
    if (chunk.finish_reason) finished_ = true;
    if (chunk != chat::ChatChunk{}) sink.push(std::move(chunk));
    if (unanswered) {
      sink.push_error(unanswered_reply_error(unanswered->why, unanswered->reason));
      sink.end();
    }
    return {};
  }

  JsonDocument document_;
  bool finished_ = false;  // The protocol has no closing event: only a finish reason tells the end.
  bool answered_ = false;  // Text or a call has come.
};

}  // namespace

Result<chat::ChatResponse> gemini_response_to_chat_response(JsonView response) {
  TRY(chat::ChatChunk all, read_response(response));
  if (!response["candidates"].is_array()) return fail(reply_without_answer(response));
  const bool answered = !is_blank(all.content.value_or("")) || !all.tool_calls.empty();
  if (const auto unanswered = unanswered_reason(response, answered);
      unanswered && unanswered->why == Unanswered::Ended) {
    return fail(unanswered_reply_error(unanswered->why, unanswered->reason));
  }
  return chat::ChatResponse{
      .content = std::move(all.content).value_or(""),
      .reasoning_content = std::move(all.reasoning_content).value_or(""),
      .tool_calls = std::move(all.tool_calls),
      .finish_reason = all.finish_reason.value_or(chat::openai_finish_reason("stop")),
      .usage = all.usage.value_or(chat::TokenUsage{})};
}

std::unique_ptr<StreamMapper> make_stream_mapper() {
  return std::make_unique<GeminiStreamMapper>();
}

}  // namespace zelvane::providers::gemini
