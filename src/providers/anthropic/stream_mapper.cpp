/*
 * Translates the events of one streamed reply into chunks for a ChunkSink. on_event() parses each
 * event and hands it to the translate() overload for its type; text goes straight out, while tool
 * calls are tracked by the index of their block. A stop reason sends the finish chunk but leaves
 * the sink open, until message_stop or the close of the body ends it. An error ends the sink at
 * once, and one that made the stream unreadable is first wrapped in a MessagesApiError for the
 * Official endpoint.
 */
#include "providers/anthropic/stream_mapper.h"

#include <map>

#include "base/text.h"
#include "providers/anthropic/messages_api_error.h"
#include "providers/anthropic/messages_response.h"
#include "providers/anthropic/stream_event.h"
#include "providers/exchange.h"
#include "providers/retry_policy.h"

namespace zelvane::providers::anthropic {
namespace {

// Data that is not JSON is logged as a string, since pasting it in raw would make the whole log
// entry invalid.
void log_raw_event(std::string_view name, std::string_view data, const PacketLog& log) {
  JsonWriter out;
  out.begin_object().key("data");
  if (JsonDocument().parse(data)) {
    out.raw(data);
  } else {
    out.string(data);
  }
  log.raw_event(out.member("event", name).end_object().take());
}

void end_with(Error error, ChunkSink& sink, StreamErrorKind kind = StreamErrorKind::Failed) {
  sink.push_error(std::move(error), kind);
  sink.end();
}

Error provider_error(std::string_view message, ErrorKind kind = ErrorKind::Other) {
  return Error(fmt::format("Anthropic stream error: {}", message), kind);
}

struct ToolUseEntry {
  chat::ToolCallPiece call;
  // Some providers send the whole input with the start of the block, and no fragments after it.
  std::string unsent_input;

  // Repeats the id and name with each piece; only the arguments differ.
  void push(std::string arguments, ChunkSink& sink) const {
    sink.push({.tool_calls = {{call.index, call.id, call.name, std::move(arguments)}}});
  }

  // The exchange leaves the input empty, so closing at the block's stop and again at the end of
  // the message sends it once.
  void close(ChunkSink& sink) {
    if (!unsent_input.empty()) push(std::exchange(unsent_input, {}), sink);
  }
};

class AnthropicStreamState final : public StreamMapper {
 public:
  explicit AnthropicStreamState(Endpoint endpoint) : endpoint_(endpoint) {}

  void on_event(std::string_view name, std::string_view data, ChunkSink& sink) override {
    // An SSE event without a name has the type "message".
    if (name.empty()) name = "message";
    const bool logging = packet_log_enabled();
    if (logging && endpoint_ == Endpoint::Compatible) log_raw_event(name, data, sink.log());
    auto event = parse_stream_event(name, data, document_);
    if (!event) return reject_event(name, event.error(), sink);
    if (!*event) return;
    // Must come before translate(), which moves strings out of the event.
    if (logging) sink.log().raw_event(write_stream_event(**event));
    std::visit([&](auto& each) { translate(each, sink); }, **event);
  }

  // A body that ends without message_stop still counts as complete if a stop reason came before.
  void on_close(std::string_view stray_text, ChunkSink& sink, const Context&) override {
    if (!finished_) return end_with(incomplete_stream_error("Anthropic", stray_text), sink);
    end_message(sink);
  }

  void on_failure(const Error& error, ChunkSink& sink) override {
    end_unreadable(error.prefixed("Transport error"), sink);
  }

 private:
  void reject_event(std::string_view name, Error error, ChunkSink& sink) const {
    if (endpoint_ == Endpoint::Official) {
      error = error.prefixed(fmt::format("Failed to parse event '{}'", name));
    }
    end_unreadable(std::move(error), sink);
  }

  // Transport failures come through here too, so for Official they also get the StreamParse type.
  void end_unreadable(Error error, ChunkSink& sink) const {
    if (endpoint_ == Endpoint::Official) {
      error = MessagesApiError{MessagesApiError::Type::StreamParse, error}.to_error();
    }
    sink.log().error(error.message());
    end_with(std::move(error), sink);
  }

  static void translate(const event::MessageStart& event, ChunkSink& sink) {
    if (event.message.usage) sink.push({.usage = to_token_usage(*event.message.usage)});
  }

