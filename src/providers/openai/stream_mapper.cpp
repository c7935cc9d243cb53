/*
 * Maps the data of a streamed chat completion to chunks and errors, which it pushes into a sink.
 * on_event parses each event, handles the end mark and provider errors itself, and passes the rest
 * through map_event to map_choice. What has been seen so far, namely choices, a finish reason and
 * pieces of a refusal, is kept between events and decides how the stream may end. Reporting an
 * error does not end the sink; that is a separate step, usually through finish, which first sends
 * a refusal still held. The coding plan's mapper changes what happens on missing choices and on
 * close, where it can replay a reply fetched whole.
 */
#include "providers/openai/stream_mapper.h"

#include "base/json_view.h"
#include "base/log.h"
#include "base/text.h"
#include "providers/exchange.h"
#include "providers/openai/reply.h"
#include "providers/retry_policy.h"

namespace zelvane::providers::openai {
namespace {

using Text = std::optional<std::string>;

constexpr std::string_view STREAM_ENDED = "Stream ended";
constexpr std::string_view BLOCKED = "content_filter";
constexpr std::string_view CONTEXT_LIMIT_REASONS[] = {
    "model_context_window_exceeded", "context_length_exceeded", "context_window_exceeded"};

// The first text that is not empty wins. Later events usually repeat these members, and an empty
// one must not take the place.
void keep_first(Text& kept, JsonView event, std::string_view key) {
  if (kept) return;
  if (const std::string_view text = event[key].text(); !text.empty()) kept = text;
}

void read_metadata(JsonView event, chat::ReplyMetadata& metadata) {
  keep_first(metadata.response_id, event, "id");
  keep_first(metadata.model, event, "model");
  keep_first(metadata.system_fingerprint, event, "system_fingerprint");
  if (metadata.created) return;
  // An empty optional compares as less than any number, so a missing time fails this test just as
  // a negative one does.
  if (const auto created = event["created"].int64(); created >= 0) metadata.created = created;
}

chat::ToolCallPiece read_piece(std::uint64_t index, JsonView id, JsonView function) {
  const JsonView arguments = function["arguments"];
  return {.index = index,
          .id = Text(id.string()),
          .name = Text(function["name"].string()),
          .arguments = arguments.has_value() ? text_or_json(arguments) : ""};
}

// What the type or code of an error that came in place of a chunk says of the provider's state.
ErrorKind kind_of_provider_error(JsonView error) {
  // The type is asked before the code, and the first that maps to a specific kind decides. The
  // message is read only when both say nothing, and then only for signs of a context limit.
  for (const std::string_view key : {"type", "code"}) {
    if (const ErrorKind kind = error_type_kind(error[key].text()); kind != ErrorKind::Other) {
      return kind;
    }
  }
  return names_context_limit(error["message"].text()) ? ErrorKind::ContextLimit : ErrorKind::Other;
}

// Services that think aloud stream it beside the answer, each under the member of its choice.
void read_reasoning(JsonView delta, chat::ChatChunk& chunk) {
  using enum chat::ReasoningField;
  // The order is a preference: if a delta fills both members, only the first is taken, so a chunk
  // never carries the reasoning twice. An empty text does not count, and the next member gets its
  // chance.
  for (const chat::ReasoningField field : {ReasoningContent, Reasoning}) {
    const auto text = delta[name_of(field)].string();
    if (!text || text->empty()) continue;
    chunk.reasoning_content.emplace(*text);
    chunk.reasoning_field = field;
    return;
  }
}

// Sends a whole reply as a stream would have brought it: text, calls, finish reason, then usage.
// It does not end the sink; the caller still has to.
void replay(chat::ChatResponse reply, ChunkSink& sink) {
  if (reply.content && !reply.content->empty()) sink.push({.content = std::move(reply.content)});
  if (!reply.tool_calls.empty()) sink.push({.tool_calls = std::move(reply.tool_calls)});
  if (reply.finish_reason) sink.push({.finish_reason = std::move(reply.finish_reason)});
  sink.push({.usage = reply.usage});
}

}  // namespace

Error stream_error(std::string_view brand, const Error& error, std::string_view origin) {
  return error.retold(fmt::format("{} stream error: {} ({})", brand, error.describe(), origin));
}

OpenAiStreamMapper::OpenAiStreamMapper(const OpenAiClientSettings& settings)
    : brand_(settings.brand) {}

void OpenAiStreamMapper::on_event(std::string_view, std::string_view data, ChunkSink& sink) {
  // The end mark is not JSON, so it has to be caught before parsing.
  if (trim(data) == "[DONE]") return finish(sink);
  const auto event = document_.parse(data);
  // The error is reported but the sink stays open, and the events after it are still mapped.
  if (!event) return report(undecodable(event.error().message()), "InvalidJson", sink);
  sink.log().raw_event(data);

  if (const JsonView error = (*event)["error"]; error.has_value()) {
    const std::string words = describe_provider_error(error);
    report(with_context_counts(Error(words, kind_of_provider_error(error)), words), "ProviderError",
           sink);
    // Ends the sink directly and not through finish, so a refusal held from earlier events is not
    // added to the provider's error.
    return sink.end();
  }
  map_event(*event, sink);
}

void OpenAiStreamMapper::map_event(JsonView event, ChunkSink& sink) {
  chat::ChatChunk chunk;
  if (const JsonView usage = event["usage"]; usage.is_object()) {
    chunk.usage = normalize_openai_usage(usage);
  }
  const JsonView choices = event["choices"];
  if (choices.is_array()) {
    // Set even when the array is empty, as in an event that brings only usage. The coding plan's
    // mapper reads this on close to decide whether to fetch the reply again.
    received_chunk_ = true;
    read_metadata(event, sink.metadata());
  } else if (!chunk.usage) {
    return on_missing_choices(undecodable("missing field `choices`"), sink);
  }

  // The usage goes out with the first choice, or alone when there is none.
  for (const JsonView choice : choices.elements()) {
    // The exchange leaves an empty chunk behind. With two choices the first takes the usage and
    // the second starts blank, so the usage is not counted twice and the push below finds nothing
    // left.
    map_choice(choice, std::exchange(chunk, {}), sink);
  }
  if (chunk.usage) sink.push(std::move(chunk));
}

void OpenAiStreamMapper::map_choice(JsonView choice, chat::ChatChunk chunk, ChunkSink& sink) {
  if (const std::string_view reason = choice["finish_reason"].text(); !reason.empty()) {
    // Set before the reason is looked at, so a stop for the context limit also counts as a finish
    // and on_close does not add an "Incomplete" error to it.
    received_finish_reason_ = true;
    if (is_one_of(reason, CONTEXT_LIMIT_REASONS)) {
      const Error error(fmt::format(
          "unknown variant `{}`, "
          "expected one of `stop`, `length`, `tool_calls`, `content_filter`, `function_call`",
          reason));
      return report(error.with_kind(ErrorKind::ContextLimit), "FinishReason", sink);
    }
    chunk.finish_reason = chat::openai_finish_reason(reason);
  }
  const JsonView delta = choice["delta"];
  read_reasoning(delta, chunk);
  chunk.content = delta["content"].string();
  // A choice without a delta may bring its calls under `message`.
  chunk.tool_calls = read_pieces(delta.exists() ? delta : choice["message"]);
  refusal_ += delta["refusal"].text();
  const bool blocked = chunk.finish_reason && chunk.finish_reason->words == BLOCKED;
  if (!blocked && !(chunk.finish_reason && !refusal_.empty())) return sink.push(std::move(chunk));
  chunk.finish_reason.reset();
  sink.push(std::move(chunk));
  if (blocked) {
    sink.push_error(unanswered_reply_error(Unanswered::Blocked, BLOCKED));
    sink.end();
  } else {
    end_refused(sink);
  }
}

// A refusal comes in pieces like an answer, and ends the reply once it has come whole.
void OpenAiStreamMapper::end_refused(ChunkSink& sink) {
  // The exchange empties the held text, so a later finish, such as the one for the end mark, does
  // not report the same refusal again.
  sink.push_error(unanswered_reply_error(Unanswered::Refusal, std::exchange(refusal_, {})));
  sink.end();
}

std::vector<chat::ToolCallPiece> OpenAiStreamMapper::read_pieces(JsonView delta) {
  std::vector<chat::ToolCallPiece> pieces;
  for (const JsonView call : delta["tool_calls"].elements()) {
    if (call.is_object()) {
      pieces.push_back(read_piece(index_of(call), call["id"], call["function"]));
    }
  }
  // The protocol's older form has one call, with neither index nor id.
  if (const JsonView function = delta["function_call"]; function.is_object()) {
    pieces.push_back(read_piece(0, {}, function));
  }
  return pieces;
}

// Some providers leave the index out. Then only a name under a new id tells that the next call has
// begun.
std::uint64_t OpenAiStreamMapper::index_of(JsonView call) {
  // A given index is used as it is and leaves the count for unnumbered calls alone.
  if (const auto index = call["index"].uint64()) return *index;
  const std::string_view id = call["id"].text();
  if (!id.empty() && id != unnumbered_id_ && !call["function"]["name"].text().empty()) {
    // The first unnumbered call keeps index 0. Id "a" with a name gives 0, a piece without id
    // still gives 0, and id "b" with a name gives 1. A new id without a name does not move the
    // count.
    if (!unnumbered_id_.empty()) ++unnumbered_index_;
    unnumbered_id_ = id;
  }
  return unnumbered_index_;
}

void OpenAiStreamMapper::on_missing_choices(const Error& error, ChunkSink& sink) {
  report(error, "InvalidChunk", sink, StreamErrorKind::MissingChoices);
}

void OpenAiStreamMapper::on_close(std::string_view stray_text, ChunkSink& sink, const Context&) {
  // A stream that closes after a finish reason but without the end mark is taken as complete.
  if (!received_finish_reason_) {
    std::string text(STREAM_ENDED);
    if (!stray_text.empty()) text += ": " + no_event_stream(stray_text);
    report(Error(std::move(text)), "Incomplete", sink);
  }
  finish(sink);
}

void OpenAiStreamMapper::on_failure(const Error& error, ChunkSink& sink) {
  // After a finish reason the answer is complete, however the connection ends.
  if (!received_finish_reason_) {
    report(error.prefixed(STREAM_ENDED), "Http", sink);
  }
  // Runs after a report too, so a refusal cut off by the failure still goes out, as a second
  // error.
  finish(sink);
}

void OpenAiStreamMapper::finish(ChunkSink& sink) {
  if (!refusal_.empty()) return end_refused(sink);
  sink.end();
}

void OpenAiStreamMapper::report(const Error& error, std::string_view origin, ChunkSink& sink,
                                StreamErrorKind kind) const {
  Error item = stream_error(brand_, error, origin);
  // The log takes the message before the push, because the push moves the error away.
  sink.log().error(item.message());
  sink.push_error(std::move(item), kind);
}

CodingPlanStreamMapper::CodingPlanStreamMapper(const OpenAiClientSettings& settings,
                                               net::HttpRequest fallback_request)
    : OpenAiStreamMapper(settings),
      model_(settings.model),
      fallback_request_(std::move(fallback_request)) {}

// The event is skipped without an error for the reader, and valid chunks after it are mapped as
// usual.
void CodingPlanStreamMapper::on_missing_choices(const Error& error, ChunkSink&) {
  log::warn("[AlibabaCloudCodingPlan] Skip malformed stream chunk without choices: {}", error);
}

// Unlike the base class, this reports no "Incomplete" error when the finish reason is missing. The
// fallback must come before finish, since its chunks or its error have to reach the sink before
// the end.
void CodingPlanStreamMapper::on_close(std::string_view, ChunkSink& sink, const Context& context) {
  if (received_chunk()) {
    log::warn("[AlibabaCloudCodingPlan] Stream ended after partial data, treating as graceful end");
  } else {
    fall_back(sink, context);
  }
  finish(sink);
}

void CodingPlanStreamMapper::fall_back(ChunkSink& sink, const Context& context) const {
  log::warn(
      "[AlibabaCloudCodingPlan] Stream ended before valid choices; "
      "trying non-stream fallback for model '{}'",
      model_);
  // Waits for the whole reply, so nothing reaches the sink until it has arrived or failed.
  auto reply = fetch_whole_reply(fallback_request_, sink.log(), context);
  if (reply) return replay(std::move(*reply), sink);
  sink.log().error(fmt::format("fallback failed: {}", reply.error()));
  sink.push_error(reply.error().prefixed(fmt::format(
      "OpenAI stream ended before any valid choices for model '{}', and non-stream fallback failed",
      model_)));
}

}  // namespace zelvane::providers::openai