  void translate(event::ContentBlockStart& event, ChunkSink& sink) {
    if (auto* text = std::get_if<block::Text>(&event.content_block)) {
      push_text(std::move(text->text), sink);
    } else if (auto* use = std::get_if<block::ToolUse>(&event.content_block)) {
      start_call(event.index, std::move(*use), sink);
    }
  }

  void translate(event::ContentBlockDelta& event, ChunkSink& sink) {
    if (auto* text = std::get_if<TextDelta>(&event.delta)) {
      push_text(std::move(text->text), sink);
    } else if (auto* input = std::get_if<InputJsonDelta>(&event.delta)) {
      continue_call(event.index, std::move(input->partial_json), sink);
    }
  }

  void translate(const event::ContentBlockStop& event, ChunkSink& sink) {
    const auto found = tool_blocks_.find(event.index);
    if (found != tool_blocks_.end()) found->second.close(sink);
  }

  // Usage goes out first, so the reader gets the count even when the stop reason turns into an
  // error.
  void translate(const event::MessageDelta& event, ChunkSink& sink) {
    // The input was counted at the start of the message.
    if (event.usage) sink.push({.usage = {{.output_tokens = event.usage->output_tokens}}});
    const std::optional<StopReason>& reason = event.delta.stop_reason;
    if (!reason) return;
    // Matches a part of the reason, so "model_context_window_exceeded" counts as well.
    if (contains_any(*reason, {"context_window_exceeded", "context_length_exceeded"})) {
      return end_with(provider_error(*reason, ErrorKind::ContextLimit), sink);
    }
    if (*reason == "refusal") {
      return end_with(unanswered_reply_error(Unanswered::Blocked, *reason), sink);
    }
    finish(*reason, sink);
  }

  void translate(const event::MessageStop&, ChunkSink& sink) { end_message(sink); }

  static void translate(const event::Ping&, ChunkSink&) {}

  static void translate(const event::Error& event, ChunkSink& sink) {
    const ErrorKind kind = error_type_kind(event.error.type);
    // The message text is consulted only when the error's type says no more than Other.
    const bool overflow = kind == ErrorKind::Other && names_context_limit(event.error.message);
    end_with(with_context_counts(
                 provider_error(event.error.message, overflow ? ErrorKind::ContextLimit : kind),
                 event.error.message),
             sink);
  }

  static void push_text(std::string text, ChunkSink& sink) {
    // A text block usually opens with an empty text, which would make a chunk that says nothing.
    if (!text.empty()) sink.push({.content = std::move(text)});
  }

  void start_call(std::uint64_t block_index, block::ToolUse use, ChunkSink& sink) {
    ToolUseEntry& entry = tool_blocks_[block_index];
    // If a block index comes again, the earlier call's input must go out before its id and name
    // are overwritten.
    entry.close(sink);
    entry.call = {sink.take_call_index(), std::move(use.id), use.name.value_or("")};
    std::string& input = use.input.text;
    // An input such as {"a":1} is held until the block closes, in case fragments follow. A block
    // whose input comes in fragments opens with "{}", which must not end up among the arguments.
    if (input.starts_with('{') && input != "{}") entry.unsent_input = std::move(input);
    entry.push("", sink);
  }

  void continue_call(std::uint64_t block_index, std::string fragment, ChunkSink& sink) {
    const auto found = tool_blocks_.find(block_index);
    if (found == tool_blocks_.end()) return;
    // Fragments replace the input held from the start, or the arguments would go out twice. An
    // empty fragment leaves it held.
    if (!fragment.empty()) found->second.unsent_input.clear();
    found->second.push(std::move(fragment), sink);
  }

  void finish(std::string reason, ChunkSink& sink) {
    sink.push({.content = "", .finish_reason = finish_reason_of(std::move(reason))});
    finished_ = true;
  }

  void end_message(ChunkSink& sink) {
    // Covers blocks that never got a stop event of their own.
    for (auto& [block_index, entry] : tool_blocks_) entry.close(sink);
    if (!finished_) finish("stop", sink);
    sink.end();
  }

  Endpoint endpoint_;
  JsonDocument document_;
  std::map<std::uint64_t, ToolUseEntry> tool_blocks_;  // By the index of their block.
  bool finished_ = false;                              // A finish reason has gone out.
};

}  // namespace

// The mapper never resets its state, so each reply needs a new one.
std::unique_ptr<StreamMapper> make_stream_mapper(Endpoint endpoint) {
  return std::make_unique<AnthropicStreamState>(endpoint);
}

}  // namespace zelvane::providers::anthropic
